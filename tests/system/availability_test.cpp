// Two clients: A holds the server in some way, B arrives 0.3 s later with a plain
// GET and must be answered within bounds; A's connection ends as decided, and
// the server keeps the descriptors, children and log of before. With nobody
// waiting, the same holds are never cut.
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace vant {
namespace {

const std::string kPage = "<p>page</p>\n";
const std::string kGetPage = "GET /page.html HTTP/1.1\r\n\r\n";
const std::string kPageAnswer = head_200(static_cast<long long>(kPage.size()), "text/html") + kPage;
// Larger than what the kernel's socket buffers of both ends hold on loopback.
constexpr size_t kBigSize = 32u << 20;
const std::string kAnswer400 = "HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n";
const std::string kAnswer500 = "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n";
constexpr int kArrivalMs = 300;

// B's arrival after A's large answer has begun: by then the socket buffers of
// both ends are full, so that the 2 s count only what A takes. Under memcheck
// the server first needs longer to put those megabytes on the wire.
int stalled_arrival_ms() { return under_valgrind() ? 1000 : kArrivalMs; }

class Availability : public ServerTest {
   protected:
    void populate(Site& site) override {
        site.put("static_site/page.html", kPage);
        site.put("static_site/big.bin", std::string(kBigSize, 'b'));
        site.put("cgi/sleeper", "#!/bin/sh\nexec /bin/sleep 60\n", 0755);
        site.put("cgi/stopper",
                 "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 9\\r\\n\\r\\npart'\n"
                 "kill -STOP $$\nprintf 'never'\n",
                 0755);
        site.put("cgi/parent",
                 "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\nbg\\n'\n"
                 "/bin/sleep 6 &\n",
                 0755);
        site.put("cgi/yes", "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\n\\r\\n'\nexec /usr/bin/yes\n",
                 0755);
        site.put("cgi/eight_mib",
                 "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\n\\r\\n'\n"
                 "/usr/bin/yes | /usr/bin/head -c 8388608\n",
                 0755);
        site.put("static_site/header.png", std::string(11038, 'h'));
        site.put("cgi/tenth",
                 "#!/bin/sh\n/bin/sleep 0.1\n"
                 "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\nok\\n'\n",
                 0755);
        site.put("cgi/slow",
                 "#!/bin/sh\n/bin/sleep 2.5\n"
                 "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nslow\\n'\n",
                 0755);
    }
    void SetUp() override {
        ServerTest::SetUp();
        at_start_ = settled_descriptors(server_.pid());
    }

    // B: arrives now, asks for the page and has it whole within ms (2 s more
    // under memcheck, whose server is many times slower while others run).
    void expect_b_answered_within(long long ms) {
        if (under_valgrind()) ms += 2000;
        const long long arrived = clock_ms();
        Client b;
        ASSERT_TRUE(b.send(kGetPage));
        EXPECT_EQ(mask_dates(read_page(b, static_cast<int>(ms) + 2000)), kPageAnswer);
        EXPECT_LT(clock_ms() - arrived, ms) << "B waited too long";
    }

    // The server is back as it was: its start-up descriptors and no child.
    // Waited for up to 5 s: a program ended with its client gets a grace
    // before it is killed, and its pipes are closed once it has gone.
    void expect_settled() {
        const long long deadline = clock_ms() + 5000;
        std::vector<std::string> now = settled_descriptors(server_.pid());
        while (now != at_start_ && clock_ms() < deadline) {
            pause_ms(50);
            now = settled_descriptors(server_.pid());
        }
        EXPECT_EQ(now, at_start_);
        std::vector<std::string> kids;
        for (int i = 0; i < 200 && !(kids = children(server_.pid())).empty(); ++i) pause_ms(10);
        EXPECT_EQ(kids, std::vector<std::string>{});
    }

    // The log holds exactly these lines, matched as patterns after mask_stamps.
    // Waited for up to 5 s: a line of an answer given up comes 2 s after its
    // client last took bytes, which may be just before this is called.
    void expect_log(const std::vector<std::string>& patterns, size_t from = 0) {
        std::string pattern;
        for (const std::string& p : patterns) pattern += p;
        const std::regex whole(pattern);
        std::string log;
        for (int i = 0; i < 500; ++i, pause_ms(10)) {
            log = site_.log();
            log = mask_stamps(log.substr(std::min(from, log.size())));
            if (std::regex_match(log, whole)) return;
        }
        ADD_FAILURE() << "log:\n" << log << "\npattern:\n" << pattern;
    }

    // A head up to its empty line.
    static std::string read_head(Client& c) {
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
            std::string more = c.read_n(1, 2000);
            if (more.empty()) break;
            got += more;
        }
        return got;
    }

    // A page answer read within ms: the head up to its empty line, then its body.
    static std::string read_page(Client& c, int ms) {
        const long long deadline = clock_ms() + ms;
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
            std::string more = c.read_n(1, static_cast<int>(std::max(1LL, deadline - clock_ms())));
            if (more.empty()) return got;
            got += more;
        }
        return got + c.read_n(kPage.size(), static_cast<int>(std::max(1LL, deadline - clock_ms())));
    }

    std::vector<std::string> at_start_;
};

