// The server's line: clients taken in from the queue as they come, served in
// the order their requests came, and none of them reset or held behind
// clients that have asked for nothing. Real clients (curl, Python, Node)
// where they show it.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace vant {
namespace {

const std::string kPage = "<p>page</p>\n";
const std::string kGetPage = "GET /page.html HTTP/1.1\r\n\r\n";
const std::string kPageAnswer = head_200(static_cast<long long>(kPage.size()), "text/html") + kPage;
const std::string kUrl = "http://127.0.0.1:9999/page.html";
constexpr size_t kBigSize = 32u << 20;

// How often text occurs in got.
size_t count_of(const std::string& got, const std::string& text) {
    size_t n = 0;
    for (size_t at = got.find(text); at != std::string::npos; at = got.find(text, at + 1)) ++n;
    return n;
}

class Line : public ServerTest {
   protected:
    void populate(Site& site) override {
        site.put("static_site/page.html", kPage);
        site.put("static_site/big.bin", std::string(kBigSize, 'b'));
        // Larger than a client's window that never reads, smaller than what
        // the server's socket then takes: handed over, never acknowledged.
        site.put("static_site/mid.bin", std::string(512u << 10, 'm'));
        site.put("cgi/hello",
                 "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\nhi\\n'\n",
                 0755);
    }
};

// A burst of clients larger than the queue and than any fixed number of
// places: every one is answered, connections that are served before their
// request arrives included. Connections that come all at once beyond the
// kernel's queue of 5 wait for their kernels to send again (a fifth of a
// second, then twice as long each time): the bounds are wide.
TEST_F(Line, BurstOfClientsLosesNoRequest) {
    SCOPED_TRACE("40 raw connections, each sending a GET once all are open");
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<Client>());
        for (auto& c : clients) ASSERT_TRUE(c->send(kGetPage));
        int answered = 0;
        for (auto& c : clients) answered += mask_dates(read_framed(*c)) == kPageAnswer;
        EXPECT_EQ(answered, 40) << "round " << round;
    }
    if (have_program("curl")) {
        SCOPED_TRACE("curl -Z --parallel-max 60 with 60 URLs");
        std::vector<std::string> args = {"curl", "-sS", "--max-time", "40", "-Z",
                                         "--parallel-max", "60"};
        for (int i = 0; i < 60; ++i) args.push_back(kUrl);
        const CommandResult got = run_command(args, "", 45000);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(count_of(got.out, kPage), 60u);
    }
    if (have_program("node")) {
        SCOPED_TRACE("Node: 30 fetch calls in one Promise.all");
        // Each fetch ends within 45 s: one never answered is told with its
        // reason (an answer that never came, a connection never made).
        const std::string script =
            "const all = [];\n"
            "for (let i = 0; i < 30; ++i) all.push(fetch('" + kUrl +
            "', {signal: AbortSignal.timeout(45000)}).then(r => r.text()));\n"
            "Promise.allSettled(all).then(rs => {\n"
            "  const ok = rs.filter(r => r.status === 'fulfilled' && r.value === '<p>page</p>\\n');\n"
            "  const why = rs.filter(r => r.status !== 'fulfilled')\n"
            "    .map(r => String(r.reason && (r.reason.cause || r.reason)));\n"
            "  console.log(ok.length + (why.length ? ' ' + [...new Set(why)].join('; ') : ''));\n"
            "});\n";
        const CommandResult got = run_command({"node", "-e", script}, "", 60000);
        EXPECT_EQ(got.out, "30\n");
    }
}

