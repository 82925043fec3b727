// The response record, plan numbers and content types, the status lines, the
// serialised head and the 200 heads of files.
#pragma once

#include <sys/stat.h>

#include "config.h"
#include "log_sites.h"
#include "parse.h"
#include "static_file.h"

struct Respond_headers {
    char header_value[4096];  // one whole header line with its CR LF
};

struct Respond {
    char respond_line[4096];   // status line with CR LF
    Respond_headers* headers;  // owned (new[]); null exactly when header_count is 0
    int header_count;
    int content_length;  // body bytes (in message_body, or streamed from body_fd)
    char message_body[kConnectionBufSize];
    char type;            // 'r' text, 'b' binary, 0 until classified
    int body_fd;          // -1, or an open file whose bytes are streamed as the body
                          // (files too large for message_body); closed by free_respond
    long long body_size;  // bytes to stream from body_fd
    bool closing;         // the connection ends after this answer, which then says so
};

enum { STATE_UNKNOW = 0, STATE_GET = 1, STATE_HEAD = 2, STATE_POST = 3 };
enum { TEXT = 0, IMAGE, APPLICATION, AUDIO, FONT, CHEMICAL, MODEL, VIDEO };

// Plan number of a method text: exact, case-sensitive "GET", "HEAD", "POST"; else STATE_UNKNOW.
int process_method(const char* a);
// 0 when a is exactly "HTTP/1.1", 1 otherwise.
int match_version(const char* a);
// A new record with no headers, no body, type 0, body_fd -1, not closing; null
// when memory is out.
// status line and message_body are left uncleared. Release with free_respond.
Respond* init_respond(void);
// Closes body_fd when open, frees the header array, then the record.
void free_respond(Respond* respond);
// Each writes its status line and marks the record closing (every error answer
// ends its connection); no other field changes.
void respond_400(Respond* respond);
void respond_404(Respond* respond);
void respond_500(Respond* respond);
void respond_501(Respond* respond);
void respond_505(Respond* respond);
// The longest head a builder's record can hold: its status line and seven
// header slots, or an error answer's "Connection: close" line, and CR LF.
inline constexpr size_t kRespondHeadMax = sizeof(Respond::respond_line) +
                                          7 * sizeof(Respond_headers::header_value) +
                                          kConnectionClose.size() + 2;
// Writes the head, without a NUL, into dst (room bytes): status line, header
// lines in slot order, CR LF. A closing record without header lines (an error
// answer) gets "Connection: close" as its one header line. Returns its
// length, or 0 when it does not fit (nothing usable is written then).
size_t respond_head_into(const Respond* respond, char* dst, size_t room);

// The 200 answer for a file find_file found, the builder the server runs:
// "HTTP/1.1 200 OK", the seven header lines and type; the sixth is
// "Connection: close" when the caller has marked the record closing
// beforehand, else "Connection: keep-alive". Content-Length is the body's
// length: with_body, file.length, which then is content_length too (capped at
// INT_MAX, for the log line), and an open file.fd becomes body_fd with
// body_size that length, for the caller to stream from offset 0; without,
// the file's size, and content_length stays 0. The body found in
// message_body stays there. The record owns file.fd from this call on.
// False when the header array cannot be had: the record is unchanged and
// file.fd closed. Content-Length always equals the bytes the body holds; a
// streamed file that ends early cannot meet it, and the connection must then end.
bool respond_200(Respond* respond, const char* path, const FileFound& file, bool with_body);

// The log line of a file answered 404, the one place it is written: " [client
// N]", "[404 Not Found]  PATH:" and err's reason (" No such file or
// directory" for ENOENT, "  Not a directory", " Permission denied",
// "  Out of memory ", " Is a directory" for EISDIR, "  File unknown error "
// for any other), in the name of `site`, the step that found it
// (file_status, respond_GET_200 or respond_HEAD_200; any other counts as
// file_status). Returns file_status's result for err: 2, 20, 13, 12, 21, or 1.
int log_file_404(int client, const char* path, int err, LogSite site);

// True when a 200 builder filled the record, false when it left the plain 404
// answer (see respond_GET_200).
inline bool respond_served(const Respond* respond) { return respond->headers != nullptr; }

// IMAGE (1) when suffix is exactly "png", "jpeg", "jpg", "gif" or "bmp"; else TEXT (0).
int ident_type(const char* suffix);

#include "fixed_entries.h"  // respond2buf, file_status and the 200 builders
