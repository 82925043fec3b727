// The response record: method and version classification, the status lines and
// the serialised head.
#include "respond.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

TEST(Respond, FreshRecordIsEmptyAndFreesAlone) {
    Respond* r = init_respond();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->headers, nullptr);
    EXPECT_EQ(r->header_count, 0);
    EXPECT_EQ(r->content_length, 0);
    EXPECT_EQ(r->type, 0);
    EXPECT_EQ(r->body_fd, -1);
    EXPECT_EQ(r->body_size, 0);
    EXPECT_FALSE(r->closing);
    EXPECT_FALSE(respond_served(r));
    free_respond(r);  // the sanitizer build catches a free of the absent header array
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

}  // namespace
