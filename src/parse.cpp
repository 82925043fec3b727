// The parse entry: runs the scanner and grammar over the front of a buffer,
// completes the record with its body, and finds where the next request begins.
// Also makes and releases records (new_request, free_request).
#include "parse.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "fast_head.h"
#include "framing.h"
#include "letters.h"
#include "parsing_state.h"
#include "spare.h"

namespace {

// A failed or unfinished parse: no head ended, and the caller resumes at the
// end of the data (after a 400 the connection ends; an unfinished head is
// parsed again from its start once more bytes have come).
ParseResult fail(Request* request, int size, ParseOutcome outcome) {
    if (request) free_request(request);
    return {nullptr, outcome, size, -1, -1};
}

// What the scanner and the grammar would have written during this parse.
struct Quiet {
    bool on = false;
    char* bytes = nullptr;  // pass-through bytes; grown as needed, kept for the process
    size_t cap = 0;
    size_t used = 0;
    char message[512];  // the grammar's message line(s), with their LF
    size_t message_len = 0;
};
Quiet quiet;

FILE* pass_through_stream() { return yyout != nullptr ? yyout : stdout; }

// A record whose head ends at index end.
ParseResult framed(Request* request, int end, ParseOutcome outcome, int offset, int request_end) {
    return {request, outcome, offset, end, request_end};
}

}  // namespace

// A request whose head has ended and whose body is being read.
struct ParseHeld {
    Request* request;  // the head's record; message_body fills as the body arrives
    int head_end;
    bool chunked;
    ChunkDecoder chunks;  // chunked: where the decoding stands
    int room = 0;          // chunked: the bytes message_body holds, its NUL aside
    int copied = 0;        // Content-Length: the body bytes copied so far
    std::string passed;    // bytes 128-255 the head passed through, written with the outcome
};

ParseProgress::ParseProgress() = default;

ParseProgress::~ParseProgress() {
    if (held && held->request) free_request(held->request);
}

namespace {

// Makes room in a chunked body's record for `need` data bytes and the NUL,
// zeros after what is there; at least doubles, so a body that grows a byte at
// a time is moved a few times in all. False after the message when memory
// runs out.
bool grow_body(ParseHeld& h, int need) {
    if (need <= h.room && h.request->message_body != nullptr) return true;
    const int room = std::max(need, std::min(2 * h.room, kBodyMax));
    void* grown = realloc(h.request->message_body, static_cast<size_t>(room) + 1);
    if (grown == nullptr) {
        parsing_say("memory exhausted");
        return false;
    }
    h.request->message_body = static_cast<char*>(grown);
    memset(h.request->message_body + h.room, 0, static_cast<size_t>(room - h.room) + 1);
    h.room = room;
    return true;
}

// The body read on from where the last parse of these bytes stopped: a
// Content-Length body copied once it is all there, a chunked one decoded as
// far as it has come. The record is freed when the body is refused.
ParseResult read_body(ParseHeld& h, const char* buf, int size) {
    Request* request = h.request;
    const int end = h.head_end;
    if (!h.chunked) {
        const int length = request->content_length;
        const int have = std::min(length, size - end);
        if (have > h.copied) {
            memcpy(request->message_body + h.copied, buf + end + h.copied,
                   static_cast<size_t>(have - h.copied));
            h.copied = have;
        }
        return framed(request, end, have < length ? PARSE_PARTIAL : PARSE_COMPLETE,
                      end + std::max(have, 0), end + length);
    }
    // The decoded data is never longer than the bytes it came in.
    if (!grow_body(h, size - end)) return fail(request, size, PARSE_INVALID);
    ChunkedResult body = h.chunks.feed(buf, size, request->message_body, kBodyMax);
    if (body.state == ChunkedState::bad) {
        parsing_say(body.why);
        return fail(request, size, PARSE_INVALID);
    }
    request->content_length = body.decoded;
    const bool whole = body.state == ChunkedState::complete;
    return framed(request, end, whole ? PARSE_COMPLETE : PARSE_PARTIAL, whole ? body.end : size,
                  body.end);
}

// The body of a head that ended at index end, read as far as it has come; one
// still arriving is kept in progress, with the record. When there is no memory
// to keep it the record is let go, and the next parse begins again.
ParseResult begin_body(Request* request, const char* buf, int size, int end, BodyFrame frame,
                        ParseProgress& progress) {
    ParseHeld h{request, end, frame.kind == FrameKind::chunked, ChunkDecoder(end), 0, 0, {}};
    if (!h.chunked) {
        request->message_body = static_cast<char*>(calloc(static_cast<size_t>(frame.length) + 1, 1));
        if (request->message_body == nullptr) {
            parsing_say("memory exhausted");
            return fail(request, size, PARSE_INVALID);
        }
        request->content_length = frame.length;
    }
    ParseResult r = read_body(h, buf, size);
    if (r.outcome != PARSE_PARTIAL) return r;
    h.passed.assign(parsing_quiet_kept());
    progress.held.reset(new (std::nothrow) ParseHeld(std::move(h)));
    if (!progress.held) {
        free_request(request);
        r.request = nullptr;
    }
    return r;
}

// The head ended at index end: its framing lines say where the request ends.
ParseResult complete(Request* request, const char* buf, int size, int end,
                      ParseProgress& progress) {
    BodyFrame frame = frame_of(request);
    switch (frame.kind) {
        case FrameKind::bad:
            parsing_say(frame.why);
            return fail(request, size, PARSE_INVALID);
        case FrameKind::unsupported:  // nothing after its head is read
            return framed(request, end, PARSE_UNSUPPORTED, size, -1);
        case FrameKind::chunked:
        case FrameKind::length:
            return begin_body(request, buf, size, end, frame, progress);
        case FrameKind::none:
            break;
    }
    return framed(request, end, PARSE_COMPLETE, end, end);
}

}  // namespace

