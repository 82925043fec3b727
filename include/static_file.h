// The static-file lookup: finds the file under a path and returns what it
// found (the outcome, its reason, the status, the body or an open descriptor),
// keeping recently served small files in memory. It never logs and never sees
// a client: the caller decides the answer and writes its log line.
#pragma once

#include <sys/stat.h>

enum class FileOutcome {
    found,         // a regular file that could be opened for reading
    no_status,     // the path's status cannot be read (stat failed)
    not_servable,  // the status was read, but the file cannot be served
};

struct FileFound {
    FileOutcome outcome = FileOutcome::no_status;
    // Why a lookup failed: stat's or open's errno, EISDIR for a directory, 0
    // for a reason with no number (a FIFO, a device, a loop of links).
    int err = 0;
    struct stat st = {};  // the status read (found; no_status leaves it zero)
    // found with a body asked for: the body's bytes, in the caller's buffer
    // (fd -1, a NUL after them) or to stream from fd; else 0.
    long long length = 0;
    int fd = -1;  // open (close-on-exec), owned by the caller from here on, or -1
};

// The status of path alone: found (st set) or no_status.
FileFound file_status_of(const char* path);

// Everything an answer needs of path. body null: a head only (found: the file
// is one kept in memory, or could be opened; nothing stays open). Otherwise
// body holds kConnectionBufSize bytes: a file of up to kBodyMax bytes is read
// into it, from memory when it was read since the last change the cache's
// watch reported, with length the bytes read; a larger one is left open in fd
// with length its size, for the caller to stream from offset 0. A FIFO is
// never waited on.
FileFound find_file(const char* path, char* body);

// The cache's inotify descriptor, for the server's waits (see watch.h); -1
// while nothing is kept.
int file_cache_watch_fd();
// Reads what the watch has reported: any change empties the cache.
void file_cache_take_events();
