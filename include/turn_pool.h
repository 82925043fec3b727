// The connections kept between turns: clients taken from the queue and not yet
// served, idle kept-alive connections, and closing ones whose answers are on
// their way; the watch of the turn (turn.cpp) and the accept loop ask it.
#pragma once

#include <poll.h>

// The next connection to serve, or -1; the caller owns it: of the parked
// connections that have sent again and the client accepted while a turn looked
// for one, the first that was ready.
int turn_take_waiting();

// How many connections are kept between turns, parked and accepted alike.
constexpr int kKeptMax = 32;

// Keeps an idle kept-alive connection, under a descriptor of its own, for a
// later turn: the server serves it again once its client sends, and closes it
// once its client has gone. The caller still closes client_sock. When all
// places are taken the connection parked longest ago is closed; false when
// none can be (the caller then ends this connection).
bool turn_park(int client_sock);

// Bytes sent on the socket that its client has not acknowledged yet (0 when
// that cannot be told).
int turn_unacknowledged(int fd);

// How long a closing connection may wait in the background for its client to
// take its answers (turn_linger).
constexpr int kLingerMs = 2000;

// Keeps a closing connection, its sending side already shut, under a
// descriptor of its own until its client has acknowledged every byte sent or
// ended its side, for at most kLingerMs: closing it while request bytes are
// unread would reset it and destroy answers still on their way, and waiting
// for that in the turn would hold the next client. What the client still sends
// is read and dropped. The caller still closes client_sock. False when no
// place can be had (the caller then closes the connection at once).
bool turn_linger(int client_sock);

// When the bytes of the connection turn_take_waiting returned last were first
// seen, or -1 when it had sent none; asked once.
long long turn_taken_bytes_ms();

// Between turns: waits until a kept connection is ready or the queue holds a
// client for the caller to accept, closing parked connections whose clients
// have gone.
void turn_wait_between(int listener);

// What the turn's watch (turn.cpp) asks of the kept connections.

// The most descriptors pool_watch_fill fills: every kept one and the listener.
constexpr int kPoolWatchMax = kKeptMax + 1;
// Fills fds with the descriptors whose events show a client wanting the
// server: each kept connection not yet ready, then the listening socket while
// a client can be taken from it. Returns their count; *listening tells whether
// the last is the listening socket.
nfds_t pool_watch_fill(int listener, pollfd* fds, bool* listening);
// Takes the kept connections' events among fds (the listener's excluded).
void pool_take_events(const pollfd* fds, nfds_t n);
// Takes a live client from the queue (see turn_check); true when somebody
// waits there.
bool pool_admit(int listener);
// True when a kept connection is ready to be served.
bool pool_any_ready();
// Closes the ready connections whose clients have gone since they were seen.
void pool_drop_gone_ready();
// Closes the lingering connections that are done (see turn_linger).
void pool_end_lingering();
// A poll time-out that also lets lingering connections be looked at every few
// milliseconds: acknowledgements raise no event.
int pool_wait_ms(int timeout);
