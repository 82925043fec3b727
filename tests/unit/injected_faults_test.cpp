// Failures the system cannot be made to produce on demand, injected into the
// server's modules: the unit tests link with --wrap=realloc and
// --wrap=setsockopt, so the calls of vant_core go through the wrappers below,
// which fail on request and otherwise pass the call on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "connection.h"
#include "fast_head.h"
#include "parse.h"
#include "parsing_state.h"
#include "request_ptr.h"
#include "sandbox.h"

namespace {

std::atomic<bool> g_fail_realloc{false};
std::atomic<bool> g_fail_rcvtimeo{false};

}  // namespace

extern "C" {
void* __real_realloc(void* p, size_t n);
int __real_setsockopt(int fd, int level, int name, const void* value, socklen_t len);

void* __wrap_realloc(void* p, size_t n) {
    if (g_fail_realloc) return nullptr;
    return __real_realloc(p, n);
}

int __wrap_setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    if (level == SOL_SOCKET && name == SO_RCVTIMEO) {
        if (g_fail_rcvtimeo) {
            errno = ENOPROTOOPT;
            return -1;
        }
    }
    return __real_setsockopt(fd, level, name, value, len);
}
}

namespace {

// The text arena cannot grow: the request is a failed parse (answered 400),
// whichever text needed the room, and the process goes on.
TEST(InjectedFaults, ArenaThatCannotGrowFailsTheParse) {
    struct {
        const char* desc;
        std::string data;
    } const cases[] = {
        {"a white-space run", "GET / HTTP/1.1\r\nX:" + std::string(200, ' ') + "v\r\n\r\n"},
        {"a text", "GET /" + std::string(200, 'u') + " HTTP/1.1\r\n\r\n"},
    };
    fast_head_set_enabled(false);  // the grammar's arena is what this test starves
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        // A small arena, so that this request must grow it.
        free(parsing_arena.bytes);
        parsing_arena = {static_cast<char*>(malloc(64)), 64, 0};
        std::string bytes = c.data;
        int offset = -1;
        sandbox::CaptureStderr err;
        g_fail_realloc = true;
        RequestPtr request(parse(bytes.data(), static_cast<int>(bytes.size()), 3, &offset));
        g_fail_realloc = false;
        EXPECT_EQ(err.finish(), "memory exhausted\n");
        EXPECT_EQ(request, nullptr);
        EXPECT_EQ(parse_last_outcome(), PARSE_INVALID);
        EXPECT_EQ(offset, static_cast<int>(bytes.size()));
        // With memory back, the same bytes parse.
        RequestPtr again(parse(bytes.data(), static_cast<int>(bytes.size()), 3, &offset));
        EXPECT_NE(again, nullptr);
    }
    fast_head_set_enabled(true);
}

// A listening socket on a port the kernel picks, and a client connected to it.
struct Listener {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    Listener() {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 5) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    int connect_client() const {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            close(c);
            return -1;
        }
        return c;
    }
};

// The reader's waits are polls on a non-blocking socket, never a receive
// time-out: with every time-out refused, an idle connection still gives way to
// a client waiting to be accepted.
TEST(InjectedFaults, ReceiveTimeOutRefusedStillHandsOver) {
    Listener listener;
    ASSERT_GE(listener.fd, 0);
    int idle = listener.connect_client();
    ASSERT_GE(idle, 0);
    int served = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(served, 0);
    int waiting = listener.connect_client();  // stays in the listen queue
    ASSERT_GE(waiting, 0);

    g_fail_rcvtimeo = true;
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        handle_connection(served, listener.fd);
        returned = true;
    });
    for (int waited = 0; waited < 3000 && !returned; waited += 10) usleep(10 * 1000);
    EXPECT_TRUE(returned) << "the idle connection kept its turn";
    if (!returned) shutdown(idle, SHUT_WR);  // ends the read the reader is stuck in
    reader.join();
    g_fail_rcvtimeo = false;
    close(served);
    close(idle);
    close(waiting);
}

}  // namespace
