// The change watches: the inotify descriptors of the small-file cache and of
// the log, looked at by every wait for a client after the client's own socket,
// so that a change made before a client's bytes came is seen before they are answered.
#pragma once

#include <poll.h>

// At most this many descriptors are appended by watch_fill_fds.
inline constexpr nfds_t kWatchFds = 2;

// Appends the watches' descriptors (POLLIN) to fds; returns their count.
nfds_t watch_fill_fds(pollfd* fds);

// After a poll whose set ended with watch_fill_fds's n descriptors at fds:
// takes the events they report. ready_fd: the descriptor before them on which
// the same poll saw bytes (or an end), which the watches were looked at after; -1 for none.
void watch_after_poll(const pollfd* fds, nfds_t n, int ready_fd);

// Called with every read of a client's socket fd: what it brings was seen
// coming by the last poll only when that poll saw this socket ready and no
// other read came between.
void watch_read_made(int fd);

// The same for a read that waited in wake_read, after what its signal
// reported was looked at: a change made before its bytes came has been seen.
void watch_read_signalled(int fd);

// A new inotify instance (non-blocking, close-on-exec, near the top of the
// descriptor range) whose events end a wait in wake_read; -1 on failure.
int watch_open();

// Before an answer relies on what the watches have told: when the bytes in
// hand came with no such poll, the watches are read now.
void watch_catch_up();

// fd moved near the top of the descriptor range (close-on-exec), so that the
// numbers the server hands out (its client numbers) stay as they were; fd
// itself when no higher number can be had.
int fd_near_top(int fd);
