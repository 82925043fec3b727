// How long a program outlives its request: a program whose client has left is
// ended with everything it started, and a program that exits is reaped at once,
// also while its connection stays open.
#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace vant {
namespace {

class CgiLifetimes : public ServerTest {
   protected:
    void populate(Site& site) override {
        // Survives its closed pipe: each head dies of it, the loop starts the next.
        site.put("cgi/zeros",
                 "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\n\\r\\n'\n"
                 "while :; do /usr/bin/head -c 65536 /dev/zero; done\n",
                 0755);
        // The same deaf to SIGTERM, and so is every head it starts.
        site.put("cgi/deaf_zeros",
                 "#!/bin/sh\ntrap '' TERM\nprintf 'HTTP/1.1 200 OK\\r\\n\\r\\n'\n"
                 "while :; do /usr/bin/head -c 65536 /dev/zero; done\n",
                 0755);
        // Writes nothing at all for 30 s.
        site.put("cgi/silent", "#!/bin/sh\nexec /bin/sleep 30\n", 0755);
        // Answers only after a while.
        site.put("cgi/late_answer",
                 "#!/bin/sh\n/bin/sleep 1.5\n"
                 "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok'\n",
                 0755);
        // Answers, closes its output, and exits a little later.
        site.put("cgi/late_exit",
                 "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok'\n"
                 "exec >&-\n/bin/sleep 0.3\n",
                 0755);
    }

    // Processes other than the server that run in the site's directory: the
    // programs and whatever they started.
    std::vector<std::string> programs_running() const {
        std::vector<std::string> found;
        const std::string server = std::to_string(server_.server_pid());
        DIR* proc = opendir("/proc");
        if (proc == nullptr) return found;
        while (const dirent* e = readdir(proc)) {
            const std::string pid = e->d_name;
            if (pid.find_first_not_of("0123456789") != std::string::npos || pid == server) continue;
            char cwd[4096];
            const ssize_t n = readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1);
            if (n > 0 && std::string(cwd, static_cast<size_t>(n)) == site_.dir()) {
                found.push_back(pid + " " + slurp("/proc/" + pid + "/cmdline"));
            }
        }
        closedir(proc);
        return found;
    }
};

// SIGTERM for the program's group at once, SIGKILL for a group deaf to it;
// a silent program's client that has left is told from one that only
// half-closed by the reset its interim answer meets. Each client leaves while
// the next one comes, so most programs are paused in the line when theirs leaves.
TEST_F(CgiLifetimes, ClientsThatLeaveEndTheirPrograms) {
    const struct {
        const char* program;
        int clients;
        size_t taken;  // bytes each client takes before it leaves
    } cases[] = {{"zeros", 20, 4096}, {"deaf_zeros", 3, 4096}, {"silent", 20, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        for (int i = 0; i < c.clients; ++i) {
            Client client;
            ASSERT_TRUE(client.send(std::string("GET /cgi/") + c.program + " HTTP/1.1\r\n\r\n"));
            if (c.taken > 0) {
                ASSERT_EQ(client.read_n(c.taken, 5000).size(), c.taken);  // mid-answer
            } else {
                pause_ms(100);  // its program runs
            }
            client.close_now();
        }
        usleep(2000 * 1000);
        EXPECT_EQ(programs_running(), std::vector<std::string>{});
        EXPECT_EQ(children(server_.server_pid()), std::vector<std::string>{}) << "a zombie";
    }
    // The server goes on serving programs.
    Client after;
    ASSERT_TRUE(after.send("GET /cgi/late_exit HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(after.read_n(40, 5000), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

// A client that has only half-closed is still there: after a second of its
// program's silence it gets the interim answer, then the program's answer.
TEST_F(CgiLifetimes, HalfClosedClientOfASilentProgramIsAnswered) {
    Client client;
    ASSERT_TRUE(client.send("GET /cgi/late_answer HTTP/1.1\r\n\r\n"));
    client.shutdown_write();
    EXPECT_EQ(client.read_all(5000),
              "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

TEST_F(CgiLifetimes, ExitedProgramIsReapedWhileItsConnectionStaysOpen) {
    Client client;
    ASSERT_TRUE(client.send("GET /cgi/late_exit HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_n(40, 5000), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    usleep(1300 * 1000);  // the program's 0.3 s, and 1 s more
    EXPECT_EQ(children(server_.server_pid()), std::vector<std::string>{});
    EXPECT_FALSE(client.closed_within(10));  // the connection was kept all along
}

}  // namespace
}  // namespace vant
