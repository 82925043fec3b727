// Fuzz target for the parse entry: arbitrary bytes go through parse_request() the way
// the connection reader feeds it (pipelined requests one after another), and
// every record it returns goes through the dispatcher's socket-free steps.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

ParseResult run_parse(const char* p, size_t n) {
    std::vector<char> bytes = exact_copy(p, n);
    return parse_request(bytes.data(), static_cast<int>(n));
}

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// How many header lines of the record have this name, in any letter case.
int lines_named(const Request* r, std::string_view name) {
    int n = 0;
    for (int i = 0; i < r->header_count; ++i) n += same_letters(r->headers[i].header_name, name);
    return n;
}

// Every text of a record ends within its field; the counts are within bounds.
void check_fields(const Request* r) {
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
}

// What must hold for one parse of the n bytes at p, whatever they are.
void check_record(const char* p, size_t n, const ParseResult& o) {
    FUZZ_CHECK(o.offset >= 0 && static_cast<size_t>(o.offset) <= n);
    FUZZ_CHECK(o.outcome == PARSE_COMPLETE || o.outcome == PARSE_INVALID ||
               o.outcome == PARSE_PARTIAL || o.outcome == PARSE_UNSUPPORTED);
    if (o.outcome == PARSE_INVALID) {
        FUZZ_CHECK(o.request == nullptr);
        FUZZ_CHECK(o.offset > 0);  // the reader must move past bad bytes
    }
    if (o.outcome == PARSE_COMPLETE) FUZZ_CHECK(o.request != nullptr && o.offset > 0);
    if (o.outcome == PARSE_UNSUPPORTED) {
        FUZZ_CHECK(o.request != nullptr && static_cast<size_t>(o.offset) == n);
        FUZZ_CHECK(lines_named(o.request, "Transfer-Encoding") > 0 && o.request_end == -1);
    }
    const Request* r = o.request;
    if (r == nullptr) return;
    check_fields(r);
    // A frame in doubt never yields a record that frames a body.
    const int lengths = lines_named(r, "Content-Length");
    const int codings = lines_named(r, "Transfer-Encoding");
    FUZZ_CHECK(lengths == 0 || codings == 0);
    if (o.outcome == PARSE_UNSUPPORTED) return;
    FUZZ_CHECK((r->message_body == nullptr) == (lengths == 0 && codings == 0));
    if (r->message_body == nullptr) FUZZ_CHECK(r->content_length == 0);
    if (o.outcome != PARSE_COMPLETE) return;

    // A whole request: the body follows the head and the next request follows
    // the body. The head ends at the first CR LF CR LF: no other line is empty.
    std::string_view all(p, n);
    FUZZ_CHECK(o.request_end == o.offset);
    FUZZ_CHECK(o.head_end >= 4 && o.head_end <= o.offset);
    FUZZ_CHECK(all.find("\r\n\r\n") + 4 == static_cast<size_t>(o.head_end));
    const size_t body = static_cast<size_t>(o.head_end);
    const size_t raw = static_cast<size_t>(o.offset) - body;
    if (codings == 0) {
        FUZZ_CHECK(raw == static_cast<size_t>(r->content_length));
        if (raw > 0) FUZZ_CHECK(memcmp(r->message_body, p + body, raw) == 0);
    } else {  // chunked: the decoded bytes are fewer, and the body ends its last line
        FUZZ_CHECK(raw >= static_cast<size_t>(r->content_length) + 5);
        FUZZ_CHECK(all.substr(static_cast<size_t>(o.offset) - 2, 2) == "\r\n");
    }
    if (r->message_body != nullptr) FUZZ_CHECK(r->message_body[r->content_length] == '\0');
}

