// The server core past the accept: the connection reader frames the requests
// in its receive buffer, lends each one to the dispatcher, and decides when the
// connection ends; the output batches the answers; the dispatcher holds every
// routing rule.
#include "connection.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cgi.h"
#include "letters.h"
#include "log.h"
#include "turn.h"

namespace {

constexpr char kReporter[] = "request2respond";
// How long an idle connection waits for its next request while another client
// waits (see bench/README.md, "Hand-over").
constexpr int kIdleGraceMs = 1;
constexpr int kEchoIdleMs = 100;  // idle time that ends a connection after an echo
constexpr int kDrainMs = 500;     // reading what is left before closing after an error answer
constexpr size_t kDrainBytes = 1 << 20;

// ---- the connection's context -------------------------------------------------

// Answers of one read are gathered here and put on the wire together, so a
// burst of pipelined requests costs one send, and a head is never sent apart
// from its body.
struct Output {
    bool batching = false;  // the reader decides when to flush
    bool broken = false;    // a send failed, the client is gone or was given up
    bool last = false;      // an answer only the close delimits was queued: close when idle
    size_t len = 0;
    char data[64 * 1024];
};

// What serving one connection's requests needs to know beyond the request:
// owned by the reader (or by request2respond for a request on its own) and
// passed down to every step.
struct Context {
    explicit Context(int client) : fd(client) {}
    int fd;                    // the client socket, and the client number in log lines
    Turn turn;                 // whether another client waits; paces every send
    Output out;                // answers not yet on the wire
    File_lookup file;          // what file_status found, for the builder after it
    bool holding_log = false;  // log lines wait until the answers before them are sent
    bool buf_filled = false;   // the CGI gateway wrote its answer into the lent buffer
    int late_ms = 0;  // the request at hand did not complete within this bound: 400
    bool coding_refused = false;  // the request at hand has a transfer coding not implemented
};

void hold_log(Context& cx) {
    cx.holding_log = true;
    LOG_Hold();
}

void release_log(Context& cx) {
    cx.holding_log = false;
    LOG_Release();
}

// ---- output ---------------------------------------------------------------------

// A send's outcome for the connection: a client gone or given up breaks it;
// the one given up is named in the log with the answer's bytes left.
void sent(Context& cx, int result, long long left) {
    if (result == TURN_SENT) return;
    cx.out.broken = true;
    if (result == TURN_DROPPED) turn_log_dropped(cx.fd, left);
}

// Puts the pending answers, then `extra` and `more`, on the wire in one go.
// Returns TURN_SENT or why not, with the bytes left unsent in *left.
int out_put(Context& cx, const char* extra, size_t extra_len, const char* more, size_t more_len,
            int flags, long long* left) {
    Output& out = cx.out;
    iovec iov[3] = {{out.data, out.len},
                    {const_cast<char*>(extra), extra_len},
                    {const_cast<char*>(more), more_len}};
    size_t unsent = out.len + extra_len + more_len;
    int result = out.broken ? TURN_GONE : turn_sendv(cx.turn, cx.fd, iov, 3, &unsent, flags);
    out.len = 0;
    *left = static_cast<long long>(unsent);
    return result;
}

void out_send(Context& cx, const char* extra, size_t extra_len, const char* more, size_t more_len,
              int flags) {
    long long left = 0;
    int result = out_put(cx, extra, extra_len, more, more_len, flags, &left);
    sent(cx, result, left);
}

void out_flush(Context& cx) {
    if (cx.out.len > 0) out_send(cx, nullptr, 0, nullptr, 0, 0);
}

// A body this large goes to the kernel straight from where it lies: copying it
// into the buffer first would cost more than the send it might share.
constexpr size_t kCopyBodyMax = 4096;

// Queues one answer: its head and body stay together in the buffer, or go out
// with everything pending in a single send when they do not fit or the body is large.
void out_write(Context& cx, const char* head, size_t head_len, const char* body, size_t body_len) {
    Output& out = cx.out;
    if (out.broken) return;
    if (body_len <= kCopyBodyMax && out.len + head_len + body_len <= sizeof out.data) {
        memcpy(out.data + out.len, head, head_len);
        if (body_len > 0) memcpy(out.data + out.len + head_len, body, body_len);
        out.len += head_len + body_len;
        return;
    }
    out_send(cx, head, head_len, body, body_len, 0);
}

// A body that did not fit the record is read a piece at a time into this
// buffer and sent from it: of the ways measured (bench/README.md, "Large
// files") this one reached the client fastest, and memory stays this buffer
// whatever the file's size. Its pages are touched only once a large file is served.
constexpr size_t kStreamPiece = 256 * 1024;
char g_piece[kStreamPiece];

// Streams a body that did not fit the record: everything pending and the head
// go out with the first piece, and every piece but the last is held back
// (MSG_MORE) so the kernel sends whole segments.
int out_stream(Context& cx, const char* head, size_t head_len, int body_fd, long long body_size) {
    off_t offset = 0;
    while (!cx.out.broken && body_size > 0) {
        size_t want = static_cast<size_t>(std::min<long long>(body_size, kStreamPiece));
        ssize_t n = pread(body_fd, g_piece, want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // the file shrank: the answer's length can no longer be met
            if (cx.out.len + head_len > 0) out_send(cx, head, head_len, nullptr, 0, 0);
            cx.out.broken = true;
            break;
        }
        offset += n;
        body_size -= n;
        long long left = 0;
        int result = out_put(cx, head, head_len, g_piece, static_cast<size_t>(n),
                             body_size > 0 ? MSG_MORE : 0, &left);
        sent(cx, result, left + body_size);
        head_len = 0;
    }
    return cx.out.broken ? -1 : 0;
}

// ---- dispatcher ---------------------------------------------------------------

// True when a header line named `name` (any letter case) lists `token` (any
// letter case) among its comma-separated values.
bool header_lists(const Request* request, std::string_view name, std::string_view token) {
    for (int i = 0; i < request->header_count; ++i) {
        if (!same_letters(request->headers[i].header_name, name)) continue;
        std::string_view rest = request->headers[i].header_value;
        while (!rest.empty()) {
            size_t comma = std::min(rest.find(','), rest.size());
            std::string_view item = rest.substr(0, comma);
            rest.remove_prefix(std::min(comma + 1, rest.size()));
            size_t first = item.find_first_not_of(" \t");
            if (first == std::string_view::npos) continue;
            item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
            if (same_letters(item, token)) return true;
        }
    }
    return false;
}

// The reporter fields of the dispatcher's log lines; the helpers below report
// in its name.
#define DISPATCH_WHERE __FILE_NAME__, __LINE__, kReporter

void send_head(Context& cx, Respond* respond, char* buf) {
    respond2buf(respond, buf);
    out_write(cx, buf, strlen(buf), nullptr, 0);
}

}  // namespace

