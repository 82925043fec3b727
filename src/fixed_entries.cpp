// The fixed entry points for callers that bring no connection of their own
// (the unit tests of these names, and any outside caller): each runs the
// server's own code for this one call.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cgi.h"
#include "context.h"
#include "dispatch.h"
#include "output.h"
#include "parse.h"
#include "respond.h"
#include "static_file.h"
#include "turn.h"

namespace {
void build_200(Respond* respond, const char* path, bool with_body) {
    FileFound file = find_file(path, with_body ? respond->message_body : nullptr);
    int err = file.err;
    if (file.outcome == FileOutcome::found) {
        if (respond_200(respond, path, file, with_body)) return;
        err = ENOMEM;
    }
    log_file_404(file_status_client(), path, err,
                 with_body ? LogSite::respond_GET_200 : LogSite::respond_HEAD_200);
    respond_404(respond);
    respond->content_length = 0;
}
}  // namespace

void respond_HEAD_200(Respond* respond, const char* path) { build_200(respond, path, false); }

void respond_GET_200(Respond* respond, const char* path) { build_200(respond, path, true); }

// new_cgi's fixed form is in cgi.cpp: it collects through the relay kept there.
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
