// The fixed entry points for callers that bring no connection of their own
// (the unit tests of these names, and any outside caller): each runs the
// server's own code for this one call.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cgi.h"
#include "context.h"
#include "dispatch.h"
#include "fixed_entries.h"
#include "output.h"
#include "parse.h"
#include "respond.h"
#include "static_file.h"
#include "turn.h"

namespace {
// The client the latest file_status call named, which the 200 builders name.
int g_status_client = 0;

void build_200(Respond* respond, const char* path, bool with_body) {
    FileFound file = find_file(path, with_body ? respond->message_body : nullptr);
    int err = file.err;
    if (file.outcome == FileOutcome::found) {
        if (respond_200(respond, path, file, with_body)) return;
        err = ENOMEM;
    }
    log_file_404(g_status_client, path, err,
                 with_body ? LogSite::respond_GET_200 : LogSite::respond_HEAD_200);
    respond_404(respond);
    respond->content_length = 0;
}
}  // namespace

int file_status(const char* path, int client_sock) {
    g_status_client = client_sock;
    FileFound file = file_status_of(path);
    if (file.outcome == FileOutcome::found) return 0;
    return log_file_404(client_sock, path, file.err, LogSite::file_status);
}

void respond2buf(Respond* respond, char* buf) {
    // Unbounded: the caller's buffer holds the whole head (see fixed_entries.h).
    size_t n = respond_head_into(respond, buf, SIZE_MAX);
    buf[n] = '\0';
}

void respond_HEAD_200(Respond* respond, const char* path) { build_200(respond, path, false); }

void respond_GET_200(Respond* respond, const char* path) { build_200(respond, path, true); }

namespace {
// The fixed new_cgi's buffer: the output's first cap bytes and a zero byte.
struct BufferKeeper final : CgiKeeper {
    BufferKeeper(char* into, size_t room) : buf(into), cap(room) {}
    void keep(const char* bytes, size_t n) override {
        n = std::min(n, cap - used);
        memcpy(buf + used, bytes, n);
        used += n;
    }
    void end() override { buf[used] = '\0'; }
    char* buf;
    size_t cap;
    size_t used = 0;
};
}  // namespace

CGI* new_cgi(char** argv, CGI_envp* cgi_envp, char* buffer, const char* POST_BODY) {
    buffer[0] = '\0';
    BufferKeeper keeper(buffer, static_cast<size_t>(kConnectionBufSize) - 1);
    const char* body = POST_BODY != nullptr ? POST_BODY : "";
    return new_cgi_kept(argv, cgi_envp, body, strlen(body), keeper);
}

int handle_cgi(Request* request, char* /*buf*/, int client_sock) {
    Context cx(client_sock);
    Respond* respond = init_respond();
    if (respond == nullptr) return 1;
    const int result = handle_cgi_turn(request, respond, cx);
    out_flush(cx);
    free_respond(respond);
    return result;
}

namespace {
// What the latest parse() call found, for its accessors and request2respond.
ParseResult g_parsed;
}  // namespace

Request* parse(char* buf, int size, int /*client_sock*/, int* offset) {
    g_parsed = parse_request(buf, size);
    *offset = g_parsed.offset;
    return g_parsed.request;
}

int parse_last_outcome(void) { return g_parsed.outcome; }
int parse_last_head_end(void) { return g_parsed.head_end; }
int parse_last_request_end(void) { return g_parsed.request_end; }

int request2respond(Respond* respond, Request* request, char* buf, int client_sock) {
    constexpr size_t whole = kConnectionBufSize;
    Context cx(client_sock);
    int end = g_parsed.request_end;
    size_t request_bytes = std::min(end >= 0 ? static_cast<size_t>(end) : strlen(buf), whole);
    // The lent buffer goes back all zeros: the request's bytes and any text a
    // caller left after them up to a zero byte, or (no request) all of it.
    const size_t used = request != nullptr
                            ? request_bytes + strnlen(buf + request_bytes, whole - request_bytes)
                            : whole;
    const int result = serve(cx, respond, request, buf, request_bytes, kNoRefusal);
    memset(buf, 0, used);
    return result;
}
