// The connection reader: takes the requests a client sends in the order they
// come, as parse frames them, lends each to the dispatcher, and decides when
// the connection ends.
#pragma once

#include "dispatch.h"

// Serves one accepted connection until the client ends it, a read fails, an
// error answer, the answer to a "Connection: close" request or a program's
// answer that only the close delimits has been sent,
// the connection falls idle for 100 ms after an echo (whose end only the close
// shows), or its turn ends because another client waits on the listening
// socket `sock` (see turn.h): from the moment the waiting client is seen the
// connection has 2 s in all. Within them, once it falls idle (no unanswered
// bytes) it is parked for a later turn (turn_park: the caller's close then
// leaves it open), or closed 5 ms after an answer that only the close ends; a
// head must be whole within 1 s of its first byte (for a connection kept
// between turns, of when its bytes were first seen) and a body within the 2 s
// (one begun before that moment is answered 400); no request is begun after
// the 2 s, and an answer that finds the client's socket full is paused where
// it stands and parked with the connection, to go on at its next turn (given
// up once its client has taken nothing for 2 s). With nobody waiting, none
// applies. The socket is made non-blocking.
// Requests are answered in arrival order; one split over several reads is
// answered once it is complete; a head with "Expect: 100-continue" whose body
// is still to come gets "HTTP/1.1 100 Continue" first. The client socket stays
// open: the caller closes it.
void handle_connection(int client_sock, int sock);

// Sets TCP_NODELAY on the listening socket `sock`, so that the sockets it
// accepts have it without a call per connection (Linux copies a listener's
// socket options to them). The caller then accepts with SOCK_NONBLOCK, and
// handle_connection takes a socket of `sock` as it comes; a socket of any
// other listener it makes non-blocking and sets TCP_NODELAY itself. Returns 0,
// or -1 when the option could not be set (the connections then set their own).
int prepare_listener(int sock);