// The processor time process pid has used, in milliseconds.
long long cpu_ms(int pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// A regex that matches the text literally.
std::string literal(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

std::string page_line() {
    return literal(log_200(kClient, "GET", "/page.html", static_cast<long long>(kPage.size())));
}

// A file answer is logged as served whatever became of its sends.
std::string big_line() {
    return literal(log_200(kClient, "GET", "/big.bin", static_cast<long long>(kBigSize)));
}

// The reporter fields of a line reported in src/<file> by func, as a pattern.
std::string reported(const std::string& file, const std::string& func) {
    return literal(reporter(file, func));
}

// bound_ms: 1000 for a head, counted from its first byte; 2000 for a body, the turn.
std::string timed_out_line(int bound_ms) {
    return literal("[T] [ERROR]  [client 4]\r\n\t[400 Bad request]  request not completed within " +
                   std::to_string(bound_ms) + " ms") +
           reported("dispatch.cpp", "request2respond");
}

std::string dropped_line(const std::string& left) {
    return literal("[T] [ERROR]  [client 4]\r\n\t[Answer not taken]  ") + left +
           literal(
               " bytes of the answer left when the turn of 2 s ended while another client "
               "waits") +
           reported("turn.cpp", "turn_log_dropped");
}

std::string program_cut_line(const std::string& status, const std::string& program) {
    return literal("[T] [ERROR]  [client 4]\r\n\t[" + status + "]  ./cgi/" + program +
                   ": ended after 10 s without finishing its output while another client "
                   "waits") +
           reported("cgi.cpp", "cut_program");
}

// ---- requests that do not complete -------------------------------------------------

TEST_F(Availability, IncompleteRequestGets400TwoSecondsAfterAnotherClientArrives) {
    const struct {
        const char* desc;
        std::string first;  // sent at once
        std::string drip;   // then one byte every 100 ms, until the server ends it
        int bound_ms;       // in the log line
    } cases[] = {
        {"a stalled head, after an answered request", kGetPage + "GET /page.html HTTP/1.1\r\nHost",
         "", 1000},
        {"a request line without its line end", "GET /page.html HTTP/1.1", "", 1000},
        {"a stalled body", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "", 2000},
        {"a head dribbled a byte at a time",
         "GET /page.html HTTP/1.1\r\nX-Slow: ", std::string(100, 'a'), 1000},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.desc);
        const size_t log_before = site_.log().size();
        Client a;
        ASSERT_TRUE(a.send(k.first));
        std::atomic<bool> stop{false};
        std::thread dripper([&] {
            for (char byte : k.drip) {
                if (stop || !a.send(std::string(1, byte))) return;
                pause_ms(100);
            }
        });
        pause_ms(kArrivalMs);
        expect_b_answered_within(3000);
        stop = true;
        dripper.join();
        const std::string expected =
            k.first.starts_with(kGetPage) ? kPageAnswer + kAnswer400 : kAnswer400;
        EXPECT_EQ(mask_dates(a.read_all(2000)), expected);
        std::vector<std::string> lines = {timed_out_line(k.bound_ms), page_line()};
        if (k.first.starts_with(kGetPage)) lines.insert(lines.begin(), page_line());
        expect_log(lines, log_before);
    }
    expect_settled();
}

// ---- answers that are not taken -------------------------------------------------------

// A's answer is paused when B comes (its socket is full), and given up once
// A has taken nothing for the bound.
TEST_F(Availability, ClientThatNeverReadsIsDroppedWithWhatWasLeft) {
    Client a;
    ASSERT_TRUE(a.send("GET /big.bin HTTP/1.1\r\n\r\n"));
    pause_ms(stalled_arrival_ms());
    expect_b_answered_within(3000);
    expect_log({big_line(), page_line(), dropped_line("\\d+")});
    // A gets what was on the wire when it was given up, then the close.
    const std::string got = a.read_all(5000);
    const size_t whole = got.find("\r\n\r\n") + 4 + kBigSize;
    ASSERT_LT(got.size(), whole);
    std::smatch m;
    const std::string log = mask_stamps(site_.log());
    ASSERT_TRUE(
        std::regex_match(log, m, std::regex(big_line() + page_line() + dropped_line("(\\d+)"))))
        << log;
    EXPECT_EQ(got.size() + std::stoul(m[1]), whole) << "sent and left add up to the answer";
    expect_settled();
}

TEST_F(Availability, ClientThatReadsAByteASecondIsDropped) {
    Client a;
    ASSERT_TRUE(a.send("GET /big.bin HTTP/1.1\r\n\r\n"));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop && a.read_n(1, 1000).size() == 1) pause_ms(1000);
    });
    pause_ms(stalled_arrival_ms());
    expect_b_answered_within(3000);
    stop = true;
    reader.join();
    expect_log({big_line(), page_line(), dropped_line("\\d+")});
    expect_settled();
}

