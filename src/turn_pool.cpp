// The connections kept between turns: the places they hold, which of them is
// ready for a turn and in what order, and the closing ones that wait in the
// background for their answers to be taken.
#include "turn_pool.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "turn.h"

int turn_unacknowledged(int fd) {
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

namespace {

// What a kept connection is waiting for: a client accepted from the queue and
// not yet served (fresh), a kept-alive connection idle since it gave its turn
// away (parked), a closing one whose answers are still on their way
// (lingering). A fresh or parked connection is ready for a turn once there is
// something to serve (a fresh one is alive, a parked one has bytes); turns go
// to the ready ones in the order they became so. A lingering one is never ready.
enum class KeptKind { fresh, parked, lingering };

struct Kept {
    int fd = -1;
    KeptKind kind = KeptKind::parked;
    long long ready_ms = -1;     // -1: not ready (parked or lingering, and its client has not sent since)
    long long bytes_ms = -1;     // when its first unanswered bytes were seen; -1: none yet
    long long parked_ms = 0;     // the oldest parked connection gives way when all places are taken
    long long close_by_ms = -1;  // lingering: closed by then at the latest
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

bool holds_fresh() {
    return std::any_of(g_kept, g_kept + g_kept_count,
                       [](const Kept& k) { return k.kind == KeptKind::fresh; });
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

bool lingering(const Kept& k) { return k.kind == KeptKind::lingering; }

bool any_lingering() { return std::any_of(g_kept, g_kept + g_kept_count, lingering); }

// Closes kept connection i; the last one takes its place. A lingering one
// first has what its client sent read and dropped, so the close does not
// reset answers on their way (at most 16 MiB of a client still sending).
void drop_kept(int i) {
    if (lingering(g_kept[i])) drop_sent(g_kept[i].fd, 256);
    close(g_kept[i].fd);
    g_kept[i] = g_kept[--g_kept_count];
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

// Takes the event of one kept connection: one with bytes becomes ready, one
// whose client has left is closed. A lingering one has what its client sent
// dropped (up to 1 MiB an event, so that it never blocks in its sends and
// goes on to take its answers), and is closed once its client has ended its side.
void take_event(int i) {
    if (lingering(g_kept[i])) {
        if (drop_sent(g_kept[i].fd, 16)) drop_kept(i);
        return;
    }
    bool gone = false;
    if (has_bytes(g_kept[i].fd, &gone)) g_kept[i].ready_ms = g_kept[i].bytes_ms = turn_clock_ms();
    if (gone) drop_kept(i);
}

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

bool pool_any_ready() {
    return std::any_of(g_kept, g_kept + g_kept_count, [](const Kept& k) { return k.ready_ms >= 0; });
}

void pool_end_lingering() {
    const long long now = turn_clock_ms();
    for (int i = g_kept_count - 1; i >= 0; --i) {
        if (!lingering(g_kept[i])) continue;
        if (turn_unacknowledged(g_kept[i].fd) == 0 || now >= g_kept[i].close_by_ms) drop_kept(i);
    }
}

int pool_wait_ms(int timeout) {
    constexpr int kLingerLookMs = 5;
    if (!any_lingering()) return timeout;
    return timeout < 0 ? kLingerLookMs : std::min(timeout, kLingerLookMs);
}

// Accepts from the queue until a live client is found (kept, fresh: the dead
// ones are closed) or the queue is empty; with every place taken, the live
// client takes that of the connection parked longest ago. True when somebody
// waits there: a live client, or a queue that cannot be taken from now (out
// of descriptors, or every place taken by a ready connection), which still
// holds one: the server accepts it itself once it can.
bool pool_admit(int listener) {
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
        Kept fresh;
        fresh.fd = fd;
        fresh.kind = KeptKind::fresh;
        fresh.ready_ms = now;
        fresh.bytes_ms = bytes_ms;
        g_kept[g_kept_count++] = fresh;
        return true;
    }
}

nfds_t pool_watch_fill(int listener, pollfd* fds, bool* listening) {
    nfds_t n = 0;
    for (int i = 0; i < g_kept_count; ++i) {
        if (g_kept[i].ready_ms < 0) fds[n++] = {g_kept[i].fd, POLLIN, 0};
    }
    // A free place, or one that pool_admit may make.
    *listening = listener >= 0 && !holds_fresh() && (g_kept_count < kKeptMax || n > 0);
    if (*listening) fds[n++] = {listener, POLLIN, 0};
    return n;
}

void pool_take_events(const pollfd* fds, nfds_t n) {
    for (nfds_t f = 0; f < n; ++f) {
        if (fds[f].revents == 0) continue;
        for (int i = 0; i < g_kept_count; ++i) {
            if (g_kept[i].fd != fds[f].fd) continue;
            take_event(i);
            break;
        }
    }
}

void pool_drop_gone_ready() {
    for (int i = g_kept_count - 1; i >= 0; --i) {
        if (g_kept[i].ready_ms >= 0 && !alive(g_kept[i].fd)) drop_kept(i);
    }
}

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

bool turn_park(int client_sock) {
    Kept parked;
    parked.parked_ms = turn_clock_ms();
    return keep(client_sock, parked);
}

bool turn_linger(int client_sock) {
    Kept closing;
    closing.kind = KeptKind::lingering;
    closing.parked_ms = turn_clock_ms();
    closing.close_by_ms = closing.parked_ms + kLingerMs;
    return keep(client_sock, closing);
}

void turn_wait_between(int listener) {
    pollfd fds[kPoolWatchMax];
    while (!pool_any_ready()) {
        bool listening = false;
        const nfds_t n = pool_watch_fill(listener, fds, &listening);
        if (poll(fds, n, pool_wait_ms(-1)) < 0 && errno != EINTR) return;
        pool_take_events(fds, listening ? n - 1 : n);
        pool_end_lingering();
        if (listening && fds[n - 1].revents != 0) return;  // the caller accepts
    }
}
