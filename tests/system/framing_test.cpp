// How a connection's bytes become requests: pipelining, requests split over
// reads, requests that can never fit, half-closes and clients that leave.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace vant {
namespace {

const std::string kPage = "<p>page</p>\n";
const std::string kGetPage = "GET /page.html HTTP/1.1\r\n\r\n";

class Framing : public ServerTest {
   protected:
    void populate(Site& site) override {
        site.put("static_site/page.html", kPage);
        site.put("static_site/empty.txt", "");
        site.put("static_site/large.bin", std::string(5 * 1024 * 1024, 'z'));
    }
    std::string new_log(const std::string& before) const {
        return mask_stamps(site_.log().substr(before.size()));
    }
};

const std::string kPageAnswer = head_200(kPage.size(), "text/html") + kPage;
const std::string kPageLog = log_200(kClient, "GET", "/page.html", kPage.size());
const std::string k400 = "HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n";

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST_F(Framing, PipelinedRequestsAnsweredInOrder) {
    std::string empty_answer = head_200(0, "text/txt");
    std::string empty_log = log_200(kClient, "GET", "/empty.txt", 0);
    std::string twenty, answers, logs;
    for (int i = 0; i < 20; ++i) {
        twenty += i % 2 ? "GET /empty.txt HTTP/1.1\r\nX: y\r\n\r\n" : kGetPage;
        answers += i % 2 ? empty_answer : kPageAnswer;
        logs += i % 2 ? empty_log : kPageLog;
    }
    for (int n : {2, 20}) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (bytewise ? " one byte per write" : " in one write"));
            std::string before = site_.log();
            std::string requests = n == 2 ? kGetPage + kGetPage : twenty;
            std::string expected = n == 2 ? kPageAnswer + kPageAnswer : answers;
            Client client;
            ASSERT_TRUE(bytewise ? client.send_bytewise(requests) : client.send(requests));
            std::string masked;
            for (int i = 0; i < n; ++i) masked += mask_dates(read_framed(client));
            EXPECT_EQ(client.read_for(100), "") << "more than one answer per request";
            EXPECT_EQ(masked, expected);
            EXPECT_EQ(new_log(before), n == 2 ? kPageLog + kPageLog : logs);
        }
    }
}

TEST_F(Framing, EchoThenRequestInOneWrite) {
    std::string post = "POST /note HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd";
    for (bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "one byte per write" : "in one write");
        std::string before = site_.log();
        Client client;
        ASSERT_TRUE(bytewise ? client.send_bytewise(post + kGetPage)
                             : client.send(post + kGetPage));
        // The echo holds that request alone; the GET behind it is answered, and
        // the close that shows the echo's end comes once the connection is idle.
        std::string got = client.read_all();
        EXPECT_EQ(got.substr(0, post.size()), post);
        EXPECT_EQ(mask_dates(got.substr(std::min(got.size(), post.size()))), kPageAnswer);
        EXPECT_EQ(new_log(before), kPageLog);
    }
}

// Echoes go out from the receive buffer itself: a request still arriving
// behind them, which moves to the buffer's front, and more echoes than the
// batch lends at once leave every echo as it was sent.
TEST_F(Framing, EchoesKeepTheirBytesWhileTheBufferMoves) {
    const std::string last = "POST /last HTTP/1.1\r\nContent-Length: 6\r\n\r\n";
    for (int n : {3, 100}) {
        SCOPED_TRACE(std::to_string(n) + " echoes");
        std::string echoes;
        for (int i = 0; i < n; ++i) {
            echoes += "POST /n" + std::to_string(i) + " HTTP/1.1\r\nContent-Length: 4\r\n\r\n" +
                      std::to_string(1000 + i);
        }
        Client client;
        ASSERT_TRUE(client.send(echoes + last + "abc"));
        EXPECT_EQ(client.read_n(echoes.size()), echoes);
        ASSERT_TRUE(client.send("def"));
        EXPECT_EQ(client.read_all(), last + "abcdef");
    }
}

TEST_F(Framing, SplitRequestAnsweredOnceComplete) {
    struct Split {
        const char* desc;
        std::string first, second;
        std::string answer;
        bool closes;
    };
    std::string post = "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    const Split splits[] = {
        {"head in two writes", "GET /page.ht", "ml HTTP/1.1\r\n\r\n", kPageAnswer, false},
        {"split inside the empty line", "GET /page.html HTTP/1.1\r\n\r", "\n", kPageAnswer, false},
        {"body after its head", post, "0123456789", post + "0123456789", true},
        {"body in two parts", post + "01234", "56789", post + "0123456789", true},
    };
    for (const Split& s : splits) {
        SCOPED_TRACE(s.desc);
        std::string before = site_.log();
        Client client;
        ASSERT_TRUE(client.send(s.first));
        EXPECT_EQ(client.read_for(150), "") << "answered before the request was complete";
        ASSERT_TRUE(client.send(s.second));
        std::string got = s.closes ? client.read_all() : read_framed(client);
        EXPECT_EQ(mask_dates(got), s.answer);
        EXPECT_EQ(await_log(site_, before.size(), s.closes ? "" : kPageLog),
                  s.closes ? "" : kPageLog);
    }
}

