// The connections kept between turns, the server's own line: clients taken
// early from the queue, idle kept-alive ones, ones that gave their turn away
// with requests still to answer, and closing ones whose answers are on their way.
#pragma once

#include <poll.h>

#include <cstddef>
#include <vector>

#include "turn.h"

// The next connection to serve, or -1; the caller owns it. Of the connections
// with a request to answer (a whole head read), the one that became so first;
// with none, the one whose bytes came first, if any has sent part of a head.
// The bytes already read from it are handed over by turn_take_carry.
int turn_take_waiting();

// True when the connection turn_take_waiting returned last is known to hold
// the lowest free descriptor number: the first accepted by the wait before,
// with nothing closed since.
bool turn_taken_lowest();

// Moves the bytes read from the connection turn_take_waiting returned last into
// dst (at most room) and returns their count; asked once.
size_t turn_take_carry(char* dst, size_t room);

// When the bytes of the connection turn_take_waiting returned last were first
// seen, or -1 when it had sent none; asked once.
long long turn_taken_bytes_ms();

// The answer the connection turn_take_waiting returned last had paused, if
// any: true, and the caller owns paused->file_fd; asked once.
bool turn_take_paused(PausedAnswer* paused);

// Keeps a kept-alive connection, under a descriptor of its own, for a later
// turn, with `carry`, the `len` bytes of it read but not yet answered: it is
// served again once those and what its client sends make a request head, and
// closed once its client has gone. With `rest`, an answer paused where it
// stands (the line takes it over, its descriptor or program included;
// rest->client names the client in the log), or `wants_room`, its client's
// socket full, it is served again once its client has taken bytes, and given
// up ("Answer not taken") when it takes none for kTurnLimitMs. A program's
// answer whose program has nothing more to give yet is served again once it
// has (or has exited, or its due time has come, or its client has ended its
// side), and ended at once when its client has gone. The caller still closes
// client_sock. False when no place can be had (the caller then ends this
// connection; a program taken over is ended).
bool turn_park(int client_sock, const char* carry = nullptr, size_t len = 0,
               PausedAnswer* rest = nullptr, bool wants_room = false);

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

// Between turns, before the next connection is taken from the line: accepts
// what the queue holds, so that a burst of clients meets a queue of five with
// room (with nobody in the line, turn_wait_between does it). Returns
// 0, or -1 when the listening socket failed (errno says why).
int turn_take_queued(int listener);

// Between turns: waits until a kept connection can be served, taking clients
// from the queue as they come and closing kept connections whose clients have
// gone. Returns 0, or -1 when the listening socket failed (errno says why).
int turn_wait_between(int listener);

// How many places the line has: the descriptors the process may open, less
// those the server keeps for itself, the connection it serves, its file and a
// program's pipes.
int pool_places();

// What the turn's watch (turn.cpp) asks of the kept connections.

// Appends to fds the descriptors whose events show a client wanting the
// server: each kept connection not yet ready, then the listening socket while
// a client can be taken from it. Returns how many it appended; *listening
// tells whether the last is the listening socket.
size_t pool_watch_fill(int listener, std::vector<pollfd>& fds, bool* listening);
// Takes the kept connections' events among the n descriptors at fds (the
// listener's excluded): what their clients sent is read, and those whose
// clients have gone are closed.
void pool_take_events(const pollfd* fds, size_t n);
// Takes the clients in the queue into the line, as many as it has places for.
// True when one is still queued that cannot be taken now.
bool pool_admit(int listener);
// True when a kept connection has a request to answer.
bool pool_any_ready();

// True when the line holds no connection at all.
bool pool_empty();
// Closes the ready connections whose clients have gone since they were seen.
void pool_drop_gone_ready();
// Closes the lingering connections that are done (see turn_linger), and gives
// up the paused answers whose clients take nothing (see turn_park).
void pool_end_lingering();
// A poll time-out that also lets lingering connections be looked at every few
// milliseconds: acknowledgements raise no event.
int pool_wait_ms(int timeout);
