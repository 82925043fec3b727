// A test bed for sending one large file per keep-alive answer, to choose how
// the server sends large bodies: sendfile or pread into a buffer and send,
// chunk size, the socket's send buffer, and corking the head with the body.
// Usage: large_send PORT FILE MODE CHUNK SNDBUF JOIN
//   MODE sendfile|pread; CHUNK bytes per call (0: the whole file in one call);
//   SNDBUF bytes (0: the kernel's default); JOIN more|cork|none.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The command line's settings, read by answer() for each response. A chunk of 0 means the whole
// file per call and an sndbuf of 0 leaves the socket's buffer alone. A join other than "more" or
// "cork" sends with neither MSG_MORE nor TCP_CORK.
struct Options {
    bool use_sendfile = true;
    size_t chunk = 0;
    int sndbuf = 0;
    std::string_view join = "more";
};

// Works on a copy of the caller's iovecs, because resuming after a short write moves their bases
// and lengths. False means the connection can't be used further.
bool send_all(int fd, const iovec* iov_in, int count, int flags) {
    std::vector<iovec> iov(iov_in, iov_in + count);
    size_t first = 0;
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        msg.msg_iovlen = iov.size() - first;
        ssize_t n = sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // Skips the entries sent in full, then trims the one cut short. With lengths 200 and 1000
        // and n = 500, the first entry goes, left becomes 300, and the second resumes at byte 300
        // with 700 to send. An empty entry is passed over too, since left >= 0 holds.
        size_t left = static_cast<size_t>(n);
        while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (first < iov.size()) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

void set_cork(int fd, int on) { setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }

// One answer: the head, then `size` bytes of the file, the way the options say.
bool answer(int client, int file, long long size, const std::string& head, const Options& o,
            std::vector<char>& buf) {
    bool cork = o.join == "cork";
    if (cork) set_cork(client, 1);
    // This is also the size serve() gives buf in pread mode, so a read of at most chunk bytes
    // always fits.
    size_t chunk = o.chunk > 0 ? o.chunk : static_cast<size_t>(size);
    off_t offset = 0;
    bool ok = true;
    if (o.use_sendfile) {
        iovec h = {const_cast<char*>(head.data()), head.size()};
        ok = send_all(client, &h, 1, o.join == "more" ? MSG_MORE : 0);
        while (ok && offset < size) {
            size_t want = static_cast<size_t>(
                std::min<long long>(size - offset, static_cast<long long>(chunk)));
            // sendfile advances offset itself and leaves the descriptor's own position alone, so
            // the next answer can start from 0 on the same descriptor.
            ssize_t n = sendfile(client, file, &offset, want);
            if (n < 0 && errno == EINTR) continue;
            // A return of 0 means the file ended before size. The promised Content-Length can't be
            // met, so the answer fails and the connection is closed.
            ok = n > 0;
        }
    } else {
        bool first = true;
        while (ok && offset < size) {
            size_t want = static_cast<size_t>(
                std::min<long long>(size - offset, static_cast<long long>(chunk)));
            ssize_t n = pread(file, buf.data(), want, offset);
            if (n <= 0) return false;
            offset += n;
            // The head travels with the first chunk only; later passes give it length 0.
            iovec iov[2] = {{const_cast<char*>(head.data()), first ? head.size() : 0},
                            {buf.data(), static_cast<size_t>(n)}};
            // offset already counts this chunk, so the last one goes without MSG_MORE and nothing
            // is held back. For 100000 bytes in chunks of 65536, the first send has the flag and
            // the second, of 34464 bytes, does not.
            int flags = o.join == "more" && offset < size ? MSG_MORE : 0;
            ok = send_all(client, iov, 2, flags);
            first = false;
        }
    }
    // Uncorking pushes out the last partial segment, which the kernel would otherwise hold for a
    // while.
    if (cork) set_cork(client, 0);
    return ok;
}

void serve(int client, int file, long long size, const Options& o) {
    std::string head =
        "HTTP/1.1 200 OK\r\nServer: Vant/1.0\r\nDate: Fri, 18 Dec 26 19:00:00 UTC\r\n"
        "Content-Length: " +
        std::to_string(size) +
        "\r\nContent-type: text/bin\r\nLast-modified: Fri, 18 Dec 26 19:00:00 UTC\r\n"
        "Connection: keep-alive\r\nAccept-Ranges: bytes\r\n\r\n";
    std::vector<char> buf(o.use_sendfile ? 0 : (o.chunk > 0 ? o.chunk : static_cast<size_t>(size)));
    char in[8192];
    std::string pending;
    for (;;) {
        ssize_t n = recv(client, in, sizeof in, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(in, static_cast<size_t>(n));
        size_t end;
        // One answer per blank line, so pipelined requests are answered in turn and an incomplete
        // head waits in pending for the next read. The request's method and path are not looked
        // at.
        while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
            pending.erase(0, end + 4);
            if (!answer(client, file, size, head, o, buf)) return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s PORT FILE sendfile|pread CHUNK SNDBUF more|cork|none\n",
                     argv[0]);
        return 2;
    }
    // sendfile takes no MSG_NOSIGNAL flag, so without this a client that hangs up mid-body would
    // kill the process.
    signal(SIGPIPE, SIG_IGN);
    Options o;
    o.use_sendfile = std::string_view(argv[3]) == "sendfile";
    o.chunk = std::strtoul(argv[4], nullptr, 10);
    o.sndbuf = std::atoi(argv[5]);
    o.join = argv[6];
    int file = open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file < 0 || fstat(file, &st) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(sock, 16) != 0) {
        std::perror("bind");
        return 1;
    }
    for (;;) {
        int client = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (o.sndbuf > 0) setsockopt(client, SOL_SOCKET, SO_SNDBUF, &o.sndbuf, sizeof o.sndbuf);
        // Clients are served one at a time, with the file size taken once at start.
        serve(client, file, st.st_size, o);
        close(client);
    }
}
