// The server against cheap attackers that outnumber the places of its line:
// a fresh client is still answered within a few seconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace vant {
namespace {

const std::string kPage = "<p>page</p>\n";

// A socket connecting to the server without waiting: -1 when none can be had.
int start_connect() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Slowloris: each connection sends part of a head and then a byte every
// 200 ms, and connects again at once when the server has closed it.
class Dribblers {
   public:
    explicit Dribblers(int n) : slots_(static_cast<size_t>(n)) {
        worker_ = std::thread([this] { run(); });
    }
    ~Dribblers() {
        stop_ = true;
        worker_.join();
        for (const Slot& s : slots_) {
            if (s.fd >= 0) close(s.fd);
        }
    }
    Dribblers(const Dribblers&) = delete;
    Dribblers& operator=(const Dribblers&) = delete;

   private:
    struct Slot {
        int fd = -1;
        bool begun = false;  // its head's start has gone out
    };
    void run() {
        static const std::string kStart = "GET /page.html HTTP/1.1\r\nX-Slow: ";
        while (!stop_) {
            for (Slot& s : slots_) {
                if (s.fd < 0) {
                    s.fd = start_connect();
                    s.begun = false;
                    continue;
                }
                const std::string& bytes = s.begun ? std::string("a") : kStart;
                const ssize_t n = ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n == static_cast<ssize_t>(bytes.size())) {
                    s.begun = true;
                } else if (errno != EAGAIN && errno != ENOTCONN) {
                    close(s.fd);  // closed by the server: the attacker comes again
                    s.fd = -1;
                }
            }
            pause_ms(200);
        }
    }
    std::vector<Slot> slots_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

// One fresh GET: milliseconds until its answer's first bytes, or -1 when none
// came within ms (the connect included, however often its kernel retries).
long long fresh_get_ms(int ms) {
    const long long start = clock_ms();
    const int fd = start_connect();
    if (fd < 0) return -1;
    const std::string get = "GET /page.html HTTP/1.1\r\n\r\n";
    bool sent = false;
    long long answered = -1;
    while (answered < 0 && clock_ms() - start < ms) {
        pollfd p{fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
        if (poll(&p, 1, 50) <= 0) continue;
        if (!sent) {
            sent = ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(get.size());
            if (!sent) break;
            continue;
        }
        char got[64];
        if (recv(fd, got, sizeof got, 0) > 0 && std::string(got, 15) == "HTTP/1.1 200 OK") {
            answered = clock_ms() - start;
        }
        break;
    }
    close(fd);
    return answered;
}

// More dribbling connections than the line has places (a descriptor limit of
// 40 leaves 16), each connecting again once it is closed: every place holds a
// connection that has asked for something, and the kernel's queue of 5 is
// full of more of them. A fresh client, curl or a raw socket, is answered all
// the same, within 1 s at least a third of the time: a head past its bound
// gives its place up to it.
TEST(Attackers, DribblersBeyondThePlacesHoldNobody) {
    if (under_valgrind()) GTEST_SKIP() << "memcheck itself needs more descriptors";
    if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
    Site site;
    site.put("static_site/page.html", kPage);
    Server server(site);
    server.spawn(40);
    for (int i = 0; i < 500; ++i, pause_ms(10)) {
        Client probe;
        if (probe.connected()) break;
    }
    Dribblers attack(30);
    pause_ms(1500);
    int prompt = 0;  // answered within 1 s
    for (int i = 0; i < 10; ++i, pause_ms(300)) {
        const long long start = clock_ms();
        const CommandResult got =
            run_command({"curl", "-s", "-m", "15", "http://127.0.0.1:9999/page.html"});
        const long long took = clock_ms() - start;
        EXPECT_EQ(got.out, kPage) << "curl " << i << " after " << took << " ms";
        prompt += got.out == kPage && took < 1000;
        const long long raw = fresh_get_ms(15000);
        EXPECT_GE(raw, 0) << "raw GET " << i << " not answered within 15 s";
        prompt += raw >= 0 && raw < 1000;
    }
    EXPECT_GE(prompt, 7) << "of 20 fresh GETs, answered within 1 s";
    EXPECT_EQ(server.stop(), "");
}

}  // namespace
}  // namespace vant
