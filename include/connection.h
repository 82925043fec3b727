// The server core past the accept: the connection reader that frames the
// requests a client sends, the output that batches their answers, and the
// dispatcher that holds every routing rule.
#pragma once

#include <string_view>

#include "config.h"
#include "parse.h"
#include "respond.h"

// Size of the connection's buffers: the longest request (head and body) that a
// connection can carry, and the area the dispatcher lends to its builders.
enum { CONNECTION_BUF_SIZE = kConnectionBufSize };

// Serves one accepted connection until the client ends it, a read fails, an
// error answer, the answer to a "Connection: close" request or a program's
// answer that only the close delimits has been sent,
// the connection falls idle for 100 ms after an echo (whose end only the close
// shows), or its turn ends because another client waits on the listening
// socket `sock` (see turn.h): from the moment the waiting client is seen the
// connection has 2 s in all. Within them it is closed once it falls idle (no
// unanswered bytes for 1 ms); a head must be whole within 1 s of its first
// byte and a body within the 2 s (one begun before that moment is answered
// 400); no request is begun after the 2 s, and an answer not on its way by
// then is given up. With nobody waiting, none applies. The socket is made
// non-blocking.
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

// True when the URI may become a file or program path: it starts with "/" and
// holds no ".." segment, so the path stays under the directory it is joined to.
bool confined(std::string_view uri);

// Answers one request and releases `respond` and `request` (null: the bytes do
// not form a request, answered 400). `buf` is the connection's buffer of
// CONNECTION_BUF_SIZE + 1 bytes holding this request's bytes (head and body)
// followed by zeros; on return its first CONNECTION_BUF_SIZE bytes are zero.
// `request` must come from the latest parse() call, made on the bytes in buf:
// where parse said that request ends (parse_last_request_end) bounds its echo
// and the bytes cleared.
// Called on its own, the answer is on the wire when it returns (inside
// handle_connection answers are gathered and sent in batches).
// Returns 0 when the connection may go on, non-zero when it must end (an error
// answer was sent, the request asked for the close, an answer only the close
// delimits was sent, or the client is gone).
int request2respond(Respond* respond, Request* request, char* buf, int client_sock);
