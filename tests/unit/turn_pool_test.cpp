// The connections kept between turns, on socket pairs, with the turn's clock
// set by the test: which kept connection is served next, and how long a
// closing one waits in the background for its answers to be taken; and when
// a turn others wait for is over.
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
        look();  // the kept ones whose clients have gone are closed
        for (int fd; (fd = turn_take_waiting()) >= 0;) close(fd);
        turn_clock_set(1LL << 40);  // every lingering connection's time is up
        pool_end_lingering();
        turn_clock_set(-1);
    }
    // One look at the kept connections, as a turn makes it.
    static void look() {
        std::vector<pollfd> fds;
        bool listening = false;
        const size_t n = pool_watch_fill(-1, fds, &listening);
        ASSERT_FALSE(listening);
        ASSERT_GE(poll(fds.data(), n, 0), 0);
        pool_take_events(fds.data(), n);
    }
    // What the line read of the connection it hands out next ("" for none),
    // which is then closed.
    static std::string serve_next() {
        const int fd = turn_take_waiting();
        if (fd < 0) return "";
        char got[64];
        const size_t n = turn_take_carry(got, sizeof got);
        close(fd);
        return std::string(got, n);
    }
};

// A connection is ready for a turn once it has sent a whole head: the line
// serves the ready ones in the order they became so, and one that has sent
// nothing or part of a head only when none is ready.
TEST_F(TurnPool, ConnectionsAreServedInTheOrderTheirHeadsCame) {
    Pair a, b, c, idle, partial;
    for (const Pair* p : {&a, &b, &c, &idle, &partial}) ASSERT_TRUE(turn_park(p->server()));
    turn_clock_set(1000);
    partial.client_sends("GET / HTTP/1.1\r\nHost");
    b.client_sends("GET /b HTTP/1.1\r\n");
    look();
    EXPECT_FALSE(pool_any_ready()) << "no head is whole";
    turn_clock_set(1001);
    b.client_sends("\r\n");
    look();
    EXPECT_TRUE(pool_any_ready());
    turn_clock_set(1002);
    c.client_sends("GET /c HTTP/1.1\n\n");
    look();
    turn_clock_set(1003);
    a.client_sends("GET /a HTTP/1.1\r\n\r\nGET /a2");
    look();
    EXPECT_EQ(serve_next(), "GET /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(serve_next(), "GET /c HTTP/1.1\n\n");
    EXPECT_EQ(serve_next(), "GET /a HTTP/1.1\r\n\r\nGET /a2");
    EXPECT_EQ(serve_next(), "GET / HTTP/1.1\r\nHost") << "part of a head, with nobody ready";
    EXPECT_EQ(serve_next(), "") << "the idle one waits";
}

// A connection parked with requests unanswered joins the end of the line at once.
TEST_F(TurnPool, ParkedWithAWholeRequestJoinsTheEndOfTheLine) {
    Pair a, b;
    turn_clock_set(1000);
    b.client_sends("GET /b HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(turn_park(b.server()));
    look();
    turn_clock_set(1001);
    const std::string carry = "GET /a HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(turn_park(a.server(), carry.data(), carry.size()));
    EXPECT_EQ(serve_next(), "GET /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(serve_next(), carry);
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

// When a turn others wait for is over: after its one further request, or
// once it has held the server the whole bound, whichever comes first.
TEST(TurnRule, EndsAfterOneRequestOrTheBound) {
    const struct {
        long long noticed_ms;  // -1: nobody waits
        int begun;
        long long now_ms;
        bool over;
    } rows[] = {
        {-1, 5, 1LL << 40, false},                  // nobody waits: never over
        {1000, 0, 1000 + kTurnLimitMs - 1, false},  // its request still to come
        {1000, 0, 1000 + kTurnLimitMs, true},       // the bound
        {1000, kRequestsWhileOthersWait, 1001, true},
    };
    for (const auto& r : rows) {
        Turn turn;
        turn.noticed_ms = r.noticed_ms;
        turn.begun_while_waited = r.begun;
        EXPECT_EQ(turn.over(r.now_ms), r.over) << r.noticed_ms << " " << r.begun << " " << r.now_ms;
    }
}

}  // namespace
