// The server process among its surroundings: standard output on a pipe that
// nobody reads, the server as process 1 of a PID namespace, and the signal
// state it was started with.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace vant {
namespace {

const std::string kPage = "<p>page</p>\n";
const std::string kGetPage = "GET /page.html HTTP/1.1\r\n\r\n";
const std::string kPageAnswer = head_200(static_cast<long long>(kPage.size()), "text/html") + kPage;

// Answers a page on a connection of its own within the usual wait.
void expect_page_answered() {
    Client c;
    ASSERT_TRUE(c.send(kGetPage));
    EXPECT_EQ(mask_dates(read_framed(c)), kPageAnswer);
}

// Starts the server with these signals ignored and blocked. The state goes
// to the server through fork and exec; this process gets its own back before
// it goes on. False, with why, when the server did not start.
bool start_with_signals(Server& server, const std::vector<int>& ignored,
                        const std::vector<int>& blocked, std::string* why) {
    std::vector<struct sigaction> saved(ignored.size());
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &ignore, &saved[i]);
    sigset_t block, old_mask;
    sigemptyset(&block);
    for (int sig : blocked) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old_mask);
    const bool started = server.start(why);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    for (size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &saved[i], nullptr);
    return started;
}

// ---- standard output nobody reads --------------------------------------------------

// What the server writes on standard output is dropped once the pipe is full;
// the server answers on, and once the pipe has room again the notice of what
// was dropped comes before the next bytes.
TEST(OwnOutput, PipeNobodyReadsHoldsNothing) {
    const struct {
        const char* desc;
        std::string request;
        bool log_missing;  // LOG/ removed: each request's line leaves a notice
        int per_connection;
        int connections;
    } cases[] = {
        {"bytes 128-255 passed through",
         "GET /page.html HTTP/1.1\r\nX-High: " + std::string(4000, '\xe9') + "\r\n\r\n", false, 1,
         20},
        {"notices of lost log lines", kGetPage, true, 10, 200},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.desc);
        Site site;
        site.put("static_site/page.html", kPage);
        if (k.log_missing) std::filesystem::remove_all(site.path("LOG"));
        Server server(site);
        server.output_to_unread_pipe();
        std::string why;
        ASSERT_TRUE(server.start(&why)) << why;
        std::string batch;
        for (int i = 0; i < k.per_connection; ++i) batch += k.request;
        for (int round = 0; round < k.connections; ++round) {
            Client c;
            ASSERT_TRUE(c.send(batch));
            c.shutdown_write();
            EXPECT_NE(c.read_all(3000), "");
        }
        expect_page_answered();
        // Room again: the notice first, then what came after. The pipe is
        // emptied once the server has written or dropped all it had.
        ASSERT_TRUE(await_idle(server.pid(), 5000));
        const std::string before = server.take_pipe_output();
        EXPECT_GE(before.size(), 60000u);
        {
            Client c;  // one more request that makes the server write
            ASSERT_TRUE(c.send(k.request));
            c.shutdown_write();
            EXPECT_NE(c.read_all(3000), "");
        }
        std::string after;
        for (int i = 0; i < 200 && after.find('\n') == std::string::npos; ++i, pause_ms(10))
            after += server.take_pipe_output();
        EXPECT_EQ(after.find("[ERROR]  output dropped: "), after.find('\n') == 0 ? 1u : 0u)
            << after;
        EXPECT_NE(after.find(" bytes  [line:"), std::string::npos) << after;
        EXPECT_EQ(server.stop(), "");
    }
}

// ---- process 1 ------------------------------------------------------------------------

// As process 1 the server reaps the orphans its programs leave, and ends on
// SIGTERM as any process would.
TEST(ProcessOne, ReapsOrphansAndEndsOnSigterm) {
    Site site;
    site.put("static_site/page.html", kPage);
    site.put("cgi/orphan",
             "#!/bin/sh\n/bin/sleep 0.2 &\n"
             "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\nbg\\n'\n",
             0755);
    Server server(site);
    server.run_as_process_one();
    std::string why;
    ASSERT_TRUE(server.start(&why)) << why;
    const int pid = server.server_pid();
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 20; ++i) {
        Client c;
        ASSERT_TRUE(c.send("GET /cgi/orphan HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(c.read_n(41, 3000), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbg\n");
    }
    std::vector<std::string> kids;
    for (int i = 0; i < 300 && !(kids = children(pid)).empty(); ++i) pause_ms(10);
    EXPECT_EQ(kids, std::vector<std::string>{}) << "children left behind";
    expect_page_answered();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    server.wait_exit(3000);
    EXPECT_FALSE(server.running()) << "the server did not end on SIGTERM";
}

