// The dispatcher: the table of answers a request can get, the route each row
// takes (a file, a program, the echo, an error answer) and the log line of
// each answer, a file's 404 included.
#include "dispatch.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cgi.h"
#include "letters.h"
#include "log.h"
#include "output.h"
#include "static_file.h"

bool header_lists(const Request* request, std::string_view name, std::string_view token) {
    // each_member stops, returning false, at the first member that is the token.
    auto other = [&](std::string_view item) { return !same_letters(item, token); };
    for (int k = find_header(request, name); k >= 0; k = find_header(request, name, k + 1)) {
        if (!each_member(request->headers[k].header_value, other)) return true;
    }
    return false;
}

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

// Every answer's log line is written through here: the client number, the
// answer's own text, then its arguments followed by the reporter fields
// (LOG_AT of the answer's site).
#define ANSWER_LOG(level, client, text, ...) \
    log_report(level, " [client %d]" text LOG_TRAILER, client, __VA_ARGS__)

namespace {

// Every error answer: the status line and the empty line, after which the
// connection ends. The caller has written its log line.
int error_answer(Context& cx, Respond* respond, void (*status_line)(Respond*)) {
    status_line(respond);
    out_head(cx, respond);
    return 1;
}

int answer_400(Context& cx, Respond* respond) {
    ANSWER_LOG(LOG_ERROR, cx.fd,
               "\r\n\t[400 Bad request] The response content could not be parsed correctly",
               LOG_AT(LogSite::request2respond));
    return error_answer(cx, respond, respond_400);
}

int answer_late(Context& cx, Respond* respond, int late_ms) {
    ANSWER_LOG(LOG_ERROR, cx.fd, "\r\n\t[400 Bad request]  request not completed within %d ms",
               late_ms, LOG_AT(LogSite::request2respond));
    return error_answer(cx, respond, respond_400);
}

// A refusal of one field of the request, whose log line names the field's value.
int answer_refused(Context& cx, Respond* respond, const char* status, const char* field,
                   const char* value, const char* instead, void (*build)(Respond*)) {
    ANSWER_LOG(LOG_ERROR, cx.fd, "\r\n\t[%s] The currently entered %s is %s, not %s", status,
               field, value, instead, LOG_AT(LogSite::request2respond));
    return error_answer(cx, respond, build);
}

int answer_505(Context& cx, Respond* respond, Request* request) {
    return answer_refused(cx, respond, "505 HTTP Version not supported", "protocol",
                          request->http_version, "HTTP/1.1", respond_505);
}

int answer_501(Context& cx, Respond* respond, Request* request) {
    return answer_refused(cx, respond, "501 Not Implemented", "request", request->http_method,
                          "yet implemented", respond_501);
}

// The value of the request's first Transfer-Encoding line (any letter case).
const char* transfer_encoding(const Request* request) {
    const int k = find_header(request, "Transfer-Encoding");
    return k >= 0 ? request->headers[k].header_value : "";
}

// Where a body in an unknown coding ends cannot be known: 501, then the close.
int answer_coding_501(Context& cx, Respond* respond, Request* request) {
    ANSWER_LOG(LOG_ERROR, cx.fd,
               "\r\n\t[501 Not Implemented]  Transfer-Encoding %s: not implemented",
               transfer_encoding(request), LOG_AT(LogSite::request2respond));
    return error_answer(cx, respond, respond_501);
}

int refuse(Context& cx, Respond* respond, Request* request) {
    ANSWER_LOG(LOG_ERROR, cx.fd, "\r\n\t[404 Not Found]  %s: Path refused", request->http_uri,
               LOG_AT(LogSite::request2respond));
    return error_answer(cx, respond, respond_404);
}

int answer_cgi(Context& cx, Respond* respond, Request* request) {
    std::string_view uri = request->http_uri;
    if (!confined(uri.substr(0, uri.find('?')))) return refuse(cx, respond, request);
    // The program's answer streams through the output as it comes: earlier
    // answers and their log lines go first.
    out_flush(cx);
    const bool held = LOG_Release();  // a program that cannot start logs its own line, after these
    fflush(stdout);
    if (cx.out.broken) return 1;
    int result = handle_cgi_turn(request, respond, cx);
    if (held) LOG_Hold();
    return result != 0 ? 1 : 0;
}

void log_200(Context& cx, Respond* respond, Request* request) {
    ANSWER_LOG(LOG_ACTION, cx.fd, " request: [%s %s %s] respond: [HTTP/1.1 200 OK] %d",
               request->http_method, request->http_uri, request->http_version,
               respond->content_length, LOG_AT(LogSite::request2respond));
}

// A file that cannot be served: its log line, in the name of the step that
// found why, then the 404 answer.
int file_404(Context& cx, Respond* respond, const char* path, int err, LogSite site) {
    log_file_404(cx.fd, path, err, site);
    return error_answer(cx, respond, respond_404);
}

int answer_file(Context& cx, Respond* respond, Request* request, const char* path, bool with_body) {
    if (!confined(request->http_uri)) return refuse(cx, respond, request);
    FileFound file = find_file(path, with_body ? respond->message_body : nullptr);
    if (file.outcome == FileOutcome::no_status) {
        return file_404(cx, respond, path, file.err, LogSite::file_status);
    }
    LogSite builder = with_body ? LogSite::respond_GET_200 : LogSite::respond_HEAD_200;
    if (file.outcome != FileOutcome::found) {
        return file_404(cx, respond, path, file.err, builder);
    }
    if (!respond_200(respond, path, file, with_body)) {
        return file_404(cx, respond, path, ENOMEM, builder);
    }
    out_head(cx, respond);
    int result = 0;
    if (respond->body_fd >= 0) {
        result = out_stream(cx, respond->body_fd, respond->body_size);
        if (cx.out.paused.file_fd >= 0) cx.out.paused.closing = respond->closing;
    } else {
        out_write(cx, nullptr, 0, respond->message_body,
                  static_cast<size_t>(std::max(respond->content_length, 0)));
    }
    log_200(cx, respond, request);
    return result != 0 ? 1 : 0;
}

// The echo carries no length: its client sees the end by the close, which
// comes once the connection falls idle.
int answer_echo(Context& cx, const char* buf, size_t request_bytes) {
    out_lend(cx, buf, request_bytes);
    cx.out.close_when_idle = true;
    return 0;
}

// The table of answers, in the order its rows are tried. Returns non-zero when
// the connection must end after this answer.
int dispatch(Context& cx, Respond* respond, Request* request, const char* buf, size_t request_bytes,
             Refusal refusal) {
    if (request == nullptr) {
        return refusal.late_ms > 0 ? answer_late(cx, respond, refusal.late_ms)
                                   : answer_400(cx, respond);
    }
    if (refusal.coding) return answer_coding_501(cx, respond, request);
    if (match_version(request->http_version) != 0) return answer_505(cx, respond, request);
    if (std::string_view(request->http_uri) == "/") {
        memset(request->http_uri, 0, sizeof request->http_uri);
        memcpy(request->http_uri, "/index.html", sizeof "/index.html");
    }
    // The document root and the request's path, cut to fit (no path is that long).
    char path[kPathSize];
    constexpr size_t kRootLen = sizeof kDocRoot - 1;
    const size_t uri_len = strnlen(request->http_uri, sizeof path - 1 - kRootLen);
    memcpy(path, kDocRoot, kRootLen);
    memcpy(path + kRootLen, request->http_uri, uri_len);
    path[kRootLen + uri_len] = '\0';
    bool cgi_route = std::string_view(request->http_uri).starts_with(kCgiPrefix);

    switch (process_method(request->http_method)) {
        case STATE_GET:
            if (cgi_route) return answer_cgi(cx, respond, request);
            return answer_file(cx, respond, request, path, true);
        case STATE_HEAD:  // no program ever runs for HEAD: "/cgi/..." is a file here
            return answer_file(cx, respond, request, path, false);
        case STATE_POST:
            if (cgi_route) return answer_cgi(cx, respond, request);
            return answer_echo(cx, buf, request_bytes);
        default:
            return answer_501(cx, respond, request);
    }
}

}  // namespace

int serve(Context& cx, Respond* respond, Request* request, const char* bytes,
          size_t request_bytes, Refusal refusal) {
    // A request that asks for the close gets its answer, which says so, and the close.
    respond->closing = request != nullptr && header_lists(request, "Connection", "close");
    int end = dispatch(cx, respond, request, bytes, request_bytes, refusal);
    if (respond->closing) end = 1;
    if (request != nullptr) free_request(request);
    free_respond(respond);
    fflush(stdout);  // the scanner's pass-through bytes show by the end of their request
    if (!cx.out.batching) out_flush(cx);
    return end != 0 || cx.out.broken ? 1 : 0;
}
