// The server's standard output and standard error as non-blocking streams: a
// cookie stream per descriptor that drops what cannot be written at once.
#include "console.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "log_sites.h"

namespace {

// How a descriptor is written without waiting.
enum class Way { direct, socket, private_fd, polled };

// One standard descriptor and what its stream knows about it.
struct Sink {
    int fd = -1;
    int own = -1;  // the private non-blocking description (Way::private_fd)
    Way way = Way::direct;
    size_t polled_piece = PIPE_BUF;  // Way::polled: most bytes one found room takes
    unsigned long long dropped = 0;  // not yet announced
    bool mid_line = false;           // the last byte written was no line end
};

Sink g_sinks[2];

// A private description of the same pipe or terminal, non-blocking: its flag
// touches nobody else's. It is moved near the top of the descriptor range, so
// that the numbers the server hands out (its client numbers) stay as they were.
// -1 where /proc is missing or refuses.
int reopen_nonblocking(int fd) {
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int own = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    rlimit limit{};
    if (own < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) return own;
    const rlim_t top = std::min<rlim_t>(limit.rlim_cur, 1 << 16);
    if (top <= 16) return own;
    int high = fcntl(own, F_DUPFD_CLOEXEC, static_cast<int>(top - 8));
    if (high < 0) return own;
    close(own);
    return high;
}

void choose_way(Sink& s) {
    struct stat st;
    if (fstat(s.fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        s.way = Way::socket;
    } else if (S_ISFIFO(st.st_mode) || isatty(s.fd)) {  // other devices hold no write
        s.own = reopen_nonblocking(s.fd);
        s.way = s.own >= 0 ? Way::private_fd : Way::polled;
        // A terminal reports room for a few hundred bytes; a pipe for a page.
        if (!S_ISFIFO(st.st_mode)) s.polled_piece = 256;
    }
}

// One write attempt that cannot wait: what the descriptor took, or -1.
ssize_t put_once(Sink& s, const char* data, size_t len) {
    switch (s.way) {
        case Way::socket:
            return send(s.fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        case Way::private_fd:
            return write(s.own, data, len);
        case Way::polled: {
            pollfd room{s.fd, POLLOUT, 0};
            if (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) {
                errno = EAGAIN;
                return -1;
            }
            return write(s.fd, data, len < s.polled_piece ? len : s.polled_piece);
        }
        case Way::direct:
            break;
    }
    return write(s.fd, data, len);
}

// Writes as much of data as the descriptor takes now; the count written.
size_t put_now(Sink& s, const char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = put_once(s, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done > 0) s.mid_line = data[done - 1] != '\n';
    return done;
}

// The notice of what was dropped, before anything else is written. True once
// nothing is left to announce.
bool announce(Sink& s) {
    if (s.dropped == 0) return true;
    char line[128];
    int len = snprintf(line, sizeof line, "%s[ERROR]  output dropped: %llu bytes  [line:%d] [%s]\n",
                       s.mid_line ? "\n" : "", s.dropped, LOG_LINE_AT(LogSite::console_write));
    if (len <= 0 || static_cast<size_t>(len) >= sizeof line) return false;
    const size_t want = static_cast<size_t>(len);
    size_t done = put_now(s, line, want);
    if (done == want) {
        s.dropped = 0;
        return true;
    }
    // A notice cut short still ends its line when room comes.
    if (done > 0) s.mid_line = true;
    return false;
}

ssize_t console_write(void* cookie, const char* data, size_t len) {
    Sink& s = *static_cast<Sink*>(cookie);
    size_t done = announce(s) ? put_now(s, data, len) : 0;
    s.dropped += len - done;
    return static_cast<ssize_t>(len);  // the stream keeps nothing to try again
}

FILE* open_console(Sink& s, int fd) {
    s.fd = fd;
    choose_way(s);
    cookie_io_functions_t io{};
    io.write = console_write;
    return fopencookie(&s, "w", io);
}

}  // namespace

void console_init() {
    fflush(stdout);
    fflush(stderr);
    if (FILE* out = open_console(g_sinks[0], STDOUT_FILENO)) stdout = out;
    if (FILE* err = open_console(g_sinks[1], STDERR_FILENO)) {
        setvbuf(err, nullptr, _IONBF, 0);
        stderr = err;
    }
}
