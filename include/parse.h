// The parsed request record and the parse entry that turns received bytes into one.
// parse_request() runs the scanner (src/lexer.l) and the grammar (src/parser.y) over
// the bytes at the front of a buffer and says where the next pipelined request begins.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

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
    int content_length;  // the body's length: Content-Length, or the chunked data's; 0 without
    char* message_body;  // owned; content_length bytes + NUL, null for a head without a body frame
};

// The one way the server finds a header of a record: the index of the first
// header line at or after `from` whose name is `name` in any letter case, or
// -1. Every lookup by name goes through here.
int find_header(const Request* request, std::string_view name, int from = 0);

// What a parse found, for the connection reader.
enum ParseOutcome {
    PARSE_COMPLETE = 0,     // a whole request: head and every body byte
    PARSE_INVALID = 1,      // the bytes can never form a request: answer 400
    PARSE_PARTIAL = 2,      // the bytes end before the request does: wait for more
    PARSE_UNSUPPORTED = 3,  // chunked over a coding not implemented: answer 501
};

// One parse's result. Where the request ends is parse's to say: a caller
// never searches the bytes for the end of a head or a body, because only the
// scanner and the body frame know where they are. Indexes are into the buf
// that was parsed.
struct ParseResult {
    Request* request = nullptr;  // new, owned by the caller (free_request), or null
    ParseOutcome outcome = PARSE_INVALID;
    int offset = 0;  // where the next request begins; never more than size
    // Just past the CR LF of the empty line that ends the head; -1 when no
    // head ended (null request).
    int head_end = -1;
    // Where the whole request ends and the next one begins. Beyond size while
    // the body is still arriving (record, PARSE_PARTIAL): at least that many
    // bytes are needed in all (for a chunked body the fewest it can still
    // take). -1 when no head ended, or for PARSE_UNSUPPORTED.
    int request_end = -1;
};

// How far the request at the front of a buffer has been read: kept by the
// caller from one parse of its bytes to the next while they arrive, so that a
// head that has ended is not parsed again and a body is read on from where
// the last parse stopped (a body a byte per read costs its length once). It
// holds something only after a PARSE_PARTIAL result with a record; any final
// outcome empties it. The buffer's bytes already parsed may move with the
// request's start, never change.
struct ParseHeld;  // the parse entry's own (src/parse.cpp)
struct ParseProgress {
    ParseProgress();
    ~ParseProgress();  // releases a record still held
    ParseProgress(const ParseProgress&) = delete;
    ParseProgress& operator=(const ParseProgress&) = delete;
    std::unique_ptr<ParseHeld> held;
};

// Parses the request at the front of buf (size bytes); buf is not changed.
// For size <= 0 (or no buf): no record, PARSE_PARTIAL, offset 0.
//
// The head's body frame: a Content-Length (any letter case, one or more
// digits, at most 29998; repeated lines must agree), or "Transfer-Encoding:
// chunked" (the body is then decoded, and its bytes as received count against
// the same bound). A frame in doubt makes the request invalid: both headers,
// any other Content-Length form, white space before the colon of either, a
// coding list whose last coding is not chunked, chunk syntax that is not exact. Bytes 128-255 in the request line or in a
// header name (a line of them included) make it invalid too.
//
// The request and outcome together tell which case it was:
//   record, PARSE_COMPLETE  the head up to its blank line and its whole body
//                           (content_length bytes, decoded when chunked);
//                           offset is just past the body.
//   record, PARSE_PARTIAL   the head is whole but the body has not all
//                           arrived: message_body holds what there is (zeros
//                           after it), offset == size. Free the record and
//                           parse again once more bytes are in the buffer.
//   record, PARSE_UNSUPPORTED  the head is whole, but its Transfer-Encoding
//                           names a coding the server cannot undo before the
//                           final chunked: nothing after the head is read
//                           (answer 501 and end the connection); offset == size.
//   null, PARSE_PARTIAL     the bytes are a valid beginning of a head that
//                           ends before its blank line; offset == size.
//   null, PARSE_INVALID     no request can begin with these bytes, or its
//                           frame is in doubt (answer 400 and end the
//                           connection); offset == size.
// Only a final outcome prints: a PARSE_INVALID result has written one message
// line to standard error, and a final one the bytes 128-255 the scanner
// passed through to standard output. A PARSE_PARTIAL result prints nothing, so
// the same request parsed again as it arrives prints once. Heads are
// rejected, with a message naming the bound, when the method or version is
// over 49 bytes, the URI, a header name or value over 4095, a white-space run
// or assembled text over 8191, or when there are more than 100 header lines.
ParseResult parse_request(char* buf, int size);
// The same, for a caller that keeps progress between parses of one request's
// bytes: a PARSE_PARTIAL record stays the progress's own (the result lends
// it: do not free it), and the next parse of the same bytes and more goes on
// from there. Every other outcome is as above.
ParseResult parse_request(char* buf, int size, ParseProgress& progress);

// The record as a parse starts it: empty texts, no headers, no body, and a
// header array with room for a few entries. Null when memory runs out.
Request* new_request();
// Releases the body, the header array and the record. Never called with null.
void free_request(Request* request);

#include "fixed_entries.h"  // parse and its accessors
