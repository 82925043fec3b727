// The fixed entry points for callers that bring no connection of their own
// (the unit tests of those names, and any outside caller): each gives the
// entry the server runs a context of its own, used for this one call.
#include <cstring>

#include "cgi.h"
#include "dispatch.h"
#include "parse.h"
#include "respond.h"
#include "turn.h"

namespace {
// What file_status found, for the builder that follows it on the same path.
File_lookup g_lookup;
}  // namespace

int file_status(const char* PATH, int client_sock) {
    return file_status_in(&g_lookup, PATH, client_sock);
}

void respond_HEAD_200(Respond* respond, const char* PATH) {
    respond_HEAD_200_in(&g_lookup, respond, PATH);
}

void respond_GET_200(Respond* respond, const char* PATH) {
    respond_GET_200_in(&g_lookup, respond, PATH);
}

// new_cgi's fixed form is in cgi.cpp: it collects through the relay kept there.
int handle_cgi(Request* request, char* buf, int client_sock) {
    Turn alone;
    return handle_cgi_turn(request, buf, client_sock, alone, false);
}

namespace {
// What the latest parse() call found, for its accessors and request2respond.
Parse_result g_parsed;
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
    Context cx(client_sock);
    int end = g_parsed.request_end;
    size_t request_bytes = end >= 0 ? static_cast<size_t>(end) : strlen(buf);
    return serve(cx, respond, request, buf, request_bytes, {});
}