// A URI becomes a file or program path only when it starts with "/" and holds
// no ".." segment, so no path leaves the document root or the CGI directory.
bool confined(std::string_view uri) {
    if (uri.empty() || uri[0] != '/') return false;
    for (size_t at = uri.find("/.."); at != std::string_view::npos; at = uri.find("/..", at + 1)) {
        size_t after = at + 3;
        if (after == uri.size() || uri[after] == '/' || uri[after] == '?') return false;
    }
    return true;
}

namespace {

// Every error answer: the status line and the empty line, after which the
// connection ends. The caller has written its log line.
int error_answer(Context& cx, Respond* respond, char* buf, void (*status_line)(Respond*)) {
    status_line(respond);
    send_head(cx, respond, buf);
    return 1;
}

int answer_400(Context& cx, Respond* respond, char* buf) {
    log_report(LOG_ERROR,
               " [client %d]\r\n\t[400 Bad request] The response content could not be parsed "
               "correctly" LOG_TRAILER,
               cx.fd, DISPATCH_WHERE);
    return error_answer(cx, respond, buf, respond_400);
}

int answer_late(Context& cx, Respond* respond, char* buf) {
    log_report(LOG_ERROR,
               " [client %d]\r\n\t[400 Bad request]  request not completed within %d ms" LOG_TRAILER,
               cx.fd, cx.late_ms, DISPATCH_WHERE);
    return error_answer(cx, respond, buf, respond_400);
}

int answer_505(Context& cx, Respond* respond, Request* request, char* buf) {
    log_report(LOG_ERROR,
               " [client %d]\r\n\t[505 HTTP Version not supported] The currently entered "
               "protocol is %s, not HTTP/1.1" LOG_TRAILER,
               cx.fd, request->http_version, DISPATCH_WHERE);
    return error_answer(cx, respond, buf, respond_505);
}

int answer_501(Context& cx, Respond* respond, Request* request, char* buf) {
    log_report(LOG_ERROR,
               " [client %d]\r\n\t[501 Not Implemented] The currently entered request is %s, "
               "not yet implemented" LOG_TRAILER,
               cx.fd, request->http_method, DISPATCH_WHERE);
    return error_answer(cx, respond, buf, respond_501);
}

// The value of the request's first Transfer-Encoding line (any letter case).
const char* transfer_encoding(const Request* request) {
    for (int i = 0; i < request->header_count; ++i) {
        if (same_letters(request->headers[i].header_name, "Transfer-Encoding")) {
            return request->headers[i].header_value;
        }
    }
    return "";
}

// Where a body in an unknown coding ends cannot be known: 501, then the close.
int answer_coding_501(Context& cx, Respond* respond, Request* request, char* buf) {
    log_report(LOG_ERROR,
               " [client %d]\r\n\t[501 Not Implemented]  Transfer-Encoding %s: not "
               "implemented" LOG_TRAILER,
               cx.fd, transfer_encoding(request), DISPATCH_WHERE);
    return error_answer(cx, respond, buf, respond_501);
}

int refuse(Context& cx, Respond* respond, Request* request, char* buf) {
    log_report(LOG_ERROR, " [client %d]\r\n\t[404 Not Found]  %s: Path refused" LOG_TRAILER, cx.fd,
               request->http_uri, DISPATCH_WHERE);
    return error_answer(cx, respond, buf, respond_404);
}

int answer_cgi(Context& cx, Respond* respond, Request* request, char* buf) {
    std::string_view uri = request->http_uri;
    if (!confined(uri.substr(0, uri.find('?')))) return refuse(cx, respond, request, buf);
    // The program writes to the client itself: earlier answers go first, and
    // nothing buffered may be duplicated into the child by the fork.
    out_flush(cx);
    bool held = cx.holding_log;
    release_log(cx);  // a program that cannot start logs its own line, after these
    fflush(stdout);
    if (cx.out.broken) return 1;
    cx.buf_filled = true;
    int result = handle_cgi_turn(request, buf, cx.fd, cx.turn, respond->closing);
    if (held) hold_log(cx);
    if (result == 2) cx.out.broken = true;  // gone or given up: closed at once
    return result != 0 ? 1 : 0;
}

void log_200(Context& cx, Respond* respond, Request* request) {
    log_report(LOG_ACTION,
               " [client %d] request: [%s %s %s] respond: [HTTP/1.1 200 OK] %d" LOG_TRAILER, cx.fd,
               request->http_method, request->http_uri, request->http_version,
               respond->content_length, DISPATCH_WHERE);
}

int answer_file(Context& cx, Respond* respond, Request* request, char* buf, const char* path,
                bool with_body) {
    if (!confined(request->http_uri)) return refuse(cx, respond, request, buf);
    if (file_status_in(&cx.file, path, cx.fd) != 0) {
        respond_404(respond);
        send_head(cx, respond, buf);
        return 1;
    }
    if (with_body) {
        respond_GET_200_in(&cx.file, respond, path);
    } else {
        respond_HEAD_200_in(&cx.file, respond, path);
    }
    respond2buf(respond, buf);
    if (!respond_served(respond)) {  // unreadable after all: the builder left a 404
        out_write(cx, buf, strlen(buf), nullptr, 0);
        return 1;
    }
    int result = 0;
    if (respond->body_fd >= 0) {
        result = out_stream(cx, buf, strlen(buf), respond->body_fd, respond->body_size);
    } else {
        out_write(cx, buf, strlen(buf), respond->message_body,
                  static_cast<size_t>(std::max(respond->content_length, 0)));
    }
    log_200(cx, respond, request);
    return result != 0 ? 1 : 0;
}

// The echo carries no length: its client sees the end by the close, which
// comes once the connection falls idle.
int answer_echo(Context& cx, char* buf, size_t request_bytes) {
    out_write(cx, buf, request_bytes, nullptr, 0);
    cx.out.last = true;
    return 0;
}

// The table of answers, in the order its rows are tried. Returns non-zero when
// the connection must end after this answer.
int dispatch(Context& cx, Respond* respond, Request* request, char* buf, size_t request_bytes) {
    if (request == nullptr) {
        return cx.late_ms > 0 ? answer_late(cx, respond, buf) : answer_400(cx, respond, buf);
    }
    if (cx.coding_refused) return answer_coding_501(cx, respond, request, buf);
    if (match_version(request->http_version) != 0) return answer_505(cx, respond, request, buf);
    if (std::string_view(request->http_uri) == "/") {
        memset(request->http_uri, 0, sizeof request->http_uri);
        memcpy(request->http_uri, "/index.html", sizeof "/index.html");
    }
    char PATH0[4196];
    snprintf(PATH0, sizeof PATH0, "%s%s", kDocRoot, request->http_uri);
    bool cgi_route = std::string_view(request->http_uri).starts_with(kCgiPrefix);

    switch (process_method(request->http_method)) {
        case STATE_GET:
            if (cgi_route) return answer_cgi(cx, respond, request, buf);
            return answer_file(cx, respond, request, buf, PATH0, true);
        case STATE_HEAD:  // no program ever runs for HEAD: "/cgi/..." is a file here
            return answer_file(cx, respond, request, buf, PATH0, false);
        case STATE_POST:
            if (cgi_route) return answer_cgi(cx, respond, request, buf);
            return answer_echo(cx, buf, request_bytes);
        default:
            return answer_501(cx, respond, request, buf);
    }
}

// Answers one request in the connection's context and releases its records.
// request_bytes: the request's length in buf, head and body, as parse framed it.
int serve(Context& cx, Respond* respond, Request* request, char* buf, size_t request_bytes) {
    // Only what this request put in buf is cleared: its own bytes and the head
    // built over them; a program's answer or an unparsed text may fill it all.
    constexpr size_t whole = CONNECTION_BUF_SIZE;
    request_bytes = std::min(request_bytes, whole);
    size_t used = request != nullptr ? request_bytes : whole;
    cx.buf_filled = false;
    // A request that asks for the close gets its answer, which says so, and the close.
    respond->closing = request != nullptr && header_lists(request, "Connection", "close");
    int end = dispatch(cx, respond, request, buf, request_bytes);
    if (respond->closing) end = 1;
    if (cx.buf_filled) used = whole;
    used = std::max(used, strnlen(buf, whole) + 1);
    if (request != nullptr) free_request(request);
    free_respond(respond);
    memset(buf, 0, std::min(used, whole));
    fflush(stdout);  // the scanner's pass-through bytes show by the end of their request
    if (!cx.out.batching) out_flush(cx);
    return end != 0 || cx.out.broken ? 1 : 0;
}

}  // namespace

