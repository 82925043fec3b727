// The places of the line: how many the descriptor limit allows, who gives
// a place up when a queued client needs one, and the accepting of queued
// clients into the places free.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "turn.h"
#include "turn_pool_line.h"

namespace line {
namespace {

// Descriptors the server holds besides the line: the standard streams, the
// listening socket, the log and the change watches (7), the served connection
// and its copy while it moves, a file being sent (3), and a program's three
// pipes and its exit watch (7), with room to spare.
constexpr int kReservedFds = 24;
// The line's size when the limit cannot be read.
constexpr int kPlacesUnknown = 32;

// A connection just taken in has most often its request on the way: it is not
// shed before this.
constexpr int kShedAfterMs = 100;

// The open connection with nothing asked kept longest ago (at least
// kShedAfterMs ago), or g_kept.size() when none is.
size_t oldest_idle(long long now) {
    size_t pick = g_kept.size();
    for (size_t i = 0; i < g_kept.size(); ++i) {
        if (!idle(g_kept[i]) || now - g_kept[i].kept_ms < kShedAfterMs) continue;
        if (pick == g_kept.size() || g_kept[i].kept_ms < g_kept[pick].kept_ms) pick = i;
    }
    return pick;
}

// The open connection whose head began longest ago, at least the head bound
// ago, and is still not whole: its turn would answer it with nothing but the
// 400 of a late head. g_kept.size() when none is.
size_t oldest_late_head(long long now) {
    size_t pick = g_kept.size();
    for (size_t i = 0; i < g_kept.size(); ++i) {
        const Kept& k = g_kept[i];
        if (lingering(k) || paused(k) || ready(k) || k.in.empty()) continue;
        if (now - k.bytes_ms < kHeadLimitMs) continue;
        if (pick == g_kept.size() || k.bytes_ms < g_kept[pick].bytes_ms) pick = i;
    }
    return pick;
}

// The lingering connection nearest its end, or g_kept.size() when none is.
size_t nearest_lingering() {
    size_t pick = g_kept.size();
    for (size_t i = 0; i < g_kept.size(); ++i) {
        if (!lingering(g_kept[i])) continue;
        if (pick == g_kept.size() || g_kept[i].close_by_ms < g_kept[pick].close_by_ms) pick = i;
    }
    return pick;
}

// Gives up the place of a connection that loses nothing by it: the oldest
// idle one, closed cleanly (what its client has just sent is taken first, and
// keeps it); else one whose head is past its bound (so that connections
// dribbling heads cannot hold every place while the queue fills behind
// them); else the lingering one nearest its end. False when every place
// holds a client with something to answer in time.
bool shed_one() {
    const long long now = turn_clock_ms();
    for (size_t pick = oldest_idle(now); pick != g_kept.size(); pick = oldest_idle(now)) {
        const bool gone = !read_sent(g_kept[pick]);
        if (gone || g_kept[pick].in.empty()) {
            drop_kept(pick);  // gone meanwhile: a place freed all the same
            return true;
        }
    }
    size_t pick = oldest_late_head(now);
    if (pick == g_kept.size()) pick = nearest_lingering();
    if (pick == g_kept.size()) return false;
    drop_kept(pick);
    return true;
}

// True when all places are taken, `spare` of them left for connections
// coming back from their turn.
bool full(int spare) { return static_cast<int>(g_kept.size()) + spare >= pool_places(); }

// A place for one more connection, shedding one when all are taken.
bool make_room(int spare) { return !full(spare) || shed_one(); }

// True when a client waits in the listening socket's queue.
bool queued(int listener) {
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

bool keep(int client_sock, Kept k) {
    if (!make_room(0)) return false;
    k.fd = fcntl(client_sock, F_DUPFD_CLOEXEC, 0);
    if (k.fd < 0) return false;
    g_kept.push_back(std::move(k));
    return true;
}

int admit(int listener, int spare, bool lowest) {
    for (;;) {
        // A place is made only for a client that is there.
        if (full(spare)) {
            if (!queued(listener)) return 0;
            if (!shed_one()) return 1;
        }
        Kept k;
        k.fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (k.fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            const bool passing = errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                                 errno == ENOMEM || errno == EPERM;
            return passing ? 1 : -1;
        }
        k.kept_ms = turn_clock_ms();
        if (!read_sent(k)) {
            close(k.fd);  // gone before it was taken: it waits for nothing
            g_lowest_accepted = -1;
            lowest = false;
            continue;
        }
        if (lowest && g_lowest_accepted < 0) g_lowest_accepted = k.fd;
        lowest = false;
        g_kept.push_back(std::move(k));
    }
}

}  // namespace line

int pool_places() {
    static const int places = [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            return line::kPlacesUnknown;
        }
        const long long room = static_cast<long long>(limit.rlim_cur) - line::kReservedFds;
        return static_cast<int>(std::clamp(room, 1LL, 1LL << 16));
    }();
    return places;
}
