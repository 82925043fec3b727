// Start-up and the accept loop: the banner, a port that is taken, a restart,
// clients that send nothing, and one connection at a time without lock-outs.
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace vant {
namespace {

const std::string kBanner = "----- Echo Server -----\n";
const std::string kPage = "<p>page</p>\n";
const std::string kGetPage = "GET /page.html HTTP/1.1\r\n\r\n";

class Listener : public ServerTest {
   protected:
    void populate(Site& site) override { site.put("static_site/page.html", kPage); }
};

const std::string kPageAnswer = head_200(kPage.size(), "text/html") + kPage;

TEST_F(Listener, BannerAloneOnStandardOutput) {
    Client client;
    ASSERT_TRUE(client.send(kGetPage));
    EXPECT_EQ(mask_dates(read_framed(client)), kPageAnswer);
    EXPECT_EQ(server_.out(), kBanner);
    EXPECT_EQ(server_.err(), "");
}

TEST_F(Listener, PassThroughBytesShowByTheEndOfTheirRequest) {
    // The scanner copies bytes 128-255 to standard output; they must not wait
    // in a buffer of a server that runs until it is killed.
    Client client;
    ASSERT_TRUE(client.send("GET /page.html HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n"));
    client.shutdown_write();
    EXPECT_NE(client.read_all(), "");
    EXPECT_EQ(server_.out(), kBanner + "\xc3\xa9");
}

TEST_F(Listener, ClientThatSendsNothingLeavesNoTrace) {
    for (int i = 0; i < 3; ++i) {
        Client silent;
        ASSERT_TRUE(silent.connected());
    }
    // Once the server has closed them (a loaded machine may still hold the
    // last one when the next client comes), the next client is number 4.
    settled_descriptors(server_.pid());
    Client client;
    ASSERT_TRUE(client.send(kGetPage));
    EXPECT_EQ(mask_dates(read_framed(client)), kPageAnswer);
    std::string line = log_200(kClient, "GET", "/page.html", kPage.size());
    EXPECT_EQ(await_log(site_, 0, line), line);
}

TEST_F(Listener, LoneIdleConnectionStaysOpen) {
    Client client;
    ASSERT_TRUE(client.send(kGetPage));
    EXPECT_EQ(mask_dates(read_framed(client)), kPageAnswer);
    EXPECT_FALSE(client.closed_within(400));
    ASSERT_TRUE(client.send(kGetPage));
    EXPECT_EQ(mask_dates(read_framed(client)), kPageAnswer);
}

TEST_F(Listener, IdleConnectionGivesWayAndIsServedAgain) {
    // Each idle connection gives way to the next client and stays open: its
    // next request is served in turn, on the same client number as ever.
    Client first;
    ASSERT_TRUE(first.send(kGetPage));
    EXPECT_EQ(mask_dates(read_framed(first)), kPageAnswer);
    Client second;
    ASSERT_TRUE(second.send(kGetPage));
    EXPECT_EQ(mask_dates(read_framed(second)), kPageAnswer);
    for (Client* client : {&first, &second, &first}) {
        ASSERT_TRUE(client->send(kGetPage));
        EXPECT_EQ(mask_dates(read_framed(*client)), kPageAnswer);
    }
    // Sent while the other connection is served: answered once it is idle.
    ASSERT_TRUE(first.send(kGetPage));
    ASSERT_TRUE(second.send(kGetPage));
    EXPECT_EQ(mask_dates(read_framed(second)), kPageAnswer);
    EXPECT_EQ(mask_dates(read_framed(first)), kPageAnswer);
    const std::string line = log_200(kClient, "GET", "/page.html", kPage.size());
    std::string lines;
    for (int i = 0; i < 7; ++i) lines += line;
    EXPECT_EQ(await_log(site_, 0, lines), lines);
}

TEST_F(Listener, ManyKeptConnectionsAreAllServedAgain) {
    // The places between turns scale with the descriptors the server may
    // open: a hundred idle connections are all kept, and served again.
    constexpr int kKept = 100;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kKept; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->send(kGetPage));
        EXPECT_EQ(mask_dates(read_framed(*clients.back())), kPageAnswer) << i;
    }
    for (int i = 0; i < kKept; ++i) {
        ASSERT_TRUE(clients[i]->send(kGetPage));
        EXPECT_EQ(mask_dates(read_framed(*clients[i])), kPageAnswer) << i;
    }
}

