// The fixed entry points, for callers that bring no connection of their own
// (src/fixed_entries.cpp): each runs the server's own code for one call. The
// module headers (parse.h, respond.h, cgi.h, dispatch.h) include this one, so
// a caller of a fixed name finds it where the name's module is.
#pragma once

struct CGI;
struct CGI_envp;
struct Request;
struct Respond;

// ---- parse (parse.h) ----

// parse_request in the fixed form: returns the record (or null), stores the
// offset in *offset (client_sock is not used), and keeps the rest of the
// result for the accessors below, which tell what the latest parse() call
// found. request2respond reads the request end from there.
Request* parse(char* buf, int size, int client_sock, int* offset);
int parse_last_outcome(void);  // a ParseOutcome value
int parse_last_head_end(void);
int parse_last_request_end(void);

// ---- the dispatcher (dispatch.h) ----

// Answers one request and releases `respond` and `request` (null: the bytes do
// not form a request, answered 400). `buf` is the connection's buffer of
// kConnectionBufSize + 1 bytes holding this request's bytes (head and body)
// followed by zeros; on return its first kConnectionBufSize bytes are zero.
// `request` must come from the latest parse() call, made on the bytes in buf:
// where parse said that request ends (parse_last_request_end) bounds its echo
// and the bytes cleared.
// Called on its own, the answer is on the wire when it returns (inside
// handle_connection answers are gathered and sent in batches).
// Returns 0 when the connection may go on, non-zero when it must end (an error
// answer was sent, the request asked for the close, an answer only the close
// delimits was sent, or the client is gone).
int request2respond(Respond* respond, Request* request, char* buf, int client_sock);

// ---- responses (respond.h) ----

// respond_head_into (respond.h) into buf as one NUL-terminated string. buf
// must hold all of it (a 200 head is a few hundred bytes, kRespondHeadMax at
// most). The body never passes through buf.
void respond2buf(Respond* respond, char* buf);

// 0 when the status of PATH can be read; otherwise its file 404 line, in
// file_status's name and naming client_sock, and the Linux error number (2,
// 20, 13, 12) or 1 for any other reason. The 200 builders below name in their
// own lines the client the latest file_status call was given (0 before any).
int file_status(const char* PATH, int client_sock);

// The 200 builders: respond_200 over find_file (GET into message_body), each
// looking PATH up on its own. When
// the file cannot be served (a directory, no read permission, a file gone
// since file_status, no memory for the header array) one LOG_ERROR line in
// the builder's name instead, and the record a plain 404 answer: status line
// "HTTP/1.1 404 Not Found", no headers, no body, closing. respond_served()
// tells the two outcomes apart.
void respond_HEAD_200(Respond* respond, const char* PATH);
void respond_GET_200(Respond* respond, const char* PATH);

// ---- the CGI gateway (cgi.h) ----

// Runs argv[0] with argument list argv and the vector as its whole environment,
// writes the NUL-terminated POST_BODY to its standard input, and collects its
// output into `buffer` (kConnectionBufSize, 29999 bytes: at most 29998 bytes of output and a zero
// byte; the rest is read and dropped); the output is kept as written, whatever
// its form. A program that cannot be started, or whose pipe or fork fails,
// leaves the 500 answer in `buffer`; its log line names client -1, as there is
// none. Returns the record (release with free_cgi), or null when a pipe, the
// fork or the write of the body failed. The process must ignore SIGPIPE (the server
// does), so that a program that has gone makes the write fail instead.
// The gateway's own runs (handle_cgi_turn) start and relay the program through
// the same code, and for them a body write that fails is reported but the
// program's answer still goes.
CGI* new_cgi(char** argv, CGI_envp* cgi_envp, char* buffer, const char* POST_BODY);

// handle_cgi_turn (cgi.h) with a context of its own for client_sock, nobody
// ever waiting: the answer is on the wire when it returns. buf is not used.
int handle_cgi(Request* request, char* buf, int client_sock);
