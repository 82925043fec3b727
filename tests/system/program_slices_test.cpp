// A program's answer in the line: while fresh clients come, it is sent in
// slices, paused by not reading its pipe, and comes whole and in order to a
// client that keeps taking it. Real clients (curl, Python's http.client).
#include <atomic>
#include <string>
#include <thread>

#include "harness.h"

namespace vant {
namespace {

const std::string kPage = "<p>page</p>\n";
const std::string kGetPage = "GET /page.html HTTP/1.1\r\n\r\n";
const std::string kPageAnswer = head_200(static_cast<long long>(kPage.size()), "text/html") + kPage;

// What the counting program writes after its head: the numbers 1 to n, one a line.
std::string numbers(int n) {
    std::string all;
    for (int i = 1; i <= n; ++i) all += std::to_string(i) + "\n";
    return all;
}
constexpr int kCount = 2000000;  // 14.9 MB of lines, in 40 pieces 0.1 s apart

class ProgramSlices : public ServerTest {
   protected:
    void populate(Site& site) override {
        site.put("static_site/page.html", kPage);
        // A classic head, then its numbers in 40 pieces, a tenth of a second
        // apart (about 4 s in all): its client sees the end by the close.
        site.put("cgi/count",
                 "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\ni=0\n"
                 "while [ $i -lt 40 ]; do\n"
                 "  /usr/bin/seq $((i * " + std::to_string(kCount / 40) + " + 1)) $(((i + 1) * " +
                     std::to_string(kCount / 40) + "))\n"
                 "  /bin/sleep 0.1\n  i=$((i + 1))\ndone\n",
                 0755);
        // A whole answer of 12 MiB with its length: the connection goes on.
        site.put("cgi/block",
                 "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 12582912\\r\\n\\r\\n'\n"
                 "/usr/bin/yes 0123456789abcdef | /usr/bin/head -c 12582912\n",
                 0755);
    }

    // Fresh clients, one every `every_ms` until `done`: each must have the
    // page within 2.5 s. Returns how many came.
    int fresh_clients_until(const std::atomic<bool>& done, int every_ms) {
        int came = 0;
        for (; !done && came < 200; ++came, pause_ms(every_ms)) {
            const long long asked = clock_ms();
            Client fresh;
            EXPECT_TRUE(fresh.send(kGetPage));
            EXPECT_EQ(mask_dates(read_framed(fresh)), kPageAnswer) << came;
            EXPECT_LT(clock_ms() - asked, under_valgrind() ? 4500 : 2500)
                << "fresh client " << came << " waited too long";
        }
        return came;
    }

    // No answer was given up or cut.
    void expect_nothing_cut() {
        const std::string log = site_.log();
        EXPECT_EQ(log.find("[Answer not taken]"), std::string::npos) << log;
        EXPECT_EQ(log.find("[Answer cut]"), std::string::npos) << log;
    }
};

// curl downloads a program's output that takes about 4 s to come while a
// fresh client comes every 300 ms: the download is whole and in order, every
// fresh client is answered at once.
TEST_F(ProgramSlices, CurlDownloadOfAProgramsOutputIsSliced) {
    if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
    const std::string saved = site_.path("count.out");
    std::atomic<bool> done{false};
    CommandResult download;
    std::thread downloader([&] {
        download = run_command({"curl", "-sS", "--max-time", "40", "-o", saved, "-w",
                                "%{http_code} %{size_download}",
                                "http://127.0.0.1:9999/cgi/count"},
                               "", 45000);
        done = true;
    });
    pause_ms(300);
    const int came = fresh_clients_until(done, 300);
    downloader.join();
    EXPECT_GE(came, 3) << "the download ended before fresh clients came";
    const std::string expected = numbers(kCount);
    EXPECT_EQ(download.status, 0);
    EXPECT_EQ(download.out, "200 " + std::to_string(expected.size()));
    EXPECT_TRUE(slurp(saved) == expected) << "the output came cut or out of order";
    expect_nothing_cut();
}

// Python's http.client reads a program's 12 MiB answers at about 3 MB/s on
// one kept connection while fresh clients come: each answer whole, the
// connection kept.
TEST_F(ProgramSlices, SlowKeepAliveReaderGetsWholeAnswers) {
    if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    const std::string script =
        "import http.client, time\n"
        "want = (b'0123456789abcdef\\n' * 750000)[:12582912]\n"
        "c = http.client.HTTPConnection('127.0.0.1', 9999, timeout=20)\n"
        "whole, sock = 0, None\n"
        "for i in range(2):\n"
        "    c.request('GET', '/cgi/block')\n"
        "    r = c.getresponse()\n"
        "    got = b''\n"
        "    while True:\n"
        "        piece = r.read(32768)\n"
        "        if not piece:\n"
        "            break\n"
        "        got += piece\n"
        "        time.sleep(0.01)\n"
        "    whole += r.status == 200 and got == want\n"
        "    sock = sock or c.sock\n"
        "print(whole, c.sock is sock)\n";
    std::atomic<bool> done{false};
    CommandResult reader;
    std::thread slow([&] {
        reader = run_command({"python3", "-c", script}, "", 60000);
        done = true;
    });
    pause_ms(200);
    const int came = fresh_clients_until(done, 250);
    slow.join();
    EXPECT_GE(came, 3) << "the answers were over before fresh clients came";
    EXPECT_EQ(reader.out, "2 True\n");
    expect_nothing_cut();
}

}  // namespace
}  // namespace vant
