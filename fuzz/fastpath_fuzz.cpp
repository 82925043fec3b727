// Differential fuzz target for the fast head path: the same bytes go through
// parse_request() with the fast path on and with the scanner and grammar alone, request
// after request, and both must agree on everything a caller or user can see.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fast_head.h"
#include "fuzz_check.h"
#include "parse.h"

namespace {

// Standard output and error of one parse, caught in memory files. The real
// descriptors are kept once, as libFuzzer left them, and put back after each
// parse, so the checks' reports reach libFuzzer's channel.
struct OutputCapture {
    int out = memfd_create("fastpath_stdout", MFD_CLOEXEC);
    int err = memfd_create("fastpath_stderr", MFD_CLOEXEC);
    int saved_out = dup(1);
    int saved_err = dup(2);
};

OutputCapture& capture() {
    static OutputCapture c;
    FUZZ_CHECK(c.out >= 0 && c.err >= 0 && c.saved_out >= 0 && c.saved_err >= 0);
    return c;
}

// Everything written to fd since the last call, which empties it.
std::string take(int fd) {
    off_t n = lseek(fd, 0, SEEK_CUR);
    if (n <= 0) return {};
    std::string text(static_cast<size_t>(n), '\0');
    FUZZ_CHECK(pread(fd, text.data(), text.size(), 0) == n);
    FUZZ_CHECK(ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0);
    return text;
}

struct Run {
    Request* request = nullptr;
    int offset = -1;
    int outcome = -1;
    int head_end = -1;
    int request_end = -1;
    std::string out, err;
};

// One parse of exactly n bytes (a heap copy, so a read past them is a finding).
Run run_parse(const char* p, size_t n, bool fast) {
    OutputCapture& c = capture();
    std::vector<char> bytes(p, p + n);
    fast_head_set_enabled(fast);
    fflush(stdout);
    fflush(stderr);
    dup2(c.out, 1);
    dup2(c.err, 2);
    Run r;
    const ParseResult parsed = parse_request(bytes.data(), static_cast<int>(n));
    r.request = parsed.request;
    r.offset = parsed.offset;
    r.outcome = parsed.outcome;
    r.head_end = parsed.head_end;
    r.request_end = parsed.request_end;
    fflush(stdout);
    fflush(stderr);
    dup2(c.saved_out, 1);
    dup2(c.saved_err, 2);
    fast_head_set_enabled(true);
    r.out = take(c.out);
    r.err = take(c.err);
    return r;
}

void check_same(const Run& fast, const Run& slow) {
    FUZZ_CHECK(fast.outcome == slow.outcome);
    FUZZ_CHECK(fast.offset == slow.offset);
    FUZZ_CHECK(fast.head_end == slow.head_end);
    FUZZ_CHECK(fast.request_end == slow.request_end);
    FUZZ_CHECK(fast.out == slow.out);
    FUZZ_CHECK(fast.err == slow.err);
    FUZZ_CHECK((fast.request == nullptr) == (slow.request == nullptr));
    if (!fast.request || !slow.request) return;
    const Request& a = *fast.request;
    const Request& b = *slow.request;
    FUZZ_CHECK(strcmp(a.http_method, b.http_method) == 0);
    FUZZ_CHECK(strcmp(a.http_uri, b.http_uri) == 0);
    FUZZ_CHECK(strcmp(a.http_version, b.http_version) == 0);
    FUZZ_CHECK(a.header_count == b.header_count);
    for (int k = 0; k < a.header_count; ++k) {
        FUZZ_CHECK(strcmp(a.headers[k].header_name, b.headers[k].header_name) == 0);
        FUZZ_CHECK(strcmp(a.headers[k].header_value, b.headers[k].header_value) == 0);
    }
    FUZZ_CHECK(a.content_length == b.content_length);
    FUZZ_CHECK((a.message_body == nullptr) == (b.message_body == nullptr));
    if (a.message_body && b.message_body) {
        size_t n = static_cast<size_t>(a.content_length) + 1;
        FUZZ_CHECK(memcmp(a.message_body, b.message_body, n) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    size_t pos = 0;
    // Requests one after another, as the connection reader takes them.
    for (int step = 0; step < 16 && pos < size; ++step) {
        Run fast = run_parse(p + pos, size - pos, true);
        Run slow = run_parse(p + pos, size - pos, false);
        check_same(fast, slow);
        if (fast.request) free_request(fast.request);
        if (slow.request) free_request(slow.request);
        if (fast.outcome == PARSE_PARTIAL || fast.outcome == PARSE_UNSUPPORTED) break;
        pos += static_cast<size_t>(fast.offset);
    }
    return 0;
}
