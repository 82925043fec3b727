// The floor of bench/compare: a trivial single-threaded loopback server that
// answers every request with a canned answer held in memory, built once at start
// with a head of the same shape and size as Vant's, and one send per read.
// Usage: floor_server PORT DOCROOT   (serves the regular files at the top of DOCROOT)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view not_found = "HTTP/1.1 404 Not Found\r\n\r\n";

std::string http_date(time_t t, bool local) {
    tm parts{};
    if (local)
        localtime_r(&t, &parts);
    else
        gmtime_r(&t, &parts);
    char out[80];
    strftime(out, sizeof out, "%a, %d %b %y %X %Z", &parts);
    return out;
}

// The whole answer for one file: seven header lines shaped like Vant's, then the bytes.
std::string canned_answer(const std::string& file, const std::string& name) {
    struct stat st {};
    stat(file.c_str(), &st);
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    std::string answer = "HTTP/1.1 200 OK\r\nServer: Base/1.0\r\n";
    answer += "Date: " + http_date(time(nullptr), true) + "\r\n";
    answer += "Content-Length: " + std::to_string(st.st_size) + "\r\n";
    answer += "Content-type: text/" + ext + "\r\n";
    answer += "Last-modified: " + http_date(st.st_mtime, false) + "\r\n";
    answer += "Connection: keep-alive\r\nAccept-Ranges: bytes\r\n\r\n";
    size_t head = answer.size();
    answer.resize(head + static_cast<size_t>(st.st_size));
    std::ifstream in(file, std::ios::binary);
    in.read(answer.data() + head, st.st_size);
    answer.resize(head + static_cast<size_t>(in.gcount()));
    return answer;
}

std::map<std::string, std::string, std::less<>> load_site(const std::string& root) {
    std::map<std::string, std::string, std::less<>> answers;
    DIR* dir = opendir(root.c_str());
    if (!dir) return answers;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        std::string path = root + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            answers["/" + name] = canned_answer(path, name);
    }
    closedir(dir);
    auto index = answers.find("/index.html");
    if (index != answers.end()) answers["/"] = index->second;
    return answers;
}

// Sends every iovec, resuming after short writes. False when the peer is gone.
bool send_iov(int fd, std::vector<iovec>& iov) {
    size_t first = 0;
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = &iov[first];
        msg.msg_iovlen = std::min<size_t>(iov.size() - first, 512);
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t left = static_cast<size_t>(n);
        while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (left > 0) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

// The URI of the request line that starts text ("GET /x HTTP/1.1").
std::string_view request_uri(std::string_view text) {
    size_t a = text.find(' ');
    if (a == std::string_view::npos) return {};
    size_t b = text.find(' ', a + 1);
    if (b == std::string_view::npos) return {};
    return text.substr(a + 1, b - a - 1);
}

// Serves one connection until the client closes: each read's complete heads are
// answered together with one send.
void serve(int fd, const std::map<std::string, std::string, std::less<>>& answers) {
    std::string pending;
    std::vector<iovec> iov;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
        iov.clear();
        size_t pos = 0, end;
        while ((end = pending.find("\r\n\r\n", pos)) != std::string::npos) {
            auto it = answers.find(request_uri(std::string_view(pending).substr(pos, end - pos)));
            std::string_view a = it == answers.end() ? not_found : std::string_view(it->second);
            iov.push_back({const_cast<char*>(a.data()), a.size()});
            pos = end + 4;
        }
        pending.erase(0, pos);
        if (!iov.empty() && !send_iov(fd, iov)) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT DOCROOT\n", argv[0]);
        return 2;
    }
    const auto answers = load_site(argv[2]);
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(sock, 128) != 0) {
        std::perror("floor_server");
        return 1;
    }
    for (;;) {
        int c = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("floor_server: accept");
            return 1;
        }
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve(c, answers);
        close(c);
    }
}