TEST_F(Availability, ProgramWritingForeverToAClientThatNeverReads) {
    const struct {
        const char* desc;
        const char* program;
    } cases[] = {{"a program that writes forever", "yes"},
                 {"a program that writes 8 MiB and exits", "eight_mib"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.desc);
        // Under memcheck the relay is too slow to fill A's socket within its
        // slice, so A's answer goes on once B is gone instead of waiting for
        // room: the case shows nothing there.
        if (under_valgrind() && std::string(k.program) == "yes") continue;
        const size_t log_before = site_.log().size();
        Client a;
        ASSERT_TRUE(a.send(std::string("GET /cgi/") + k.program + " HTTP/1.1\r\n\r\n"));
        // B comes once the program runs: the server is relaying, no longer starting it.
        EXPECT_EQ(a.read_n(23, 5000), "HTTP/1.1 200 OK\r\n\r\ny\ny\n");
        pause_ms(kArrivalMs);
        // A's answer is paused for B at once, then given up once A has taken
        // nothing for the bound, its program ended with it; meanwhile the
        // paused answer waits for room without keeping the server busy.
        const long long cpu_before = cpu_ms(server_.pid());
        expect_b_answered_within(1000);
        expect_log({page_line(), dropped_line("\\d+")}, log_before);
        EXPECT_LT(cpu_ms(server_.pid()) - cpu_before, under_valgrind() ? 2000 : 1000)
            << "the server spun meanwhile";
        EXPECT_EQ(a.read_all(5000).find_first_not_of("y\n"), std::string::npos);
        expect_settled();
    }
}

// ---- a busy connection ------------------------------------------------------------------

