// Faults around the real server: clients that reset, stall or flood, CGI
// programs that crash, flood or misbehave, a log directory that cannot be
// written, unreadable files. After each, the next client is served correctly.
// Also: one long mixed sequence leaves the server with the descriptors it had
// after start-up and no child process.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace vant {
namespace {

constexpr int kNobody = 65534;
const std::string kIndex = "<!doctype html>\n<title>fault</title>\n<p>still here</p>\n";
const std::string kIndexAnswer =
    head_200(static_cast<long long>(kIndex.size()), "text/html") + kIndex;
constexpr long long kBigSize = 5 * 1024 * 1024;

// The CGI programs of these tests: /bin/sh scripts, each one fault.
const std::map<std::string, std::string> kPrograms = {
    {"hello", "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 6\\r\\n\\r\\nhello\\n'\n"},
    {"crash", "kill -SEGV $$\n"},
    {"fail", "exit 1\n"},
    {"flood",
     "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 10485760\\r\\n\\r\\n'\n"
     "head -c 10485760 /dev/zero | tr '\\0' 'v'\n"},
    // Answers, closes its output and error, and runs on for two seconds.
    {"linger",
     "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 4\\r\\n\\r\\nbye\\n'\n"
     "exec >&- 2>&-\nsleep 2\n"},
    // Answers without ever reading its input, and ends a moment later.
    {"deaf", "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\ndeaf\\n'\nsleep 1\n"},
};

std::string image_bytes() {
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0", 29);
    for (int i = 0; i < 3000; ++i) png += static_cast<char>(i % 7 == 0 ? 0 : i % 251);
    return png;
}

void lay_out(Site& site) {
    chmod(site.dir().c_str(), 0755);
    site.put("static_site/index.html", kIndex);
    site.put("static_site/img.png", image_bytes());
    site.put("static_site/big.bin", std::string(static_cast<size_t>(kBigSize), 'b'));
    site.put("static_site/secret.txt", "not for anyone\n", 0);
    for (const auto& [name, body] : kPrograms) site.put("cgi/" + name, "#!/bin/sh\n" + body, 0755);
    site.put("cgi/noexec", "#!/bin/sh\necho never\n", 0644);
}

// One file answer from a kept-alive connection: the head up to its empty line
// (its dates vary in length), then as many bytes as it announces.
std::string read_file_answer(Client& c, int ms = 10000) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
        std::string byte = c.read_n(1, ms);
        if (byte.empty()) return head;
        head += byte;
    }
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) return head;
    return head + c.read_n(std::stoul(head.substr(at + 16)), ms);
}

// The next client gets the front page, whole and exact.
void expect_next_client_served() {
    Client c;
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET /index.html HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(mask_dates(read_file_answer(c)), kIndexAnswer);
}

// Programs that have ended are reaped by the time the server is back at
// accept after the connection that follows them (bounded wait).
void expect_no_children(int pid) {
    std::vector<std::string> kids;
    for (int i = 0; i < 200; ++i) {
        kids = children(pid);
        if (kids.empty()) break;
        pause_ms(10);
    }
    EXPECT_EQ(kids, std::vector<std::string>{});
}

class Faults : public ServerTest {
   protected:
    void populate(Site& site) override { lay_out(site); }
};

// ---- clients that reset, stall or flood ------------------------------------------

TEST_F(Faults, ClientResetsBeforeAccept) {
    Client busy;  // half a head keeps the server on this connection
    ASSERT_TRUE(busy.send("GET /index.html HTTP/1.1\r\n"));
    busy.read_for(100);
    {
        Client doomed;  // waits in the listen queue and resets there
        doomed.reset();
    }
    ASSERT_TRUE(busy.send("\r\n"));
    EXPECT_EQ(mask_dates(read_file_answer(busy)), kIndexAnswer);
    busy.close_now();
    expect_next_client_served();
}

