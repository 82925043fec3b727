// Shared fixture of the CGI gateway's tests: a private working directory with its
// own cgi/ and LOG/, a real loopback TCP pair standing for the client, hand-built
// request records, and one call that runs a request through the entry the
// dispatcher calls (handle_cgi_turn) and collects what came out.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cgi.h"
#include "context.h"
#include "log.h"
#include "output.h"
#include "parse.h"
#include "sandbox.h"

namespace cgi_test {

namespace fs = std::filesystem;

// A request record built by hand, as the parser would leave it.
class TestRequest {
   public:
    TestRequest(const char* method, const char* uri,
                std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
        snprintf(req_.http_version, sizeof req_.http_version, "HTTP/1.1");
        snprintf(req_.http_method, sizeof req_.http_method, "%s", method);
        snprintf(req_.http_uri, sizeof req_.http_uri, "%s", uri);
        for (const auto& [name, value] : headers) add_header(name, value);
    }
    TestRequest& add_header(const char* name, const char* value) {
        Request_header h{};
        snprintf(h.header_name, sizeof h.header_name, "%s", name);
        snprintf(h.header_value, sizeof h.header_value, "%s", value);
        headers_.push_back(h);
        return *this;
    }
    // A body as after a "Content-Length" line: content_length bytes and a NUL.
    TestRequest& body(std::string bytes) {
        body_ = std::move(bytes);
        has_body_ = true;
        return *this;
    }
    Request* get() {
        req_.headers = headers_.empty() ? nullptr : headers_.data();
        req_.header_count = static_cast<int>(headers_.size());
        req_.content_length = has_body_ ? static_cast<int>(body_.size()) : 0;
        req_.message_body = has_body_ ? body_.data() : nullptr;
        return &req_;
    }

   private:
    Request req_{};
    std::vector<Request_header> headers_;
    std::string body_;
    bool has_body_ = false;
};

// What one call of the gateway produced.
struct Outcome {
    int result = -1;
    std::string wire;  // every byte the client received
    std::string stdout_text;
    int client_sock = -1;  // the server's end, as named in log lines
};

class CgiTest : public ::testing::Test {
   protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // as the server does: a gone reader is an error, not a signal
        ASSERT_FALSE(tmp_.path().empty());
        dir_ = tmp_.path();
        fs::create_directory(dir_ / "cgi");
        fs::create_directory(dir_ / "LOG");
        // File mode, as the server runs; every test starts with a fresh sink.
        LOG_SetPrintLogPlaceFlag(1);
        LOG_Init(reinterpret_cast<const unsigned char*>("run"), 8000);
    }

    void TearDown() override {
        EXPECT_TRUE(no_children_left()) << "a CGI program was left unreaped";
    }

    // What fn printed on standard output.
    template <typename Fn>
    std::string stdout_of(Fn&& fn) {
        sandbox::CaptureStdout capture;
        fn();
        return capture.finish();
    }

    // A program file under cgi/ with the given text and mode.
    void add_program(const char* name, const std::string& text, fs::perms mode = fs::perms(0755)) {
        const fs::path p = dir_ / "cgi" / name;
        std::ofstream(p, std::ios::binary) << text;
        fs::permissions(p, mode);
    }

    // The probe program under cgi/<name>.
    void add_probe(const char* name = "probe") {
        fs::create_symlink(CGI_PROBE, dir_ / "cgi" / name);
    }

    // Runs the request through handle_cgi_turn as the dispatcher calls it,
    // with nobody waiting, a loopback client bound to client_addr, and
    // `closing` for a request that asked for the close; collects the client's
    // bytes until the server end closes.
    Outcome run(Request* request, const char* client_addr = "127.0.0.1", bool closing = false) {
        return run_entry(request, client_addr, [closing](Request* r, char*, int sock) {
            Context cx(sock);  // nobody waits
            Respond* respond = init_respond();
            respond->closing = closing;
            const int result = handle_cgi_turn(r, respond, cx);
            out_flush(cx);
            free_respond(respond);
            return result;
        });
    }

    // The same through handle_cgi, the fixed form.
    Outcome run_fixed(Request* request) { return run_entry(request, "127.0.0.1", handle_cgi); }

    template <typename Entry>
    Outcome run_entry(Request* request, const char* client_addr, Entry entry) {
        Outcome out;
        auto [client, server] = connect_pair(client_addr);
        if (server < 0) {
            ADD_FAILURE() << "no loopback pair";
            if (client >= 0) close(client);
            return out;
        }
        std::thread reader([&out, fd = client] {
            char chunk[65536];
            for (int i = 0; i < 100000; ++i) {  // bounded; each read also times out
                ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                // A child's end interrupts this thread's read under valgrind.
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                out.wire.append(chunk, static_cast<size_t>(n));
            }
        });
        out.client_sock = server;
        std::vector<char> buf(29999, 'z');  // the lent connection buffer, not cleared
        out.stdout_text = stdout_of([&] { out.result = entry(request, buf.data(), server); });
        shutdown(server, SHUT_RDWR);
        reader.join();
        close(server);
        close(client);
        return out;
    }

    // Everything the log ring holds, oldest file first.
    std::string log_text() const {
        std::string all;
        for (const char* name : {"run_ 0.log", "run_ 1.log", "run_ 2.log"}) {
            std::ifstream in(dir_ / "LOG" / name, std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }

    fs::path dir_;

    // A connected loopback pair on an ephemeral port; the accepted end is the server's.
    static std::pair<int, int> connect_pair(const char* client_addr) {
        int lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lsock, 1) != 0 ||
            getsockname(lsock, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(lsock);
            return {-1, -1};
        }
        int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, client_addr, &from.sin_addr);
        timeval timeout{10, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        int server = -1;
        if (client >= 0 && bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            server = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
        }
        close(lsock);
        return {client, server};
    }

   private:
    sandbox::TempDir tmp_;  // the working directory while the test runs

    // True once every child of this process has been reaped (bounded wait for
    // programs that are still ending).
    static bool no_children_left() {
        for (int i = 0; i < 300; ++i) {
            reap_cgi_children();
            siginfo_t info{};
            if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD)
                return true;
            usleep(10000);
        }
        return false;
    }
};

// The lines of the probe's report that start with `tag` and a blank, without the tag.
inline std::vector<std::string> probe_lines(const std::string& report, const std::string& tag) {
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("in ", 0) == 0) break;  // the input bytes follow
        if (line.rfind(tag + " ", 0) == 0) lines.push_back(line.substr(tag.size() + 1));
    }
    return lines;
}

}  // namespace cgi_test