// Connections that send nothing, or part of a head, wait for nobody to give
// way: a download that takes longer than the turn's bound, and one that stops
// reading for longer than it, are whole while they come and stay.
TEST_F(Line, SilentConnectionsCutNoDownload) {
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Client>> silent;
    std::thread opener([&] {
        for (int i = 0; !stop && i < 40; ++i, pause_ms(250)) {
            silent.push_back(std::make_unique<Client>());
            if (i % 2 == 1) silent.back()->send("GET /page.html HTTP/1.1\r\nHo");
        }
    });
    if (have_program("curl")) {
        SCOPED_TRACE("curl at 8 MB/s");
        const CommandResult got =
            run_command({"sh", "-c",
                         "curl -sS --max-time 30 --limit-rate 8M -o /dev/null -w '%{size_download}' "
                         "http://127.0.0.1:9999/big.bin"});
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out, std::to_string(kBigSize));
    }
    {
        SCOPED_TRACE("a reader that stops for 2.5 s");
        Client a;
        ASSERT_TRUE(a.send("GET /big.bin HTTP/1.1\r\n\r\n"));
        std::string head;
        while (!head.ends_with("\r\n\r\n")) {
            const std::string more = a.read_n(1, 5000);
            if (more.empty()) break;
            head += more;
        }
        ASSERT_EQ(mask_dates(head), head_200(kBigSize, "application/bin"));
        pause_ms(2500);
        EXPECT_EQ(a.read_n(kBigSize, 15000).size(), kBigSize) << "the download was cut";
    }
    stop = true;
    opener.join();
    EXPECT_EQ(site_.log().find("[Answer not taken]"), std::string::npos);
}

// Keep-alive clients that pipeline batch after batch and take their answers
// as fast as they can keep no fresh client waiting: each gives way after an
// answer once others wait, its remaining requests kept in the line.
TEST_F(Line, PipeliningKeptClientsLetFreshOnesIn) {
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < 4; ++i) {
        busy.emplace_back([&] {
            Client c;
            std::string batch;
            for (int r = 0; r < 400; ++r) batch += kGetPage;
            while (!stop && c.send(batch)) {
                for (int r = 0; r < 400; ++r) {
                    if (mask_dates(read_framed(c)) != kPageAnswer) return;
                    ++answers;
                }
            }
        });
    }
    pause_ms(300);
    for (int i = 0; i < 10; ++i) {
        const long long asked = clock_ms();
        Client fresh;
        ASSERT_TRUE(fresh.send(kGetPage));
        EXPECT_EQ(mask_dates(read_framed(fresh)), kPageAnswer) << i;
        EXPECT_LT(clock_ms() - asked, 2500) << "fresh client " << i << " waited too long";
        pause_ms(100);
    }
    stop = true;
    for (std::thread& t : busy) t.join();
    EXPECT_GE(answers, 1600) << "each kept client had its first batch answered";
}

// A pipelining client that takes its small answers slowly (Python: 20,000
// requests sent from a thread of their own, 2 KiB read every 50 ms for 3 s,
// then as fast as it can): the batch that finds no room is held for its next
// turn, the fresh client is answered at once, and every answer comes whole.
TEST_F(Line, SlowPipeliningClientsBatchIsSlicedNotCut) {
    if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    const std::string script =
        "import socket, threading, time\n"
        "n = 20000\n"
        "s = socket.create_connection(('127.0.0.1', 9999))\n"
        "threading.Thread(target=s.sendall, daemon=True,\n"
        "                 args=(b'GET /page.html HTTP/1.1\\r\\n\\r\\n' * n,)).start()\n"
        "s.settimeout(20)\n"
        "got, slow_until = bytearray(), time.monotonic() + 3\n"
        "bodies = 0\n"
        "while bodies < n:\n"
        "    slow = time.monotonic() < slow_until\n"
        "    more = s.recv(2048 if slow else 1 << 20)\n"
        "    if not more:\n"
        "        break\n"
        "    got += more\n"
        "    bodies = got.count(b'\\r\\n\\r\\n<p>page</p>\\n')\n"
        "    if slow:\n"
        "        time.sleep(0.05)\n"
        "print(got.count(b'HTTP/1.1 200 OK\\r\\n'), bodies)\n";
    CommandResult slow;
    std::thread reader([&] { slow = run_command({"python3", "-c", script}, "", 40000); });
    pause_ms(800);
    const long long asked = clock_ms();
    Client fresh;
    ASSERT_TRUE(fresh.send(kGetPage));
    EXPECT_EQ(mask_dates(read_framed(fresh)), kPageAnswer);
    EXPECT_LT(clock_ms() - asked, under_valgrind() ? 2500 : 1000) << "the fresh client waited";
    reader.join();
    EXPECT_EQ(slow.out, "20000 20000\n");
    EXPECT_EQ(site_.log().find("[Answer not taken]"), std::string::npos);
}