// A client that resets its connection part-way: the next client is served.
TEST_F(Faults, ClientResetsPartWay) {
    const struct {
        const char* desc;
        std::string sent;
        size_t read;  // bytes of the answer taken before the reset
    } cases[] = {
        {"in the middle of a head", "GET /index.html HTT", 0},
        {"in the middle of a large answer", "GET /big.bin HTTP/1.1\r\n\r\n", 100000},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.desc);
        Client c;
        ASSERT_TRUE(c.send(k.sent));
        EXPECT_EQ(k.read == 0 ? c.read_for(100).size() : c.read_n(k.read).size(), k.read);
        c.reset();
        expect_next_client_served();
    }
}

TEST_F(Faults, ClientSendsOneBytePerSecondThenCloses) {
    Client c;
    for (char byte : std::string("GET")) {
        ASSERT_TRUE(c.send(std::string(1, byte)));
        pause_ms(1000);
    }
    c.close_now();
    expect_next_client_served();
    // The unfinished request is answered (to nobody) and logged as such.
    EXPECT_NE(mask_stamps(site_.log()).find(log_400(kClient)), std::string::npos) << site_.log();
}

// A head that can no longer become a request is answered as soon as one of
// its lines has ended, not when an empty line comes (it may never come).
TEST_F(Faults, HopelessHeadAnsweredWithoutWaitingForItsEnd) {
    const struct {
        const char* desc;
        std::string bytes;
    } cases[] = {
        {"lines ended by LF alone", "GET /index.html HTTP/1.1\nHost: x\n\n"},
        {"a control byte in the request line", std::string("GET /a\x01 HTTP/1.1\r\n")},
        {"a folded header line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.desc);
        Client c;
        ASSERT_TRUE(c.send(k.bytes));
        EXPECT_EQ(c.read_all(3000), "HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n");
    }
    expect_next_client_served();
}

TEST_F(Faults, ThousandConnectionsOpenedAndClosedAtOnce) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<int> fds;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 1000; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << strerror(errno);
        int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << strerror(errno);
        fds.push_back(fd);
    }
    for (int fd : fds) close(fd);
    // Once the server has closed them (a slow server, under memcheck, may
    // still hold some when the next client comes), the next client is number 4.
    settled_descriptors(server_.pid());
    expect_next_client_served();
    // Connections that sent nothing leave no line; the served one leaves its own.
    std::string line =
        log_200(kClient, "GET", "/index.html", static_cast<long long>(kIndex.size()));
    EXPECT_EQ(await_log(site_, 0, line), line);
}

// ---- CGI programs that misbehave ----------------------------------------------------

// A program that dies or fails without output gives an empty answer; the
// request after it on the same connection is answered, and no child is left.
// A program that ends without a byte of output gets the 500 answer at once;
// the connection ends with it, and the request behind it is dropped.
TEST_F(Faults, ProgramsThatCrashOrFailSilently) {
    for (const char* program : {"crash", "fail"}) {
        SCOPED_TRACE(program);
        const size_t before = site_.log().size();
        Client c;
        ASSERT_TRUE(c.send(std::string("GET /cgi/") + program + " HTTP/1.1\r\n\r\n" +
                           "GET /index.html HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(c.read_all(3000),
                  "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n");
        EXPECT_NE(
            site_.log().find(std::string("./cgi/") + program + ": ended without output", before),
            std::string::npos)
            << site_.log();
    }
    expect_next_client_served();
    expect_no_children(server_.pid());
}

TEST_F(Faults, ProgramWritingTenMiB) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n";
    Client c;
    ASSERT_TRUE(c.send("GET /cgi/flood HTTP/1.1\r\n\r\nGET /index.html HTTP/1.1\r\n\r\n"));
    std::string got = c.read_n(head.size() + 10485760, 60000);
    ASSERT_EQ(got.size(), head.size() + 10485760);
    EXPECT_EQ(got.substr(0, head.size()), head);
    EXPECT_EQ(got.find_first_not_of('v', head.size()), std::string::npos);
    EXPECT_EQ(mask_dates(read_file_answer(c)), kIndexAnswer);
    expect_next_client_served();
}

