// The response record: method and version classification, the status lines,
// the serialised head, and the 200 heads of files as the dispatcher builds them
// (respond_200 over what find_file found).
#include "respond.h"

#include <fcntl.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "clock_shift.h"
#include "sandbox.h"
#include "static_file.h"

using sandbox::write_file;

namespace {

TEST(ProcessMethod, ExactCaseSensitiveNames) {
    struct Case {
        const char* method;
        int plan;
    } cases[] = {
        {"GET", STATE_GET},     {"HEAD", STATE_HEAD},   {"POST", STATE_POST},
        {"get", STATE_UNKNOW},  {"Head", STATE_UNKNOW}, {"PUT", STATE_UNKNOW},
        {"GETS", STATE_UNKNOW}, {"GE", STATE_UNKNOW},   {"", STATE_UNKNOW},
        {"GET ", STATE_UNKNOW},
    };
    for (const Case& c : cases)
        EXPECT_EQ(process_method(c.method), c.plan) << '"' << c.method << '"';
}

TEST(MatchVersion, OnlyHttp11IsAccepted) {
    EXPECT_EQ(match_version("HTTP/1.1"), 0);
    for (const char* v :
         {"HTTP/1.0", "http/1.1", "HTTP/1.1 ", "HTTP/1.10", "HTTP/1.", "", "HTTP/2"})
        EXPECT_EQ(match_version(v), 1) << '"' << v << '"';
}

// A fresh record is no answer yet; freed, it closes no descriptor (it holds
// no body file) and frees no header block (the sanitizer build sees one).
TEST(Respond, FreshRecordIsNoAnswerAndFreesAlone) {
    const bool stdin_open = fcntl(0, F_GETFD) != -1;
    Respond* r = init_respond();
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(respond_served(r));
    free_respond(r);
    EXPECT_EQ(fcntl(0, F_GETFD) != -1, stdin_open);
}

// Each error answer is its status line, "Connection: close" (the connection
// ends after it) and the empty line, nothing more.
TEST(Respond, ErrorStatusLinesSerialiseExactly) {
    struct Case {
        void (*build)(Respond*);
        const char* head;
        size_t length;
    } cases[] = {
        {respond_400, "HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n", 47},
        {respond_404, "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n", 45},
        {respond_501, "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n", 51},
        {respond_505, "HTTP/1.1 505 HTTP Version not supported\r\nConnection: close\r\n\r\n", 62},
    };
    for (const Case& c : cases) {
        Respond* r = init_respond();
        char buf[29999];
        memset(buf, 'z', sizeof buf);
        c.build(r);
        respond2buf(r, buf);
        EXPECT_EQ(std::string(buf), c.head);
        EXPECT_EQ(strlen(buf), c.length);
        free_respond(r);
    }
}

TEST(Respond, ErrorBuilderReplacesOnlyTheStatusLine) {
    Respond* r = init_respond();
    respond_505(r);
    r->headers = new Respond_headers[2];
    r->header_count = 2;
    snprintf(r->headers[0].header_value, sizeof r->headers[0].header_value, "A: 1\r\n");
    snprintf(r->headers[1].header_value, sizeof r->headers[1].header_value, "B: 2\r\n");
    r->content_length = 3;
    memcpy(r->message_body, "x\0y", 4);
    r->type = 'b';
    respond_404(r);
    char buf[29999];
    respond2buf(r, buf);
    EXPECT_EQ(std::string(buf), "HTTP/1.1 404 Not Found\r\nA: 1\r\nB: 2\r\n\r\n");
    EXPECT_EQ(r->header_count, 2);
    EXPECT_TRUE(r->closing);
    EXPECT_EQ(r->content_length, 3);
    EXPECT_EQ(std::string(r->message_body, 3), std::string("x\0y", 3));
    EXPECT_EQ(r->type, 'b');
    free_respond(r);
}

// A record's header block is the caller's when the caller put it there: it is
// released with the record and never handed to a later record as seven slots.
TEST(Respond, CallersHeaderBlockIsNeverTakenAsSevenSlots) {
    sandbox::TempDir dir;
    sandbox::write_file("page.txt", "hello\n");
    auto file_record = [] {
        Respond* r = init_respond();
        FileFound file = find_file("page.txt", nullptr);
        EXPECT_EQ(file.outcome, FileOutcome::found);
        EXPECT_TRUE(respond_200(r, "page.txt", file, false));
        return r;
    };
    // Holding one file record keeps no seven-slot block in reserve.
    Respond* held = file_record();
    Respond* r = init_respond();
    r->headers = new Respond_headers[2];
    r->header_count = 2;
    free_respond(r);

    Respond* next = file_record();
    ASSERT_EQ(next->header_count, 7);
    EXPECT_GE(malloc_usable_size(next->headers), 7 * sizeof(Respond_headers));
    free_respond(next);
    free_respond(held);
}

constexpr time_t TUE_17_DEC_24 = 1734431696;  // 2024-12-17 10:34:56 UTC

std::vector<std::string> header_lines(const Respond* r) {
    std::vector<std::string> lines;
    for (int i = 0; i < r->header_count; ++i) lines.emplace_back(r->headers[i].header_value);
    return lines;
}

// The head as the server builds it into its output batch; respond2buf, the
// fixed form, must write the same bytes.
std::string head_of(Respond* r) {
    std::string head(kRespondHeadMax, '\0');
    head.resize(respond_head_into(r, head.data(), head.size()));
    std::string fixed(29999, '\0');
    respond2buf(r, fixed.data());
    EXPECT_EQ(std::string(fixed.c_str()), head);
    return head;
}

void set_mtime(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// What the dispatcher builds for a file found: the record, or null when the
// lookup or the head failed.
Respond* build(const char* path, bool with_body, bool closing = false) {
    Respond* r = init_respond();
    r->closing = closing;
    FileFound file = find_file(path, with_body ? r->message_body : nullptr);
    if (file.outcome != FileOutcome::found || !respond_200(r, path, file, with_body)) {
        free_respond(r);
        return nullptr;
    }
    return r;
}

class FileHeads : public ::testing::Test {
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

TEST_F(FileHeads, SevenHeaderLinesForTextAndImage) {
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
        Respond* r = build(c.path, true, c.closing);
        ASSERT_NE(r, nullptr);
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

TEST_F(FileHeads, ContentTypeFromTheName) {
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
        {"shot.png", "image/png", 'b'},
        // An image extension is whole and in its case, or it is none.
        {"LOUD.PNG", "application/PNG", 'b'},
        {"shot.Jpg", "application/Jpg", 'b'},
        {"shot.pn", "application/pn", 'b'},
        {"shot.pngx", "application/pngx", 'b'},
        {"drawing.svg", "application/svg", 'b'},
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
        Respond* r = build(path.c_str(), false);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r->headers[3].header_value),
                  "Content-type: " + c.content_type + "\r\n");
        EXPECT_EQ(r->type, c.type);
        free_respond(r);
    }
}

// A head is written whole or not at all: any room short of it gives 0.
TEST_F(FileHeads, HeadIntoARoomTooSmallWritesNothingUsable) {
    write_file("site/page.html", "<p>hi</p>\n");
    Respond* r = build("site/page.html", false);
    ASSERT_NE(r, nullptr);
    const std::string whole = head_of(r);
    ASSERT_GT(whole.size(), 100u);
    std::string room(whole.size(), '\0');
    for (size_t size : {size_t{0}, size_t{1}, size_t{17}, whole.size() - 2, whole.size() - 1}) {
        EXPECT_EQ(respond_head_into(r, room.data(), size), 0u) << size;
    }
    EXPECT_EQ(respond_head_into(r, room.data(), room.size()), whole.size());
    EXPECT_EQ(room, whole);
    free_respond(r);
}

// Content-Length is the body's length; a body too large for the record is
// left to stream, owned by the record.
TEST_F(FileHeads, HeadMatchesGetWithoutBody) {
    std::string big(40000, 'b');
    write_file("site/big.txt", big);
    write_file("site/small.txt", "hello\n");
    for (const char* path : {"site/small.txt", "site/big.txt"}) {
        SCOPED_TRACE(path);
        Respond* head = build(path, false);
        Respond* get = build(path, true);
        ASSERT_NE(head, nullptr);
        ASSERT_NE(get, nullptr);
        std::vector<std::string> h = header_lines(head), g = header_lines(get);
        ASSERT_EQ(h.size(), 7u);
        ASSERT_EQ(g.size(), 7u);
        h.erase(h.begin() + 1);  // the Date lines may straddle a second
        g.erase(g.begin() + 1);
        EXPECT_EQ(h, g);
        EXPECT_EQ(head->content_length, 0);
        EXPECT_EQ(head->body_fd, -1);
        bool large = std::string(path) == "site/big.txt";
        EXPECT_EQ(get->content_length, large ? 40000 : 6);
        EXPECT_EQ(get->body_fd >= 0, large);
        EXPECT_EQ(get->body_size, large ? 40000 : 0);
        if (!large) {
            EXPECT_STREQ(get->message_body, "hello\n");
        }
        free_respond(head);
        free_respond(get);  // closes the streamed file (the sanitizer build checks the rest)
    }
}

}  // namespace