// A download whose client keeps taking bytes is sliced, never cut, while
// fresh clients come: each is answered at once, and the file comes whole.
TEST_F(Line, DownloadIsSlicedForFreshClients) {
    if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
    CommandResult download;
    std::thread downloader([&] {
        download = run_command({"curl", "-sS", "--max-time", "40", "--limit-rate", "8M", "-o",
                                "/dev/null", "-w", "%{size_download}",
                                "http://127.0.0.1:9999/big.bin"},
                               "", 45000);
    });
    pause_ms(500);
    for (int i = 0; i < 6; ++i, pause_ms(400)) {
        const long long asked = clock_ms();
        Client fresh;
        ASSERT_TRUE(fresh.send(kGetPage));
        EXPECT_EQ(mask_dates(read_framed(fresh)), kPageAnswer) << i;
        EXPECT_LT(clock_ms() - asked, 1000) << "fresh client " << i << " waited too long";
    }
    downloader.join();
    EXPECT_EQ(download.status, 0);
    EXPECT_EQ(download.out, std::to_string(kBigSize)) << "the download was cut";
    EXPECT_EQ(site_.log().find("[Answer not taken]"), std::string::npos);
}

// Clients that take a closing answer and never read it (their windows stay
// shut) linger in the background; a keep-alive client among them (Python's
// http.client) loses none of its requests, and a fresh client is answered.
TEST_F(Line, LingeringClosersResetNobody) {
    if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    std::vector<std::unique_ptr<Client>> closers;
    for (int i = 0; i < 40; ++i) {
        closers.push_back(std::make_unique<Client>());
        ASSERT_TRUE(closers.back()->send("GET /mid.bin HTTP/1.1\r\nConnection: close\r\n\r\n"));
    }
    const std::string script =
        "import http.client, time\n"
        "c = http.client.HTTPConnection('127.0.0.1', 9999, timeout=10)\n"
        "ok = 0\n"
        "for i in range(8):\n"
        "    c.request('GET', '/page.html')\n"
        "    r = c.getresponse()\n"
        "    ok += r.read() == b'<p>page</p>\\n'\n"
        "    time.sleep(0.3)\n"
        "print(ok)\n";
    CommandResult kept;
    std::thread keeper([&] { kept = run_command({"python3", "-c", script}); });
    const long long asked = clock_ms();
    Client fresh;
    ASSERT_TRUE(fresh.send(kGetPage));
    EXPECT_EQ(mask_dates(read_framed(fresh)), kPageAnswer);
    EXPECT_LT(clock_ms() - asked, 2500);
    keeper.join();
    EXPECT_EQ(kept.out, "8\n");
}

// With few descriptors to spare, idle kept connections give their places up
// (closed cleanly) before a program lacks descriptors for its pipes.
TEST(LineLimits, IdleConnectionsLeaveProgramsTheirDescriptors) {
    if (under_valgrind()) GTEST_SKIP() << "memcheck itself needs more descriptors";
    Site site;
    site.put("static_site/page.html", kPage);
    site.put("cgi/hello",
             "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\nhi\\n'\n", 0755);
    Server server(site);
    server.spawn(20);
    for (int i = 0; i < 500; ++i, pause_ms(10)) {
        Client probe;
        if (probe.connected()) break;
    }
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<Client>());
        ASSERT_TRUE(idle.back()->send(kGetPage));
        ASSERT_EQ(mask_dates(read_framed(*idle.back())), kPageAnswer) << i;
    }
    for (int i = 0; i < 5; ++i) {
        Client c;
        ASSERT_TRUE(c.send("GET /cgi/hello HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(read_framed(c), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhi\n") << i;
    }
    // Each idle client is still served, or was closed with nothing lost.
    for (auto& c : idle) {
        if (!c->send(kGetPage)) continue;
        const std::string got = read_framed(*c);
        EXPECT_TRUE(got.empty() || mask_dates(got) == kPageAnswer) << got;
        c->close_now();
    }
    EXPECT_EQ(server.stop(), "");
}

}  // namespace
}  // namespace vant
