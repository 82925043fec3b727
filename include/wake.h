// The wait for a kept-alive client's next bytes as one blocking read: the
// listening socket and the change watches raise a signal when they become
// readable, and that signal ends the read.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Installs the signal's handler and makes the listening socket's signals the
// server's; once, before any program is started (a program's child puts the
// handler back to the default).
void wake_init(int listener);

// Makes the inotify instance fd raise the signal when it becomes readable.
// A failure leaves every later wait a poll (wake_may_read is false).
void wake_arm_watch(int fd);

// True when every change watch made so far raises the signal, and its handler
// is in place: a change is then always followed by a signal.
bool wake_watches_signal();

// How many signals have been handled so far (a count that wraps).
unsigned wake_signals();

// True when the next wait for the client may be wake_read: every change watch
// made so far raises the signal, and no file was sent since the last wait
// (a connection of large answers waits with a poll, so that its socket is not
// switched twice per request).
bool wake_may_read();

// True when a signal has come since the last call: what raised it (a client
// queued, a change seen) is for the caller to look at.
bool wake_take();

// True while the listening socket signals and no signal has come since the
// last wake_take: a look at the queue would find nobody.
bool wake_queue_quiet();

// Reads what client_sock brings, waiting as long as that takes, unless a
// signal comes first: then -1 with errno EAGAIN, what was read staying unread.
// Bytes the read took are always returned, a signal with them or not. The
// listening socket signals from the first call to wake_end.
ssize_t wake_read(int client_sock, void* buf, size_t len);

// Before a send that cannot be told not to block (sendfile): the socket goes
// back to non-blocking, and stays so until the next wake_read.
void wake_nonblocking(int client_sock);

// The connection ends: its socket non-blocking again, as accepted, and the
// listening socket silent.
void wake_end(int client_sock);