TEST_F(Faults, ProgramThatClosesItsOutputAndRunsOn) {
    Client c;
    ASSERT_TRUE(c.send("GET /cgi/linger HTTP/1.1\r\n\r\nGET /index.html HTTP/1.1\r\n\r\n"));
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbye\n";
    // Before the program ends (after 2 s), both answers are there.
    EXPECT_EQ(c.read_n(answer.size(), 1500), answer);
    EXPECT_EQ(mask_dates(read_file_answer(c, 1500)), kIndexAnswer);
    c.close_now();
    expect_next_client_served();
    // Once it has ended, it is reaped without waiting for another program.
    pause_ms(2500);
    expect_next_client_served();
    expect_no_children(server_.pid());
}

TEST_F(Faults, ProgramThatNeverReadsA29KBBody) {
    const std::string body(29000, 'q');
    Client c;
    ASSERT_TRUE(c.send("POST /cgi/deaf HTTP/1.1\r\nContent-Length: 29000\r\n\r\n" + body +
                       "GET /index.html HTTP/1.1\r\n\r\n"));
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ndeaf\n";
    EXPECT_EQ(c.read_n(answer.size(), 10000), answer);
    EXPECT_EQ(mask_dates(read_file_answer(c)), kIndexAnswer);
    expect_next_client_served();
}

// ---- the log directory and the document root -------------------------------------

// Permission faults need a server that is not root (root reads and writes
// past permissions). Why it cannot run as another user here, or "" when it
// can: the real binary is started as that user in a site of its own. It
// cannot when root is only mapped (`unshare -r`) or when the binary lies
// under a directory that user cannot enter (a checkout in a private home).
std::string cannot_run_as_nobody() {
    static const std::string why = [] {
        Site site;
        if (chown(site.dir().c_str(), kNobody, kNobody) != 0 ||
            chown(site.path("LOG").c_str(), kNobody, kNobody) != 0) {
            return std::string("cannot give a site to user 65534: ") + strerror(errno);
        }
        Server server(site);
        server.run_as(kNobody);
        std::string failure;
        if (!server.start(&failure)) return "cannot run the server as user 65534: " + failure;
        server.stop();
        return std::string();
    }();
    return why;
}

struct LogFault {
    const char* desc;
    std::function<void(Site&)> prepare;
    bool unprivileged;  // root writes where permissions say it may not
};

