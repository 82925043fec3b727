// Fuzz target for the parse entry: arbitrary bytes go through parse() the way
// the connection reader feeds it (pipelined requests one after another), and
// every record it returns goes through the dispatcher's socket-free steps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_dispatch.h"
#include "parse.h"

namespace {

// A copy of exactly n bytes on the heap, so a read past the end is a finding.
std::vector<char> exact_copy(const char* p, size_t n) { return std::vector<char>(p, p + n); }

bool terminated(const char* field, size_t cap) { return memchr(field, '\0', cap) != nullptr; }

struct Outcome {
    Request* request = nullptr;
    int offset = -1;
    int outcome = -1;
};

Outcome run_parse(const char* p, size_t n) {
    std::vector<char> bytes = exact_copy(p, n);
    Outcome o;
    o.request = parse(bytes.data(), static_cast<int>(n), -1, &o.offset);
    o.outcome = parse_last_outcome();
    return o;
}

// The last "Content-Length" entry decides the body (the grammar lets the last
// such line win).
const Request_header* last_content_length(const Request* r) {
    const Request_header* found = nullptr;
    for (int i = 0; i < r->header_count; ++i)
        if (std::string_view(r->headers[i].header_name) == "Content-Length") found = &r->headers[i];
    return found;
}

// What must hold for one parse of the n bytes at p, whatever they are.
void check_record(const char* p, size_t n, const Outcome& o) {
    FUZZ_CHECK(o.offset >= 0 && static_cast<size_t>(o.offset) <= n);
    FUZZ_CHECK(o.outcome == PARSE_COMPLETE || o.outcome == PARSE_INVALID ||
               o.outcome == PARSE_PARTIAL);
    if (o.outcome == PARSE_INVALID) {
        FUZZ_CHECK(o.request == nullptr);
        FUZZ_CHECK(o.offset > 0);  // the reader must move past bad bytes
    }
    if (o.outcome == PARSE_COMPLETE) FUZZ_CHECK(o.request != nullptr && o.offset > 0);
    const Request* r = o.request;
    if (r == nullptr) return;
    FUZZ_CHECK(terminated(r->http_method, sizeof r->http_method));
    FUZZ_CHECK(terminated(r->http_uri, sizeof r->http_uri));
    FUZZ_CHECK(terminated(r->http_version, sizeof r->http_version));
    FUZZ_CHECK(r->http_method[0] != '\0' && r->http_uri[0] != '\0' && r->http_version[0] != '\0');
    FUZZ_CHECK(r->header_count >= 0 && r->header_count <= 100);
    for (int i = 0; i < r->header_count; ++i) {
        FUZZ_CHECK(terminated(r->headers[i].header_name, sizeof r->headers[i].header_name));
        FUZZ_CHECK(terminated(r->headers[i].header_value, sizeof r->headers[i].header_value));
    }
    FUZZ_CHECK(r->content_length >= 0 && r->content_length <= 29998);
    FUZZ_CHECK((r->message_body == nullptr) == (last_content_length(r) == nullptr));
    if (r->message_body == nullptr) FUZZ_CHECK(r->content_length == 0);
    if (o.outcome != PARSE_COMPLETE) return;

    // A whole request: the body follows the head and the next request follows
    // the body. The head ends at the first line the grammar sees as empty: no
    // bytes at all (so never after the first CR LF CR LF), or only bytes 128-255,
    // which the scanner passes through.
    std::string_view all(p, n);
    size_t first_empty = all.find("\r\n\r\n");
    FUZZ_CHECK(static_cast<size_t>(o.offset) >= static_cast<size_t>(r->content_length) + 4);
    size_t body = static_cast<size_t>(o.offset) - static_cast<size_t>(r->content_length);
    FUZZ_CHECK(first_empty == std::string_view::npos || body <= first_empty + 4);
    FUZZ_CHECK(all.substr(body - 2, 2) == "\r\n");
    size_t line = all.rfind("\r\n", body - 3);
    FUZZ_CHECK(line != std::string_view::npos);
    for (size_t k = line + 2; k < body - 2; ++k)
        FUZZ_CHECK(static_cast<unsigned char>(p[k]) >= 128);
    if (r->content_length > 0)
        FUZZ_CHECK(memcmp(r->message_body, p + body, static_cast<size_t>(r->content_length)) == 0);
    if (r->message_body != nullptr) FUZZ_CHECK(r->message_body[r->content_length] == '\0');
}

// Parsing the same bytes again gives the same record: nothing of an earlier
// parse (scanner buffer, grammar state) leaks into the next.
void check_repeatable(const char* p, size_t n, const Outcome& first) {
    Outcome again = run_parse(p, n);
    FUZZ_CHECK(again.outcome == first.outcome && again.offset == first.offset);
    FUZZ_CHECK((again.request == nullptr) == (first.request == nullptr));
    if (first.request != nullptr && again.request != nullptr) {
        const Request& a = *first.request;
        const Request& b = *again.request;
        FUZZ_CHECK(strcmp(a.http_method, b.http_method) == 0);
        FUZZ_CHECK(strcmp(a.http_uri, b.http_uri) == 0);
        FUZZ_CHECK(strcmp(a.http_version, b.http_version) == 0);
        FUZZ_CHECK(a.header_count == b.header_count && a.content_length == b.content_length);
        for (int i = 0; i < a.header_count; ++i) {
            FUZZ_CHECK(strcmp(a.headers[i].header_name, b.headers[i].header_name) == 0);
            FUZZ_CHECK(strcmp(a.headers[i].header_value, b.headers[i].header_value) == 0);
        }
    }
    if (again.request != nullptr) free_request(again.request);
}

// Every proper prefix of a whole request means "wait for more", never "bad
// request": that is what lets a request arrive in any number of reads.
void check_prefixes(const char* p, int whole) {
    std::vector<int> cuts;
    if (whole <= 48) {
        for (int k = 1; k < whole; ++k) cuts.push_back(k);
    } else {
        for (int k : {1, 2, whole / 3, whole / 2, whole - 3, whole - 2, whole - 1})
            cuts.push_back(k);
    }
    for (int k : cuts) {
        Outcome o = run_parse(p, static_cast<size_t>(k));
        FUZZ_CHECK(o.outcome == PARSE_PARTIAL);
        check_record(p, static_cast<size_t>(k), o);
        if (o.request != nullptr) free_request(o.request);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    size_t pos = 0;
    // The reader takes the requests of one read one after another; a bounded
    // walk over the pipeline does the same.
    for (int step = 0; step < 64 && pos < size; ++step) {
        size_t n = size - pos;
        Outcome o = run_parse(p + pos, n);
        check_record(p + pos, n, o);
        check_repeatable(p + pos, n, o);
        if (o.outcome == PARSE_COMPLETE) {
            check_prefixes(p + pos, o.offset);
            fuzz_dispatch(o.request);
        }
        if (o.request != nullptr) free_request(o.request);
        if (o.outcome == PARSE_PARTIAL) break;
        pos += static_cast<size_t>(o.offset);
    }
    return 0;
}
