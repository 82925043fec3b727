// The relay loop of a running program: its output read as it comes and
// passed on, the client's socket watched for its end, the program's exit and
// time limit, and where the answer pauses while others wait.
#include "cgi_relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

long long earlier(long long a, long long b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

namespace {

// What the client's socket shows during the relay. False once it has gone.
bool look_at_client(RunningProgram& p, short revents) {
    const ClientEnd end = client_end(p.relay.cx->fd, revents);
    if (end == ClientEnd::gone) {
        p.relay.lose_client();
        return false;
    }
    if (end == ClientEnd::here && (revents & POLLRDHUP) == 0) return true;
    p.watch_end = false;  // seen once: no more events of it
    if (end == ClientEnd::side_ended && p.end_seen_ms < 0) p.end_seen_ms = turn_clock_ms();
    return true;
}

// Sends the interim answer once it is due (see kEndedLookMs); a client that
// has closed answers it with a reset, which the next wait sees.
void look_if_due(RunningProgram& p) {
    const long long at = p.look_at_ms();
    if (at < 0 || turn_clock_ms() < at) return;
    p.looked = true;
    if (send(p.relay.cx->fd, kInterim.data(), kInterim.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
        errno != EAGAIN && errno != EWOULDBLOCK) {
        p.relay.lose_client();
    }
}

// Takes what the program wrote: false when the relay is over (the output
// ended, or the client is gone).
bool take_output(RunningProgram& p, char* into, size_t room, Ending* ending) {
    const ssize_t n = read(p.child.from.r.fd, into, room);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
        *ending = Ending::output_ended;
        return false;
    }
    p.left_by_program -= std::min(p.left_by_program, static_cast<size_t>(n));
    if (p.relay.take(into, static_cast<size_t>(n))) return true;
    if (p.relay.client_lost) {
        *ending = Ending::client_lost;
        return false;
    }
    p.over = true;  // what was taken still goes out first
    return true;
}

// Notes the program's exit, once its exit watch (or a look, without one) shows it.
void note_exit(RunningProgram& p, bool shown, bool by_pidfd) {
    if (!shown) return;
    p.child.reap();
    if (!p.child.reaped && !by_pidfd) return;  // a pidfd that shows the exit is not asked again
    p.exit_deadline = turn_clock_ms() + kAfterExitMs;
    p.left_by_program = pipe_pending(p.child.from.r.fd);
}

// Where the relay stands before it waits: Ending::paused, the end it has
// come to, or (false) none yet; *deadline is the wait's.
bool relay_stands(RunningProgram& p, Ending* ending, long long* deadline) {
    Relay& relay = p.relay;
    const bool running = p.exit_deadline < 0;
    *deadline = p.exit_deadline;
    if (running && relay.has_client() && relay.turn->others_wait()) {
        *deadline = p.child.started_ms + kProgramLimitMs;
        if (turn_clock_ms() >= *deadline && turn_check(*relay.turn, true)) {
            *ending = Ending::time_out;
            return true;
        }
    }
    if (!relay.pending.empty() && !relay.send_pending()) relay.lose_client();
    if (relay.client_lost) *ending = Ending::client_lost;
    else if (!relay.pending.empty() || relay.slice_over()) *ending = Ending::paused;
    else if (p.over) *ending = Ending::answer_over;
    else {
        if (p.left_by_program > 0) *deadline = -1;
        return false;
    }
    return true;
}

}  // namespace

Ending relay_output(RunningProgram& p) {
    char into[kRelayChunk];  // the relay's own: nothing of the connection's buffer is used
    Child& child = p.child;
    for (;;) {
        Ending ending = Ending::output_ended;
        long long deadline = -1;
        if (relay_stands(p, &ending, &deadline)) return ending;
        const bool running = p.exit_deadline < 0;
        long long wake = earlier(deadline, p.look_at_ms());
        const Turn& turn = *p.relay.turn;
        if (p.relay.has_client() && turn.others_wait()) {
            wake = earlier(wake, turn.noticed_ms + kSliceMs);  // the end of the slice
        }
        if (running && child.exited.fd < 0) wake = earlier(wake, turn_clock_ms() + kExitLookMs);
        pollfd fds[3] = {{child.from.r.fd, POLLIN, 0}, {-1, 0, 0}, {-1, POLLIN, 0}};
        nfds_t count = 1;
        if (p.relay.has_client()) {
            fds[count++] = {p.relay.cx->fd, static_cast<short>(p.watch_end ? POLLRDHUP : 0), 0};
        }
        const bool by_pidfd = running && child.exited.fd >= 0;
        if (by_pidfd) fds[count++] = {child.exited.fd, POLLIN, 0};
        const int ready = turn_poll(*p.relay.turn, fds, count, wake);
        if (ready < 0) return Ending::output_ended;
        if (ready == 0 && !running && turn_clock_ms() >= p.exit_deadline) {
            return Ending::program_gone;
        }
        if (count > 1 && p.relay.has_client() && !look_at_client(p, fds[1].revents)) {
            return Ending::client_lost;
        }
        if (p.relay.has_client()) look_if_due(p);
        if (ready > 0 && fds[0].revents != 0 && !take_output(p, into, sizeof into, &ending)) {
            return ending;
        }
        note_exit(p, by_pidfd ? fds[count - 1].revents != 0 : running, by_pidfd);
    }
}