// Lines that cannot be written are reported on standard output and lost; the
// answers go out all the same.
TEST(LogFaults, AnswersStillSent) {
    const LogFault cases[] = {
        {"LOG/ missing", [](Site& s) { rmdir(s.path("LOG").c_str()); }, false},
        {"LOG/ read-only",
         [](Site& s) {
             EXPECT_EQ(chown(s.path("LOG").c_str(), 0, 0), 0);
             EXPECT_EQ(chmod(s.path("LOG").c_str(), 0555), 0);
         },
         true},
        {"log file is a directory", [](Site& s) { mkdir(s.path("LOG/run_ 0.log").c_str(), 0755); },
         false},
    };
    for (const LogFault& f : cases) {
        SCOPED_TRACE(f.desc);
        if (f.unprivileged && !cannot_run_as_nobody().empty()) {
            std::cout << "[ SKIPPED  ] " << f.desc << ": " << cannot_run_as_nobody() << "\n";
            continue;
        }
        Site site;
        lay_out(site);
        Server server(site);
        if (f.unprivileged) {
            ASSERT_EQ(chown(site.dir().c_str(), kNobody, kNobody), 0);
            server.run_as(kNobody);
        }
        f.prepare(site);
        std::string why;
        ASSERT_TRUE(server.start(&why)) << why;
        expect_next_client_served();
        Client c;
        ASSERT_TRUE(c.send("PUT / HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(c.read_all(), "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n");
        expect_next_client_served();
        EXPECT_NE(server.out().find("[ERROR]  open file failed!  [line:"), std::string::npos)
            << server.out();
        EXPECT_NE(server.out().find("] [LOG_OpenLogFile]\n"), std::string::npos);
        EXPECT_EQ(server.stop(), "");
    }
}

TEST(DocumentRootFaults, UnreadableFileIsNotFound) {
    if (std::string why = cannot_run_as_nobody(); !why.empty()) GTEST_SKIP() << why;
    Site site;
    lay_out(site);
    ASSERT_EQ(chown(site.dir().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(site.path("LOG").c_str(), kNobody, kNobody), 0);
    Server server(site);
    server.run_as(kNobody);  // root reads any file
    std::string why;
    ASSERT_TRUE(server.start(&why)) << why;
    Client c;
    ASSERT_TRUE(c.send("GET /secret.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(c.read_all(), "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
    EXPECT_NE(site.log().find("./static_site/secret.txt: Permission denied"), std::string::npos)
        << site.log();
    expect_next_client_served();
    EXPECT_EQ(server.stop(), "");
}

TEST_F(Faults, ImageWithNulBytesServedWhole) {
    const std::string png = image_bytes();
    Client c;
    ASSERT_TRUE(c.send("GET /img.png HTTP/1.1\r\n\r\n"));
    const std::string want = head_200(static_cast<long long>(png.size()), "image/png") + png;
    EXPECT_EQ(mask_dates(read_file_answer(c)), want);
    expect_next_client_served();
}

// ---- descriptors and children after a long mixed run -----------------------------

// One connection of the mix: its bytes, and whether the client resets it right
// after the first bytes of the answer instead of reading it all.
struct Step {
    std::string bytes;
    bool reset_early;
};

TEST_F(Faults, LongMixedRunLeavesStartUpDescriptorsAndNoChild) {
    const std::vector<std::string> at_start = settled_descriptors(server_.pid());
    ASSERT_FALSE(at_start.empty());
    std::string pipeline;
    for (int i = 0; i < 20; ++i) pipeline += "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<Step> mix = {
        {"GET /index.html HTTP/1.1\r\n\r\nHEAD /img.png HTTP/1.1\r\n\r\n", false},
        {pipeline, false},
        {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false},
        {"GET /cgi/hello HTTP/1.1\r\n\r\nPOST /cgi/hello HTTP/1.1\r\nContent-Length: 2\r\n\r\nok",
         false},
        {"GET /cgi/crash HTTP/1.1\r\n\r\nGET /cgi/fail HTTP/1.1\r\n\r\n", false},
        {"GET /cgi/noexec HTTP/1.1\r\n\r\n", false},
        {"GET /cgi/missing HTTP/1.1\r\n\r\n", false},
        {"GET /missing HTTP/1.1\r\n\r\n", false},
        {"GET /../etc/passwd HTTP/1.1\r\n\r\n", false},
        {" GET / HTTP/1.1\r\n\r\n", false},
        {"PUT / HTTP/1.1\r\n\r\n", false},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET /secret.txt HTTP/1.1\r\n\r\n", false},
        {"GET /big.bin HTTP/1.1\r\n\r\n", true},
        {"GET /index.h", true},
        {"", false},
    };
    for (int round = 0; round < 10; ++round) {
        for (const Step& step : mix) {
            Client c;
            ASSERT_TRUE(c.connected());
            if (!step.bytes.empty()) {
                ASSERT_TRUE(c.send(step.bytes));
            }
            if (step.reset_early) {
                c.read_n(1000, 200);
                c.reset();
                continue;
            }
            c.shutdown_write();
            c.read_all(20000);
        }
    }
    expect_next_client_served();
    EXPECT_EQ(settled_descriptors(server_.pid()), at_start);
    expect_no_children(server_.pid());
}

}  // namespace
}  // namespace vant
