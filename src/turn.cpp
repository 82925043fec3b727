// The current connection's turn: the watch on the listening socket for a client
// that waits, and the bounded waits and sends of everything that serves a client.
#include "turn.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "log.h"

int turn_unacknowledged(int fd) {
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

long long turn_clock_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Connections kept between turns: clients accepted from the queue and not yet
// served (fresh), kept-alive connections parked idle when they gave their turn
// away, and closing connections whose answers are still on their way
// (lingering). A fresh or parked connection is ready for a turn once there is
// something to serve (a fresh one is alive, a parked one has bytes); turns go
// to the ready ones in the order they became so. A lingering one is never ready.
struct Kept {
    int fd = -1;
    long long ready_ms = -1;  // -1: parked (or lingering), and its client has not sent since
    long long bytes_ms = -1;  // when its first unanswered bytes were seen; -1: none yet
    long long parked_ms = 0;  // the oldest parked connection gives way when all places are taken
    bool fresh = false;
    long long close_by_ms = -1;  // lingering: closed by then at the latest; -1: not lingering
};
Kept g_kept[kKeptMax];
int g_kept_count = 0;
long long g_taken_bytes_ms = -1;  // see turn_taken_bytes_ms

// True when the socket has bytes to read; false when it has none yet, or
// *gone when its client has left (a reset or an end of stream).
bool has_bytes(int fd, bool* gone) {
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    *gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    return n > 0;
}

// True when the socket still has a client behind it: bytes to read, or nothing yet.
bool alive(int fd) {
    bool gone = false;
    has_bytes(fd, &gone);
    return !gone;
}

bool any_ready() {
    return std::any_of(g_kept, g_kept + g_kept_count,
                       [](const Kept& k) { return k.ready_ms >= 0; });
}

bool holds_fresh() {
    return std::any_of(g_kept, g_kept + g_kept_count, [](const Kept& k) { return k.fresh; });
}

// Reads and drops up to reads × 64 KiB of what the client sent; true once
// the client has ended its side or the socket has failed (nothing more will
// come), false while it may still send.
bool drop_sent(int fd, int reads) {
    static char dropped[65536];
    for (int n = 0; n < reads; ++n) {
        ssize_t got = recv(fd, dropped, sizeof dropped, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return false;
}

bool lingering(const Kept& k) { return k.close_by_ms >= 0; }

bool any_lingering() { return std::any_of(g_kept, g_kept + g_kept_count, lingering); }

// Closes kept connection i; the last one takes its place. A lingering one
// first has what its client sent read and dropped, so the close does not
// reset answers on their way (at most 16 MiB of a client still sending).
void drop_kept(int i) {
    if (lingering(g_kept[i])) drop_sent(g_kept[i].fd, 256);
    close(g_kept[i].fd);
    g_kept[i] = g_kept[--g_kept_count];
}

// Closes the lingering connections whose clients have acknowledged every byte
// sent, and those whose time is up.
void end_lingering() {
    const long long now = turn_clock_ms();
    for (int i = g_kept_count - 1; i >= 0; --i) {
        if (!lingering(g_kept[i])) continue;
        if (turn_unacknowledged(g_kept[i].fd) == 0 || now >= g_kept[i].close_by_ms) drop_kept(i);
    }
}

// A poll time-out that also lets lingering connections be looked at every few
// milliseconds: acknowledgements raise no event.
constexpr int kLingerLookMs = 5;
int linger_timeout(int timeout) {
    if (!any_lingering()) return timeout;
    return timeout < 0 ? kLingerLookMs : std::min(timeout, kLingerLookMs);
}

// The connection parked longest ago that has not sent since, or -1.
int oldest_parked() {
    int oldest = -1;
    for (int i = 0; i < g_kept_count; ++i) {
        if (g_kept[i].ready_ms >= 0) continue;
        if (oldest < 0 || g_kept[i].parked_ms < g_kept[oldest].parked_ms) oldest = i;
    }
    return oldest;
}

// Accepts from the queue until a live client is found (kept, fresh: the dead
// ones are closed) or the queue is empty; with every place taken, the live
// client takes that of the connection parked longest ago. True when somebody
// waits there: a live client, or a queue that cannot be taken from now (out
// of descriptors, or every place taken by a ready connection), which still
// holds one: the server accepts it itself once it can.
bool admit_waiting(int listener) {
    const bool full = g_kept_count == kKeptMax;
    if (holds_fresh() || (full && oldest_parked() < 0)) return true;
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return errno != EAGAIN && errno != EWOULDBLOCK;
        }
        bool gone = false;
        const long long now = turn_clock_ms();
        const long long bytes_ms = has_bytes(fd, &gone) ? now : -1;
        if (gone) {
            close(fd);
            continue;
        }
        if (full) drop_kept(oldest_parked());
        g_kept[g_kept_count++] = {fd, now, bytes_ms, 0, true};
        return true;
    }
}

// The descriptors whose events show a client wanting the server: each parked
// connection that has not sent, then the listening socket while no fresh
// client is held and one can be taken. Returns their count; *listening tells
// whether the last is the listening socket.
nfds_t watch_fill(int listener, pollfd* fds, bool* listening) {
    nfds_t n = 0;
    for (int i = 0; i < g_kept_count; ++i) {
        if (g_kept[i].ready_ms < 0) fds[n++] = {g_kept[i].fd, POLLIN, 0};
    }
    // A free place, or one that admit_waiting may make.
    *listening = listener >= 0 && !holds_fresh() && (g_kept_count < kKeptMax || n > 0);
    if (*listening) fds[n++] = {listener, POLLIN, 0};
    return n;
}

// Takes the parked connections' events: one with bytes becomes ready, one
// whose client has left is closed. A lingering one has what its client sent
// dropped (up to 1 MiB an event, so that it never blocks in its sends and
// goes on to take its answers), and is closed once its client has ended its side.
void take_parked(const pollfd* fds, nfds_t n) {
    for (nfds_t f = 0; f < n; ++f) {
        if (fds[f].revents == 0) continue;
        for (int i = 0; i < g_kept_count; ++i) {
            if (g_kept[i].fd != fds[f].fd) continue;
            if (lingering(g_kept[i])) {
                if (drop_sent(g_kept[i].fd, 16)) drop_kept(i);
                break;
            }
            bool gone = false;
            if (has_bytes(g_kept[i].fd, &gone))
                g_kept[i].ready_ms = g_kept[i].bytes_ms = turn_clock_ms();
            if (gone) drop_kept(i);
            break;
        }
    }
}

// A turn's view of the events of watch_fill's descriptors: parked connections
// first, then one live client from the queue. A ready connection, or a client
// in the queue that could not be taken, starts the clock; a listener in error
// is no sign of anybody and is not watched again, nor one whose client cannot
// be taken now.
void note_events(Turn& turn, const pollfd* fds, nfds_t n, bool listening) {
    const short revents = listening ? fds[n - 1].revents : 0;
    take_parked(fds, listening ? n - 1 : n);
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        turn.listener = -1;
    } else if ((revents & POLLIN) != 0 && admit_waiting(turn.listener) && !any_ready()) {
        turn.queue_stuck = true;
    }
    if (turn.noticed_ms < 0 && (any_ready() || turn.queue_stuck)) {
        turn.noticed_ms = turn_clock_ms();
    }
}

