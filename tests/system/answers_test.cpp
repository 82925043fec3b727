// The answer to every kind of request, on the wire and in LOG/run_ 0.log (files,
// errors, refused paths, the echo, CGI programs), each sent whole and one byte
// per write on a fresh connection; and what the server keeps open afterwards.
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace vant {
namespace {

const std::string kIndex = "<!DOCTYPE html>\n<title>fixture</title>\n<p>index</p>\n";

std::string bytes_with_nul(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return s;
}

const std::string kHello =
    "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nhello'\n";

class Answers : public ServerTest {
   protected:
    void populate(Site& site) override {
        site.put("static_site/index.html", kIndex);
        site.copy_from_source("static_site/images/diamond.gif");
        site.put("static_site/empty.txt", "");
        site.put("static_site/edge.bin", bytes_with_nul(29998));
        site.put("static_site/cgi/page.txt", "not a program\n");
        site.put("static_site/dir/inner.txt", "x");
        site.put("cgi/hello", kHello, 0755);
        site.put("cgi/body", kBodyProgram, 0755);
    }
    std::string gif() const { return slurp(site_.path("static_site/images/diamond.gif")); }
};

struct Case {
    const char* desc;
    std::string request;
    std::string answer;  // with Date and Last-modified values masked
    std::string log;     // what the request adds to the log, time stamps masked
    bool closes;         // the server ends the connection after the answer
};

template <size_t N>
void run_cases(const Site& site, int server, const Case (&cases)[N]) {
    for (const Case& c : cases) {
        for (bool bytewise : {false, true}) {
            // The connection before is closed on the server's side too (a
            // slow server may still hold it): this one is client 4 again.
            settled_descriptors(server);
            SCOPED_TRACE(std::string(c.desc) +
                         (bytewise ? ", one byte per write" : ", all at once"));
            std::string before = site.log();
            Client client;
            ASSERT_TRUE(client.connected());
            ASSERT_TRUE(bytewise ? client.send_bytewise(c.request) : client.send(c.request));
            const long long sent = clock_ms();
            std::string got =
                c.closes ? client.read_all() : read_framed(client, c.request.starts_with("HEAD "));
            EXPECT_EQ(mask_dates(got), c.answer);
            if (c.closes) {
                // An error answer closes at once, after a drain of at most
                // 0.5 s; an echo once its connection has been idle 0.1 s.
                EXPECT_TRUE(client.closed_within(0));
                EXPECT_LT(clock_ms() - sent, 2000) << "the close came late";
            } else {
                EXPECT_FALSE(client.closed_within(100)) << "a kept-alive connection was closed";
            }
            EXPECT_EQ(mask_stamps(site.log().substr(before.size())), c.log);
        }
    }
}

const std::string k404 = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";

TEST_F(Answers, FilesServedWhole) {
    std::string edge = bytes_with_nul(29998);
    const Case cases[] = {
        {"GET / serves index.html", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
         head_200(kIndex.size(), "text/html") + kIndex,
         log_200(kClient, "GET", "/index.html", kIndex.size()), false},
        {"GET of an image with NUL bytes", "GET /images/diamond.gif HTTP/1.1\r\n\r\n",
         head_200(gif().size(), "image/gif") + gif(),
         log_200(kClient, "GET", "/images/diamond.gif", gif().size()), false},
        {"GET of an empty file", "GET /empty.txt HTTP/1.1\r\n\r\n", head_200(0, "text/txt"),
         log_200(kClient, "GET", "/empty.txt", 0), false},
        {"GET of a 29998-byte file", "GET /edge.bin HTTP/1.1\r\n\r\n",
         head_200(29998, "application/bin") + edge, log_200(kClient, "GET", "/edge.bin", 29998),
         false},
        {"HEAD: the GET head, no body, length 0 logged",
         "HEAD /images/diamond.gif HTTP/1.1\r\n\r\n", head_200(gif().size(), "image/gif"),
         log_200(kClient, "HEAD", "/images/diamond.gif", 0), false},
        {"HEAD under /cgi/ is a file of the document root", "HEAD /cgi/page.txt HTTP/1.1\r\n\r\n",
         head_200(14, "text/txt"), log_200(kClient, "HEAD", "/cgi/page.txt", 0), false},
        {"sentinel", "GET / HTTP/1.1\r\n\r\n", head_200(kIndex.size(), "text/html") + kIndex,
         log_200(kClient, "GET", "/index.html", kIndex.size()), false},
    };
    run_cases(site_, server_.pid(), cases);
}

// A file answered once is answered again from memory: HEAD and GET after it,
// on the connection that asked first and on a new one, get what the first
// answers got.
TEST_F(Answers, FileAnsweredAgainAfterItsFirstGet) {
    const std::string get = head_200(kIndex.size(), "text/html") + kIndex;
    const std::string head = head_200(kIndex.size(), "text/html");
    const std::string get_line = log_200(kClient, "GET", "/index.html", kIndex.size());
    const std::string head_line = log_200(kClient, "HEAD", "/index.html", 0);
    const std::string before = site_.log();
    {
        Client client;
        for (const char* method : {"GET", "HEAD", "GET", "HEAD"}) {
            SCOPED_TRACE(method);
            const bool is_head = std::string(method) == "HEAD";
            ASSERT_TRUE(client.send(std::string(method) + " /index.html HTTP/1.1\r\n\r\n"));
            EXPECT_EQ(mask_dates(read_framed(client, is_head)), is_head ? head : get);
        }
    }
    Client again;
    ASSERT_TRUE(again.send("HEAD /index.html HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(mask_dates(read_framed(again, true)), head);
    const std::string log = get_line + head_line + get_line + head_line + head_line;
    EXPECT_EQ(await_log(site_, before.size(), log), log);
}

TEST_F(Answers, LargeFileStreamedWithExactLength) {
    std::string large = bytes_with_nul(5 * 1024 * 1024);
    site_.put("static_site/large.bin", large);
    const Case cases[] = {
        {"GET of a 5 MiB file", "GET /large.bin HTTP/1.1\r\n\r\n",
         head_200(large.size(), "application/bin") + large,
         log_200(kClient, "GET", "/large.bin", large.size()), false},
        {"HEAD of a 5 MiB file", "HEAD /large.bin HTTP/1.1\r\n\r\n",
         head_200(large.size(), "application/bin"), log_200(kClient, "HEAD", "/large.bin", 0),
         false},
    };
    run_cases(site_, server_.pid(), cases);
}

TEST_F(Answers, NotFoundEndsTheConnection) {
    const Case cases[] = {
        {"missing file", "GET /missing.html HTTP/1.1\r\n\r\n", k404,
         log_missing(kClient, "./static_site/missing.html"), true},
        {"HEAD of a missing file", "HEAD /missing.html HTTP/1.1\r\n\r\n", k404,
         log_missing(kClient, "./static_site/missing.html"), true},
        {"\"/cgi\" is a file request: here a directory", "GET /cgi HTTP/1.1\r\n\r\n", k404,
         log_unservable(kClient, "./static_site/cgi", " Is a directory", reporter("respond.cpp", "respond_GET_200")),
         true},
        {"HEAD never runs a program", "HEAD /cgi/hello HTTP/1.1\r\n\r\n", k404,
         log_missing(kClient, "./static_site/cgi/hello"), true},
        {"a directory", "GET /dir HTTP/1.1\r\n\r\n", k404,
         log_unservable(kClient, "./static_site/dir", " Is a directory", reporter("respond.cpp", "respond_GET_200")),
         true},
    };
    run_cases(site_, server_.pid(), cases);
}

TEST_F(Answers, RefusedPathsTouchNothing) {
    // Files a refused URI would reach if it were followed.
    site_.put("secret.txt", "outside the document root\n");
    site_.put("static_site/secret.txt", "inside\n");
    const Case cases[] = {
        {"\"..\" under /", "GET /../secret.txt HTTP/1.1\r\n\r\n", k404,
         log_refused(kClient, "/../secret.txt"), true},
        {"\"..\" at the end", "HEAD /dir/.. HTTP/1.1\r\n\r\n", k404,
         log_refused(kClient, "/dir/.."), true},
        {"\"..\" before a query", "GET /dir/..?x HTTP/1.1\r\n\r\n", k404,
         log_refused(kClient, "/dir/..?x"), true},
        {"\"..\" under /cgi/", "GET /cgi/../secret.txt HTTP/1.1\r\n\r\n", k404,
         log_refused(kClient, "/cgi/../secret.txt"), true},
        {"\"..\" in a CGI POST", "POST /cgi/../cgi/hello HTTP/1.1\r\n\r\n", k404,
         log_refused(kClient, "/cgi/../cgi/hello"), true},
        {"no leading \"/\"", "GET secret.txt HTTP/1.1\r\n\r\n", k404,
         log_refused(kClient, "secret.txt"), true},
        {"dots that are not a segment", "GET /..secret.txt HTTP/1.1\r\n\r\n", k404,
         log_missing(kClient, "./static_site/..secret.txt"), true},
        {"\"..\" in a CGI query is no path", "GET /cgi/hello?up=/.. HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", false},
    };
    run_cases(site_, server_.pid(), cases);
}

TEST_F(Answers, ErrorStatusLines) {
    const Case cases[] = {
        {"unparsable", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n",
         log_400(kClient), true},
        {"PUT", "PUT / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n", log_501(kClient, "PUT"),
         true},
        {"lower-case get", "get / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n", log_501(kClient, "get"),
         true},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n",
         "HTTP/1.1 505 HTTP Version not supported\r\nConnection: close\r\n\r\n",
         log_505(kClient, "HTTP/1.0"), true},
        {"505 comes before 501", "BREW / HTTP/1.0\r\n\r\n",
         "HTTP/1.1 505 HTTP Version not supported\r\nConnection: close\r\n\r\n",
         log_505(kClient, "HTTP/1.0"), true},
    };
    run_cases(site_, server_.pid(), cases);
    EXPECT_NE(server_.err().find("syntax error"), std::string::npos) << server_.err();
}

// Log lines are compared with their source lines masked; this one site is
// held to its exact line, so the reporter fields stay true. The file and
// function are written out; the line is the one statement that writes every
// file 404 line.
TEST_F(Answers, ReporterLineIsTheSourceLine) {
    Client client;
    ASSERT_TRUE(client.send("GET /missing.html HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_all(), k404);
    const int line = source_line("src/respond.cpp", "int log_file_404(", "__LINE__");
    ASSERT_GT(line, 0);
    const std::string reporter =
        "  [respond.cpp] [line:" + std::to_string(line) + "] [file_status]\n";
    std::string log = site_.log();
    for (int waited = 0; log.find(reporter) == std::string::npos && waited < 2000; waited += 20) {
        pause_ms(20);
        log = site_.log();
    }
    EXPECT_NE(log.find(reporter), std::string::npos) << log;
}

TEST_F(Answers, EchoAndPrograms) {
    std::string post =
        "POST /form HTTP/1.1\r\nContent-Length: 7\r\n\r\n" + std::string("a\0b\r\nc!", 7);
    site_.put("cgi/noexec", "#!/bin/sh\necho never\n", 0644);
    const Case cases[] = {
        {"POST echo, NUL byte included", post, post, "", true},
        {"POST echo without a body", "POST / HTTP/1.1\r\n\r\n", "POST / HTTP/1.1\r\n\r\n", "",
         true},
        {"CGI GET", "GET /cgi/hello HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", false},
        {"CGI POST gets its body", "POST /cgi/body HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\na=1", "", false},
        {"missing program", "GET /cgi/missing HTTP/1.1\r\n\r\n", k404,
         log_missing(kClient, "./cgi/missing"), true},
        {"GET under /cgi/ asks for a program, though the document root has the file",
         "GET /cgi/page.txt HTTP/1.1\r\n\r\n", k404, log_missing(kClient, "./cgi/page.txt"), true},
        {"so does a POST there: no echo", "POST /cgi/page.txt HTTP/1.1\r\n\r\n", k404,
         log_missing(kClient, "./cgi/page.txt"), true},
        {"program that cannot start", "GET /cgi/noexec HTTP/1.1\r\n\r\n",
         "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n",
         "[T] [ERROR]  [client 4]\r\n\t[500 Internal Server Error] The server internal "
         "resource "
         "(cgi) failed to execute the request.  [cgi.cpp] [line:N] [new_cgi]\n",
         true},
    };
    run_cases(site_, server_.pid(), cases);
}

// The server's open descriptors, each as "number -> target", but for the log
// file that the sink keeps open between lines. The server is this test
// process's only child.
std::set<std::string> server_descriptors() {
    const std::string self = std::to_string(getpid());
    const std::string server = slurp("/proc/" + self + "/task/" + self + "/children");
    std::set<std::string> fds;
    std::error_code ec;
    const std::string dir = "/proc/" + server.substr(0, server.find(' ')) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target.find("/LOG/run_ ") != std::string::npos) continue;
        if (target == "anon_inode:inotify") continue;  // the change watches, kept as the log is
        fds.insert(entry.path().filename().string() + " -> " + target);
    }
    return fds;
}

TEST_F(Answers, NoDescriptorOutlivesItsConnection) {
    // Every path that opens a file, a pipe or a process handle for a request,
    // normal and failing, then the server back in its accept loop.
    site_.put("static_site/large.bin", bytes_with_nul(4 * 1024 * 1024));
    site_.put("cgi/noexec", "#!/bin/sh\necho never\n", 0644);
    const std::set<std::string> before = server_descriptors();
    ASSERT_FALSE(before.empty());
    {
        Client client;
        ASSERT_TRUE(
            client.send("GET / HTTP/1.1\r\n\r\nHEAD /edge.bin HTTP/1.1\r\n\r\n"
                        "GET /large.bin HTTP/1.1\r\n\r\nGET /cgi/hello HTTP/1.1\r\n\r\n"
                        "POST /cgi/body HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1"
                        "POST /echo HTTP/1.1\r\n\r\n"));
        client.shutdown_write();
        EXPECT_NE(client.read_all(), "");
    }
    for (const char* request :
         {"GET /dir HTTP/1.1\r\n\r\n", "GET /cgi/noexec HTTP/1.1\r\n\r\n",
          "GET /cgi/missing HTTP/1.1\r\n\r\n", "GET /../x HTTP/1.1\r\n\r\n", "BAD\r\n\r\n"}) {
        Client client;
        ASSERT_TRUE(client.send(request));
        EXPECT_NE(client.read_all(), "") << request;
    }
    {
        Client leaving;  // gone in the middle of a streamed body
        ASSERT_TRUE(leaving.send("GET /large.bin HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(leaving.read_n(16), "HTTP/1.1 200 OK\r");
    }
    std::set<std::string> after;
    for (int i = 0; i < 200 && (after = server_descriptors()) != before; ++i) usleep(10000);
    EXPECT_EQ(after, before);
}

TEST_F(Answers, ProgramsInheritOnlyTheStandardStreams) {
    // Every descriptor the server holds is close-on-exec: the listening and the
    // client socket never reach a program. (3 is the listing's own directory.)
    site_.put("cgi/fds",
              "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\n\\r\\n'\nexec /bin/ls /proc/self/fd\n",
              0755);
    Client client;
    ASSERT_TRUE(client.send("GET /cgi/fds HTTP/1.1\r\n\r\n"));
    client.shutdown_write();
    EXPECT_EQ(client.read_all(), "HTTP/1.1 200 OK\r\n\r\n0\n1\n2\n3\n");
}

}  // namespace
}  // namespace vant
