// The connections kept between turns, on socket pairs, with the turn's clock
// set by the test: which kept connection is served next, and how long a
// closing one waits in the background for its answers to be taken.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "turn.h"
#include "turn_pool.h"

namespace {

// One connection: the server's end (kept by the pool under a descriptor of
// its own) and the client's.
struct Pair {
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
    ~Pair() {
        close(fds[0]);
        close(fds[1]);
    }
    int server() const { return fds[0]; }
    void client_sends(const std::string& bytes) const {
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    int fds[2] = {-1, -1};
};

// The clock reads what the test sets, and runs again afterwards.
class TurnPool : public ::testing::Test {
   protected:
    void TearDown() override {
        for (int fd; (fd = turn_take_waiting()) >= 0;) close(fd);
        turn_clock_set(1LL << 40);  // every lingering connection's time is up
        pool_end_lingering();
        turn_clock_set(-1);
    }
    // One look at the kept connections, as a turn makes it.
    static void look() {
        pollfd fds[kPoolWatchMax];
        bool listening = false;
        const nfds_t n = pool_watch_fill(-1, fds, &listening);
        ASSERT_FALSE(listening);
        ASSERT_GE(poll(fds, n, 0), 0);
        pool_take_events(fds, n);
    }
    // The bytes waiting on a connection the pool handed out, which it then closes.
    static std::string served(int fd) {
        char got[64];
        const ssize_t n = recv(fd, got, sizeof got, MSG_DONTWAIT);
        close(fd);
        return n > 0 ? std::string(got, static_cast<size_t>(n)) : std::string();
    }
};

TEST_F(TurnPool, KeptConnectionsAreServedInTheOrderTheySent) {
    Pair a, b, c;
    for (const Pair* p : {&a, &b, &c}) ASSERT_TRUE(turn_park(p->server()));
    turn_clock_set(1000);
    look();
    EXPECT_FALSE(pool_any_ready()) << "nobody has sent";
    b.client_sends("b");
    look();
    turn_clock_set(1001);
    c.client_sends("c");
    a.client_sends("a");
    look();
    std::string order;
    for (int fd; (fd = turn_take_waiting()) >= 0;) order += served(fd);
    // a and c were seen in the same look: either may come first.
    EXPECT_TRUE(order == "bac" || order == "bca") << order;
}

TEST_F(TurnPool, ClosingConnectionWaitsForItsAnswersAtMostTheBound) {
    Pair a;
    const std::string answer(1000, 'x');  // on its way: the client has not read it
    ASSERT_EQ(send(a.server(), answer.data(), answer.size(), 0),
              static_cast<ssize_t>(answer.size()));
    turn_clock_set(5000);
    ASSERT_TRUE(turn_linger(a.server()));
    close(a.fds[0]);  // the caller's close leaves the pool's copy open
    a.fds[0] = -1;
    for (const long long at : {5000LL, 5000LL + kLingerMs - 1}) {
        turn_clock_set(at);
        pool_end_lingering();
        pollfd client{a.fds[1], POLLRDHUP, 0};
        EXPECT_EQ(poll(&client, 1, 0), 0) << "closed " << at - 5000 << " ms in";
    }
    turn_clock_set(5000 + kLingerMs);
    pool_end_lingering();
    // The pool's copy is closed: the client reads the answer, then the end.
    char got[2048];
    EXPECT_EQ(read(a.fds[1], got, sizeof got), static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(read(a.fds[1], got, sizeof got), 0);
}

}  // namespace
