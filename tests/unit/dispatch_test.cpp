// The dispatcher over a socket pair, called as the reader calls it: what it
// answers, whether it ends the connection, and that it leaves the lent buffer
// all zeros on every path (the reader relies on that to terminate the next
// request's bytes); request2respond, its fixed form; and the log line of a
// file answered 404, named for the step that failed.
#include "dispatch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "connection.h"
#include "log_sites.h"
#include "output.h"
#include "parse.h"
#include "respond.h"
#include "sandbox.h"

using namespace std::string_literals;

namespace {

struct Case {
    const char* desc;
    std::string request;  // bytes handed to parse; empty: no record (the 400 path)
    std::string answer;   // the bytes that reach the client (how they begin, for a 200)
    int ends;             // the dispatcher's result: non-zero ends the connection
};

std::string receive_all(int fd) {
    std::string got;
    char chunk[65536];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) got.append(chunk, n);
    return got;
}

TEST(Dispatch, AnswersEndingsAndBytesOnlyRead) {
    sandbox::TempDir dir;
    mkdir("static_site", 0755);
    sandbox::write_file("static_site/index.html", "<p>x</p>\n");
    const std::string echo = "POST /e HTTP/1.1\r\nContent-Length: 3\r\n\r\na\0c"s;
    // The echo is the request as parse framed it and as it came, no byte more
    // or less: a chunked body keeps its chunk lines.
    const std::string lower = "POST /e HTTP/1.1\r\ncontent-length: 4\r\n\r\n\r\n\r\n";
    const std::string chunked =
        "POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;x\r\na\0\r\n0\r\nT: 1\r\n\r\n"s;
    const Case cases[] = {
        {"no record", "", "HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n", 1},
        {"version", "GET / HTTP/1.0\r\n\r\n",
         "HTTP/1.1 505 HTTP Version not supported\r\nConnection: close\r\n\r\n", 1},
        {"method", "DELETE / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n", 1},
        {"missing", "GET /nope HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n", 1},
        {"refused", "HEAD /../x HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n", 1},
        {"file", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", 0},
        {"head", "HEAD /index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", 0},
        {"echo: the request's own bytes, NUL included", echo, echo, 0},
        {"echo: a lower-case length, body of line ends", lower, lower, 0},
        {"echo: a chunked body with a NUL, an extension and a trailer", chunked, chunked, 0},
        {"echo (sentinel)", echo, echo, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        std::vector<char> buf(kConnectionBufSize + 1, 0);
        ParseResult parsed;
        int ends = 0;
        {
            sandbox::CaptureStdout quiet;  // the console log lines, passed-through bytes
            // What the reader lends: the request's bytes as parse framed them,
            // or for no record the whole buffer.
            size_t request_bytes = kConnectionBufSize;
            if (!c.request.empty()) {
                std::copy(c.request.begin(), c.request.end(), buf.begin());
                parsed = parse_request(buf.data(), static_cast<int>(c.request.size()));
                request_bytes = static_cast<size_t>(parsed.offset);
            }
            if (parsed.request != nullptr || c.request.empty()) {
                Context cx(pair[0]);
                cx.out.batching = true;  // as in the reader, which flushes after the answers
                ends = serve(cx, init_respond(), parsed.request, buf.data(), request_bytes,
                             kNoRefusal);
                out_flush(cx);
            }
        }
        ASSERT_TRUE(parsed.request != nullptr || c.request.empty()) << "not parsed";
        EXPECT_EQ(ends != 0, c.ends != 0);
        // The reader's bytes are only read: what follows them stays where it is.
        std::vector<char> as_lent(kConnectionBufSize + 1, 0);
        std::copy(c.request.begin(), c.request.end(), as_lent.begin());
        EXPECT_TRUE(buf == as_lent);
        std::string got = receive_all(pair[1]);
        bool served = c.answer.starts_with("HTTP/1.1 200 OK");
        EXPECT_EQ(served ? got.substr(0, c.answer.size()) : got, c.answer);
        close(pair[0]);
        close(pair[1]);
    }
}

// Each reason a file is answered 404 gives its own text and file_status's
// result; the reporter fields are the failing step's site.
TEST(Dispatch, FileNotFoundLines) {
    struct Reason {
        int err;
        int result;
        const char* why;  // the text between "PATH:" and the reporter fields
    } cases[] = {
        // clang-format off
        {ENOENT,  2,  " No such file or directory"},
        {ENOTDIR, 20, "  Not a directory"},
        {EACCES,  13, " Permission denied"},
        {ENOMEM,  12, "  Out of memory "},
        {EISDIR,  21, " Is a directory"},
        {ELOOP,   1,  "  File unknown error "},
        {0,       1,  "  File unknown error "},
        // clang-format on
    };
    const struct {
        LogSite site;
        const char* fields;  // the reporter fields its lines end with
    } sites[] = {
        {LogSite::file_status, "  [respond.cpp] [line:N] [file_status]\n"},
        {LogSite::respond_GET_200, "  [respond.cpp] [line:N] [respond_GET_200]\n"},
        {LogSite::respond_HEAD_200, "  [respond.cpp] [line:N] [respond_HEAD_200]\n"},
    };
    for (const auto& at : sites) {
        for (const Reason& c : cases) {
            SCOPED_TRACE(std::string(at.fields) + c.why);
            sandbox::CaptureStdout out;
            int result = log_file_404(7, "./static_site/x.html", c.err, at.site);
            std::string printed = sandbox::mask(out.finish());  // standard output back first
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(printed, std::string("[T] [ERROR]  [client 7]\r\n\t[404 Not Found]  ") +
                                   "./static_site/x.html:" + c.why + at.fields);
        }
    }
}

// request2respond, the fixed form, answers in a context of its own, on the
// wire when it returns; the request's length is where the latest parse() said
// it ends, so the echo keeps the bytes after a NUL.
TEST(Dispatch, FixedFormTakesTheRequestEndFromParse) {
    const std::string echo = "POST /e HTTP/1.1\r\nContent-Length: 3\r\n\r\na\0c"s;
    const Case cases[] = {
        {"no record", "", "HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n", 1},
        {"echo", echo, echo, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        std::vector<char> buf(kConnectionBufSize + 1, 0);
        std::copy(c.request.begin(), c.request.end(), buf.begin());
        int ends = 0;
        {
            sandbox::CaptureStdout quiet;
            int offset = 0;
            Request* request =
                c.request.empty()
                    ? nullptr
                    : parse(buf.data(), static_cast<int>(c.request.size()), pair[0], &offset);
            ends = request2respond(init_respond(), request, buf.data(), pair[0]);
        }
        EXPECT_EQ(ends != 0, c.ends != 0);
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](char b) { return b == 0; }));
        EXPECT_EQ(receive_all(pair[1]), c.answer);
        close(pair[0]);
        close(pair[1]);
    }
}

}  // namespace
