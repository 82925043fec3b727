// Fuzz target for the connection reader's framing: the bytes of one connection,
// delivered all at once and then split at fuzzer-chosen points, must get the same
// answers. The reader runs on one end of a socket pair, in a site of its own.
//
// Input layout: the connection's bytes, then n split lengths of two bytes each
// (big-endian), then one byte whose value modulo 8 is n. Inputs too short for
// their trailer are taken as bytes with no split.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connection.h"
#include "fuzz_check.h"
#include "log.h"
#include "respond.h"

namespace fs = std::filesystem;

namespace {

fs::path g_site;
int g_listen = -1;

void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A working directory like the server's: a small document root with text,
// binary, empty and large files, one CGI program, and the log directory.
void make_site() {
    char tmpl[] = "vant-framing-XXXXXX";
    fs::path base = fs::temp_directory_path();
    std::string t = (base / tmpl).string();
    FUZZ_CHECK(mkdtemp(t.data()) != nullptr);
    g_site = t;
    fs::create_directories(g_site / "static_site" / "dir");
    fs::create_directories(g_site / "static_site" / "cgi");
    fs::create_directories(g_site / "cgi");
    fs::create_directories(g_site / "LOG");
    write_file(g_site / "static_site" / "index.html", "<html><body>index</body></html>\n");
    write_file(g_site / "static_site" / "a.txt", "a text file\n");
    write_file(g_site / "static_site" / "empty.txt", "");
    write_file(g_site / "static_site" / "cgi" / "hello", "not a program\n");
    write_file(g_site / "static_site" / "img.png",
               std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    write_file(g_site / "static_site" / "big.bin", std::string(40000, 'b'));
    // It reads its whole input first: a program that exits before the body is
    // written loses its answer, and which of the two comes first is a race.
    write_file(g_site / "cgi" / "hello",
               "#!/bin/sh\ncat >/dev/null\n"
               "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 6\\r\\n\\r\\nhello\\n'\n");
    fs::permissions(g_site / "cgi" / "hello", fs::perms::owner_all);
    FUZZ_CHECK(chdir(g_site.c_str()) == 0);
}

// A listening socket that no client ever connects to: the reader may watch it
// for waiting clients, as it watches the server's.
int make_listener() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;  // bound to an automatic abstract name
    FUZZ_CHECK(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(sa_family_t)) == 0);
    FUZZ_CHECK(listen(fd, 5) == 0);
    return fd;
}

void remove_site() {
    std::error_code ec;
    fs::remove_all(g_site, ec);
}

struct Plan {
    std::string_view stream;
    std::vector<size_t> chunks;  // lengths of the writes before the last one
};

Plan decode(const uint8_t* data, size_t size) {
    Plan plan{std::string_view(reinterpret_cast<const char*>(data), size), {}};
    if (size == 0) return plan;
    size_t n = data[size - 1] % 8;
    if (size < 1 + 2 * n) return plan;
    size_t stream_len = size - 1 - 2 * n;
    plan.stream = plan.stream.substr(0, stream_len);
    size_t left = stream_len;
    for (size_t i = 0; i < n && left > 0; ++i) {
        const uint8_t* s = data + stream_len + 2 * i;
        size_t len = ((static_cast<size_t>(s[0]) << 8) | s[1]) % (left + 1);
        if (len == 0) continue;
        plan.chunks.push_back(len);
        left -= len;
    }
    return plan;
}

void send_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the reader has ended the connection
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Waits (bounded) until the reader has taken every byte written so far, so the
// next write arrives in a read of its own.
void wait_drained(int server_fd, const std::atomic<bool>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        int queued = 0;
        if (ioctl(server_fd, FIONREAD, &queued) != 0 || queued == 0) return;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// Serves one connection and returns every byte the reader sent back.
std::string serve(const Plan& plan, bool split) {
    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    int server_fd = sv[0], client_fd = sv[1];
    std::atomic<bool> done{false};
    std::string answers;
    std::thread writer([&] {
        std::string_view rest = plan.stream;
        if (split) {
            for (size_t len : plan.chunks) {
                send_bytes(client_fd, rest.substr(0, len));
                rest.remove_prefix(len);
                wait_drained(server_fd, done);
            }
        }
        send_bytes(client_fd, rest);
        shutdown(client_fd, SHUT_WR);
    });
    std::thread collector([&] {
        char buf[65536];
        ssize_t n;
        while ((n = recv(client_fd, buf, sizeof buf, 0)) > 0)
            answers.append(buf, static_cast<size_t>(n));
    });
    handle_connection(server_fd, g_listen);
    done = true;
    shutdown(server_fd, SHUT_RDWR);
    writer.join();
    collector.join();
    close(server_fd);
    close(client_fd);
    return answers;
}

// The Date line is the clock's, not the request's.
void mask_dates(std::string& s) {
    constexpr std::string_view key = "\r\nDate: ";
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + key.size())) {
        size_t from = at + key.size();
        size_t to = s.find("\r\n", from);
        if (to == std::string::npos) break;
        s.replace(from, to - from, "*");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    make_site();
    g_listen = make_listener();
    atexit(remove_site);
    LOG_SetPrintLogPlaceFlag(1);
    LOG_Init(reinterpret_cast<const unsigned char*>("run"), 8000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Plan plan = decode(data, size);
    std::string whole = serve(plan, false);
    std::string split = serve(plan, true);
    mask_dates(whole);
    mask_dates(split);
    // An echo carries no length, so the connection ends once the requests that
    // arrived with it are answered: how many that is depends on the reads. The
    // answers given must still agree byte for byte.
    // (The scanner passes bytes 128-255 through, so they may split the method.)
    std::string visible;
    for (char ch : plan.stream)
        if (static_cast<unsigned char>(ch) < 128) visible += ch;
    if (visible.find("POST") != std::string::npos) {
        size_t common = std::min(whole.size(), split.size());
        whole.resize(common);
        split.resize(common);
    }
    if (whole != split) {
        size_t at = 0;
        while (at < whole.size() && at < split.size() && whole[at] == split[at]) ++at;
        std::fprintf(stderr,
                     "answers differ at byte %zu (%zu bytes whole, %zu split, %zu writes)\n", at,
                     whole.size(), split.size(), plan.chunks.size() + 1);
    }
    FUZZ_CHECK(whole == split);
    return 0;
}
