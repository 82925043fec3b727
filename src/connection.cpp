// The server core past the accept: the connection reader frames the requests
// in its receive buffer, lends each one to the dispatcher, and decides when the
// connection ends; the output batches the answers; the dispatcher holds every
// routing rule.
#include "connection.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cgi.h"
#include "log.h"

namespace {

constexpr char kReporter[] = "request2respond";
constexpr int kIdleGraceMs = 30;  // an idle connection's grace while another client waits
constexpr int kEchoIdleMs = 100;  // idle time that ends a connection after an echo
constexpr int kDrainMs = 500;     // reading what is left before closing after an error answer
constexpr size_t kDrainBytes = 1 << 20;

// ---- the connection's context -------------------------------------------------

// Answers of one read are gathered here and put on the wire together, so a
// burst of pipelined requests costs one send, and a head is never sent apart
// from its body.
struct Output {
    bool batching = false;  // the reader decides when to flush
    bool broken = false;    // a send failed, the client is gone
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
    Output out;                // answers not yet on the wire
    File_lookup file;          // what file_status found, for the builder after it
    bool holding_log = false;  // log lines wait until the answers before them are sent
    bool buf_filled = false;   // the CGI gateway wrote its answer into the lent buffer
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

// Sends all bytes of the iovecs, continuing short sends; never raises SIGPIPE.
int send_iov(int fd, iovec* iov, int count, int flags) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return 0;
}

// Puts the pending answers, then `extra` and `more`, on the wire in one go.
void out_send(Context& cx, const char* extra, size_t extra_len, const char* more, size_t more_len,
              int flags) {
    Output& out = cx.out;
    iovec iov[3] = {{out.data, out.len},
                    {const_cast<char*>(extra), extra_len},
                    {const_cast<char*>(more), more_len}};
    if (!out.broken && send_iov(cx.fd, iov, 3, flags) != 0) out.broken = true;
    out.len = 0;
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

// Streams a body that did not fit the record: everything pending and the head
// go out held back (MSG_MORE) so the kernel joins them with the first file bytes.
int out_stream(Context& cx, const char* head, size_t head_len, int body_fd, long long body_size) {
    out_send(cx, head, head_len, nullptr, 0, MSG_MORE);
    off_t offset = 0;
    while (!cx.out.broken && body_size > 0) {
        size_t chunk = static_cast<size_t>(std::min<long long>(body_size, 1 << 30));
        ssize_t n = sendfile(cx.fd, body_fd, &offset, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            cx.out.broken = true;  // peer gone, or the file shrank: the answer cannot be completed
            break;
        }
        body_size -= n;
    }
    return cx.out.broken ? -1 : 0;
}

// ---- dispatcher ---------------------------------------------------------------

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
    int result = handle_cgi(request, buf, cx.fd);
    if (held) hold_log(cx);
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
    if (request == nullptr) return answer_400(cx, respond, buf);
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
    int end = dispatch(cx, respond, request, buf, request_bytes);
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
    Connection(int client, int listening) : fd(client), listener(listening), cx(client) {
        in[0] = 0;
        cx.out.batching = true;
    }
    int fd;
    int listener;
    Context cx;
    int start = 0;  // first byte of the oldest unanswered request
    int len = 0;    // bytes received; in[len] is always 0
    int scan = 0;   // bytes before this index hold no line end not yet parsed
    int need = 0;   // bytes the request at `start` needs in all, once its head is known
    bool recv_times_out = false;  // a read gives up after kIdleGraceMs by itself
    char in[CONNECTION_BUF_SIZE + 1];
    char buf[CONNECTION_BUF_SIZE + 1] = {};  // lent to the dispatcher, zero between requests
};

enum class Step { more, end };

// The buffered bytes end the connection with 400: they can never become a
// request that fits the buffer, or the client will send nothing more.
Step answer_unframed(Connection& c) {
    Respond* respond = init_respond();
    if (respond != nullptr) serve(c.cx, respond, nullptr, c.buf, CONNECTION_BUF_SIZE);
    return Step::end;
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

// Answers every complete request in the buffer, in order. Where a request ends
// is what parse says: the reader never looks for the end of a head itself.
Step answer_complete(Connection& c) {
    while (c.start < c.len) {
        int avail = c.len - c.start;
        if (c.need > avail) return Step::more;                 // the body is still arriving
        if (c.need == 0 && !line_ended(c)) return Step::more;  // so is the head
        Respond* respond = init_respond();
        if (respond == nullptr) return Step::end;
        int offset = 0;
        Request* request = parse(c.in + c.start, avail, c.fd, &offset);
        if (parse_last_outcome() == PARSE_PARTIAL) {
            if (request != nullptr) free_request(request);
            free_respond(respond);
            int need = parse_last_request_end();  // -1: the head itself is not all there yet
            if (need > CONNECTION_BUF_SIZE) return answer_unframed(c);
            c.need = std::max(need, 0);
            return Step::more;
        }
        if (offset <= 0 || offset > avail) offset = avail;
        memcpy(c.buf, c.in + c.start, static_cast<size_t>(offset));
        c.start += offset;
        c.scan = c.start;
        c.need = 0;
        if (serve(c.cx, respond, request, c.buf, static_cast<size_t>(offset)) != 0) {
            return Step::end;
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

// Waits until the client has bytes (or has gone). Returns false when the
// connection is idle and the grace has passed without a byte while another
// client waits to be accepted, or after an answer that only the close ends.
bool wait_for_client(const Connection& c) {
    bool idle = c.start == c.len;  // a half-received request is never dropped
    if (idle && c.cx.out.last) return active_within(c.fd, kEchoIdleMs);
    pollfd fds[2] = {{c.fd, POLLIN, 0}, {c.listener, POLLIN, 0}};
    nfds_t count = idle ? 2 : 1;
    for (;;) {
        int ready = poll(fds, count, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[0].revents != 0) return true;  // the read tells what happened
        if (count == 2 && (fds[1].revents & ~POLLIN) != 0) {
            count = 1;  // a listener in error is not a waiting client
            continue;
        }
        if (count == 2 && (fds[1].revents & POLLIN) != 0) return active_within(c.fd, kIdleGraceMs);
    }
}

ssize_t recv_retrying(Connection& c, size_t room) {
    ssize_t n;
    do {
        n = recv(c.fd, c.in + c.len, room, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads the client's next bytes. Returns their count, 0 at the end of its
// stream, -1 for a failed read or a connection that gave way.
int read_more(Connection& c) {
    compact(c);
    // A busy client is read at once: a read waits at most kIdleGraceMs (the
    // receive time-out set at the start of the connection, or a poll when the
    // socket refused it), and only an idle connection then watches the
    // listening socket for a client that waits.
    size_t room = static_cast<size_t>(CONNECTION_BUF_SIZE - c.len);
    bool readable = c.recv_times_out || active_within(c.fd, kIdleGraceMs);
    ssize_t n = readable ? recv_retrying(c, room) : -1;
    if (!readable || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        if (!wait_for_client(c)) return -1;
        n = recv_retrying(c, room);
    }
    if (n > 0) {
        c.len += static_cast<int>(n);
        c.in[c.len] = 0;
    }
    return static_cast<int>(n);
}

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// After an error answer the server closes first. Request bytes still unread at
// the close would make the kernel reset the connection, which can destroy the
// answer before the client has read it; so the sending side is shut and what
// the client still sends is read and dropped, for a bounded time.
void drain(Connection& c) {
    shutdown(c.fd, SHUT_WR);
    long long deadline = now_ms() + kDrainMs;
    size_t dropped = 0;
    while (dropped < kDrainBytes) {
        long long left = deadline - now_ms();
        if (left <= 0) break;
        pollfd fd = {c.fd, POLLIN, 0};
        int ready = poll(&fd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = recv(c.fd, c.in, CONNECTION_BUF_SIZE, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        dropped += static_cast<size_t>(n);
    }
}

}  // namespace

void handle_connection(int client_sock, int sock) {
    Connection c(client_sock, sock);
    timeval grace{0, kIdleGraceMs * 1000};
    c.recv_times_out = setsockopt(client_sock, SOL_SOCKET, SO_RCVTIMEO, &grace, sizeof grace) == 0;

    bool answered_error = false;
    for (;;) {
        // The log lines of this read's requests are written once their answers
        // are on the wire, and all of them before the next read.
        hold_log(c.cx);
        if (answer_complete(c) == Step::end) {
            answered_error = true;
            break;
        }
        compact(c);
        if (c.len == CONNECTION_BUF_SIZE) {  // no request fits: it can no longer be framed
            answer_unframed(c);
            answered_error = true;
            break;
        }
        out_flush(c.cx);  // everything answered goes out before the server waits again
        release_log(c.cx);
        if (c.cx.out.broken) break;
        int n = read_more(c);
        if (n == 0 && c.len > 0) {  // half-closed with a request still incomplete
            answer_unframed(c);
            break;
        }
        if (n <= 0) break;
    }
    out_flush(c.cx);
    release_log(c.cx);
    if (answered_error && !c.cx.out.broken) drain(c);
}
