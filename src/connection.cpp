// The connection reader: frames the requests in its receive buffer, lends
// each one to the dispatcher, and decides when the connection ends.
#include "connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cgi.h"
#include "log.h"
#include "output.h"
#include "turn.h"
#include "turn_pool.h"
#include "wake.h"
#include "watch.h"

namespace {

// How long a connection idle after an answer that only the close ends (an echo)
// waits for its next request while another client waits; any other idle
// connection is parked at once (see bench/README.md, "Hand-over").
constexpr int kIdleGraceMs = 5;
constexpr int kEchoIdleMs = 100;  // idle time that ends a connection after an echo
constexpr int kDrainMs = 500;     // reading what is left before closing after an error answer

// One connection's receive state and its context. Requests are taken from `in`
// in order; the bytes of an incomplete request stay there until the rest
// arrives, since TCP may split a request anywhere.
struct Connection {
    Connection(int client, int listening) : cx(client) {
        in[0] = 0;
        cx.out.batching = true;
        cx.turn.listener = listening;
        // The first look at the queue comes with the first wait or after the
        // first kCheckEveryMs of work: a connection of one quick request makes none.
        cx.turn.checked_ms = turn_clock_ms();
        // Others already in the line wait from the start.
        if (listening >= 0 && pool_any_ready()) cx.turn.noticed_ms = cx.turn.checked_ms;
    }
    Context cx;              // holds the client socket, cx.fd
    int start = 0;           // first byte of the oldest unanswered request
    int len = 0;             // bytes received; in[len] is always 0
    int scan = 0;            // bytes before this index hold no line end not yet parsed
    int need = 0;            // bytes the request at `start` needs in all, once its head is known
    bool continued = false;  // the request at `start` had its 100 Continue
    bool emptied = false;    // the last read took less than its room: the socket was empty
    bool read_once = false;  // the connection has had its first read
    bool wants_room = false; // gave its turn away because its client's socket was full
    long long read_ms = 0;   // when the last read brought bytes
    long long first_byte_ms = 0;  // when the request at `start` began to arrive
    long long seen_ms = -1;  // when its first bytes were seen before its turn; -1: they were not
    ParseProgress progress;  // how far the request at `start` has been parsed
    char in[kConnectionBufSize + 1];
};

// How a connection ends: the client is gone or done; a request that cannot be
// framed, an error answer or "Connection: close" (the server closes first, and
// drops what follows); its turn has gone to a waiting client after an answer
// that only the close ends; it has given its turn away and waits, parked in
// the line with what it sent and has not had answered, for its next turn.
enum class Step { more, gone, close, yield, park };

// The buffered bytes end the connection with 400: they can never become a
// request that fits the buffer, the client will send nothing more, or (late_ms)
// they did not complete within that bound while another client waits.
Step answer_unframed(Connection& c, int late_ms = 0) {
    Respond* respond = init_respond();
    if (respond != nullptr) serve(c.cx, respond, nullptr, nullptr, 0, Refusal{.late_ms = late_ms});
    return Step::close;
}

// True when a line has ended since the last parse of the head at `start`:
// only then can the head have become whole or wrong. Lines ended by LF alone,
// or any other fault, so get their 400 at once instead of waiting for an empty
// line that never comes.
bool line_ended(Connection& c) {
    int from = std::max(c.scan, c.start);
    c.scan = c.len;
    return memchr(c.in + from, '\n', static_cast<size_t>(c.len - from)) != nullptr;
}

// A head that asks for it gets the interim answer once, when its body is still
// to come; it goes out with the answers before it.
void continue_if_expected(Connection& c, const Request* request) {
    if (c.continued || request == nullptr || !header_lists(request, "Expect", "100-continue")) {
        return;
    }
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    out_write(c.cx, kContinue.data(), kContinue.size(), nullptr, 0);
    c.continued = true;
}

// How a connection gives its turn away: parked with what it has sent and not
// had answered, it loses nothing, since its requests wait for it in the line;
// after an answer that only the close ends it is closed.
Step give_way(const Connection& c) {
    return c.cx.out.close_when_idle ? Step::yield : Step::park;
}

// True when the client's socket takes more bytes now.
bool has_room(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (p.revents & POLLOUT) != 0;
}

// True when the connection's turn is over: another client waits, and this one
// has begun its share of requests since, or held the server kTurnLimitMs.
bool turn_over(Connection& c) { return turn_check(c.cx.turn) && c.cx.turn.over(turn_clock_ms()); }

// Everything in the buffer is answered: it starts again at its front, and an
// echo the batch still sends from there goes out first.
void restart_buffer(Connection& c) {
    if (c.cx.out.lent_count > 0) out_flush(c.cx);
    c.start = c.len = c.scan = 0;
    c.in[0] = 0;
}

// A request not all there yet: how much more it needs, and the interim
// answer its client may be owed. The record, if any, stays the progress's.
Step await_rest(Connection& c, const ParseResult& parsed, Respond* respond) {
    const int need = parsed.request_end;  // -1: the head itself is not all there yet
    if (need > 0 && need <= kConnectionBufSize) continue_if_expected(c, parsed.request);
    free_respond(respond);
    if (need > kConnectionBufSize) return answer_unframed(c);
    c.need = std::max(need, 0);
    return Step::more;
}

// Answers every complete request in the buffer, in order. Where a request ends
// is what parse says: the reader never looks for the end of a head itself.
Step answer_complete(Connection& c) {
    while (c.start < c.len) {
        if (turn_over(c)) return give_way(c);  // no request is begun once the turn is over
        int avail = c.len - c.start;
        if (c.need > avail) return Step::more;                 // the body is still arriving
        if (c.need == 0 && !line_ended(c)) return Step::more;  // so is the head
        // While others wait, no answer is begun that cannot go out.
        if (c.cx.turn.others_wait() && !has_room(c.cx.fd)) {
            c.wants_room = true;
            return give_way(c);
        }
        Respond* respond = init_respond();
        if (respond == nullptr) return Step::gone;
        const ParseResult parsed = parse_request(c.in + c.start, avail, c.progress);
        Request* request = parsed.request;
        if (parsed.outcome == PARSE_PARTIAL) return await_rest(c, parsed, respond);
        // A body in an unknown coding: its answer is the last, as its end is unknown.
        const bool unsupported = parsed.outcome == PARSE_UNSUPPORTED;
        int offset = parsed.offset;
        if (offset <= 0 || offset > avail) offset = avail;
        // The request is answered from the receive buffer itself: nothing
        // reads into it or moves it before serve returns, nor before an echo
        // sent from it is on the wire.
        const char* bytes = c.in + c.start;
        c.start += offset;
        c.scan = c.start;
        c.need = 0;
        c.continued = false;
        c.first_byte_ms = c.read_ms;  // what follows came with the read that completed this one
        // After an answer that ends the connection (an error, the answer to
        // "Connection: close", a program's that only the close delimits),
        // what follows is dropped.
        if (c.cx.turn.others_wait()) ++c.cx.turn.begun_while_waited;
        Refusal refusal = kNoRefusal;
        refusal.coding = unsupported;
        const int end = serve(c.cx, respond, request, bytes, static_cast<size_t>(offset), refusal);
        if (c.cx.out.paused.held()) {  // the rest at its next turn
            if (end != 0 && c.cx.out.paused.program == nullptr) c.cx.out.paused.closing = true;
            return Step::park;
        }
        if (end != 0) return c.cx.out.broken ? Step::gone : Step::close;
    }
    restart_buffer(c);
    return Step::more;
}

// Moves the unanswered bytes to the front so the next read has room. An echo
// the batch still sends from the buffer goes out first.
void compact(Connection& c) {
    if (c.start == 0) return;
    if (c.cx.out.lent_count > 0) out_flush(c.cx);
    memmove(c.in, c.in + c.start, static_cast<size_t>(c.len - c.start));
    c.len -= c.start;
    c.scan = std::max(0, c.scan - c.start);
    c.start = 0;
    c.in[c.len] = 0;
}

// True when the client sends (or leaves) within ms.
bool active_within(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, ms);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

// While another client waits, when the request at `start` must be complete: a
// head within kHeadLimitMs of its first byte, any request by the turn's end.
long long request_deadline(const Connection& c, int* bound_ms) {
    const Turn& turn = c.cx.turn;
    long long deadline = turn.end_ms();
    *bound_ms = kTurnLimitMs;
    if (c.need == 0 && c.first_byte_ms + kHeadLimitMs < deadline) {
        deadline = c.first_byte_ms + kHeadLimitMs;
        *bound_ms = kHeadLimitMs;
    }
    return deadline;
}

// Waits until the client has bytes (or has gone): Step::more. Nobody waiting,
// that takes as long as the client likes. While another client waits, a
// connection with nothing unanswered, or with a request begun since, is parked
// at once with what it has sent (Step::park), or after an answer that only the
// close ends, yields after kIdleGraceMs (Step::yield); one holding a request
// begun before the waiting client was seen waits up to request_deadline, then
// gets the late 400 (Step::close). An answer that only the close ends closes
// the connection once it is idle.
Step wait_for_client(Connection& c) {
    const bool idle = c.start == c.len;
    Turn& turn = c.cx.turn;
    // The poll below also watches the listening socket; an echo's wait does not.
    if (idle && c.cx.out.close_when_idle && !turn_check(turn, true)) {
        return active_within(c.cx.fd, kEchoIdleMs) ? Step::more : Step::gone;
    }
    const int grace_ms = give_way(c) == Step::park ? 0 : kIdleGraceMs;
    long long idle_deadline = -1;
    for (;;) {
        long long deadline = -1;
        if (turn.others_wait()) {
            int bound_ms = 0;
            if (idle && idle_deadline < 0) idle_deadline = turn_clock_ms() + grace_ms;
            deadline = idle ? idle_deadline : request_deadline(c, &bound_ms);
            if (!idle && c.first_byte_ms > turn.noticed_ms) return give_way(c);
            if (turn_clock_ms() >= deadline && turn_check(turn, true)) {
                if (idle) return give_way(c);
                return answer_unframed(c, bound_ms);
            }
        }
        pollfd p{c.cx.fd, POLLIN, 0};
        if (turn_poll(turn, &p, 1, deadline) != 0) return Step::more;  // the read tells the rest
    }
}

// The listening socket prepared by prepare_listener, or -1.
int g_prepared_listener = -1;

// A look, without waiting, at all that a wait watches: the queue, the line and
// the change watches.
void look_at_all(Turn& turn) { turn_poll(turn, nullptr, 0, turn_clock_ms()); }

// True when the wait for the client's next bytes can be the read itself
// (wake_read): nobody waits and nobody is in the line, so the only things a
// wait would watch besides the client are the queue and the change watches,
// and both signal. A signal that came since the last wait is looked at first.
bool may_wait_in_read(Connection& c) {
    Turn& turn = c.cx.turn;
    if (turn.listener < 0 || turn.listener != g_prepared_listener) return false;
    if (c.cx.out.close_when_idle || !wake_may_read()) return false;
    if (wake_take()) look_at_all(turn);
    if (turn.queue_stuck || turn.others_wait() || pool_any_ready() || pool_wait_ms(-1) >= 0) {
        return false;
    }
    static std::vector<pollfd> watched;
    watched.clear();
    bool listening = false;
    return pool_watch_fill(turn.listener, watched, &listening) == 1 && listening;
}

// The client's next bytes, waited for in the read: what a signal that ended
// or came with it reports is looked at before the bytes are answered.
ssize_t read_waiting(Connection& c, size_t room) {
    const ssize_t n = wake_read(c.cx.fd, c.in + c.len, room);
    const int saved = errno;
    if (wake_take()) look_at_all(c.cx.turn);
    if (n >= 0) watch_read_signalled(c.cx.fd);
    errno = saved;
    return n;
}

// Reads the client's next bytes: Step::more with bytes added, or how the
// connection ends. After a read that emptied the socket the wait comes first,
// which spares a read that would find nothing; bytes that came since end that
// wait at once. A client that has shown its pace so, with nobody else about,
// is waited for in the read itself; every other wait is wait_for_client's,
// and every other read does not block. While another client waits, the read
// comes first, so bytes already there are taken before any deadline is
// looked at.
Step read_more(Connection& c) {
    compact(c);
    const size_t room = static_cast<size_t>(kConnectionBufSize - c.len);
    bool wait = c.emptied && !c.cx.turn.others_wait();
    bool in_read = wait;
    for (;;) {
        ssize_t n = 0;
        if (in_read && may_wait_in_read(c)) {
            n = read_waiting(c, room);
        } else {
            if (wait) {
                Step waited = wait_for_client(c);
                if (waited != Step::more) return waited;
            }
            n = recv(c.cx.fd, c.in + c.len, room, MSG_DONTWAIT);
            watch_read_made(c.cx.fd);
        }
        in_read = false;
        if (n > 0) {
            c.read_ms = turn_clock_ms();
            // A request seen waiting before the turn came began when it was seen.
            const bool seen = !c.read_once && c.seen_ms >= 0;
            if (c.len == 0) c.first_byte_ms = seen ? c.seen_ms : c.read_ms;
            c.len += static_cast<int>(n);
            c.in[c.len] = 0;
            // The first read says nothing of the client's pace: a client of
            // one request often has its end on the way already.
            c.emptied = c.read_once && static_cast<size_t>(n) < room;
            c.read_once = true;
            return Step::more;
        }
        wait = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (wait || (n < 0 && errno == EINTR)) continue;
        // Half-closed with a request still incomplete: it can never complete.
        if (n == 0 && c.len > 0) return answer_unframed(c);
        return Step::gone;
    }
}

// Reads and drops what the client has sent, until there is nothing more or
// the deadline has passed: a client that never stops sending must not keep the
// server reading. False once it has ended its side (or the socket failed).
bool drop_input(Connection& c, long long deadline_ms) {
    do {
        ssize_t n = recv(c.cx.fd, c.in, kConnectionBufSize, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    } while (turn_clock_ms() < deadline_ms);
    return true;
}

// Closes first, the sending side before the rest. Request bytes still unread
// at the close would make the kernel reset the connection, which can destroy
// answers the client has not yet received; so until the client has
// acknowledged every byte sent, what it still sends is read and dropped, for
// at most kDrainMs, and only while nobody waits. A client still taking its
// answers then is left to the background (turn_linger), where it holds nobody.
// Once all is acknowledged the close loses nothing: a request that arrives
// later meets a reset, and the client sends it again on a new connection.
void drain(Connection& c) {
    constexpr int kAckLookMs = 5;  // how often the acknowledgements are looked at
    shutdown(c.cx.fd, SHUT_WR);
    Turn& turn = c.cx.turn;
    const long long deadline = turn_clock_ms() + kDrainMs;
    bool sending = true;  // false once the client has ended its side
    while ((sending = drop_input(c, deadline)) && turn_unacknowledged(c.cx.fd) > 0) {
        if (turn_check(turn, true)) break;
        long long left = deadline - turn_clock_ms();
        if (left <= 0) break;
        pollfd fd = {c.cx.fd, POLLIN, 0};
        poll(&fd, 1, static_cast<int>(std::min<long long>(left, kAckLookMs)));
    }
    if (sending && turn_unacknowledged(c.cx.fd) > 0) turn_linger(c.cx.fd);
}

// How the round goes on once its answers were put on the wire: a client gone
// ends it; answers' bytes held for the next turn park the connection with
// them (closing after them when it was to end now).
Step after_flush(Connection& c, Step step) {
    if (c.cx.out.broken) return Step::gone;
    if (c.cx.out.paused.bytes.empty() || step == Step::park) return step;
    if (step != Step::more) c.cx.out.paused.closing = true;
    return Step::park;
}

// One round: the complete requests of what has been read are answered and
// put on the wire with their log lines; then the turn may be over, or the
// client is read again.
Step serve_round(Connection& c) {
    // The log lines of this read's requests are written once their answers
    // are on the wire, and all of them before the next read.
    LOG_Hold();
    Step step = answer_complete(c);
    compact(c);
    if (step == Step::more && c.len == kConnectionBufSize) {
        step = answer_unframed(c);  // no request fits: it can no longer be framed
    }
    out_flush(c.cx);  // everything answered goes out before the server waits again
    LOG_Release();
    step = after_flush(c, step);
    if (step != Step::more) return step;
    if (turn_over(c)) return give_way(c);
    LOG_Hold();  // for a late or hopeless request answered while reading
    step = read_more(c);
    out_flush(c.cx);
    LOG_Release();
    return after_flush(c, step);
}

// What a client socket needs: answers go out in whole batches, none may wait
// for a delayed ACK. True when set.
bool set_nodelay(int fd) {
    int on = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// The answer the connection paused at its last turn goes on first: Step::more
// once it is whole (Step::close when it ends the connection), Step::park when
// paused again, Step::gone when the client went or was given up.
Step resume_paused(Connection& c) {
    PausedAnswer paused;
    if (!turn_take_paused(&paused)) return Step::more;
    if (!out_resume_bytes(c.cx, paused)) return c.cx.out.broken ? Step::gone : Step::park;
    if (paused.program != nullptr) {
        const int end = resume_cgi_turn(paused, c.cx);
        if (c.cx.out.paused.held()) return Step::park;
        return end == 0 ? Step::more : end == 1 ? Step::close : Step::gone;
    }
    const bool closing = paused.closing;
    if (paused.file_fd >= 0 && out_resume(c.cx, paused) != 0) return Step::gone;
    if (c.cx.out.paused.held()) return Step::park;
    return closing ? Step::close : Step::more;
}

// Keeps the connection in the line with what it has not had answered and its
// paused answer, or its wait for room; false when no place could be had, the
// paused answer then given up.
bool park(Connection& c) {
    PausedAnswer& paused = c.cx.out.paused;
    if (paused.client < 0) paused.client = c.cx.fd;  // a program's names its first client
    const size_t unanswered = static_cast<size_t>(c.len - c.start);
    const bool held = paused.held();  // the line takes a program over, ending it when full
    const long long left = paused.left + static_cast<long long>(paused.bytes.size());
    if (turn_park(c.cx.fd, c.in + c.start, unanswered, &paused, c.wants_room)) return true;
    if (held) {
        turn_log_dropped(c.cx.fd, left);
        if (paused.file_fd >= 0) close(paused.file_fd);
        paused = PausedAnswer{};  // a program is ended with it
    }
    return false;
}

}  // namespace

int prepare_listener(int sock) {
    g_prepared_listener = set_nodelay(sock) ? sock : -1;
    if (g_prepared_listener >= 0) wake_init(sock);
    return g_prepared_listener == sock ? 0 : -1;
}

void handle_connection(int client_sock, int sock) {
    Connection c(client_sock, sock);
    c.seen_ms = turn_taken_bytes_ms();
    // What the line read of it already: its requests come first.
    c.len = static_cast<int>(turn_take_carry(c.in, kConnectionBufSize));
    c.in[c.len] = 0;
    if (c.len > 0) {
        c.first_byte_ms = c.read_ms = c.seen_ms;
        watch_read_made(c.cx.fd);  // bytes read without the watches' look after them
    }
    // Sends and reads never block: each wait is a poll that also watches for a
    // client waiting on the listening socket. A socket of the prepared listener
    // comes non-blocking and with TCP_NODELAY already.
    if (sock != g_prepared_listener) {
        const int flags = fcntl(client_sock, F_GETFL);
        if (flags >= 0) fcntl(client_sock, F_SETFL, flags | O_NONBLOCK);
        set_nodelay(client_sock);
    }
    Step step = resume_paused(c);
    while (step == Step::more) step = serve_round(c);
    wake_end(client_sock);
    if (step == Step::park && park(c)) return;
    if (step != Step::gone) drain(c);
}
