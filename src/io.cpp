// Writing everything: the loop behind write_taken and write_all.
#include "io.h"

#include <unistd.h>

#include <cerrno>

size_t write_taken(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t put = write(fd, p + done, len - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return done;
        if (put == 0) {
            errno = ENOSPC;  // a regular file that takes nothing more is full
            return done;
        }
        done += static_cast<size_t>(put);
    }
    return done;
}

int write_all(int fd, const void* data, size_t len) {
    return write_taken(fd, data, len) == len ? 0 : -1;
}