TEST_F(Availability, PipeliningClientYieldsItsTurn) {
    Client a;
    std::string batch;
    for (int i = 0; i < 10; ++i) batch += kGetPage;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const long long until = clock_ms() + 8000;
        while (!stop && clock_ms() < until && a.send(batch)) {
        }
    });
    Client::Tally got;
    std::thread reader([&] { got = a.read_tally(15000, 4096); });
    pause_ms(kArrivalMs);
    expect_b_answered_within(3000);
    stop = true;
    sender.join();
    a.shutdown_write();  // what A sent is answered, unless its turn ended the connection
    reader.join();
    // Every answer A got is whole: its turn ended between answers (the
    // connection closed, or kept if nothing was left unanswered), and every
    // answer has the same length. A takes its answers as fast as it can:
    // none is given up as not taken.
    const size_t one = got.head.find("HTTP/1.1 200 OK", 1);
    ASSERT_NE(one, std::string::npos) << got.head;
    EXPECT_EQ(got.size % one, 0u) << got.size;
    EXPECT_TRUE(got.tail.ends_with(kPage));
    EXPECT_EQ(site_.log().find("[Answer not taken]"), std::string::npos);
    // A reader that stopped at its deadline (a slow server under memcheck
    // still answering) leaves A open: its close ends the rest.
    a.close_now();
    expect_settled();
}

// The bound is on the turn, not on each answer: many pipelined requests, each
// answer taken slowly or each program a little slow, still give the waiting
// client its turn within the bound. A client reads `rate` bytes every 100 ms.
TEST_F(Availability, PipelinedRequestsShareOneBound) {
    const struct {
        const char* desc;
        std::string request;
        int count;
        size_t rate;  // bytes A takes per 100 ms
        long long b_within_ms;
    } cases[] = {
        {"790 GETs of an 11 KB file, taken at 6 KiB/s", "GET /header.png HTTP/1.1\r\n\r\n", 790,
         614, 3000},
        {"749 requests to a program that takes 100 ms", "GET /cgi/tenth HTTP/1.1\r\n\r\n", 749,
         1 << 20, under_valgrind() ? 11000 : 3000},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.desc);
        Client a;
        std::string batch;
        for (int i = 0; i < k.count; ++i) batch += k.request;
        ASSERT_TRUE(a.send(batch));
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop && !a.read_n(k.rate, 100).empty()) pause_ms(100);
        });
        pause_ms(kArrivalMs);
        expect_b_answered_within(k.b_within_ms);
        stop = true;
        reader.join();
        a.close_now();  // A's requests wait in the line for it: it leaves them
        expect_settled();
    }
}

// A client that has gone before it was accepted waits for nothing: a download
// that pauses for longer than the bound is not cut for it.
TEST_F(Availability, ClientGoneFromTheQueueCutsNobody) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset at once" : "closed at once");
        Client a;
        ASSERT_TRUE(a.send("GET /big.bin HTTP/1.1\r\n\r\n"));
        const std::string head = read_head(a);
        ASSERT_EQ(mask_dates(head), head_200(kBigSize, "application/bin"));
        {
            Client gone;
            if (reset) {
                gone.reset();
            } else {
                gone.close_now();
            }
        }
        pause_ms(2500);  // A takes nothing for longer than the bound
        const std::string body = a.read_n(kBigSize, 10000);
        EXPECT_EQ(body.size(), kBigSize) << "the download was cut";
        a.close_now();
        expect_settled();
    }
}

// A few cheap attackers, each reconnecting as soon as the server closes it,
// keep a client that arrives among them waiting only as long as the bounds
// of the connections ahead of it in the queue allow.
TEST_F(Availability, FewCheapAttackersDoNotTakeTheSiteDown) {
    const struct {
        const char* desc;
        std::string opening;  // what each attacker sends on connecting
        bool dribble;         // then a byte every 100 ms
        long long b_within_ms;
    } cases[] = {
        {"connect and send nothing", "", false, 3000},
        {"dribble a head", "GET /page.html HTTP/1.1\r\nX-Slow: ", true,
         under_valgrind() ? 9000 : 4500},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.desc);
        std::atomic<bool> stop{false};
        std::vector<std::thread> attackers;
        for (int i = 0; i < 3; ++i) {
            attackers.emplace_back([&] {
                while (!stop) {
                    Client a;
                    if (!k.opening.empty() && !a.send(k.opening)) continue;
                    while (!stop && !a.closed_within(100)) {
                        if (k.dribble && !a.send("a")) break;
                    }
                }
            });
        }
        pause_ms(kArrivalMs);
        expect_b_answered_within(k.b_within_ms);
        stop = true;
        for (std::thread& t : attackers) t.join();
        expect_settled();
    }
}