int request2respond(Respond* respond, Request* request, char* buf, int client_sock) {
    Context cx(client_sock);
    int end = parse_last_request_end();
    size_t request_bytes = end >= 0 ? static_cast<size_t>(end) : strlen(buf);
    return serve(cx, respond, request, buf, request_bytes);
}

// ---- connection reader --------------------------------------------------------

namespace {

// One connection's receive state and its context. Requests are taken from `in`
// in order; the bytes of an incomplete request stay there until the rest
// arrives, since TCP may split a request anywhere.
struct Connection {
    Connection(int client, int listening) : cx(client) {
        in[0] = 0;
        cx.out.batching = true;
        cx.turn.listener = listening;
    }
    Context cx;              // holds the client socket, cx.fd
    int start = 0;           // first byte of the oldest unanswered request
    int len = 0;             // bytes received; in[len] is always 0
    int scan = 0;            // bytes before this index hold no line end not yet parsed
    int need = 0;            // bytes the request at `start` needs in all, once its head is known
    bool continued = false;  // the request at `start` had its 100 Continue
    bool emptied = false;    // the last read took less than its room: the socket was empty
    bool read_once = false;  // the connection has had its first read
    long long read_ms = 0;   // when the last read brought bytes
    long long first_byte_ms = 0;  // when the request at `start` began to arrive
    char in[CONNECTION_BUF_SIZE + 1];
    char buf[CONNECTION_BUF_SIZE + 1] = {};  // lent to the dispatcher, zero between requests
};

// How a connection ends: the client is gone or done; a request that cannot be
// framed, an error answer or "Connection: close" (the server closes first, and
// drops what follows); its turn has gone to a waiting client.
enum class Step { more, gone, close, yield };

// The buffered bytes end the connection with 400: they can never become a
// request that fits the buffer, the client will send nothing more, or (late_ms)
// they did not complete within that bound while another client waits.
Step answer_unframed(Connection& c, int late_ms = 0) {
    Respond* respond = init_respond();
    c.cx.late_ms = late_ms;
    if (respond != nullptr) serve(c.cx, respond, nullptr, c.buf, CONNECTION_BUF_SIZE);
    c.cx.late_ms = 0;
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

// True when the connection has held the server kTurnLimitMs since another
// client was seen waiting.
bool turn_over(Connection& c) {
    return turn_check(c.cx.turn) && turn_clock_ms() >= c.cx.turn.end_ms();
}

// Answers every complete request in the buffer, in order. Where a request ends
// is what parse says: the reader never looks for the end of a head itself.
Step answer_complete(Connection& c) {
    while (c.start < c.len) {
        if (turn_over(c)) return Step::yield;  // no request is begun once the turn is over
        int avail = c.len - c.start;
        if (c.need > avail) return Step::more;                 // the body is still arriving
        if (c.need == 0 && !line_ended(c)) return Step::more;  // so is the head
        Respond* respond = init_respond();
        if (respond == nullptr) return Step::gone;
        int offset = 0;
        Request* request = parse(c.in + c.start, avail, c.cx.fd, &offset);
        if (parse_last_outcome() == PARSE_PARTIAL) {
            int need = parse_last_request_end();  // -1: the head itself is not all there yet
            if (need > 0 && need <= CONNECTION_BUF_SIZE) continue_if_expected(c, request);
            if (request != nullptr) free_request(request);
            free_respond(respond);
            if (need > CONNECTION_BUF_SIZE) return answer_unframed(c);
            c.need = std::max(need, 0);
            return Step::more;
        }
        // A body in an unknown coding: its answer is the last, as its end is unknown.
        const bool unsupported = parse_last_outcome() == PARSE_UNSUPPORTED;
        if (offset <= 0 || offset > avail) offset = avail;
        memcpy(c.buf, c.in + c.start, static_cast<size_t>(offset));
        c.start += offset;
        c.scan = c.start;
        c.need = 0;
        c.continued = false;
        c.first_byte_ms = c.read_ms;  // what follows came with the read that completed this one
        // After an answer that ends the connection (an error, the answer to
        // "Connection: close", a program's that only the close delimits),
        // what follows is dropped.
        c.cx.coding_refused = unsupported;
        const int ended = serve(c.cx, respond, request, c.buf, static_cast<size_t>(offset));
        c.cx.coding_refused = false;
        if (ended != 0) {
            return c.cx.out.broken ? Step::gone : Step::close;
        }
    }
    c.start = c.len = c.scan = 0;
    c.in[0] = 0;
    return Step::more;
}

// Moves the unanswered bytes to the front so the next read has room.
void compact(Connection& c) {
    if (c.start == 0) return;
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
// connection with nothing unanswered yields after kIdleGraceMs (Step::yield);
// one holding an incomplete request waits up to request_deadline: a request
// begun before the waiting client was seen then gets the late 400
// (Step::close), one begun since ends the turn (Step::yield). An answer that
// only the close ends closes the connection once it is idle.
Step wait_for_client(Connection& c) {
    const bool idle = c.start == c.len;
    Turn& turn = c.cx.turn;
    // The poll below also watches the listening socket; an echo's wait does not.
    if (idle && c.cx.out.last && !turn_check(turn, true)) {
        return active_within(c.cx.fd, kEchoIdleMs) ? Step::more : Step::gone;
    }
    long long idle_deadline = -1;
    for (;;) {
        long long deadline = -1;
        if (turn.others_wait()) {
            int bound_ms = 0;
            if (idle && idle_deadline < 0) idle_deadline = turn_clock_ms() + kIdleGraceMs;
            deadline = idle ? idle_deadline : request_deadline(c, &bound_ms);
            if (turn_clock_ms() >= deadline && turn_check(turn, true)) {
                if (idle || c.first_byte_ms > turn.noticed_ms) return Step::yield;
                return answer_unframed(c, bound_ms);
            }
        }
        pollfd p{c.cx.fd, POLLIN, 0};
        if (turn_poll(turn, &p, 1, deadline) != 0) return Step::more;  // the read tells the rest
    }
}

// Reads the client's next bytes: Step::more with bytes added, or how the
// connection ends. The socket never blocks: waits are wait_for_client's. After
// a read that emptied the socket the wait comes first, which spares a read that
// would find nothing; bytes that came since end that wait at once. While
// another client waits, the read comes first, so bytes already there are taken
// before any deadline is looked at.
Step read_more(Connection& c) {
    compact(c);
    const size_t room = static_cast<size_t>(CONNECTION_BUF_SIZE - c.len);
    bool wait = c.emptied && !c.cx.turn.others_wait();
    for (;;) {
        if (wait) {
            Step waited = wait_for_client(c);
            if (waited != Step::more) return waited;
        }
        ssize_t n = recv(c.cx.fd, c.in + c.len, room, 0);
        if (n > 0) {
            c.read_ms = turn_clock_ms();
            if (c.len == 0) c.first_byte_ms = c.read_ms;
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

// Bytes sent on the socket that the client has not acknowledged yet.
int unacknowledged(int fd) {
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

// Reads and drops what the client has sent. False once it has ended its side
// (or the socket failed); *dropped grows by what was read.
bool drop_input(Connection& c, size_t* dropped) {
    for (;;) {
        ssize_t n = recv(c.cx.fd, c.in, CONNECTION_BUF_SIZE, MSG_DONTWAIT);
        if (n > 0) {
            *dropped += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Closes first, the sending side before the rest. Request bytes still unread
// at the close would make the kernel reset the connection, which can destroy
// answers the client has not yet received; so until the client has
// acknowledged every byte sent, what it still sends is read and dropped, for
// at most kDrainMs (no later than the turn's end while another client waits).
// Once all is acknowledged the close loses nothing: a request that arrives
// later meets a reset, and the client sends it again on a new connection.
void drain(Connection& c) {
    constexpr int kAckLookMs = 5;  // how often the acknowledgements are looked at
    shutdown(c.cx.fd, SHUT_WR);
    const Turn& turn = c.cx.turn;
    long long deadline = turn_clock_ms() + kDrainMs;
    if (turn.others_wait()) deadline = std::min(deadline, turn.end_ms());
    size_t dropped = 0;
    while (drop_input(c, &dropped) && dropped < kDrainBytes && unacknowledged(c.cx.fd) > 0) {
        long long left = deadline - turn_clock_ms();
        if (left <= 0) break;
        pollfd fd = {c.cx.fd, POLLIN, 0};
        poll(&fd, 1, static_cast<int>(std::min<long long>(left, kAckLookMs)));
    }
}

// One round: the complete requests of what has been read are answered and
// put on the wire with their log lines; then the turn may be over, or the
// client is read again.
Step serve_round(Connection& c) {
    // The log lines of this read's requests are written once their answers
    // are on the wire, and all of them before the next read.
    hold_log(c.cx);
    Step step = answer_complete(c);
    compact(c);
    if (step == Step::more && c.len == CONNECTION_BUF_SIZE) {
        step = answer_unframed(c);  // no request fits: it can no longer be framed
    }
    out_flush(c.cx);  // everything answered goes out before the server waits again
    release_log(c.cx);
    if (c.cx.out.broken) return Step::gone;
    if (step != Step::more) return step;
    if (turn_over(c)) return Step::yield;
    hold_log(c.cx);  // for a late or hopeless request answered while reading
    step = read_more(c);
    out_flush(c.cx);
    release_log(c.cx);
    return c.cx.out.broken ? Step::gone : step;
}

// The listening socket prepared by prepare_listener, or -1.
int g_prepared_listener = -1;

// What a client socket needs: answers go out in whole batches, none may wait
// for a delayed ACK. True when set.
bool set_nodelay(int fd) {
    int on = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

}  // namespace

int prepare_listener(int sock) {
    g_prepared_listener = set_nodelay(sock) ? sock : -1;
    return g_prepared_listener == sock ? 0 : -1;
}

void handle_connection(int client_sock, int sock) {
    Connection c(client_sock, sock);
    // Sends and reads never block: each wait is a poll that also watches for a
    // client waiting on the listening socket. A socket of the prepared listener
    // comes non-blocking and with TCP_NODELAY already.
    if (sock != g_prepared_listener) {
        const int flags = fcntl(client_sock, F_GETFL);
        if (flags >= 0) fcntl(client_sock, F_SETFL, flags | O_NONBLOCK);
        set_nodelay(client_sock);
    }
    Step step;
    do {
        step = serve_round(c);
    } while (step == Step::more);
    if (step == Step::close || step == Step::yield) drain(c);
}
