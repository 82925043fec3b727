// The response record, plan numbers and content types, the status lines, the
// static-file answers, and the server's connection reader and dispatcher.
#pragma once

#include "parse.h"

struct Respond_headers {
    char header_value[4096];  // one whole header line with its CR LF
};

struct Respond {
    char respond_line[4096];  // status line with CR LF
    Respond_headers* headers; // owned; null exactly when header_count is 0
    int header_count;
    int content_length;       // body bytes (in message_body, or streamed from body_fd)
    char message_body[29999];
    char type;                // 'r' text, 'b' binary, 0 until classified
    int body_fd;              // -1, or an open file whose bytes are streamed as the body
                              // (files too large for message_body); closed by free_respond
    long long body_size;      // bytes to stream from body_fd
};

enum { STATE_UNKNOW = 0, STATE_GET = 1, STATE_HEAD = 2, STATE_POST = 3 };
enum { TEXT = 0, IMAGE, APPLICATION, AUDIO, FONT, CHEMICAL, MODEL, VIDEO };

int process_method(const char* a);
int match_version(const char* a);
Respond* init_respond(void);
void free_respond(Respond* respond);
void respond_400(Respond* respond);
void respond_404(Respond* respond);
void respond_501(Respond* respond);
void respond_505(Respond* respond);
void respond2buf(Respond* respond, char* buf);

int file_status(const char* PATH, int client_sock);
void respond_HEAD_200(Respond* respond, const char* PATH);
void respond_GET_200(Respond* respond, const char* PATH);
int ident_type(const char* suffix);

// Sends all len bytes unless the peer is gone; never raises SIGPIPE.
// Returns 0 when everything went out, -1 otherwise.
int send_all(int fd, const void* data, size_t len);

// ---- connection reader and dispatcher ----
// Size of the connection's buffers: the longest request (head and body) that a
// connection can carry, and the area the dispatcher lends to its builders.
enum { CONNECTION_BUF_SIZE = 29999 };

// Serves one accepted connection until the client ends it, a read fails, an
// error answer has been sent, or the connection is idle while another client
// waits on the listening socket `sock`. Requests are answered in arrival order;
// one split over several reads is answered once it is complete. The client
// socket stays open: the caller closes it.
void handle_connection(int client_sock, int sock);

// Answers one request and releases `respond` and `request` (null: the bytes do
// not form a request, answered 400). `buf` is the connection's buffer of
// CONNECTION_BUF_SIZE + 1 bytes holding this request's bytes (head and body)
// followed by zeros; on return its first CONNECTION_BUF_SIZE bytes are zero.
// Inside handle_connection answers are gathered and sent in batches; called on
// its own, the answer is on the wire when it returns.
// Returns 0 when the connection may go on, non-zero when it must end (an error
// answer was sent, or the client is gone).
int request2respond(Respond* respond, Request* request, char* buf, int client_sock);