// A connection kept open between turns whose client leaves, by a close or a
// reset, is closed while it waits, with no trace in the log.
TEST_F(Availability, KeptConnectionWhoseClientLeavesIsClosed) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        const size_t log_before = site_.log().size();
        Client a;
        ASSERT_TRUE(a.send(kGetPage));
        ASSERT_EQ(mask_dates(read_page(a, 2000)), kPageAnswer);
        Client b;  // A gives way to B and is kept
        ASSERT_TRUE(b.send(kGetPage));
        ASSERT_EQ(mask_dates(read_page(b, 2000)), kPageAnswer);
        if (reset) {
            a.reset();
        } else {
            a.close_now();
        }
        pause_ms(100);
        ASSERT_TRUE(b.send(kGetPage));
        ASSERT_EQ(mask_dates(read_page(b, 2000)), kPageAnswer);
        b.close_now();
        expect_settled();
        expect_log({page_line(), page_line(), page_line()}, log_before);
    }
}

// A keep-alive client that, after several answers, waits to send its next
// request gives way to a client that arrives: at once when it has sent
// nothing (it is kept, and answered when it asks again), within its head's
// bound when it has begun one (then its 400).
TEST_F(Availability, KeptAliveClientBetweenRequestsGivesWay) {
    for (const bool begun : {false, true}) {
        SCOPED_TRACE(begun ? "a head begun" : "nothing sent");
        const size_t log_before = site_.log().size();
        Client a;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(a.send(kGetPage));
            ASSERT_EQ(mask_dates(read_page(a, 2000)), kPageAnswer) << i;
        }
        if (begun) {
            ASSERT_TRUE(a.send("GET /page.html HTTP/1.1\r\nHost"));
        }
        pause_ms(kArrivalMs);
        expect_b_answered_within(begun ? 1500 : 500);
        std::vector<std::string> lines(3, page_line());
        if (begun) {
            EXPECT_EQ(a.read_all(2000), kAnswer400);
            lines.push_back(timed_out_line(1000));
        } else {
            ASSERT_TRUE(a.send(kGetPage));
            EXPECT_EQ(mask_dates(read_page(a, 2000)), kPageAnswer);
            lines.push_back(page_line());
        }
        lines.push_back(page_line());
        a.close_now();
        expect_settled();
        expect_log(lines, log_before);
    }
}

// Connections kept open between turns that all begin a head and stall hold
// nobody: only a whole head makes a client one that waits. The connection
// being served when B comes has its head's second from its first byte and
// then its 400; the others, whose heads came while it was served, are
// answered once they finish them.
TEST_F(Availability, KeptConnectionsThatStallHoldNobody) {
    constexpr int kKept = 6;
    std::vector<std::unique_ptr<Client>> kept;
    for (int i = 0; i < kKept; ++i) {  // each gives way to the next and is kept
        kept.push_back(std::make_unique<Client>());
        ASSERT_TRUE(kept.back()->send(kGetPage));
        ASSERT_EQ(mask_dates(read_page(*kept.back(), 2000)), kPageAnswer) << i;
    }
    const std::string stalled = "GET /page.html HTTP/1.1\r\nHost";
    ASSERT_TRUE(kept.back()->send(stalled));
    pause_ms(200);
    for (int i = 0; i + 1 < kKept; ++i) ASSERT_TRUE(kept[i]->send(stalled));
    pause_ms(100);
    expect_b_answered_within(under_valgrind() ? 6000 : 2500);
    EXPECT_EQ(kept.back()->read_all(2000), kAnswer400);
    for (int i = 0; i + 1 < kKept; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(kept[i]->send(": x\r\n\r\n"));
        EXPECT_EQ(mask_dates(read_page(*kept[i], 3000)), kPageAnswer);
    }
    kept.clear();
    expect_settled();
}

