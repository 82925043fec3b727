/* Request grammar: accepts one request head (request line, header lines, blank
 * line) from the scanner's tokens and fills *parsing_request as it reduces.
 * Also owns the parsing state and yylval; the actions' helpers live in
 * src/grammar_actions.cpp. */

%{
#include "parsing_state.h"

// This grammar stacks fewer than ten entries; past this bound the parser
// reports "memory exhausted" and yyparse returns 2.
#define YYMAXDEPTH 10000

// Turns a helper's ActionResult into the parser's outcome.
#define CHECK(result)                              \
    do {                                           \
        ActionResult r_ = (result);               \
        if (r_ == ActionResult::nomem) YYNOMEM;   \
        if (r_ == ActionResult::reject) YYABORT;  \
    } while (0)
%}

%define api.value.type {union YYSTYPE}
%define parse.error custom
%start request

%token t_crlf 258
%token <i> t_backslash 259 t_slash 260 t_digit 261 t_dot 262 t_token_char 263
%token t_lws 264
%token <i> t_colon 265 t_separators 266 t_sp 267
%token <str> t_ws 268
%token t_ctl 269

%type <i> allowed_char_for_token allowed_char_for_text
%type <str> token text ows

/* One conflict, which bison counts once for each of the six character tokens:
 * after the URI and one SP, the next character could begin the version or go
 * on with the URI, that SP being white space inside it. Shifting wins, so a
 * single SP always ends the URI; wider white space stays in it. */
%expect 6

%initial-action { parsing_hit_end = false; text_arena_reset(); }

%%

allowed_char_for_token:
    t_token_char                { $$ = $1; }
  | t_digit                     { $$ = $1 + '0'; }
  | t_dot                       { $$ = $1; }
  ;

token:
    allowed_char_for_token          { CHECK(text_start(&$$, $1)); }
  | token allowed_char_for_token    { CHECK(text_append(&$$, $1, $2)); }
  ;

allowed_char_for_text:
    allowed_char_for_token      { $$ = $1; }
  | t_separators                { $$ = $1; }
  | t_colon                     { $$ = $1; }
  | t_slash                     { $$ = $1; }
  ;

text:
    allowed_char_for_text                   { CHECK(text_start(&$$, $1)); }
  | text ows allowed_char_for_text          { CHECK(text_extend(&$$, $1, $2, $3)); }
  ;

ows:
    %empty                      { $$ = text_empty(); }
  | t_sp                        { CHECK(text_start(&$$, $1)); }
  | t_ws                        { CHECK(text_ws(&$$, $1)); }
  ;

request_line:
    token t_sp text t_sp text t_crlf                { CHECK(store_request_line($1, $3, $5)); }
  ;

request_header:
    token ows t_colon ows text ows t_crlf           { CHECK(store_header($1, $2, $5)); }
  ;

request_no_tcrlf:
    request_no_tcrlf request_header
  | request_line
  ;

request:
    request_no_tcrlf t_crlf     { YYACCEPT; }
  ;

%%

// yylval itself is defined by the generated parser.
char* parsing_buf = nullptr;
size_t parsing_buf_siz = 0;
int parsing_offset = 0;
Request* parsing_request = nullptr;
bool parsing_hit_end = false;

void set_parsing_options(char* buf, size_t siz, Request* request) {
    parsing_buf = buf;
    parsing_offset = 0;
    parsing_buf_siz = siz;
    parsing_request = request;
}

// Tokens are named as declared above; the end of the input is "$end".
static const char* token_name(yysymbol_kind_t kind) {
    return kind == YYSYMBOL_YYEOF ? "$end" : yysymbol_name(kind);
}

// Names the unexpected token and, when there are at most four, the tokens the
// parser would have accepted, in token-code order (none when more would fit).
static int yyreport_syntax_error(const yypcontext_t* ctx) {
    yysymbol_kind_t expected[4];
    int n = yypcontext_expected_tokens(ctx, expected, 4);
    if (n < 0) return n;
    const char* names[4];
    for (int k = 0; k < n; ++k) names[k] = token_name(expected[k]);
    yysymbol_kind_t unexpected = yypcontext_token(ctx);
    parsing_hit_end = unexpected == YYSYMBOL_YYEOF;
    report_syntax_error(token_name(unexpected), names, n);
    return 0;
}

void yyerror(const char* s) { parsing_say(s); }
