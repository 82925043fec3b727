// The request grammar's action helpers: the text arena in which methods, URIs,
// names and values are assembled, and the steps that copy finished lines into
// the record, with every bound checked before anything is written.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "framing.h"
#include "parsing_state.h"

extern int yychar;  // the grammar's lookahead, YYEMPTY when none is held

namespace {

char*& arena = parsing_arena.bytes;
size_t& arena_used = parsing_arena.used;

bool arena_reserve(size_t n) {
    TextArena& a = parsing_arena;
    if (a.used + n <= a.cap) return true;
    size_t cap = std::max({a.cap * 2, a.used + n, size_t{16384}});
    char* grown = static_cast<char*>(realloc(a.bytes, cap));
    if (!grown) return false;
    a.bytes = grown;
    a.cap = cap;
    return true;
}

bool at_end(TextRef t) { return t.off + t.len == arena_used; }

ActionResult reject(const char* message) {
    yyerror(message);
    return ActionResult::reject;
}

}  // namespace

// One growable block, kept for the life of the process and emptied per parse.
TextArena parsing_arena = {nullptr, 0, 0};

// Grows t in place when it ends the arena (or when ws follows it directly and
// ends the arena), copies both to the end otherwise.
ActionResult text_concat(TextRef* out, TextRef t, TextRef ws, int c) {
    if (size_t{t.len} + ws.len + 1 > text_max) return reject("text longer than 8191 bytes");
    if (t.len == 0) {
        t.off = static_cast<uint32_t>(arena_used);
    } else if (t.off + t.len == ws.off && at_end(ws)) {
        t.len += ws.len;
        ws = {};
    } else if (!at_end(t)) {
        if (!arena_reserve(t.len)) return ActionResult::nomem;
        memmove(arena + arena_used, arena + t.off, t.len);
        t.off = static_cast<uint32_t>(arena_used);
        arena_used += t.len;
    }
    if (!arena_reserve(size_t{ws.len} + 1)) return ActionResult::nomem;
    memmove(arena + arena_used, arena + ws.off, ws.len);
    arena_used += ws.len;
    arena[arena_used++] = static_cast<char>(c);
    *out = {t.off, static_cast<uint32_t>(arena_used) - t.off};
    return ActionResult::ok;
}

namespace {

// After a line has been copied into the record no text is live any more,
// unless the parser already holds a lookahead that carries one.
void line_done() {
    if (yychar == YYEMPTY) arena_used = 0;
}

void copy_text(char* field, TextRef t) {
    memcpy(field, arena + t.off, t.len);
    field[t.len] = '\0';
}

}  // namespace

bool make_room_for_header(Request* r) {
    int n = r->header_count;
    if (n < header_initial_capacity || (n & (n - 1)) != 0) return true;
    size_t cap = static_cast<size_t>(std::min(n * 2, header_max_count));
    void* grown = realloc(r->headers, cap * sizeof(Request_header));
    if (!grown) return false;
    r->headers = static_cast<Request_header*>(grown);
    return true;
}

void text_arena_reset() { arena_used = 0; }

std::string_view text_view(TextRef t) {
    if (t.len == text_overlong || t.len == text_no_memory || t.len == 0) return {};
    return {arena + t.off, t.len};
}

TextRef text_store_ws(const char* bytes, size_t len) {
    if (len > text_max) return {0, text_overlong};
    if (!arena_reserve(len)) return {0, text_no_memory};  // the scanner cannot fail a parse
    memcpy(arena + arena_used, bytes, len);
    TextRef t{static_cast<uint32_t>(arena_used), static_cast<uint32_t>(len)};
    arena_used += len;
    return t;
}

ActionResult text_ws(TextRef* out, TextRef ws) {
    if (ws.len == text_overlong) return reject("white space longer than 8191 bytes");
    if (ws.len == text_no_memory) return ActionResult::nomem;
    *out = ws;
    return ActionResult::ok;
}

ActionResult store_request_line(TextRef method, TextRef uri, TextRef version) {
    Request* r = parsing_request;
    if (method.len >= sizeof r->http_method) return reject("method longer than 49 bytes");
    if (uri.len >= sizeof r->http_uri) return reject("URI longer than 4095 bytes");
    if (version.len >= sizeof r->http_version) return reject("version longer than 49 bytes");
    copy_text(r->http_method, method);
    copy_text(r->http_uri, uri);
    copy_text(r->http_version, version);
    line_done();
    return ActionResult::ok;
}

ActionResult store_header(TextRef name, TextRef ws_before_colon, TextRef value) {
    Request* r = parsing_request;
    if (ws_before_colon.len != 0 && frames_body(text_view(name))) {
        return reject("white space before the colon of a framing header");
    }
    if (r->header_count >= header_max_count) return reject("more than 100 header lines");
    if (name.len >= sizeof r->headers->header_name) {
        return reject("header name longer than 4095 bytes");
    }
    if (value.len >= sizeof r->headers->header_value) {
        return reject("header value longer than 4095 bytes");
    }
    if (!make_room_for_header(r)) return ActionResult::nomem;
    Request_header* h = &r->headers[r->header_count];
    copy_text(h->header_name, name);
    copy_text(h->header_value, value);
    ++r->header_count;
    line_done();
    return ActionResult::ok;
}

void report_syntax_error(const char* unexpected, const char* const* expected, int n) {
    char message[256];
    int len = snprintf(message, sizeof message, "syntax error, unexpected %s", unexpected);
    for (int k = 0; k < n && len > 0 && static_cast<size_t>(len) < sizeof message; ++k) {
        len += snprintf(message + len, sizeof message - static_cast<size_t>(len), "%s%s",
                        k == 0 ? ", expecting " : " or ", expected[k]);
    }
    yyerror(message);
}