// Bytes 128-255 are passed through, but only a header value may hold them: in
// the request line or a name, or as a line of their own, the request is
// refused and the connection ends, so no request hidden behind them runs.
// Each case is sent whole and a line per write.
TEST_F(Framing, HighBytesOutsideValuesGet400) {
    struct Case {
        const char* desc;
        std::vector<std::string> writes;  // sent 50 ms apart, so each is a read of its own
        std::string answer;               // everything the client gets
        std::string log;
    };
    const Case cases[] = {
        {"a line of them would end the head",
         {"POST /e HTTP/1.1\r\nContent-Length: 3\r\n", "\x80\r\n", kGetPage},
         k400,
         log_400(kClient)},
        {"in the target", {"GET /page\xff.html HTTP/1.1\r\n", "\r\n"}, k400, log_400(kClient)},
        {"in a name",
         {"POST /e HTTP/1.1\r\n", "Content-\xffLength: 27\r\n", "\r\n", kGetPage},
         k400,
         log_400(kClient)},
        {"in a value (sentinel)",
         {"GET /page.html HTTP/1.1\r\n", "X: caf\xc3\xa9\r\n", "\r\n"},
         kPageAnswer,
         kPageLog},
    };
    for (const Case& c : cases) {
        for (bool apart : {false, true}) {
            SCOPED_TRACE(std::string(c.desc) + (apart ? ", a line per write" : ", at once"));
            std::string before = site_.log();
            Client client;
            std::string whole;
            for (const std::string& w : c.writes) whole += w;
            if (apart) {
                for (const std::string& w : c.writes) {
                    if (!client.send(w)) break;  // the server may have answered and closed
                    usleep(50 * 1000);
                }
            } else {
                ASSERT_TRUE(client.send(whole));
            }
            bool served = c.answer == kPageAnswer;
            // One read after the other: the framed answer, then proof that no more follows.
            std::string got = served ? read_framed(client) : client.read_all();
            if (served) got += client.read_for(150);
            EXPECT_EQ(mask_dates(got), c.answer);
            EXPECT_EQ(await_log(site_, before.size(), c.log), c.log);
        }
    }
}

// A head parsed again as each line arrives, or kept while its body arrives,
// prints what the scanner passes through and what the grammar or the body's
// frame says once, as the same bytes sent at once do.
TEST_F(Framing, LineByLineHeadPrintsAsIfSentWhole) {
    struct Case {
        const char* desc;
        std::vector<std::string> lines;
        std::string answer, out, err;
    };
    const std::string line = "GET /page.html HTTP/1.1\r\n";
    const std::string post = "POST /note HTTP/1.1\r\n";
    const std::string name = "X-Name: caf\xc3\xa9\r\n";
    const Case cases[] = {
        {"accepted", {line, "Host: x\r\n", name, "\r\n"}, kPageAnswer, "\xc3\xa9", ""},
        {"accepted, high bytes in two values",
         {line, "Host: x\r\n", name, "X-Mark: a\xff\r\n", "\r\n"},
         kPageAnswer,
         "\xc3\xa9\xff",
         ""},
        {"rejected",
         {line, name, "Bad\r\n"},
         k400,
         "\xc3\xa9",
         "syntax error, unexpected t_crlf, expecting t_colon\n"},
        // The head has ended before its body comes: it is kept, not read again.
        {"a chunked body echoed",
         {post, name, "Transfer-Encoding: chunked\r\n\r\n", "3\r\n", "abc\r\n", "0\r\n\r\n"},
         post + name + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "\xc3\xa9",
         ""},
        {"a chunked body refused",
         {post, name, "Transfer-Encoding: chunked\r\n\r\n", "3\r\n", "abc\r\n", "0 \r\n\r\n"},
         k400,
         "\xc3\xa9",
         "white space in a chunk line not before a ;\n"},
    };
    for (const Case& c : cases) {
        for (bool by_line : {false, true}) {
            SCOPED_TRACE(std::string(c.desc) + (by_line ? ", a line per write" : ", at once"));
            std::string out_before = server_.out(), err_before = server_.err();
            Client client;
            std::string whole;
            for (const std::string& l : c.lines) whole += l;
            if (by_line) {
                for (const std::string& l : c.lines) {
                    ASSERT_TRUE(client.send(l));
                    usleep(100 * 1000);
                }
            } else {
                ASSERT_TRUE(client.send(whole));
            }
            bool served = c.answer == kPageAnswer;
            EXPECT_EQ(mask_dates(served ? read_framed(client) : client.read_all()), c.answer);
            EXPECT_EQ(server_.out().substr(out_before.size()), c.out);
            EXPECT_EQ(server_.err().substr(err_before.size()), c.err);
        }
    }
}