// The listening socket as a turn watches it.
int watched_listener(const Turn& turn) { return turn.queue_stuck ? -1 : turn.listener; }

// Looks, without waiting, at the parked connections and the queue.
void look(Turn& turn) {
    end_lingering();
    pollfd fds[kKeptMax + 1];
    bool listening = false;
    const nfds_t n = watch_fill(watched_listener(turn), fds, &listening);
    if (n > 0 && poll(fds, n, 0) > 0) note_events(turn, fds, n, listening);
}

// The ready connections may have gone since they were seen (a connect closed
// or reset at once races the look at it): those are closed, and nobody waits
// unless another connection is ready or a live client is queued.
void recheck_ready(Turn& turn) {
    for (int i = g_kept_count - 1; i >= 0; --i) {
        if (g_kept[i].ready_ms >= 0 && !alive(g_kept[i].fd)) drop_kept(i);
    }
    if (!any_ready()) turn.noticed_ms = -1;
}

}  // namespace

int turn_take_waiting() {
    int next = -1;
    for (int i = 0; i < g_kept_count; ++i) {
        if (g_kept[i].ready_ms < 0) continue;
        if (next < 0 || g_kept[i].ready_ms < g_kept[next].ready_ms) next = i;
    }
    g_taken_bytes_ms = -1;
    if (next < 0) return -1;
    const Kept taken = g_kept[next];
    g_kept[next] = g_kept[--g_kept_count];
    g_taken_bytes_ms = taken.bytes_ms;
    return taken.fd;
}