// Parsing the same bytes again gives the same record: nothing of an earlier
// parse (scanner buffer, grammar state) leaks into the next.
void check_repeatable(const char* p, size_t n, const ParseResult& first) {
    ParseResult again = run_parse(p, n);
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

// A hash of the request's bytes: it draws the free cuts, so the same input
// always checks the same prefixes and every mutation moves them.
uint32_t fnv1a(const char* p, int n) {
    uint32_t h = 2166136261u;
    for (int k = 0; k < n; ++k) h = (h ^ static_cast<unsigned char>(p[k])) * 16777619u;
    return h;
}

// The cuts of a whole request of `whole` bytes whose body takes its last
// `body` bytes: the first byte alone; the ends of the first two lines, of the
// last header line and of the blank line, each cut between CR and LF (the lone
// CR still on its way) and just after LF (where the reader parses again); the
// head whole without its body and the body one byte short; and two cuts
// anywhere, drawn from the bytes. Each cut is a parse of its own: a long
// request (over kAllLineCuts bytes) gets one of the line and body cuts, drawn
// from its bytes, instead of all of them.
constexpr int kAllLineCuts = 64;

std::vector<int> prefix_cuts(const char* p, int whole, int body) {
    const int head = whole - body;
    std::vector<int> lfs;
    for (const char* at = p; at < p + head; ++at) {
        at = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(p + head - at)));
        if (at == nullptr) break;
        lfs.push_back(static_cast<int>(at - p));
    }
    uint32_t h = fnv1a(p, whole);
    auto draw = [&h](size_t n) {
        h = h * 1103515245u + 12345u;
        return static_cast<size_t>((h >> 8) % static_cast<uint32_t>(n));
    };
    const size_t n = lfs.size();
    std::vector<int> lines = {head, whole - 1};
    for (size_t i = 0; i < n; ++i) {
        if (i < 2 || i + 2 >= n) lines.insert(lines.end(), {lfs[i], lfs[i] + 1});
    }
    if (whole > kAllLineCuts) lines = {lines[draw(lines.size())]};
    std::vector<int> cuts = {1};
    cuts.insert(cuts.end(), lines.begin(), lines.end());
    for (int k = 0; k < 2; ++k)
        cuts.push_back(1 + static_cast<int>(draw(static_cast<size_t>(whole))));
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::erase_if(cuts, [whole](int k) { return k < 1 || k >= whole; });
    return cuts;
}

// A proper prefix of a whole request means "wait for more", never "bad
// request": that is what lets a request arrive in any number of reads. Every
// cut of a short request would cost a parse each; the cuts above are where
// the scanner and the grammar decide most, and the drawn ones cover the rest
// over the fuzzer's mutations (the unit tests walk every cut of their requests).
void check_prefixes(const char* p, int whole, int body) {
    for (int k : prefix_cuts(p, whole, body)) {
        ParseResult o = run_parse(p, static_cast<size_t>(k));
        FUZZ_CHECK(o.outcome == PARSE_PARTIAL);
        check_record(p, static_cast<size_t>(k), o);
        if (o.request != nullptr) free_request(o.request);
    }
}

}  // namespace

// Each parse allocates a record of about 36 KB; ASan's default 256 MB
// quarantine keeps that many freed records poisoned, and every fresh page of
// them costs a page fault. 64 MB still holds the records of many inputs.
// ASAN_OPTIONS overrides it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every unfinished parse prints its syntax error: buffered, that is not a
    // system call each (libFuzzer and the sanitizers report on their own channel).
    static char err_buf[1 << 16];
    setvbuf(stderr, err_buf, _IOFBF, sizeof err_buf);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    size_t pos = 0;
    // The reader takes the requests of one read one after another; a bounded
    // walk over the pipeline does the same.
    for (int step = 0; step < 64 && pos < size; ++step) {
        size_t n = size - pos;
        ParseResult o = run_parse(p + pos, n);
        check_record(p + pos, n, o);
        if (o.outcome == PARSE_COMPLETE) {
            check_prefixes(p + pos, o.offset, o.offset - o.head_end);
            fuzz_dispatch(o.request);
        }
        // After the partial parses of its prefixes, the likeliest to leave
        // state behind.
        check_repeatable(p + pos, n, o);
        if (o.request != nullptr) free_request(o.request);
        if (o.outcome == PARSE_PARTIAL || o.outcome == PARSE_UNSUPPORTED) break;
        pos += static_cast<size_t>(o.offset);
    }
    return 0;
}
