// Writing everything: the loops that finish a write a signal or a short send
// cut off, for sockets and for pipes and files.
#pragma once

#include <cstddef>

// Sends all len bytes unless the peer is gone; never raises SIGPIPE.
// Returns 0 when everything went out, -1 otherwise.
int send_all(int fd, const void* data, size_t len);

// Writes all len bytes to a pipe or file, going on after a signal or a short
// write. Returns 0 when everything was written, -1 otherwise (errno says why).
int write_all(int fd, const void* data, size_t len);