long long turn_taken_bytes_ms() {
    const long long at = g_taken_bytes_ms;
    g_taken_bytes_ms = -1;
    return at;
}

namespace {
// Keeps client_sock under a descriptor of its own as k, making room when all
// places are taken; false when none can be had.
bool keep(int client_sock, Kept k) {
    if (g_kept_count == kKeptMax) {
        const int oldest = oldest_parked();
        if (oldest < 0) return false;
        drop_kept(oldest);
    }
    k.fd = fcntl(client_sock, F_DUPFD_CLOEXEC, 0);
    if (k.fd < 0) return false;
    g_kept[g_kept_count++] = k;
    return true;
}
}  // namespace

bool turn_park(int client_sock) { return keep(client_sock, {-1, -1, -1, turn_clock_ms(), false}); }

bool turn_linger(int client_sock) {
    const long long now = turn_clock_ms();
    return keep(client_sock, {-1, -1, -1, now, false, now + kLingerMs});
}

void turn_wait_between(int listener) {
    pollfd fds[kKeptMax + 1];
    while (!any_ready()) {
        bool listening = false;
        const nfds_t n = watch_fill(listener, fds, &listening);
        if (poll(fds, n, linger_timeout(-1)) < 0 && errno != EINTR) return;
        take_parked(fds, listening ? n - 1 : n);
        end_lingering();
        if (listening && fds[n - 1].revents != 0) return;  // the caller accepts
    }
}

bool turn_check(Turn& turn, bool now) {
    if (turn.listener < 0) return turn.others_wait();
    // A look costs a system call: a busy connection looks every few milliseconds.
    const long long at = turn_clock_ms();
    if (!now && at - turn.checked_ms < kCheckEveryMs) return turn.others_wait();
    turn.checked_ms = at;
    if (turn.others_wait()) recheck_ready(turn);
    if (turn.noticed_ms < 0 && any_ready()) turn.noticed_ms = at;
    look(turn);
    return turn.others_wait();
}

int turn_poll(Turn& turn, pollfd* fds, nfds_t count, long long deadline_ms) {
    // A kept connection ready before this wait is no event of it: it is noticed here.
    if (turn.listener >= 0 && !turn.others_wait() && any_ready()) {
        turn.noticed_ms = turn_clock_ms();
        return 0;
    }
    constexpr nfds_t kMaxFds = 4;
    pollfd all[kMaxFds + kKeptMax + 1];
    count = std::min(count, kMaxFds);
    std::copy(fds, fds + count, all);
    for (;;) {
        // Filled again each time round: a lingering connection may have closed.
        bool listening = false;
        const nfds_t watched =
            turn.listener >= 0 ? watch_fill(watched_listener(turn), all + count, &listening) : 0;
        int timeout = -1;
        if (deadline_ms >= 0) {
            timeout = static_cast<int>(std::max(0LL, deadline_ms - turn_clock_ms()));
        }
        const int wait_ms = linger_timeout(timeout);
        int ready = poll(all, count + watched, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 && wait_ms != timeout) {
            end_lingering();  // the caller's deadline has not passed: wait on
            continue;
        }
        if (ready <= 0) return ready;
        int mine = 0;
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].revents = all[i].revents;
            if (all[i].revents != 0) ++mine;
        }
        if (watched > 0) note_events(turn, all + count, watched, listening);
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

int turn_sendfile(Turn& turn, int client_sock, int file_fd, off_t* offset, size_t len,
                  size_t* left) {
    long long rest = static_cast<long long>(len);
    int result = paced(turn, client_sock, rest, [&](long long max) {
        // A socket that has gone raises no signal here: the server ignores SIGPIPE.
        return sendfile(client_sock, file_fd, offset, static_cast<size_t>(max));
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