TEST_F(Listener, BusyConnectionKeepsItsTurn) {
    // A request that is half received is never dropped for a waiting client:
    // once served, its head has its second.
    Client first;
    ASSERT_TRUE(first.send("GET /page.html HTTP/1.1\r\n"));
    pause_ms(100);  // first is served
    Client second;
    ASSERT_TRUE(second.send(kGetPage));
    EXPECT_EQ(second.read_for(200), "");
    ASSERT_TRUE(first.send("\r\n"));
    EXPECT_EQ(mask_dates(read_framed(first)), kPageAnswer);
    EXPECT_EQ(mask_dates(read_framed(second)), kPageAnswer);
}

TEST_F(Listener, RestartAfterServerClosedConnections) {
    for (int i = 0; i < 3; ++i) {  // the server closes first: its sockets linger in TIME_WAIT
        Client client;
        ASSERT_TRUE(client.send("PUT / HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.read_all(), "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n");
    }
    EXPECT_EQ(server_.stop(), "");
    Server again(site_);
    std::string why;
    ASSERT_TRUE(again.start(&why)) << why;
    Client client;
    ASSERT_TRUE(client.send(kGetPage));
    EXPECT_EQ(mask_dates(read_framed(client)), kPageAnswer);
    EXPECT_EQ(again.stop(), "");
}

TEST(ListenerStartup, OutOfDescriptorsIsNoReasonToEnd) {
    if (under_valgrind()) GTEST_SKIP() << "memcheck itself needs more than four descriptors";
    // Standard streams and the listening socket fill the limit: every accept
    // fails for want of a descriptor, and the server waits and tries again.
    Site site;
    Server server(site);
    server.spawn(4);
    Client client;
    ASSERT_TRUE(client.connected());  // completed by the kernel, never accepted
    EXPECT_EQ(server.wait_exit(500), -1) << server.out();
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.out(), kBanner);
    EXPECT_EQ(server.stop(), "");
}

// Started with the standard streams closed, the server puts /dev/null on them:
// its sockets get the usual numbers, and neither the scanner's pass-through
// bytes nor a diagnostic reaches a client.
TEST(ListenerStartup, ClosedStandardStreamsStayOffTheWire) {
    Site site;
    site.put("static_site/page.html", kPage);
    site.put("cgi/noexec", "#!/bin/sh\necho never\n", 0644);
    Server server(site);
    server.close_standard_streams();
    std::string why;
    ASSERT_TRUE(server.start(&why)) << why;
    {
        Client client;
        ASSERT_TRUE(client.send("GET /gone HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n"));
        EXPECT_EQ(client.read_all(), "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
    }
    {
        Client client;
        ASSERT_TRUE(client.send("GET /cgi/noexec HTTP/1.1\r\n\r\n" + kGetPage));
        EXPECT_EQ(client.read_all(),
                  "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n");
    }
    {
        Client client;
        ASSERT_TRUE(client.send(kGetPage));
        EXPECT_EQ(mask_dates(read_framed(client)), kPageAnswer);
    }
    const std::string log =
        "[T] [ERROR]  [client 4]\r\n\t[404 Not Found]  ./static_site/gone: No such file or "
        "directory  [respond.cpp] [line:N] [file_status]\n"
        "[T] [ERROR]  [client 4]\r\n\t[500 Internal Server Error] The server internal resource "
        "(cgi) failed to execute the request.  [cgi.cpp] [line:N] [new_cgi]\n"
        "[T] [ACCESS]  [client 4] request: [GET /page.html HTTP/1.1] respond: [HTTP/1.1 200 OK] "
        "12  [dispatch.cpp] [line:N] [request2respond]\n";
    EXPECT_EQ(await_log(site, 0, log), log);
    const std::vector<std::string> fds = settled_descriptors(server.pid());
    ASSERT_GE(fds.size(), 4u);
    for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(fds[fd], std::to_string(fd) + " -> /dev/null");
    EXPECT_EQ(server.stop(), "");
}

TEST(ListenerStartup, PortTakenIsFatal) {
    int taken = take_port();
    ASSERT_GE(taken, 0);

    Site site;
    Server server(site);
    server.spawn();
    EXPECT_EQ(server.wait_exit(10000), 1);
    const std::regex line(R"(\[line:\d+\])");
    EXPECT_EQ(std::regex_replace(server.out(), line, "[line:N]"),
              kBanner + "[ERROR]  Failed binding socket.  [line:N] [main]\n");
    EXPECT_EQ(server.stop(), "");
    close(taken);
}

}  // namespace
}  // namespace vant