// ---- the signal state a program starts with ------------------------------------------

// Whatever the server was started with and whatever it changed itself (SIGPIPE
// ignored; as process 1, SIGTERM, SIGINT and SIGCHLD caught), a CGI program
// starts with no signal ignored and none blocked, as under a shell of its own.
TEST(ProgramSignals, EveryDispositionDefaultAndNothingBlocked) {
    const struct {
        const char* desc;
        std::vector<int> ignored;  // in the process that starts the server
        std::vector<int> blocked;
        bool as_process_one;
    } cases[] = {
        {"started plainly", {}, {}, false},
        {"started under nohup as a background job", {SIGHUP, SIGINT, SIGQUIT}, {}, false},
        {"started with signals ignored and blocked",
         {SIGHUP, SIGINT, SIGUSR1, SIGALRM, SIGRTMIN + 3},
         {SIGUSR2, SIGCHLD},
         false},
        {"as process 1, started with SIGINT ignored", {SIGINT}, {SIGUSR1}, true},
    };
    const std::string kReport = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.desc);
        Site site;
        site.put("cgi/signals",
                 "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\n\\r\\n'\n"
                 "exec /bin/grep -E '^Sig(Blk|Ign):' /proc/self/status\n",
                 0755);
        Server server(site);
        if (k.as_process_one) server.run_as_process_one();
        std::string why;  // SIGTERM stays as it is: it ends the server
        ASSERT_TRUE(start_with_signals(server, k.ignored, k.blocked, &why)) << why;
        for (int round = 0; round < 2; ++round) {  // the first program and a later one
            Client c;
            ASSERT_TRUE(c.send("GET /cgi/signals HTTP/1.1\r\n\r\n"));
            c.shutdown_write();
            EXPECT_EQ(c.read_all(3000), "HTTP/1.1 200 OK\r\n\r\n" + kReport);
        }
        EXPECT_EQ(server.stop(), "");
    }
}

// A kept-alive client that has shown its pace is waited for in a blocking
// read, which a fresh client ends through a signal of the listening socket:
// whatever signal state the server was started with, the fresh client is
// answered while the kept one idles, the kept one after it, and SIGTERM
// ends the server.
TEST(ServerSignals, FreshClientEndsTheWaitWhateverTheStartingState) {
    const struct {
        const char* desc;
        std::vector<int> ignored;  // in the process that starts the server
        std::vector<int> blocked;
    } cases[] = {
        {"every signal the server relies on blocked",
         {},
         {SIGURG, SIGIO, SIGCHLD, SIGPIPE, SIGTERM, SIGINT, SIGALRM, SIGUSR1}},
        {"SIGURG and SIGIO ignored", {SIGURG, SIGIO}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.desc);
        Site site;
        site.put("static_site/page.html", kPage);
        Server server(site);
        std::string why;
        ASSERT_TRUE(start_with_signals(server, k.ignored, k.blocked, &why)) << why;
        Client kept;
        for (int i = 0; i < 4; ++i, pause_ms(50)) {
            ASSERT_TRUE(kept.send(kGetPage));
            ASSERT_EQ(mask_dates(read_framed(kept)), kPageAnswer) << i;
        }
        pause_ms(200);  // the kept client idles in the server's read
        expect_page_answered();
        ASSERT_TRUE(kept.send(kGetPage));
        EXPECT_EQ(mask_dates(read_framed(kept)), kPageAnswer);
        kept.close_now();
        ASSERT_TRUE(await_idle(server.pid(), 5000));
        // SIGTERM ends it (stop() would fall back on SIGKILL).
        ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
        server.wait_exit(under_valgrind() ? 30000 : 3000);
        EXPECT_FALSE(server.running()) << "the server did not end on SIGTERM";
        EXPECT_EQ(server.stop(), "");
    }
}

}  // namespace
}  // namespace vant
