// Writing everything: the loop that finishes a write a signal or a short write
// cut off, for pipes and files.
#pragma once

#include <cstddef>

// Writes len bytes to a pipe or file, going on after a signal or a short
// write, until all are in or the descriptor refuses more. Returns how many went
// in; when fewer than len, errno says why (ENOSPC for a file that took nothing
// more without an error).
size_t write_taken(int fd, const void* data, size_t len);

// write_taken for callers that need all or nothing: 0 when everything was
// written, -1 otherwise (errno says why).
int write_all(int fd, const void* data, size_t len);
