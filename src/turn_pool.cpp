// The connections kept between turns, the server's own line: what their
// clients have sent, the waits that watch them, which of them is served next,
// and the closing ones that wait in the background.
#include "turn_pool.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "config.h"
#include "turn.h"
#include "turn_pool_line.h"

int turn_unacknowledged(int fd) {
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

using line::g_kept;
using line::g_lowest_accepted;
using line::Kept;
using line::KeptKind;
using line::idle;
using line::lingering;
using line::paused;
using line::ready;
using line::waits_for_output;
using line::waits_for_room;
using line::has_head;
using line::read_sent;
using line::drop_kept;
using line::keep;
using line::admit;

namespace {
long long g_taken_bytes_ms = -1;  // see turn_taken_bytes_ms
std::string g_taken_in;           // see turn_take_carry
PausedAnswer g_taken_paused;      // see turn_take_paused
bool g_taken_lowest = false;      // see turn_taken_lowest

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
}  // namespace

std::vector<Kept> line::g_kept;
int line::g_lowest_accepted = -1;

bool line::has_head(std::string_view in) {
    if (in.size() >= static_cast<size_t>(kConnectionBufSize)) return true;
    for (size_t at = in.find('\n'); at != std::string_view::npos; at = in.find('\n', at + 1)) {
        if (in.substr(at + 1, 1) == "\n" || in.substr(at + 1, 2) == "\r\n") return true;
    }
    return false;
}

// Reads what the client has sent into k.in, up to the reader's buffer. False
// when its client has gone with nothing to answer (a reset, or the end of its
// side with no bytes left); the end after bytes leaves them to be answered.
bool line::read_sent(Kept& k) {
    static char got[16384];
    for (;;) {
        const size_t room = static_cast<size_t>(kConnectionBufSize) - k.in.size();
        if (room == 0) break;
        const size_t want = std::min(room, sizeof got);
        const ssize_t n = recv(k.fd, got, want, MSG_DONTWAIT);
        if (n > 0) {
            if (k.in.empty()) k.bytes_ms = turn_clock_ms();
            k.in.append(got, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < want) break;  // all there was: a read more finds nothing
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 || k.in.empty()) return false;
        if (!ready(k)) k.ready_ms = turn_clock_ms();  // the end: what came is answered
        return true;
    }
    if (!ready(k) && has_head(k.in)) k.ready_ms = turn_clock_ms();
    return true;
}

// Closes kept connection i; the last one takes its place. A lingering one
// first has what its client sent read and dropped, so the close does not
// reset answers on their way (at most 16 MiB of a client still sending).
void line::drop_kept(size_t i) {
    if (lingering(g_kept[i])) drop_sent(g_kept[i].fd, 256);
    if (g_kept[i].paused.file_fd >= 0) close(g_kept[i].paused.file_fd);
    close(g_kept[i].fd);
    g_lowest_accepted = -1;  // a lower number may be free now
    if (i + 1 != g_kept.size()) g_kept[i] = std::move(g_kept.back());
    g_kept.pop_back();
}

namespace {

// True when a kept connection needs looking at without an event: a lingering
// one, or a paused answer whose client may take nothing.
bool any_to_look_at() {
    return std::any_of(g_kept.begin(), g_kept.end(),
                       [](const Kept& k) { return lingering(k) || (paused(k) && !ready(k)); });
}

}  // namespace

bool pool_any_ready() { return std::any_of(g_kept.begin(), g_kept.end(), ready); }

bool pool_empty() { return g_kept.empty(); }

namespace {
// A paused answer whose client has taken nothing for the turn's bound is
// given up, with its ERROR line.
bool paused_not_taken(Kept& k, long long now) {
    const int on_way = turn_unacknowledged(k.fd);
    if (on_way < k.unacknowledged) k.taken_ms = now;
    k.unacknowledged = on_way;
    if (now - k.taken_ms < kTurnLimitMs) return false;
    // Without an answer paused, what is left are the answers on their way.
    const long long held = k.paused.left + static_cast<long long>(k.paused.bytes.size());
    turn_log_dropped(k.paused.client, k.paused.held() ? held : on_way);
    return true;
}

// A program's answer is served again once its time is due (its limit, or a
// look its relay owes), whatever its descriptors show.
void serve_when_due(Kept& k, long long now) {
    const PausedProgram* p = k.paused.program.get();
    if (p != nullptr && !ready(k) && p->due_ms >= 0 && now >= p->due_ms) k.ready_ms = now;
}
}  // namespace

void pool_end_lingering() {
    const long long now = turn_clock_ms();
    for (size_t i = g_kept.size(); i-- > 0;) {
        Kept& k = g_kept[i];
        serve_when_due(k, now);
        if (waits_for_room(k) && !ready(k) && paused_not_taken(k, now)) {
            drop_kept(i);
        } else if (lingering(k) && (turn_unacknowledged(k.fd) == 0 || now >= k.close_by_ms)) {
            drop_kept(i);
        }
    }
}

int pool_wait_ms(int timeout) {
    constexpr int kLingerLookMs = 5;
    if (!any_to_look_at()) return timeout;
    return timeout < 0 ? kLingerLookMs : std::min(timeout, kLingerLookMs);
}

bool pool_admit(int listener) { return admit(listener, 1) != 0; }

namespace {
// A program with nothing more to give yet: its output and its exit, and its
// client's socket, for the client's end (a reset or a failure is reported
// whatever is asked).
void watch_program(const Kept& k, std::vector<pollfd>& fds) {
    const PausedProgram& p = *k.paused.program;
    fds.push_back({k.fd, static_cast<short>(p.watch_end ? POLLRDHUP : 0), 0});
    fds.push_back({p.output_fd, POLLIN, 0});
    if (p.exit_fd >= 0) fds.push_back({p.exit_fd, POLLIN, 0});
}

// An event of a paused program's descriptors: more output or its exit make it
// ready; its client's end is noted for its relay, which decides (ready), and
// a client gone ends it. False when the connection is to be closed.
bool program_event(Kept& k, int fd, short revents) {
    PausedProgram& p = *k.paused.program;
    if (fd != k.fd) {
        k.ready_ms = turn_clock_ms();
        return true;
    }
    const ClientEnd end = client_end(k.fd, revents);
    if (end == ClientEnd::gone) return false;
    p.watch_end = false;  // seen once: no more events of it
    if (end == ClientEnd::side_ended) {
        p.end_seen_ms = turn_clock_ms();
        k.ready_ms = p.end_seen_ms;
    }
    return true;
}

// True when fd is one of the descriptors the line watches for k.
bool watched_for(const Kept& k, int fd) {
    if (k.fd == fd) return true;
    const PausedProgram* p = k.paused.program.get();
    return waits_for_output(k) && (p->output_fd == fd || p->exit_fd == fd);
}
}  // namespace

size_t pool_watch_fill(int listener, std::vector<pollfd>& fds, bool* listening) {
    const size_t before = fds.size();
    for (const Kept& k : g_kept) {
        if (ready(k)) continue;
        if (waits_for_output(k)) {
            watch_program(k, fds);
            continue;
        }
        // A paused answer goes on once its client has taken bytes.
        fds.push_back({k.fd, static_cast<short>(paused(k) ? POLLOUT : POLLIN), 0});
    }
    // A free place, or one that shedding may make.
    *listening = listener >= 0;
    if (*listening) fds.push_back({listener, POLLIN, 0});
    return fds.size() - before;
}

void pool_take_events(const pollfd* fds, size_t n) {
    for (size_t f = 0; f < n; ++f) {
        if (fds[f].revents == 0) continue;
        for (size_t i = 0; i < g_kept.size(); ++i) {
            if (!watched_for(g_kept[i], fds[f].fd)) continue;
            // A lingering one has what its client sent dropped (up to 1 MiB an
            // event, so that it never blocks in its sends and goes on to take
            // its answers), and is closed once its client has ended its side.
            Kept& k = g_kept[i];
            bool done = false;
            if (ready(k)) {
                // Made ready by another of its descriptors in the same wait.
            } else if (waits_for_output(k)) {
                done = !program_event(k, fds[f].fd, fds[f].revents);
            } else if (paused(k)) {
                done = (fds[f].revents & (POLLERR | POLLHUP)) != 0;  // its client has gone
                if (!done && (fds[f].revents & POLLOUT) != 0) k.ready_ms = turn_clock_ms();
            } else {
                done = lingering(k) ? drop_sent(k.fd, 16) : !read_sent(k);
            }
            if (done) drop_kept(i);
            break;
        }
    }
}

void pool_drop_gone_ready() {
    for (size_t i = g_kept.size(); i-- > 0;) {
        if (!ready(g_kept[i]) || lingering(g_kept[i])) continue;
        char byte;
        const ssize_t n = recv(g_kept[i].fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        const bool reset = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        if (reset) drop_kept(i);
    }
}

int turn_take_waiting() {
    size_t next = g_kept.size();
    for (size_t i = 0; i < g_kept.size(); ++i) {
        if (!ready(g_kept[i])) continue;
        if (next == g_kept.size() || g_kept[i].ready_ms < g_kept[next].ready_ms) next = i;
    }
    // With nobody to answer, a head on its way is served: nobody waits behind it.
    for (size_t i = 0; next == g_kept.size() && i < g_kept.size(); ++i) {
        const Kept& k = g_kept[i];
        if (lingering(k) || paused(k) || k.in.empty()) continue;
        if (next == g_kept.size() || k.bytes_ms < g_kept[next].bytes_ms) next = i;
    }
    g_taken_bytes_ms = -1;
    g_taken_in.clear();
    g_taken_lowest = false;
    // Whatever was left of the one taken before is given up: numbers below may come free.
    if (g_taken_paused.file_fd >= 0 || g_taken_paused.program) g_lowest_accepted = -1;
    if (g_taken_paused.file_fd >= 0) close(g_taken_paused.file_fd);  // never asked for
    g_taken_paused.program.reset();
    g_taken_paused = PausedAnswer{};
    if (next == g_kept.size()) return -1;
    g_taken_lowest = g_kept[next].fd == g_lowest_accepted;
    g_lowest_accepted = -1;
    Kept taken = std::move(g_kept[next]);
    if (next + 1 != g_kept.size()) g_kept[next] = std::move(g_kept.back());
    g_kept.pop_back();
    g_taken_bytes_ms = taken.bytes_ms;
    g_taken_in = std::move(taken.in);
    g_taken_paused = std::move(taken.paused);
    return taken.fd;
}

bool turn_take_paused(PausedAnswer* paused) {
    *paused = std::move(g_taken_paused);
    g_taken_paused = PausedAnswer{};
    return paused->held();
}

size_t turn_take_carry(char* dst, size_t room) {
    const size_t n = std::min(room, g_taken_in.size());
    if (n > 0) memcpy(dst, g_taken_in.data(), n);
    g_taken_in.clear();
    return n;
}

long long turn_taken_bytes_ms() {
    const long long at = g_taken_bytes_ms;
    g_taken_bytes_ms = -1;
    return at;
}

bool turn_park(int client_sock, const char* carry, size_t len, PausedAnswer* rest,
               bool wants_room) {
    Kept parked;
    parked.kept_ms = turn_clock_ms();
    parked.wants_room = wants_room;
    if (rest != nullptr) parked.paused = std::move(*rest);
    if (paused(parked)) {
        parked.taken_ms = parked.kept_ms;
        parked.unacknowledged = turn_unacknowledged(client_sock);
    }
    if (len > 0) {
        parked.in.assign(carry, len);
        parked.bytes_ms = parked.kept_ms;
        if (!paused(parked) && has_head(parked.in)) parked.ready_ms = parked.kept_ms;
    }
    return keep(client_sock, std::move(parked));
}

bool turn_linger(int client_sock) {
    Kept closing;
    closing.kind = KeptKind::lingering;
    closing.kept_ms = turn_clock_ms();
    closing.close_by_ms = closing.kept_ms + kLingerMs;
    return keep(client_sock, std::move(closing));
}

namespace {
// True when the line holds a connection to serve.
bool any_to_serve() {
    return std::any_of(g_kept.begin(), g_kept.end(),
                       [](const Kept& k) {
                           return ready(k) || (!lingering(k) && !paused(k) && !k.in.empty());
                       });
}
}  // namespace

int turn_take_queued(int listener) {
    // With nobody in the line to serve, the wait that follows takes the queue
    // in: an accept here would only meet an empty queue first.
    if (!any_to_serve()) return 0;
    return admit(listener, 0) < 0 ? -1 : 0;
}

bool turn_taken_lowest() { return g_taken_lowest; }

int turn_wait_between(int listener) {
    static std::vector<pollfd> fds;
    bool queue_full = false;  // a queued client without a place: the listener is not watched
    g_lowest_accepted = -1;
    bool first = true;  // the connection before is closed: the first accept gets the lowest number
    while (!any_to_serve()) {
        fds.clear();
        bool listening = false;
        pool_watch_fill(queue_full ? -1 : listener, fds, &listening);
        if (poll(fds.data(), fds.size(), pool_wait_ms(queue_full ? 100 : -1)) < 0 &&
            errno != EINTR) {
            return -1;
        }
        pool_take_events(fds.data(), listening ? fds.size() - 1 : fds.size());
        pool_end_lingering();
        if (listening && fds.back().revents == 0) continue;
        const int admitted = admit(listener, 0, first);
        first = false;
        if (admitted < 0) return -1;
        queue_full = admitted > 0;
    }
    return 0;
}
