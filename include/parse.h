// The parsed request record and the parse entry that turns received bytes into one.
// parse() runs the scanner (src/lexer.l) and the grammar (src/parser.y) over the
// bytes at the front of a buffer and reports where the next pipelined request begins.
#pragma once

#include <cstddef>

struct Request_header {
    char header_name[4096];   // as received, NUL-terminated
    char header_value[4096];  // without surrounding white space, NUL-terminated
};

struct Request {
    char http_version[50];
    char http_method[50];
    char http_uri[4096];
    Request_header* headers;  // owned; entries 0 .. header_count-1 filled, in arrival order
    int header_count;
    int content_length;  // value of "Content-Length", 0 without one
    char* message_body;  // owned; content_length bytes + NUL, null without "Content-Length"
};

// Outcome of the most recent parse() call, for the connection reader.
enum parse_outcome {
    PARSE_COMPLETE = 0,  // a whole request: head and every body byte
    PARSE_INVALID = 1,   // the bytes can never form a request: answer 400
    PARSE_PARTIAL = 2,   // the bytes end before the request does: wait for more
};

// Parses the request at the front of buf (size bytes, size > 0); buf is not
// changed and client_sock is not used. *offset always receives the index in
// buf where the next request begins (never more than size).
//
// Returns a new record owned by the caller (release it with free_request), or
// null. Then parse_last_outcome() tells which case it was:
//   record, PARSE_COMPLETE  the head up to its blank line and content_length
//                           body bytes; *offset is just past the body.
//   record, PARSE_PARTIAL   the head is whole but fewer body bytes than
//                           content_length have arrived: message_body holds
//                           what there is (zeros after it), *offset == size.
//                           Free the record and parse again once the rest of
//                           the body is in the buffer.
//   null, PARSE_PARTIAL     the bytes are a valid beginning of a head that
//                           ends before its blank line; *offset == size.
//   null, PARSE_INVALID     no request can begin with these bytes (answer
//                           400); *offset == size.
// Only a final outcome prints: a PARSE_INVALID result has written one message
// line to standard error (none when memory for the record ran out), and a
// PARSE_COMPLETE or PARSE_INVALID one the bytes 128-255 the scanner passed
// through to standard output. A PARSE_PARTIAL result prints nothing, so the
// same request parsed again as it arrives prints once. Heads are
// rejected, with a message naming the bound, when the method or version is
// over 49 bytes, the URI, a header name or value over 4095, a white-space run
// or assembled text over 8191, when there are more than 100 header lines, or
// when Content-Length reads as negative or above 29998.
Request* parse(char* buf, int size, int client_sock, int* offset);

// What the last parse() call found (a parse_outcome value).
int parse_last_outcome(void);

// Where the last parse() call framed its request, as indexes into its buf.
// parse is the one authority on that: a caller never searches the bytes for
// the end of a head, because only the scanner knows which line was empty
// (it passes bytes 128-255 through, so "\r\n\x80\r\n" ends a head).
//   parse_last_head_end()     just past the CR LF of the empty line that ends
//                             the head; -1 when no head ended (null result).
//   parse_last_request_end()  head end + content_length: where the whole
//                             request ends and the next one begins. Beyond size
//                             while the body is still arriving (record,
//                             PARSE_PARTIAL): that many bytes are needed in
//                             all. -1 when no head ended.
int parse_last_head_end(void);
int parse_last_request_end(void);

// Releases the body, the header array and the record. Never called with null.
void free_request(Request* request);
