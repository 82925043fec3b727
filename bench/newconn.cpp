// A new-connection-per-request HTTP/1.1 load client for bench/compare: for a
// fixed time it connects, sends one GET, reads the whole answer and closes.
// Usage: newconn HOST PORT PATH SECONDS   (prints "Requests/sec: N" and counts)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

// Owns one client socket; closes it on every path.
struct Socket {
    int fd = -1;
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0) close(fd);
    }
};

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The value of Content-Length in a response head, or -1 without one.
long content_length(std::string_view head) {
    constexpr std::string_view name = "content-length:";
    size_t line = 0;
    while (line < head.size()) {
        size_t end = head.find("\r\n", line);
        if (end == std::string_view::npos) end = head.size();
        std::string_view l = head.substr(line, end - line);
        if (l.size() > name.size()) {
            bool match = true;
            for (size_t i = 0; i < name.size() && match; ++i)
                match = std::tolower(static_cast<unsigned char>(l[i])) == name[i];
            if (match) return std::strtol(std::string(l.substr(name.size())).c_str(), nullptr, 10);
        }
        line = end + 2;
    }
    return -1;
}

// One request on a fresh connection. True when a whole answer with a 2xx
// status arrived: the head, then Content-Length bytes (or bytes up to the
// server's close when the head has no length).
bool one_request(const sockaddr_in& addr, std::string_view request) {
    Socket s;
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return false;
    // A server that stops answering must not hang the run.
    timeval tv{2, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (!send_all(s.fd, request)) return false;

    std::string got;
    char buf[65536];
    size_t head_end = std::string::npos;
    long want = -1;
    for (;;) {
        ssize_t n = recv(s.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return head_end != std::string::npos && want < 0;
        got.append(buf, static_cast<size_t>(n));
        if (head_end == std::string::npos) {
            head_end = got.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            head_end += 4;
            if (got.compare(0, 10, "HTTP/1.1 2") != 0) return false;
            want = content_length(std::string_view(got).substr(0, head_end));
        }
        if (want >= 0 && got.size() - head_end >= static_cast<size_t>(want)) return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s HOST PORT PATH SECONDS\n", argv[0]);
        return 2;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
        std::fprintf(stderr, "newconn: bad address %s\n", argv[1]);
        return 2;
    }
    const double seconds = std::atof(argv[4]);
    const std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: " + argv[1] +
                                ":" + argv[2] + "\r\nUser-Agent: newconn\r\nAccept: */*\r\n\r\n";

    long done = 0, failed = 0;
    const auto start = Clock::now();
    const auto stop = start + std::chrono::duration<double>(seconds);
    // Bounded by time, and by a failure count so a dead server ends the run early.
    while (Clock::now() < stop && failed < 1000) {
        if (one_request(addr, request))
            ++done;
        else
            ++failed;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("Requests: %ld\nFailed: %ld\nSeconds: %.3f\nRequests/sec: %.2f\n", done, failed,
                elapsed, elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0);
    return failed > 0 && done == 0 ? 1 : 0;
}
