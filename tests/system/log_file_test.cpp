// The log file as the running server sees it: changed from outside between two
// requests, a FIFO in its place, and the one descriptor the sink keeps open.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "harness.h"

namespace vant {
namespace {

std::string file(int n) { return "LOG/run_ " + std::to_string(n) + ".log"; }

// One 501 answer on a connection of its own; the client number is then 4.
void answer_put() {
    Client c;
    ASSERT_TRUE(c.send("PUT / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(c.read_all(), "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n");
}

// Descriptors of the server that name one of its log files.
int log_descriptors(int pid) {
    int count = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        char target[512] = {};
        if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).find("/LOG/run_ ") != std::string::npos)
            ++count;
    }
    closedir(d);
    return count;
}

// What is done to file 0 between two requests, and what each file then holds,
// as a server that opened the file by name for each line would leave it.
TEST(LogFile, OutsideChangesBetweenRequests) {
    const std::string line = log_501(4, "PUT");
    const std::string started(7990, 's');  // one line more reaches the limit
    int held = -1;  // a descriptor of file 0 another program keeps open
    struct Case {
        const char* desc;
        std::function<void(const Site&)> change;
        std::string zero, one, moved;
    } cases[] = {
        {"nothing", [](const Site&) {}, line + line + line, "", ""},
        {"moved away",
         [](const Site& s) { rename(s.path(file(0)).c_str(), s.path("LOG/moved").c_str()); },
         line + line, "", line},
        {"removed", [](const Site& s) { unlink(s.path(file(0)).c_str()); }, line + line, "", ""},
        {"truncated", [](const Site& s) { truncate(s.path(file(0)).c_str(), 0); }, line + line, "",
         ""},
        {"grown past the limit by another program",
         [&](const Site& s) {
             FILE* f = fopen(s.path(file(0)).c_str(), "a");
             fputs(started.c_str(), f);
             fclose(f);
         },
         line + line, "", ""},
        {"grown past the limit by a program that holds it open on",
         [&](const Site& s) {
             held = open(s.path(file(0)).c_str(), O_WRONLY | O_APPEND);
             (void)!write(held, started.data(), started.size());
         },
         line + line, "", ""},
        {"cut by a program that holds it open on",
         [&held](const Site& s) {
             held = open(s.path(file(0)).c_str(), O_WRONLY | O_TRUNC);
         },
         line + line, "", ""},
        {"moved away under a hard link, then removed",
         [](const Site& s) {
             link(s.path(file(0)).c_str(), s.path("LOG/moved").c_str());
             unlink(s.path(file(0)).c_str());
         },
         line + line, "", line},
        {"replaced by a started file",
         [&](const Site& s) {
             s.put("LOG/new", started);
             rename(s.path("LOG/new").c_str(), s.path(file(0)).c_str());
         },
         started + line, line, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        Site site;
        site.put("static_site/index.html", "x\n");
        Server server(site);
        std::string why;
        ASSERT_TRUE(server.start(&why)) << why;
        answer_put();
        ASSERT_EQ(await_log(site, 0, line), line);
        c.change(site);
        answer_put();
        answer_put();  // the third line shows where the ring stands
        EXPECT_EQ(mask_stamps(slurp(site.path(file(0)))), c.zero);
        EXPECT_EQ(mask_stamps(slurp(site.path(file(1)))), c.one);
        EXPECT_EQ(mask_stamps(slurp(site.path("LOG/moved"))), c.moved);
        EXPECT_EQ(log_descriptors(server.pid()), 1);
        if (held >= 0) close(held);
        held = -1;
        EXPECT_EQ(server.out(), "----- Echo Server -----\n");
        EXPECT_EQ(server.stop(), "");
    }
}

// A FIFO without a reader in place of file 0 is a file that cannot be opened:
// the server answers on, and each lost line leaves the usual notice.
TEST(LogFile, FifoWithoutReaderDoesNotHoldTheServer) {
    Site site;
    site.put("static_site/index.html", "x\n");
    ASSERT_EQ(mkfifo(site.path(file(0)).c_str(), 0644), 0);
    Server server(site);
    std::string why;
    ASSERT_TRUE(server.start(&why)) << why;
    answer_put();
    answer_put();
    Client c;
    ASSERT_TRUE(c.send("GET /index.html HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(mask_dates(read_framed(c)), head_200(2, "text/html") + "x\n");
    // Two 501 lines and the 200 line, the last written once its answer is out.
    std::string out;
    size_t notices = 0;
    for (int i = 0; i < 200 && notices < 3; ++i, usleep(10000)) {
        out = server.out();
        notices = 0;
        for (size_t at = 0; (at = out.find("open file failed!", at)) != std::string::npos; ++at)
            ++notices;
    }
    EXPECT_EQ(notices, 3u) << out;
    EXPECT_NE(out.find("[ERROR]  open file failed!  [line:"), std::string::npos) << out;
    EXPECT_NE(out.find("] [LOG_OpenLogFile]\n"), std::string::npos) << out;
    EXPECT_EQ(server.stop(), "");
}

// A symbolic link in place of a ring file is a file that cannot be opened:
// the file it points at outside LOG/ is neither written nor truncated, the
// link stays, and each lost line leaves the usual notice. The link stands
// there from the start, or comes at the ring's turn, or replaces file 0 while
// the server has it open.
TEST(LogFile, LinkInPlaceOfARingFileIsNeverFollowed) {
    const std::string outside_bytes(9000, 'o');  // above the limit: a turn would truncate it
    const struct {
        const char* desc;
        int linked;    // the ring file that is a link
        bool swapped;  // put there after the first request, in place of the open file
        int requests;  // 501 answers sent in all
    } cases[] = {
        {"file 0 a link from the start", 0, false, 5},
        {"file 1 a link, met when file 0 is full", 1, false, 80},
        {"file 0 swapped for a link while open", 0, true, 5},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.desc);
        Site site;
        site.put("outside.txt", outside_bytes);
        const std::string link = site.path(file(k.linked));
        if (!k.swapped) {
            ASSERT_EQ(symlink("../outside.txt", link.c_str()), 0);
        }
        Server server(site);
        std::string why;
        ASSERT_TRUE(server.start(&why)) << why;
        answer_put();
        if (k.swapped) {
            ASSERT_EQ(unlink(link.c_str()), 0);
            ASSERT_EQ(symlink("../outside.txt", link.c_str()), 0);
        }
        for (int i = 1; i < k.requests; ++i) answer_put();
        std::string out;
        for (int i = 0; i < 200 && out.find("open file failed!") == std::string::npos; ++i) {
            usleep(10000);
            out = server.out();
        }
        EXPECT_NE(out.find("[ERROR]  open file failed!  [line:"), std::string::npos) << out;
        EXPECT_EQ(server.stop(), "");
        EXPECT_EQ(slurp(site.path("outside.txt")), outside_bytes);
        char target[64] = {};
        EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "../outside.txt");
    }
}

}  // namespace
}  // namespace vant
