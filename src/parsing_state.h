// State shared by the parse entry, the request scanner and the request grammar:
// the input being parsed, the record being filled, the semantic value and the
// per-parse text arena in which the grammar assembles its texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "config.h"
#include "parse.h"

// A text assembled by the grammar (or a white-space run from the scanner):
// len bytes at offset off of the text arena. A handle stays valid until the
// arena is reset, which happens at the start of a parse and after each
// completed line. The longest text is text_max bytes.
struct TextRef {
    uint32_t off;
    uint32_t len;
};

inline constexpr uint32_t text_max = 8191;
// Marks a white-space run too long to be a text; the grammar rejects it.
inline constexpr uint32_t text_overlong = UINT32_MAX;
// Marks a white-space run the arena had no room for; the parse fails.
inline constexpr uint32_t text_no_memory = UINT32_MAX - 1;

union YYSTYPE {
    TextRef str;  // t_ws, token, text, ows
    int i;         // character codes and digit values
};
#define YYSTYPE_IS_DECLARED 1
#define YYSTYPE_IS_TRIVIAL 1

extern YYSTYPE yylval;

// The bytes being parsed (not owned), their count, how many of them the
// scanner has taken so far, and the record the grammar fills (not owned).
extern char* parsing_buf;
extern size_t parsing_buf_siz;
extern int parsing_offset;
extern Request* parsing_request;

// Set by the grammar's error reporter when a syntax error was found at the end
// of the input: the bytes were a valid beginning of a request head.
extern bool parsing_hit_end;

// Index in parsing_buf just past the last token the scanner returned (the
// scanner reads ahead, so this differs from parsing_offset).
size_t parsing_scanned();

// Number of yylex calls since the process started (tests and benchmarks read
// differences of it).
extern long parsing_lex_calls;

// Installs the input and the target record for the next yyparse. Copies no
// bytes and leaves the scanner alone: call yyrestart before yyparse.
void set_parsing_options(char* buf, size_t siz, Request* request);

int yylex();
int yyparse();
// Writes the grammar's one message line (through parsing_say).
void yyerror(const char* s);
void yyrestart(FILE* input_file);
extern "C" int yywrap();
extern FILE* yyout;

// What the scanner passes through (bytes 128-255, to yyout) and the grammar's
// message line (to standard error). While parse() runs they are kept back and
// written only for its final outcome, never for a head that has not ended: a
// head parsed again as more of it arrives so prints each exactly once, as if it
// had come whole. Outside parse (the scanner or grammar run on their own) they
// are written at once. parse owns the switch (src/parse.cpp).
void parsing_pass_through(const char* bytes, size_t n);
void parsing_say(const char* line);
// Starts keeping back. Pass-through bytes the memory cannot be had for are
// written at once after all.
void parsing_quiet_begin();
// Stops keeping back; writes what was kept when emit is true, drops it otherwise.
void parsing_quiet_end(bool emit);
// The pass-through bytes kept back so far.
std::string_view parsing_quiet_kept();

// Grammar action helpers (src/grammar_actions.cpp). Each returns what the
// action must do next; a helper that rejects has already written its one
// message through yyerror.
enum class ActionResult { ok, reject, nomem };

// The text arena: texts are built in it during one parse. It is emptied at the
// start of a parse and after each completed line.
struct TextArena {
    char* bytes;
    size_t cap;
    size_t used;
};
extern TextArena parsing_arena;

void text_arena_reset();
std::string_view text_view(TextRef t);
// Stores a white-space run for t_ws; a run longer than text_max is not stored
// and gets the length text_overlong, one the arena cannot grow for the length
// text_no_memory.
TextRef text_store_ws(const char* bytes, size_t len);

// *out = the bytes of t, then those of ws, then c. The general case, and the
// one that grows the arena.
ActionResult text_concat(TextRef* out, TextRef t, TextRef ws, int c);

// The actions run once per character; their common case (the text ends the
// arena and there is room) stays inline.
inline TextRef text_empty() { return {static_cast<uint32_t>(parsing_arena.used), 0}; }

inline ActionResult text_append(TextRef* out, TextRef t, int c) {
    TextArena& a = parsing_arena;
    if (t.off + t.len != a.used || a.used >= a.cap || t.len >= text_max) {
        return text_concat(out, t, {}, c);
    }
    a.bytes[a.used++] = static_cast<char>(c);
    *out = {t.off, t.len + 1};
    return ActionResult::ok;
}

inline ActionResult text_start(TextRef* out, int c) { return text_append(out, text_empty(), c); }

inline ActionResult text_extend(TextRef* out, TextRef t, TextRef ws, int c) {
    return ws.len == 0 ? text_append(out, t, c) : text_concat(out, t, ws, c);
}

ActionResult text_ws(TextRef* out, TextRef ws);
ActionResult store_request_line(TextRef method, TextRef uri, TextRef version);
// ws_before_colon: the white space between the name and its colon, refused
// for the framing headers.
ActionResult store_header(TextRef name, TextRef ws_before_colon, TextRef value);

// Writes the syntax error message naming the unexpected token and n (0 to 4)
// expected ones.
void report_syntax_error(const char* unexpected, const char* const* expected, int n);

// The header array of a record from new_request (parse.h) has room for
// header_initial_capacity entries.
inline constexpr int header_initial_capacity = 4;
inline constexpr int header_max_count = 100;

// The header action's step that the fast head path (src/fast_head.cpp)
// shares, so both fill a record alike: grows the header array before entry
// header_count is written (it holds header_initial_capacity entries and
// doubles when full, up to header_max_count, so its capacity follows from the
// count); false when memory runs out.
bool make_room_for_header(Request* r);

// Token codes (t_crlf 258 ... t_ctl 269), generated from src/parser.y.
#include "parser.hpp"
