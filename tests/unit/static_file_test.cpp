// Static file answers: file_status and its log lines, the seven header lines,
// content types, bodies of every size, and the files the builders refuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "clock_shift.h"
#include "respond.h"
#include "sandbox.h"

using sandbox::CaptureStdout;
using sandbox::mask;
using sandbox::slurp;
using sandbox::write_file;

namespace {

constexpr time_t TUE_17_DEC_24 = 1734431696;  // 2024-12-17 10:34:56 UTC

std::vector<std::string> header_lines(const Respond* r) {
    std::vector<std::string> lines;
    for (int i = 0; i < r->header_count; ++i) lines.emplace_back(r->headers[i].header_value);
    return lines;
}

std::string head_of(Respond* r) {
    std::string buf(29999, '\0');
    respond2buf(r, buf.data());
    return buf.c_str();
}

std::string log_404(int client, const std::string& path, const std::string& why, const char* func) {
    return "[T] [ERROR]  [client " + std::to_string(client) + "]\r\n\t[404 Not Found]  " + path +
           ":" + why + "  [respond.cpp] [line:N] [" + func + "]\n";
}

void set_mtime(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class StaticFiles : public ::testing::Test {
   protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) old_tz_ = tz;
        setenv("TZ", "XYZ-3", 1);  // a zone abbreviated XYZ, three hours east of UTC
        tzset();
        mkdir("site", 0755);
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    sandbox::TempDir dir;
    bool had_tz_ = false;
    std::string old_tz_;
    // Dates in this zone are formatted for seconds no other test's zone has
    // seen: the server keeps the Date texts of recent seconds.
    sandbox::ClockShift away_{400L * 24 * 3600};
};

TEST_F(StaticFiles, FileStatusResultsAndLogLines) {
    write_file("site/plain.txt", "x");
    symlink("loop_b", "site/loop_a");
    symlink("loop_a", "site/loop_b");
    struct Case {
        const char* path;
        int result;
        const char* why;  // message between "%s:" and the reporter fields, "" for none
    } cases[] = {
        {"site/plain.txt", 0, ""},
        {"site/missing.html", 2, " No such file or directory"},
        {"site/plain.txt/x", 20, "  Not a directory"},
        {"site/loop_a", 1, "  File unknown error "},
        {"site/plain.txt", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CaptureStdout out;
        int result = file_status(c.path, 7);
        std::string printed = mask(out.finish());  // checks run with standard output back
        EXPECT_EQ(result, c.result);
        std::string expected = c.result == 0 ? "" : log_404(7, c.path, c.why, "file_status");
        EXPECT_EQ(printed, expected);
    }
}

TEST_F(StaticFiles, FileStatusPermissionDenied) {
    if (std::string why = sandbox::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
    mkdir("site/locked", 0700);
    write_file("site/locked/f.html", "x");
    int result = sandbox::in_child(
        [] { return sandbox::drop_root() ? file_status("site/locked/f.html", 4) : 99; }, "out");
    EXPECT_EQ(result, 13);
    EXPECT_EQ(mask(slurp("out")),
              log_404(4, "site/locked/f.html", " Permission denied", "file_status"));
}

TEST_F(StaticFiles, SevenHeaderLinesForTextAndImage) {
    write_file("site/page.html", "<p>hi</p>\n");
    write_file("site/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12));
    struct Case {
        const char* path;
        const char* length;
        const char* content_type;
        char type;
        bool closing = false;  // the request asked for the close: so does the answer
    } cases[] = {
        {"site/page.html", "10", "text/html", 'r'},
        {"site/logo.png", "12", "image/png", 'b'},
        {"site/page.html", "10", "text/html", 'r', true},
    };
    const std::regex date(
        R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d \d\d:\d\d:\d\d XYZ\r\n)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        set_mtime(c.path, TUE_17_DEC_24);
        Respond* r = init_respond();
        r->closing = c.closing;
        respond_GET_200(r, c.path);
        ASSERT_TRUE(respond_served(r));
        EXPECT_STREQ(r->respond_line, "HTTP/1.1 200 OK\r\n");
        std::vector<std::string> lines = header_lines(r);
        ASSERT_EQ(lines.size(), 7u);
        EXPECT_EQ(lines[0], "Server: Vant/1.0\r\n");
        EXPECT_TRUE(std::regex_match(lines[1], date)) << lines[1];
        EXPECT_EQ(lines[2], std::string("Content-Length: ") + c.length + "\r\n");
        EXPECT_EQ(lines[3], std::string("Content-type: ") + c.content_type + "\r\n");
        // Modification time in UTC, which the C library names GMT; the year in two digits.
        EXPECT_EQ(lines[4], "Last-modified: Tue, 17 Dec 24 10:34:56 GMT\r\n");
        EXPECT_EQ(lines[5], c.closing ? "Connection: close\r\n" : "Connection: keep-alive\r\n");
        EXPECT_EQ(lines[6], "Accept-Ranges: bytes\r\n");
        EXPECT_EQ(r->type, c.type);
        std::string joined = "HTTP/1.1 200 OK\r\n";
        for (const std::string& line : lines) joined += line;
        EXPECT_EQ(head_of(r), joined + "\r\n");
        free_respond(r);
    }
}

TEST_F(StaticFiles, ContentTypeFromTheName) {
    mkdir("site/dir.d", 0755);
    const std::string ext38(38, 'e');
    const std::string ext39(39, 'e');
    struct Case {
        std::string name;
        std::string content_type;
        char type;
    } cases[] = {
        {"index.html", "text/html", 'r'},
        {"style.css", "text/css", 'r'},
        {"notes.txt", "text/txt", 'r'},
        {"data.json", "text/json", 'r'},
        {"a.b.md", "text/md", 'r'},
        {"photo.jpg", "image/jpg", 'b'},
        {"photo.jpeg", "image/jpeg", 'b'},
        {"anim.gif", "image/gif", 'b'},
        {"old.bmp", "image/bmp", 'b'},
        {"LOUD.PNG", "application/PNG", 'b'},
        {"paper.pdf", "application/pdf", 'b'},
        {"README", "application/octet-stream", 'b'},
        {"trailing.", "application/octet-stream", 'b'},
        {"dir.d/plain", "application/octet-stream", 'b'},
        {"long." + ext38, "application/" + ext38, 'b'},
        {"long." + ext39, "application/octet-stream", 'b'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "site/" + c.name;
        write_file(path, "x");
        Respond* r = init_respond();
        respond_HEAD_200(r, path.c_str());
        ASSERT_TRUE(respond_served(r));
        EXPECT_EQ(std::string(r->headers[3].header_value),
                  "Content-type: " + c.content_type + "\r\n");
        EXPECT_EQ(r->type, c.type);
        free_respond(r);
    }
}

TEST(IdentType, ImageExtensionsWholeAndCaseSensitive) {
    for (const char* s : {"png", "jpeg", "jpg", "gif", "bmp"}) EXPECT_EQ(ident_type(s), IMAGE) << s;
    for (const char* s : {"PNG", "Jpg", "pn", "pngx", "svg", "html", ""})
        EXPECT_EQ(ident_type(s), TEXT) << s;
}

std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

// The body always holds the file's bytes exactly and as many as Content-Length says.
TEST_F(StaticFiles, BodiesOfEverySize) {
    struct Case {
        const char* desc;
        std::string bytes;
        bool streamed;
    } cases[] = {
        {"empty", "", false},
        {"NUL bytes inside", std::string("GIF89a\0\0\x01\0;", 11), false},
        {"largest in the record", patterned(29998), false},
        {"one byte more is streamed", patterned(29999), true},
        {"1 MiB", patterned(1 << 20), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        write_file("site/f.bin", c.bytes);
        Respond* r = init_respond();
        respond_GET_200(r, "site/f.bin");
        ASSERT_TRUE(respond_served(r));
        EXPECT_EQ(std::string(r->headers[2].header_value),
                  "Content-Length: " + std::to_string(c.bytes.size()) + "\r\n");
        EXPECT_EQ(r->content_length, static_cast<int>(c.bytes.size()));
        if (c.streamed) {
            ASSERT_GE(r->body_fd, 0);
            EXPECT_NE(fcntl(r->body_fd, F_GETFD) & FD_CLOEXEC, 0);
            EXPECT_EQ(r->body_size, static_cast<long long>(c.bytes.size()));
            std::string got(c.bytes.size() + 1, '\0');
            EXPECT_EQ(pread(r->body_fd, got.data(), got.size(), 0),
                      static_cast<ssize_t>(c.bytes.size()));
            got.resize(c.bytes.size());
            EXPECT_TRUE(got == c.bytes);
        } else {
            EXPECT_EQ(r->body_fd, -1);
            EXPECT_TRUE(std::string(r->message_body, c.bytes.size()) == c.bytes);
            EXPECT_EQ(r->message_body[c.bytes.size()], '\0');
        }
        free_respond(r);
    }
}

TEST_F(StaticFiles, HeadMatchesGetWithoutBody) {
    write_file("site/big.txt", patterned(40000));
    write_file("site/small.txt", "hello\n");
    for (const char* path : {"site/small.txt", "site/big.txt"}) {
        SCOPED_TRACE(path);
        Respond* head = init_respond();
        Respond* get = init_respond();
        respond_HEAD_200(head, path);
        respond_GET_200(get, path);
        std::vector<std::string> h = header_lines(head), g = header_lines(get);
        ASSERT_EQ(h.size(), 7u);
        ASSERT_EQ(g.size(), 7u);
        h.erase(h.begin() + 1);  // the Date lines may straddle a second
        g.erase(g.begin() + 1);
        EXPECT_EQ(h, g);
        EXPECT_EQ(head->content_length, 0);
        EXPECT_EQ(head->body_fd, -1);
        free_respond(head);
        free_respond(get);
    }
}

// Paths that pass file_status but cannot be served: a plain 404 record and one
// line that names the reason and the client given to file_status.
TEST_F(StaticFiles, RefusedPathsFallBackTo404) {
    mkdir("site/sub", 0755);
    write_file("site/gone.html", "x");
    for (auto builder : {respond_GET_200, respond_HEAD_200}) {
        const char* func = builder == respond_GET_200 ? "respond_GET_200" : "respond_HEAD_200";
        SCOPED_TRACE(func);
        struct Case {
            const char* path;
            bool remove_first;
            const char* why;
        } cases[] = {
            {"site/sub", false, " Is a directory"},
            {"site/gone.html", true, " No such file or directory"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            write_file("site/gone.html", "x");
            Respond* r = init_respond();
            CaptureStdout out;
            int status = file_status(c.path, 9);
            if (c.remove_first) unlink(c.path);
            builder(r, c.path);
            std::string printed = mask(out.finish());  // checks run with standard output back
            ASSERT_EQ(status, 0);
            EXPECT_EQ(printed, log_404(9, c.path, c.why, func));
            EXPECT_FALSE(respond_served(r));
            EXPECT_EQ(head_of(r), "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(r->content_length, 0);
            EXPECT_EQ(r->body_fd, -1);
            free_respond(r);
        }
    }
}

TEST_F(StaticFiles, UnreadableFileFallsBackTo404) {
    if (std::string why = sandbox::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
    write_file("site/secret.txt", "top secret");
    chmod("site/secret.txt", 0600);
    int result = sandbox::in_child(
        [] {
            if (!sandbox::drop_root() || file_status("site/secret.txt", 6) != 0) return 99;
            Respond* r = init_respond();
            respond_GET_200(r, "site/secret.txt");
            bool refused = !respond_served(r) && r->content_length == 0 && r->body_fd == -1 &&
                           strcmp(r->respond_line, "HTTP/1.1 404 Not Found\r\n") == 0;
            free_respond(r);
            return refused ? 0 : 1;
        },
        "out");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(mask(slurp("out")),
              log_404(6, "site/secret.txt", " Permission denied", "respond_GET_200"));
}

// A FIFO passes file_status, but nothing may wait for a writer that never
// comes: both builders refuse it at once, naming no known reason.
TEST_F(StaticFiles, FifoIsRefusedWithoutWaiting) {
    ASSERT_EQ(mkfifo("site/pipe", 0644), 0);
    int result = sandbox::in_child(
        [] {
            alarm(5);  // a builder blocked on the FIFO ends the child instead of the run
            if (file_status("site/pipe", 8) != 0) return 99;
            int refused = 0;
            for (auto builder : {respond_GET_200, respond_HEAD_200}) {
                Respond* r = init_respond();
                builder(r, "site/pipe");
                refused += !respond_served(r) && r->content_length == 0 && r->body_fd == -1 &&
                           strcmp(r->respond_line, "HTTP/1.1 404 Not Found\r\n") == 0;
                free_respond(r);
            }
            return refused == 2 ? 0 : 1;
        },
        "out");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(mask(slurp("out")),
              log_404(8, "site/pipe", "  File unknown error ", "respond_GET_200") +
                  log_404(8, "site/pipe", "  File unknown error ", "respond_HEAD_200"));
}

}  // namespace
