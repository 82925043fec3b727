// Failures the system cannot be made to produce on demand, injected into the
// server's modules: the unit tests link with --wrap=realloc, so the calls of
// vant_core go through the wrapper below, which fails on request and otherwise
// passes the call on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fast_head.h"
#include "parse.h"
#include "parsing_state.h"
#include "request_ptr.h"
#include "sandbox.h"

namespace {

std::atomic<bool> g_fail_realloc{false};

}  // namespace

extern "C" {
void* __real_realloc(void* p, size_t n);

void* __wrap_realloc(void* p, size_t n) {
    if (g_fail_realloc) return nullptr;
    return __real_realloc(p, n);
}
}

namespace {

// The text arena cannot grow: the request is a failed parse (answered 400),
// whichever text needed the room, and the process goes on.
TEST(InjectedFaults, ArenaThatCannotGrowFailsTheParse) {
    struct {
        const char* desc;
        std::string data;
    } const cases[] = {
        {"a white-space run", "GET / HTTP/1.1\r\nX:" + std::string(200, ' ') + "v\r\n\r\n"},
        {"a text", "GET /" + std::string(200, 'u') + " HTTP/1.1\r\n\r\n"},
    };
    fast_head_set_enabled(false);  // the grammar's arena is what this test starves
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        // A small arena, so that this request must grow it.
        free(parsing_arena.bytes);
        parsing_arena = {static_cast<char*>(malloc(64)), 64, 0};
        std::string bytes = c.data;
        const int size = static_cast<int>(bytes.size());
        sandbox::CaptureStderr err;
        g_fail_realloc = true;
        ParseResult r = parse_request(bytes.data(), size);
        RequestPtr request(r.request);
        g_fail_realloc = false;
        EXPECT_EQ(err.finish(), "memory exhausted\n");
        EXPECT_EQ(request, nullptr);
        EXPECT_EQ(r.outcome, PARSE_INVALID);
        EXPECT_EQ(r.offset, size);
        // With memory back, the same bytes parse.
        RequestPtr again(parse_request(bytes.data(), size).request);
        EXPECT_NE(again, nullptr);
    }
    fast_head_set_enabled(true);
}

}  // namespace