void parsing_pass_through(const char* bytes, size_t n) {
    Quiet& q = quiet;
    if (q.on && q.used + n > q.cap) {
        size_t cap = std::max({q.used + n, q.cap * 2, size_t{256}});
        if (char* grown = static_cast<char*>(realloc(q.bytes, cap))) {
            q.bytes = grown;
            q.cap = cap;
        }
    }
    if (!q.on || q.used + n > q.cap) {  // out of memory: written at once after all
        fwrite(bytes, 1, n, pass_through_stream());
        return;
    }
    memcpy(q.bytes + q.used, bytes, n);
    q.used += n;
}

void parsing_say(const char* line) {
    Quiet& q = quiet;
    if (!q.on) {
        fprintf(stderr, "%s\n", line);
        return;
    }
    int n = snprintf(q.message + q.message_len, sizeof q.message - q.message_len, "%s\n", line);
    if (n > 0) {
        q.message_len = std::min(q.message_len + static_cast<size_t>(n), sizeof q.message - 1);
    }
}

void parsing_quiet_begin() {
    quiet.on = true;
    quiet.used = 0;
    quiet.message_len = 0;
}

std::string_view parsing_quiet_kept() { return {quiet.bytes, quiet.on ? quiet.used : 0}; }

void parsing_quiet_end(bool emit) {
    Quiet& q = quiet;
    q.on = false;
    if (!emit) return;
    if (q.used > 0) fwrite(q.bytes, 1, q.used, pass_through_stream());
    if (q.message_len > 0) fwrite(q.message, 1, q.message_len, stderr);
}

namespace {

// parse_request of a request whose head has not been parsed yet, for size > 0.
ParseResult parse_bytes(char* buf, int size, ParseProgress& progress) {
    // Common heads are recognised without the grammar; it decides all others.
    int fast_end = 0;
    if (Request* fast = fast_head_parse(buf, size, &fast_end)) {
        return complete(fast, buf, size, fast_end, progress);
    }
    Request* request = new_request();
    if (!request) return fail(nullptr, size, PARSE_INVALID);
    // A lone CR at the very end is the first half of a line end still on its
    // way, not a stray control byte: the scanner is not shown it, so such data
    // reads as a head that has not ended yet.
    int scanned = buf[size - 1] == '\r' ? size - 1 : size;
    set_parsing_options(buf, static_cast<size_t>(scanned), request);
    yyrestart(nullptr);
    int result = yyparse();
    if (result != 0) {
        bool partial = result == 1 && parsing_hit_end;
        return fail(request, size, partial ? PARSE_PARTIAL : PARSE_INVALID);
    }
    // The grammar stops on the blank line's CR LF without reading further, so
    // the scanner's position is just past the head.
    int end = static_cast<int>(parsing_scanned());
    if (end < 2 || end > size || memcmp(buf + end - 2, "\r\n", 2) != 0) {
        return fail(request, size, PARSE_INVALID);
    }
    return complete(request, buf, size, end, progress);
}

}  // namespace

ParseResult parse_request(char* buf, int size, ParseProgress& progress) {
    if (!buf || size <= 0) {
        ParseResult r;
        r.outcome = PARSE_PARTIAL;
        return r;
    }
    // What the scanner and grammar print is kept back until the outcome is
    // known: a request still arriving prints nothing. A head that has ended
    // keeps its part in progress, for the outcome that comes with its body.
    parsing_quiet_begin();
    ParseHeld* held = progress.held.get();
    ParseResult r = held ? read_body(*held, buf, size) : parse_bytes(buf, size, progress);
    const bool final = r.outcome != PARSE_PARTIAL;
    if (final && held) {
        if (!held->passed.empty()) parsing_pass_through(held->passed.data(), held->passed.size());
        held->request = nullptr;  // the result's now, or freed with a refused body
        progress.held.reset();
    }
    parsing_quiet_end(final);
    return r;
}

ParseResult parse_request(char* buf, int size) {
    ParseProgress progress;
    ParseResult r = parse_request(buf, size, progress);
    if (progress.held) progress.held->request = nullptr;  // a partial record is the caller's
    return r;
}

namespace {
// The record and header array the last request released. Only the array
// new_request lent a record is kept, and only while it never grew, so a kept
// one always holds header_initial_capacity entries.
Spare<Request> spare_request;
Spare<Request_header, header_initial_capacity> spare_headers;
}  // namespace

int find_header(const Request* request, std::string_view name, int from) {
    for (int k = std::max(from, 0); k < request->header_count; ++k) {
        if (same_letters(request->headers[k].header_name, name)) return k;
    }
    return -1;
}

Request* new_request() {
    Request* r = spare_request.take();
    if (r == nullptr) r = static_cast<Request*>(malloc(sizeof(Request)));
    if (!r) return nullptr;
    r->headers = spare_headers.take();
    if (r->headers == nullptr)
        r->headers =
            static_cast<Request_header*>(malloc(header_initial_capacity * sizeof(Request_header)));
    if (!r->headers) {
        free(r);
        return nullptr;
    }
    spare_request.lend(r, r);
    spare_headers.lend(r, r->headers);
    r->http_version[0] = '\0';
    r->http_method[0] = '\0';
    r->http_uri[0] = '\0';
    r->header_count = 0;
    r->content_length = 0;
    r->message_body = nullptr;
    return r;
}

void free_request(Request* request) {
    free(request->message_body);
    // Only an array that never grew has the kept size.
    bool grown = request->header_count > header_initial_capacity;
    if (!spare_headers.keep(request, grown ? nullptr : request->headers)) free(request->headers);
    if (!spare_request.keep(request, request)) free(request);
}
