// A program that cannot be given its pipes or its process: the unit tests link
// with --wrap=pipe2 and --wrap=clone, so the gateway's calls go through the
// wrappers below, which fail on request and otherwise pass the call on.
#include <atomic>

#include "cgi_test_support.h"

namespace {

std::atomic<int> g_fail_pipe2{0};  // errno for the next pipe2 calls; 0: pass on
std::atomic<int> g_fail_clone{0};

}  // namespace

extern "C" {
int __real_pipe2(int fds[2], int flags);
int __real_clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

int __wrap_pipe2(int fds[2], int flags) {
    if (const int err = g_fail_pipe2.load()) {
        errno = err;
        return -1;
    }
    return __real_pipe2(fds, flags);
}

// The gateway passes no thread or TLS arguments: the first four are all.
int __wrap_clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    if (const int err = g_fail_clone.load()) {
        errno = err;
        return -1;
    }
    return __real_clone(fn, stack, flags, arg);
}
}

namespace {

using cgi_test::CgiTest;
using cgi_test::TestRequest;
namespace fs = std::filesystem;

// The 500 answer, the ERROR line naming the program and the call with its
// errno, the diagnostics on standard output; then the gateway serves again.
TEST_F(CgiTest, PipeOrForkFailureGets500NamingTheCall) {
    add_program("hi", "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nhi'\n");
    struct Case {
        const char* desc;
        std::atomic<int>& fault;
        int err;
        std::string logged;
        std::string printed;
    } cases[] = {
        {"no descriptors for a pipe", g_fail_pipe2, EMFILE, "pipe failed: Too many open files",
         "[ERROR]  Error piping for stdin.  [line:N] [new_cgi]\n"},
        {"no process", g_fail_clone, EAGAIN, "fork failed: Resource temporarily unavailable",
         "[ERROR]  Faild to fork.  [line:N] [new_cgi]\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.desc);
        fs::remove(dir_ / "LOG" / "run_ 0.log");
        TestRequest r("GET", "/cgi/hi");
        c.fault = c.err;
        const auto out = run(r.get());
        c.fault = 0;
        EXPECT_EQ(out.result, 1);
        EXPECT_EQ(out.wire, "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(sandbox::mask(log_text()),
                  "[T] [ERROR]  [client " + std::to_string(out.client_sock) +
                      "]\r\n\t[500 Internal Server Error]  ./cgi/hi: " + c.logged +
                      "  [cgi.cpp] [line:N] [new_cgi]\n");
        EXPECT_EQ(
            sandbox::mask(out.stdout_text),
            c.printed + "[ERROR]  Faild to create CGI [./cgi/hi].  [line:N] [handle_cgi_turn]\n");
        TestRequest again("GET", "/cgi/hi");
        EXPECT_EQ(run(again.get()).wire, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    }
}

}  // namespace
