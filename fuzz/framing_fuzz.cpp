// Fuzz target for the connection reader's framing: the bytes of one connection,
// delivered all at once and then split at fuzzer-chosen points, must get the same
// answers. The reader runs on one end of a socket pair, in a site of its own.
//
// Input layout: the connection's bytes, then n split lengths of two bytes each
// (big-endian), then one byte whose value modulo 8 is n. Inputs too short for
// their trailer are taken as bytes with no split.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connection.h"
#include "fuzz_check.h"
#include "log.h"
#include "parse.h"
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
// binary, empty and large files, CGI programs, and the log directory.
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
    // Program heads the server must frame itself: a body after a bodiless
    // status, lengths that disagree, a transfer coding, stray bytes in a head.
    const struct {
        const char* name;
        const char* output;  // a printf format
    } heads[] = {
        {"whole_204", "HTTP/1.1 204 No Content\\r\\nContent-Length: 5\\r\\n\\r\\nhello"},
        {"status_204", "Status: 204 No Content\\nContent-Length: 5\\n\\nhello"},
        {"two_lengths", "Content-Length: 3\\nContent-Length: 4\\n\\nabcd"},
        {"coding_length", "Transfer-Encoding: chunked\\nContent-Length: 3\\n\\nabc"},
        {"coding_plain", "Transfer-Encoding: chunked\\n\\nnot chunked"},
        {"status_cr", "Status: 302 Fo\\rund\\nLocation: /a.txt\\n\\n"},
        {"head_nul", "HTTP/1.1 200 OK\\r\\nX: a\\0b\\r\\nContent-Length: 2\\r\\n\\r\\nok"},
    };
    for (const auto& h : heads) {
        write_file(g_site / "cgi" / h.name,
                   std::string("#!/bin/sh\ncat >/dev/null\nprintf '") + h.output + "'\n");
        fs::permissions(g_site / "cgi" / h.name, fs::perms::owner_all);
    }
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

// The client's side of one connection: writes the plan's bytes (each split
// write only once the reader has taken everything before it, so that it arrives
// in a read of its own), then half-closes, and collects every byte of answer
// until the server's end closes. One thread of the process plays it for every
// connection, so no thread is started per input.
struct Peer {
    std::mutex lock;
    std::condition_variable wake;
    const Plan* plan = nullptr;  // the connection being played, null when idle
    bool split = false;
    int client_fd = -1;
    int server_fd = -1;
    std::string answers;
};

// Never destroyed: the peer thread waits on it until the process ends.
Peer& g_peer = *new Peer;

long long now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Takes what the server has sent; false once its end has closed.
bool collect(int fd, std::string& answers) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            answers.append(buf, static_cast<size_t>(n));
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
}

// True when the reader has taken every byte written so far (or has waited
// two seconds for it, bounded).
bool drained(int server_fd, long long since) {
    int queued = 0;
    return ioctl(server_fd, FIONREAD, &queued) != 0 || queued == 0 || now_us() - since > 2000000;
}

