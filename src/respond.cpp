// Response building: the response record and status lines, the static-file
// answers, and the server's connection reader and request dispatcher.
#include "respond.h"

#include <sys/socket.h>

#include <cerrno>

// ---- sends ------------------------------------------------------------------

int send_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // MSG_NOSIGNAL: a client that has gone must not end the server.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// ---- response record, status lines, static files ----------------------------


// ---- connection reader and dispatcher ---------------------------------------

