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
    int content_length;       // value of "Content-Length", 0 without one
    char* message_body;       // owned; content_length bytes + NUL, null without "Content-Length"
};

// Outcome of the most recent parse() call, for the connection reader.
enum parse_outcome {
    PARSE_COMPLETE = 0,  // a whole request: head and every body byte
    PARSE_INVALID = 1,   // the bytes can never form a request: answer 400
    PARSE_PARTIAL = 2,   // the bytes end before the request does: wait for more
};

// Parses the request at the front of buf (size bytes, size > 0). Returns a new
// record owned by the caller (release with free_request), or null.
// *offset always receives the index in buf where the next request begins
// (never more than size). See parse_last_outcome() for telling a short read
// from a bad request.
Request* parse(char* buf, int size, int client_sock, int* offset);

// What the last parse() call found (parse_outcome).
int parse_last_outcome(void);

// Releases the body, the header array and the record. Never called with null.
void free_request(Request* request);
