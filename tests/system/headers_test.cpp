// Request headers the server acts on: "Connection: close" ends the connection
// after its answer, which says so, and "Expect: 100-continue" gets its interim answer while
// the body is still to come.
#include <string>

#include "harness.h"

namespace vant {
namespace {

const std::string kPage = "<p>page</p>\n";
const std::string kPageAnswer = head_200(static_cast<long long>(kPage.size()), "text/html") + kPage;
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The answer after which the server closes: it says so in place of keep-alive.
std::string closing(std::string answer) {
    const std::string keep = "Connection: keep-alive\r\n";
    return answer.replace(answer.find(keep), keep.size(), "Connection: close\r\n");
}

class Headers : public ServerTest {
   protected:
    void populate(Site& site) override {
        site.put("static_site/page.html", kPage);
        site.put("cgi/body", kBodyProgram, 0755);
    }
};

TEST_F(Headers, ConnectionCloseEndsTheConnectionAfterItsAnswer) {
    const struct {
        const char* desc;
        std::string header;
        bool closes;
    } cases[] = {
        {"close alone", "Connection: close\r\n", true},
        {"among other tokens, any case", "Connection: TE,  Close \r\n", true},
        {"header name in lower case", "connection: CLOSE\r\n", true},
        {"in a second Connection line", "Connection: keep-alive\r\nConnection: close\r\n", true},
        {"keep-alive", "Connection: keep-alive\r\n", false},
        {"a token that only starts with close", "Connection: closed\r\n", false},
        {"close in another header", "X-Connection: close\r\n", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.desc);
        // The row before's connection closed on the server's side first, so
        // this row's client is number 4 however slow the server is.
        settled_descriptors(server_.pid());
        const size_t log_before = site_.log().size();
        Client c;
        // A request pipelined behind a closing one is dropped unanswered.
        ASSERT_TRUE(c.send("GET /page.html HTTP/1.1\r\n" + k.header + "\r\n" +
                           "GET /page.html HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(mask_dates(read_framed(c)), k.closes ? closing(kPageAnswer) : kPageAnswer);
        if (k.closes) {
            EXPECT_EQ(c.read_all(2000), "");
            EXPECT_TRUE(c.closed_within(0));
        } else {
            EXPECT_EQ(mask_dates(read_framed(c)), kPageAnswer);
            EXPECT_FALSE(c.closed_within(200));
        }
        const std::string line = log_200(kClient, "GET", "/page.html", kPage.size());
        const std::string lines = k.closes ? line : line + line;
        EXPECT_EQ(await_log(site_, log_before, lines), lines);
    }
}

TEST_F(Headers, ExpectContinueGetsItsInterimAnswerWhileTheBodyIsToCome) {
    const std::string head = "POST /cgi/body HTTP/1.1\r\nContent-Length: 5\r\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    for (const char* expect : {"Expect: 100-continue\r\n", "expect: 100-Continue\r\n"}) {
        SCOPED_TRACE(expect);
        Client c;
        ASSERT_TRUE(c.send(head + expect + "\r\n"));
        EXPECT_EQ(c.read_n(kContinue.size(), 1000), kContinue);
        ASSERT_TRUE(c.send("hel"));  // one interim answer, however the body comes
        pause_ms(100);
        ASSERT_TRUE(c.send("lo"));
        EXPECT_EQ(c.read_n(answer.size(), 3000), answer);
        EXPECT_EQ(c.read_for(200), "");
    }
    {
        Client c;  // the body came with the head: no interim answer
        ASSERT_TRUE(c.send(head + "Expect: 100-continue\r\n\r\nhello"));
        EXPECT_EQ(c.read_n(answer.size(), 3000), answer);
        EXPECT_EQ(c.read_for(200), "");
    }
    {
        Client c;  // another expectation is not answered
        ASSERT_TRUE(c.send(head + "Expect: something-else\r\n\r\n"));
        EXPECT_EQ(c.read_for(300), "");
        ASSERT_TRUE(c.send("hello"));
        EXPECT_EQ(c.read_n(answer.size(), 3000), answer);
    }
    {
        Client c;  // a body that can never fit: the 400 answer alone
        ASSERT_TRUE(
            c.send("POST /cgi/body HTTP/1.1\r\nContent-Length: 40000\r\n"
                   "Expect: 100-continue\r\n\r\n"));
        EXPECT_EQ(c.read_all(3000), "HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n");
    }
}

}  // namespace
}  // namespace vant
