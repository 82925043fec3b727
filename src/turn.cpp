// The current connection's turn: the watch on the listening socket for a client
// that waits, and the bounded waits and sends of everything that serves a client.
#include "turn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "log.h"

long long turn_clock_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// The next client, accepted while the current one is served.
int g_waiting = -1;

// True when the freshly accepted socket still has a client behind it: bytes
// to read, or nothing yet. A reset or an end of stream with no byte sent
// leaves nobody to serve.
bool alive(int fd) {
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// Accepts from the queue until a live client is found (kept in g_waiting) or
// the queue is empty. True when somebody waits: the live client, or a queue
// that accept cannot take from now (out of descriptors), which still holds one.
bool admit_waiting(int listener) {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return errno != EAGAIN && errno != EWOULDBLOCK;
        }
        if (alive(fd)) {
            g_waiting = fd;
            return true;
        }
        close(fd);
    }
}

// Takes the listener's events: a live client in the accept queue starts the
// clock; a listener in error is no sign of anybody and is not watched again.
void note_listener(Turn& turn, short revents) {
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        turn.listener = -1;
    } else if ((revents & POLLIN) != 0 && turn.noticed_ms < 0) {
        if (g_waiting >= 0 || admit_waiting(turn.listener)) turn.noticed_ms = turn_clock_ms();
    }
}

}  // namespace

int turn_take_waiting() {
    int fd = g_waiting;
    g_waiting = -1;
    return fd;
}

namespace {

// The client kept for the next turn may have gone since it was accepted (a
// connect closed or reset at once races the look at it): then it is closed,
// and nobody waits unless the queue holds another live one.
void recheck_waiting(Turn& turn) {
    if (g_waiting < 0 || alive(g_waiting)) return;
    close(g_waiting);
    g_waiting = -1;
    turn.noticed_ms = -1;
    if (turn.listener >= 0 && admit_waiting(turn.listener)) turn.noticed_ms = turn_clock_ms();
}

}  // namespace

bool turn_check(Turn& turn, bool now) {
    if (turn.listener < 0) return turn.others_wait();
    // A look costs a system call: a busy connection looks every few milliseconds.
    const long long at = turn_clock_ms();
    if (!now && at - turn.checked_ms < kCheckEveryMs) return turn.others_wait();
    turn.checked_ms = at;
    if (turn.others_wait()) {
        recheck_waiting(turn);
        return turn.others_wait();
    }
    pollfd l{turn.listener, POLLIN, 0};
    if (poll(&l, 1, 0) > 0) note_listener(turn, l.revents);
    return turn.others_wait();
}

int turn_poll(Turn& turn, pollfd* fds, nfds_t count, long long deadline_ms) {
    constexpr nfds_t kMaxFds = 4;
    pollfd all[kMaxFds + 1];
    count = std::min(count, kMaxFds);
    std::copy(fds, fds + count, all);
    const bool watch = turn.listener >= 0 && !turn.others_wait();
    if (watch) all[count] = {turn.listener, POLLIN, 0};
    for (;;) {
        int timeout = -1;
        if (deadline_ms >= 0) {
            timeout = static_cast<int>(std::max(0LL, deadline_ms - turn_clock_ms()));
        }
        int ready = poll(all, count + (watch ? 1 : 0), timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ready;
        int mine = 0;
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].revents = all[i].revents;
            if (all[i].revents != 0) ++mine;
        }
        if (watch && all[count].revents != 0) note_listener(turn, all[count].revents);
        return mine;
    }
}

namespace {

// The send loop shared by buffers and files. step(max) hands at most max bytes
// to the kernel without blocking and returns what send would. While another
// client waits, a send that still finds no room kTakingGraceMs after the
// turn's end gives the client up.
template <typename Step>
int paced(Turn& turn, int client_sock, long long& len, Step step) {
    while (len > 0) {
        ssize_t n = step(len);
        if (n > 0) {
            len -= n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return TURN_GONE;
        long long deadline = -1;
        if (turn_check(turn, true)) {
            deadline = turn.end_ms() + kTakingGraceMs;
            if (turn_clock_ms() >= deadline) return TURN_DROPPED;
        }
        pollfd room{client_sock, POLLOUT, 0};
        if (turn_poll(turn, &room, 1, deadline) < 0) return TURN_GONE;
    }
    return TURN_SENT;
}

}  // namespace

int turn_send(Turn& turn, int client_sock, const void* data, size_t len, size_t* left, int flags) {
    const char* p = static_cast<const char*>(data);
    long long rest = static_cast<long long>(len);
    int result = paced(turn, client_sock, rest, [&](long long max) {
        // MSG_NOSIGNAL: a client that has gone must not end the server.
        ssize_t n =
            send(client_sock, p, static_cast<size_t>(max), flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) p += n;
        return n;
    });
    if (left != nullptr) *left = static_cast<size_t>(rest);
    return result;
}

int turn_sendv(Turn& turn, int client_sock, iovec* iov, int count, size_t* left, int flags) {
    long long rest = 0;
    for (int i = 0; i < count; ++i) rest += static_cast<long long>(iov[i].iov_len);
    int result = paced(turn, client_sock, rest, [&](long long) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = sendmsg(client_sock, &msg, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        // Steps past what went out, so the next call starts where this one ended.
        for (size_t done = n > 0 ? static_cast<size_t>(n) : 0; done > 0 && count > 0;) {
            const size_t step = std::min(done, iov->iov_len);
            iov->iov_base = static_cast<char*>(iov->iov_base) + step;
            iov->iov_len -= step;
            done -= step;
            if (iov->iov_len == 0) {
                ++iov;
                --count;
            }
        }
        return n;
    });
    if (left != nullptr) *left = static_cast<size_t>(rest);
    return result;
}

void turn_log_dropped(int client_sock, long long left) {
    log_report(LOG_ERROR,
               " [client %d]\r\n\t[Answer not taken]  %lld bytes of the answer left when the "
               "turn of %d s ended while another client waits" LOG_TRAILER,
               client_sock, left, kTurnLimitMs / 1000, LOG_AT(LogSite::turn_dropped));
}