void play(Peer& p) {
    std::vector<std::string_view> writes;
    std::string_view rest = p.plan->stream;
    if (p.split) {
        for (size_t len : p.plan->chunks) {
            writes.push_back(rest.substr(0, len));
            rest.remove_prefix(len);
        }
    }
    writes.push_back(rest);
    size_t next = 0;
    std::string_view pending = writes[0];
    long long draining_since = -1;  // a split write is waiting for the reader
    bool writing = true;
    while (collect(p.client_fd, p.answers)) {
        if (writing && draining_since >= 0 && drained(p.server_fd, draining_since)) {
            draining_since = -1;
            pending = writes[++next];
        }
        if (writing && draining_since < 0 && !pending.empty()) {
            ssize_t n =
                send(p.client_fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                writing = false;  // the reader has ended the connection
        }
        if (writing && draining_since < 0 && pending.empty()) {
            if (next + 1 < writes.size()) {
                draining_since = now_us();
            } else {
                shutdown(p.client_fd, SHUT_WR);
                writing = false;
            }
        }
        pollfd fd = {
            p.client_fd,
            static_cast<short>(POLLIN |
                               (writing && !pending.empty() && draining_since < 0 ? POLLOUT : 0)),
            0};
        timespec step{0, 20000};  // how often a split write looks whether the reader has drained
        ppoll(&fd, 1, draining_since >= 0 ? &step : nullptr, nullptr);
    }
    // The server has ended its answers; what it still reads it drops, and it
    // waits for this end before it closes.
    shutdown(p.client_fd, SHUT_WR);
}

[[noreturn]] void peer_loop() {
    for (;;) {
        std::unique_lock<std::mutex> hold(g_peer.lock);
        g_peer.wake.wait(hold, [] { return g_peer.plan != nullptr; });
        hold.unlock();
        play(g_peer);
        hold.lock();
        g_peer.plan = nullptr;
        g_peer.wake.notify_all();
    }
}

// Serves one connection and returns every byte the reader sent back.
std::string serve(const Plan& plan, bool split) {
    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    {
        std::lock_guard<std::mutex> hold(g_peer.lock);
        g_peer.split = split;
        g_peer.server_fd = sv[0];
        g_peer.client_fd = sv[1];
        g_peer.answers.clear();
        g_peer.plan = &plan;
    }
    g_peer.wake.notify_all();
    handle_connection(sv[0], g_listen);
    shutdown(sv[0], SHUT_RDWR);  // the peer sees the end and stops
    std::unique_lock<std::mutex> hold(g_peer.lock);
    g_peer.wake.wait(hold, [] { return g_peer.plan == nullptr; });
    close(sv[0]);
    close(sv[1]);
    return std::move(g_peer.answers);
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

// "Expect: 100-continue" has its interim answer only when the head came
// without its whole body, which is the split's doing: it is left out of both.
void drop_interim(std::string& s) {
    constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    for (size_t at = s.find(interim); at != std::string::npos; at = s.find(interim, at)) {
        s.erase(at, interim.size());
    }
}

// The requests of the stream in the order the reader takes them, as parse
// frames them: the bytes of each whole one.
std::vector<std::string> whole_requests(std::string_view stream) {
    std::vector<std::string> found;
    std::string bytes(stream);
    for (size_t pos = 0; pos < bytes.size();) {
        const ParseResult r =
            parse_request(bytes.data() + pos, static_cast<int>(bytes.size() - pos));
        if (r.request != nullptr) free_request(r.request);
        const int offset = r.offset;
        if (r.outcome != PARSE_COMPLETE || offset <= 0) break;
        found.push_back(bytes.substr(pos, static_cast<size_t>(offset)));
        pos += static_cast<size_t>(offset);
    }
    return found;
}

// The one way the two runs may differ. An echo carries no length: its client
// sees its end by the close, which comes once the connection has been idle for
// a moment after it. A run whose next write came late is cut there: its
// answers are then exactly the other run's up to the end of an echo, and an
// echo answer is its request's own bytes.
bool cut_after_echo(const std::string& shorter, const std::string& longer,
                    std::string_view stream) {
    if (shorter.size() >= longer.size() || longer.compare(0, shorter.size(), shorter) != 0)
        return false;
    for (std::string request : whole_requests(stream)) {
        mask_dates(request);
        if (shorter.ends_with(request)) return true;
    }
    return false;
}

}  // namespace

// Programs start as the server starts them, sharing this process's memory
// until their execve (about 4 times the inputs a second of a fork here, see
// fuzz/README.md), so the quarantine's size costs no time; ASan's default of
// 256 MB only raises the target's peak memory (334 MB against 133 MB in 30 s).
// 64 MB still holds the blocks freed over several inputs. ASAN_OPTIONS
// overrides it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    make_site();
    g_listen = make_listener();
    atexit(remove_site);
    // The log lines go to standard output (silenced by -close_fd_mask): the
    // properties are about the answers, and a file per line would cost four
    // system calls for nothing they check.
    LOG_SetPrintLogPlaceFlag(0);
    std::thread(peer_loop).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Plan plan = decode(data, size);
    std::string whole = serve(plan, false);
    std::string split = serve(plan, true);
    mask_dates(whole);
    mask_dates(split);
    drop_interim(whole);
    drop_interim(split);
    if (whole == split) return 0;
    bool whole_shorter = whole.size() < split.size();
    if (cut_after_echo(whole_shorter ? whole : split, whole_shorter ? split : whole, plan.stream))
        return 0;
    size_t at = 0;
    while (at < whole.size() && at < split.size() && whole[at] == split[at]) ++at;
    std::fprintf(stderr, "answers differ at byte %zu (%zu bytes whole, %zu split, %zu writes)\n",
                 at, whole.size(), split.size(), plan.chunks.size() + 1);
    FUZZ_CHECK(whole == split);
    return 0;
}
