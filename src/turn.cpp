// The current connection's turn: the clock its rules read, the watch on the
// listening socket and the kept connections for a client that waits, and the
// turn's bounded waits.
#include "turn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "log.h"
#include "turn_pool.h"
#include "wake.h"
#include "watch.h"

namespace {
long long g_clock_set_ms = -1;  // see turn_clock_set
}  // namespace

void turn_clock_set(long long ms) { g_clock_set_ms = ms; }

long long turn_clock_ms() {
    if (g_clock_set_ms >= 0) return g_clock_set_ms;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// A turn's view of the events of pool_watch_fill's descriptors: kept
// connections first, then the clients in the queue, taken into the line. A
// connection with a request to answer, or a client in the queue that could
// not be taken, starts the clock; a listener in error is no sign of anybody
// and is not watched again, nor one whose client cannot be taken now.
void note_events(Turn& turn, const pollfd* fds, size_t n, bool listening) {
    const short revents = listening ? fds[n - 1].revents : 0;
    pool_take_events(fds, listening ? n - 1 : n);
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        turn.listener = -1;
    } else if ((revents & POLLIN) != 0 && pool_admit(turn.listener)) {
        turn.queue_stuck = true;
    }
    if (turn.noticed_ms < 0 && (pool_any_ready() || turn.queue_stuck)) {
        turn.noticed_ms = turn_clock_ms();
    }
}

// The listening socket as a turn watches it.
int watched_listener(const Turn& turn) { return turn.queue_stuck ? -1 : turn.listener; }

// The descriptors of one wait: the caller's, then the line's.
std::vector<pollfd>& wait_fds() {
    static std::vector<pollfd> fds;
    return fds;
}

// Looks, without waiting, at the kept connections and the queue.
void look(Turn& turn) {
    pool_end_lingering();
    std::vector<pollfd>& fds = wait_fds();
    fds.clear();
    bool listening = false;
    const size_t n = pool_watch_fill(watched_listener(turn), fds, &listening);
    if (n > 0 && poll(fds.data(), n, 0) > 0) note_events(turn, fds.data(), n, listening);
}

// The ready connections may have gone since they were seen (a connect reset
// at once races the look at it): those are closed, and nobody waits unless
// another connection is ready or a live client is queued.
void recheck_ready(Turn& turn) {
    pool_drop_gone_ready();
    if (!pool_any_ready() && !turn.queue_stuck) turn.noticed_ms = -1;
}

}  // namespace

bool turn_check(Turn& turn, bool now) {
    if (turn.listener < 0) return turn.others_wait();
    // A look costs a system call: a busy connection looks every few milliseconds.
    const long long at = turn_clock_ms();
    if (!now && at - turn.checked_ms < kCheckEveryMs) return turn.others_wait();
    turn.checked_ms = at;
    // While the queue signals and the line is empty, only a signal tells of anybody.
    if (!now && !turn.others_wait() && pool_empty() && wake_queue_quiet()) return false;
    if (turn.others_wait()) recheck_ready(turn);
    if (turn.noticed_ms < 0 && pool_any_ready()) turn.noticed_ms = at;
    look(turn);
    return turn.others_wait();
}

int turn_poll(Turn& turn, pollfd* fds, nfds_t count, long long deadline_ms) {
    // A kept connection ready before this wait is no event of it: it is noticed here.
    if (turn.listener >= 0 && !turn.others_wait() && pool_any_ready()) {
        turn.noticed_ms = turn_clock_ms();
        return 0;
    }
    std::vector<pollfd>& all = wait_fds();
    for (;;) {
        // Filled again each time round: a lingering connection may have closed.
        all.assign(fds, fds + count);
        bool listening = false;
        const size_t watched =
            turn.listener >= 0 ? pool_watch_fill(watched_listener(turn), all, &listening) : 0;
        int timeout = -1;
        if (deadline_ms >= 0) {
            timeout = static_cast<int>(std::max(0LL, deadline_ms - turn_clock_ms()));
        }
        const int wait_ms = pool_wait_ms(timeout);
        // The change watches go last: looked at after the client's socket.
        const size_t before = all.size();
        all.resize(before + kWatchFds);
        const nfds_t changes = watch_fill_fds(all.data() + before);
        all.resize(before + changes);
        int ready = poll(all.data(), all.size(), wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0) {
            const bool in = count > 0 && (all[0].events & POLLIN) != 0 && all[0].revents != 0;
            watch_after_poll(all.data() + before, changes, in ? all[0].fd : -1);
            for (nfds_t i = 0; i < changes; ++i) ready -= all[before + i].revents != 0;
            if (ready == 0) continue;  // only a change was seen: wait on
        }
        if (ready == 0 && wait_ms != timeout) {
            pool_end_lingering();  // the caller's deadline has not passed: wait on
            continue;
        }
        if (ready <= 0) return ready;
        int mine = 0;
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].revents = all[i].revents;
            if (all[i].revents != 0) ++mine;
        }
        if (watched > 0) note_events(turn, all.data() + count, watched, listening);
        return mine;
    }
}

ClientEnd client_end(int fd, short revents) {
    if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return ClientEnd::gone;
    if ((revents & POLLRDHUP) == 0) return ClientEnd::here;
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return ClientEnd::side_ended;
    const bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return failed ? ClientEnd::gone : ClientEnd::here;  // here: bytes come before the end
}

void turn_log_dropped(int client_sock, long long left) {
    log_report(LOG_ERROR,
               " [client %d]\r\n\t[Answer not taken]  %lld bytes of the answer left when the "
               "turn of %d s ended while another client waits" LOG_TRAILER,
               client_sock, left, kTurnLimitMs / 1000, LOG_AT(LogSite::turn_dropped));
}