TEST_F(Framing, RequestsThatCannotFitGet400AndClose) {
    struct Oversize {
        const char* desc;
        std::string bytes;
    };
    const Oversize cases[] = {
        {"no empty line within the buffer", "GET /" + std::string(40000, 'a')},
        {"head and body larger than the buffer",
         "POST /x HTTP/1.1\r\nContent-Length: 40000\r\n\r\n" + std::string(100, 'b')},
    };
    for (const Oversize& c : cases) {
        SCOPED_TRACE(c.desc);
        std::string before = site_.log();
        Client client;
        client.send(c.bytes);  // the server may close before taking every byte
        EXPECT_EQ(client.read_all(), k400);
        EXPECT_EQ(new_log(before), log_400(kClient));
    }
    Client after;  // the server goes on
    ASSERT_TRUE(after.send(kGetPage));
    EXPECT_EQ(mask_dates(read_framed(after)), kPageAnswer);
}

TEST_F(Framing, HalfCloseWithIncompleteRequestGets400) {
    for (const std::string& pending :
         {std::string("GET /page.html HTTP/1.1\r\n"),
          kGetPage + "POST /x HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"}) {
        SCOPED_TRACE(pending);
        std::string before = site_.log();
        Client client;
        ASSERT_TRUE(client.send(pending));
        client.shutdown_write();
        bool complete_first = pending.starts_with(kGetPage);
        EXPECT_EQ(mask_dates(client.read_all()), (complete_first ? kPageAnswer : "") + k400);
        EXPECT_EQ(new_log(before), (complete_first ? kPageLog : "") + log_400(kClient));
    }
}

TEST_F(Framing, ErrorAnswerEndsConnectionAndDropsWhatFollows) {
    std::string before = site_.log();
    Client client;
    ASSERT_TRUE(client.send("GET /missing HTTP/1.1\r\n\r\n" + kGetPage));
    EXPECT_EQ(client.read_all(), "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(new_log(before), log_missing(kClient, "./static_site/missing"));
}

TEST_F(Framing, AnswersBeforeAnErrorArriveWholeDespiteUnreadBytes) {
    // The server closes first with request bytes still unread: a plain close
    // would reset the connection and drop the answer bytes still queued.
    Client client;
    ASSERT_TRUE(client.send(repeat("GET /large.bin HTTP/1.1\r\n\r\n", 3) + "BAD\r\n\r\n" +
                            std::string(100000, 'x')));
    std::string head = mask_dates(head_200(5 * 1024 * 1024, "application/bin"));
    std::string got = client.read_all(20000);
    size_t answer = got.find("\r\n\r\n") + 4 + 5 * 1024 * 1024;
    ASSERT_EQ(got.size(), 3 * answer + k400.size());
    EXPECT_EQ(got.substr(3 * answer), k400);
}

TEST_F(Framing, AnswersBeforeAnErrorReachAClientThatReadsLate) {
    // More answers than the client's receive buffer holds, then the close; the
    // client takes nothing for a second and sends again meanwhile: a byte, or
    // more than the server's buffers hold, with its side ended after or not.
    // Had the server closed with answers still queued, those bytes would meet
    // a reset and destroy them; had it stopped reading, the large send would
    // never end.
    struct Case {
        size_t late_bytes;
        bool end_side;
    };
    for (const Case& late : {Case{1, false}, Case{8 << 20, false}, Case{8 << 20, true}}) {
        SCOPED_TRACE(std::to_string(late.late_bytes) +
                     (late.end_side ? " bytes, side ended" : " bytes"));
        Client client;
        ASSERT_TRUE(client.send(repeat(kGetPage, 2000) + "BAD\r\n\r\n"));
        pause_ms(1000);
        ASSERT_TRUE(client.send(std::string(late.late_bytes, 'x')));
        if (late.end_side) client.shutdown_write();
        const std::string got = client.read_all(10000);
        const size_t one = got.find("HTTP/1.1 200 OK", 1);  // every answer is as long
        ASSERT_NE(one, std::string::npos);
        ASSERT_EQ(got.size(), 2000 * one + k400.size());
        for (size_t at = 0; at < 2000 * one; at += one) {
            ASSERT_EQ(mask_dates(got.substr(at, one)), kPageAnswer) << "answer " << at / one;
        }
        EXPECT_EQ(got.substr(2000 * one), k400);
    }
}

TEST_F(Framing, ClientLeavingMidAnswerDoesNotEndServer) {
    for (int round = 0; round < 3; ++round) {
        Client client;
        ASSERT_TRUE(client.send(repeat("GET /large.bin HTTP/1.1\r\n\r\n", 3)));
        EXPECT_EQ(client.read_n(16), "HTTP/1.1 200 OK\r");
        client.close_now();
    }
    Client after;
    ASSERT_TRUE(after.send(kGetPage));
    EXPECT_EQ(mask_dates(read_framed(after)), kPageAnswer);
}

}  // namespace
}  // namespace vant