// ---- CGI programs ------------------------------------------------------------------------

TEST_F(Availability, ProgramsThatNeverFinishAreEndedAfterTenSeconds) {
    const struct {
        const char* desc;
        const char* program;
        std::string answer;  // what A gets before the close
        const char* status;  // in the ERROR line
    } cases[] = {
        {"a program that never exits", "sleeper", kAnswer500, "500 Internal Server Error"},
        {"a program that stops itself after a part of its answer", "stopper",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npart", "Answer cut"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.desc);
        const size_t log_before = site_.log().size();
        Client a;
        ASSERT_TRUE(a.send(std::string("GET /cgi/") + k.program + " HTTP/1.1\r\n\r\n"));
        const long long asked = clock_ms();
        pause_ms(kArrivalMs);
        expect_b_answered_within(2500);  // A's answer waits, paused, meanwhile
        // Past A's 10 s the next client that waits has A's program ended.
        pause_ms(static_cast<int>(std::max(0LL, asked + 10500 - clock_ms())));
        expect_b_answered_within(2500);
        EXPECT_EQ(a.read_all(2000), k.answer);
        expect_log({page_line(), program_cut_line(k.status, k.program), page_line()}, log_before);
        expect_settled();
    }
}

TEST_F(Availability, ProgramWithABackgroundChildHoldsNothing) {
    // Nobody waiting: the answer is complete once the program has exited, and the
    // connection goes on.
    {
        Client a;
        ASSERT_TRUE(a.send("GET /cgi/parent HTTP/1.1\r\n\r\n"));
        const long long asked = clock_ms();
        EXPECT_EQ(a.read_n(41, 2000), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbg\n");
        EXPECT_LT(clock_ms() - asked, 1000);
        ASSERT_TRUE(a.send(kGetPage));
        EXPECT_EQ(mask_dates(read_page(a, 2000)), kPageAnswer);
    }
    // Another client waiting. Idle again, A is kept for its next request;
    // once it has left, the server holds nothing of either.
    {
        Client a;
        ASSERT_TRUE(a.send("GET /cgi/parent HTTP/1.1\r\n\r\n"));
        pause_ms(kArrivalMs);
        expect_b_answered_within(3000);
        EXPECT_EQ(a.read_n(41, 2000), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbg\n");
        ASSERT_TRUE(a.send(kGetPage));
        EXPECT_EQ(mask_dates(read_page(a, 2000)), kPageAnswer);
    }
    expect_settled();
}

// ---- nobody waiting ----------------------------------------------------------------------

// Each hold lasts 2.5 s, past the turn's 2 s and a head's 1 s bound.
TEST_F(Availability, NothingIsCutWhileNobodyWaits) {
    Client a;
    ASSERT_TRUE(a.send("GET /page.html HTTP/1.1\r\nHost: x\r\n"));
    pause_ms(2500);
    ASSERT_TRUE(a.send("\r\n"));
    EXPECT_EQ(mask_dates(read_page(a, 2000)), kPageAnswer);

    ASSERT_TRUE(a.send("GET /big.bin HTTP/1.1\r\n\r\n"));
    pause_ms(2500);
    const std::string head = read_head(a);
    EXPECT_EQ(mask_dates(head), head_200(kBigSize, "application/bin"));
    const std::string big = a.read_n(kBigSize, 10000);
    EXPECT_EQ(big.size(), kBigSize);
    EXPECT_EQ(big.find_first_not_of('b'), std::string::npos);

    ASSERT_TRUE(a.send("GET /cgi/slow HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(a.read_n(43, 8000), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nslow\n");
    EXPECT_FALSE(a.closed_within(100));
}

}  // namespace
}  // namespace vant
