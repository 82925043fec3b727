// How a program's output becomes an answer the client can delimit: classic CGI
// heads under a status line, whole answers as written, lengths honoured and cut
// at, the 500 answer for output that is none, and real clients (curl,
// Chromium, Python http.client) reading them; every error answer says
// "Connection: close"; a process limit that stops the fork gives 500.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "harness.h"

namespace vant {
namespace {

const std::string kPage = "<p>page</p>\n";
const std::string kPageAnswer = head_200(static_cast<long long>(kPage.size()), "text/html") + kPage;
const std::string kAnswer500 = "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n";

// Programs of these tests: /bin/sh scripts whose output is one printf, or a
// few with pauses between them so the head arrives in pieces.
std::string program(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

class CgiAnswers : public ServerTest {
   protected:
    void populate(Site& site) override {
        site.put("static_site/page.html", kPage);
        const std::vector<std::pair<std::string, std::string>> programs = {
            {"classic", "printf 'Content-Type: text/html\\n\\n<p>classic</p>\\n'"},
            {"sized", "printf 'Content-Type: text/plain\\r\\nContent-Length: 3\\r\\n\\r\\nabc'"},
            {"status",
             "printf 'Status: 404 Not Found\\nContent-Type: text/plain\\nContent-Length: 5\\n\\n"
             "nope!'"},
            {"lower", "printf 'status: 403 Forbidden\\ncontent-LENGTH: 2\\nX-Two:  a  b \\n\\nno'"},
            {"code", "printf 'Status: 204\\n\\n'"},
            {"location", "printf 'Location: /page.html\\r\\n\\r\\n'"},
            {"moved",
             "printf 'Status: 301 Moved Permanently\\nLocation: /page.html\\nContent-Length: 0"
             "\\n\\n'"},
            {"pieces",
             "printf 'Content-Ty'\n/bin/sleep 0.1\nprintf 'pe: text/plain\\r'\n/bin/sleep 0.1\n"
             "printf '\\n\\r'\n/bin/sleep 0.1\nprintf '\\nbody'"},
            {"classic_excess", "printf 'Content-Length: 2\\n\\nabcdef'"},
            {"classic_short", "printf 'Content-Length: 9\\n\\nabc'"},
            {"whole", "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok'"},
            {"whole_pieces",
             "printf 'HT'\n/bin/sleep 0.1\nprintf 'TP/1.1 200 OK\\r\\nContent-length: 2\\r\\n\\r'\n"
             "/bin/sleep 0.1\nprintf '\\nok'"},
            {"whole_excess",
             "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\nabc"
             "HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\nxyz'"},
            {"whole_short", "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 9\\r\\n\\r\\nabc'"},
            {"whole_unsized", "printf 'HTTP/1.1 200 OK\\r\\n\\r\\nuntil the close'"},
            {"whole_two_lengths",
             "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\nContent-Length: 3\\r\\n\\r\\n"
             "abc'"},
            {"empty", "exit 0"},
            {"text", "printf 'hello, world\\n'"},
            {"prefix", "printf 'HT'"},
            {"head_cut", "printf 'Content-Type: text/plain\\n'"},
            {"head_long", "printf 'X-Long: %05000d\\n\\nbody' 0"},
            {"bad_status", "printf 'Status: abc\\n\\n'"},
            {"bad_line", "printf 'Content-Type: text/plain\\nno colon here\\n\\n'"},
            {"bad_length", "printf 'Content-Length: 1x\\n\\nabc'"},
            // Heads that would frame an answer two ways, or leave a body where none may be.
            {"whole_204",
             "printf 'HTTP/1.1 204 No Content\\r\\nContent-Length: 5\\r\\n\\r\\nhello'"},
            {"whole_304",
             "printf 'HTTP/1.1 304 Not Modified\\r\\nContent-Length: 5\\r\\n\\r\\nhello'"},
            {"status_204", "printf 'Status: 204 No Content\\nContent-Length: 5\\n\\nhello'"},
            {"two_lengths",
             "printf 'Content-Type: text/plain\\nContent-Length: 3\\nContent-Length: 4\\n\\n"
             "abcd'"},
            {"coding_length", "printf 'Transfer-Encoding: chunked\\nContent-Length: 3\\n\\nabc'"},
            {"coding_unchunked",
             "printf 'Content-Type: text/plain\\nTransfer-Encoding: chunked\\n\\nnot chunked'"},
            {"status_cr", "printf 'Status: 302 Fo\\rund\\nLocation: /page.html\\n\\n'"},
            {"location_cr", "printf 'Location: /page.html\\rX-Evil: 1\\n\\n'"},
            {"whole_nul",
             "printf 'HTTP/1.1 200 OK\\r\\nX: a\\0b\\r\\nContent-Length: 2\\r\\n\\r\\nok'"},
        };
        for (const auto& [name, body] : programs) site.put("cgi/" + name, program(body), 0755);
    }

    // The ERROR line of a program whose output got the 500 answer.
    static std::string refused(const std::string& name, const std::string& why) {
        return "[T] [ERROR]  [client 4]\r\n\t[500 Internal Server Error]  ./cgi/" + name + ": " +
               why + "  [cgi.cpp] [line:N] [refuse]\n";
    }
};

// Each program's answer, exact on the wire, with a request for a file behind
// it on the same connection: answered when the program's answer told its
// length and met it, dropped with the close otherwise.
TEST_F(CgiAnswers, OutputBecomesAnAnswerTheClientCanDelimit) {
    const std::string close = "Connection: close\r\n";
    const struct Case {
        const char* desc;
        std::string name;
        std::string answer;
        bool kept;
        std::string log;
    } cases[] = {
        {"classic head, LF line ends, no length: 200 and the close", "classic",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + close + "\r\n<p>classic</p>\n", false,
         ""},
        {"classic head with its length: the connection stays", "sized",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc", true, ""},
        {"Status names the status line and is not passed on", "status",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nnope!",
         true, ""},
        {"field names in any case; the lines' bytes kept", "lower",
         "HTTP/1.1 403 Forbidden\r\ncontent-LENGTH: 2\r\nX-Two:  a  b \r\n\r\nno", true, ""},
        {"a Status of a code alone, 204: nothing after it, the connection stays", "code",
         "HTTP/1.1 204 \r\n\r\n", true, ""},
        {"Location without Status: 302 Found", "location",
         "HTTP/1.1 302 Found\r\nLocation: /page.html\r\n" + close + "\r\n", false, ""},
        {"Location with Status: the program's status", "moved",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /page.html\r\nContent-Length: 0\r\n\r\n",
         true, ""},
        {"a classic head arriving in pieces, CR LF split", "pieces",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + close + "\r\nbody", false, ""},
        {"classic body past its length: cut there, then the close", "classic_excess",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", false, ""},
        {"classic body short of its length: the close", "classic_short",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", false, ""},
        {"whole answer with its length: as written, the connection stays", "whole",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, ""},
        {"whole answer in pieces, its length in any case", "whole_pieces",
         "HTTP/1.1 200 OK\r\nContent-length: 2\r\n\r\nok", true, ""},
        {"whole answer past its length: the bytes after it are never sent", "whole_excess",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, ""},
        {"whole answer short of its length: the close", "whole_short",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", false, ""},
        {"whole answer without a length: the close", "whole_unsized",
         "HTTP/1.1 200 OK\r\n\r\nuntil the close", false, ""},
        {"whole answer whose lengths disagree: as written, the close", "whole_two_lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false, ""},
        {"no output", "empty", kAnswer500, false, refused("empty", "ended without output")},
        {"text that is no answer", "text", kAnswer500, false,
         refused("text", "output is not an HTTP answer")},
        {"the start of a status line only", "prefix", kAnswer500, false,
         refused("prefix", "output is not an HTTP answer")},
        {"a classic head that never ends", "head_cut", kAnswer500, false,
         refused("head_cut", "output ended inside its head")},
        {"a classic head over 4095 bytes", "head_long", kAnswer500, false,
         refused("head_long", "output head longer than 4095 bytes")},
        {"a Status that is no status", "bad_status", kAnswer500, false,
         refused("bad_status", "output is not an HTTP answer")},
        {"a head line that is no field", "bad_line", kAnswer500, false,
         refused("bad_line", "output is not an HTTP answer")},
        {"a Content-Length that is no length", "bad_length", kAnswer500, false,
         refused("bad_length", "output is not an HTTP answer")},
        {"whole 204 with a length and a body: the head alone", "whole_204",
         "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", true, ""},
        {"whole 304 with a body: the head alone", "whole_304",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", true, ""},
        {"classic Status 204: no length, no body", "status_204", "HTTP/1.1 204 No Content\r\n\r\n",
         true, ""},
        {"classic lengths that differ: neither sent, the close", "two_lengths",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + close + "\r\nabcd", false, ""},
        {"classic coding and length: neither sent, the close", "coding_length",
         "HTTP/1.1 200 OK\r\n" + close + "\r\nabc", false, ""},
        {"classic coding over a body not chunked: not sent, the close", "coding_unchunked",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + close + "\r\nnot chunked", false, ""},
        {"a CR inside Status", "status_cr", kAnswer500, false,
         refused("status_cr", "output head holds a CR without LF or a NUL")},
        {"a CR inside Location", "location_cr", kAnswer500, false,
         refused("location_cr", "output head holds a CR without LF or a NUL")},
        {"a NUL in a whole answer's head", "whole_nul", kAnswer500, false,
         refused("whole_nul", "output head holds a CR without LF or a NUL")},
        {"sentinel", "sized",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        const size_t log_before = site_.log().size();
        Client client;
        ASSERT_TRUE(
            client.send("GET /cgi/" + c.name + " HTTP/1.1\r\n\r\nGET /page.html HTTP/1.1\r\n\r\n"));
        if (c.kept) {
            EXPECT_EQ(client.read_n(c.answer.size(), 3000), c.answer);
            EXPECT_EQ(mask_dates(read_framed(client)), kPageAnswer);
            EXPECT_FALSE(client.closed_within(100)) << "a delimited answer closed its connection";
        } else {
            EXPECT_EQ(client.read_all(3000), c.answer);
        }
        const std::string page_line =
            c.kept ? log_200(kClient, "GET", "/page.html", kPage.size()) : "";
        EXPECT_EQ(await_log(site_, log_before, c.log + page_line), c.log + page_line);
    }
}

// The client that asked for the close is told so in a classic answer too,
// length or not; a whole answer goes as written. The connection ends.
TEST_F(CgiAnswers, RequestThatAsksForTheCloseIsToldSo) {
    const struct {
        const char* name;
        std::string answer;
    } cases[] = {
        {"sized",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: "
         "close\r\n\r\nabc"},
        {"classic",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
         "<p>classic</p>\n"},
        {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        ASSERT_TRUE(client.send(std::string("GET /cgi/") + c.name +
                                " HTTP/1.1\r\nConnection: close\r\n\r\nGET /page.html HTTP/1.1\r\n"
                                "\r\n"));
        EXPECT_EQ(client.read_all(3000), c.answer);
    }
}

// A program that ends without output is answered as soon as it has ended,
// however long the client would wait.
TEST_F(CgiAnswers, SilentProgramIsAnsweredAtOnce) {
    Client client;
    const long long start = clock_ms();
    ASSERT_TRUE(client.send("GET /cgi/empty HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(client.read_n(kAnswer500.size(), 5000), kAnswer500);
    EXPECT_LT(clock_ms() - start, 2000);
    EXPECT_TRUE(client.closed_within(2000));
}

// Every error answer is its status line, "Connection: close" and the empty line.
TEST_F(CgiAnswers, ErrorAnswersSayConnectionClose) {
    site_.put("cgi/noexec", "#!/bin/sh\n", 0644);
    const struct {
        const char* request;
        const char* answer;
    } cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n"},
        {"GET /missing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n"},
        {"HEAD /missing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n"},
        {"GET /cgi/missing HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n"},
        {"GET /../x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n"},
        {"GET /cgi/noexec HTTP/1.1\r\n\r\n", kAnswer500.c_str()},
        {"PUT / HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n"},
        {"GET / HTTP/1.0\r\n\r\n",
         "HTTP/1.1 505 HTTP Version not supported\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Client client;
        ASSERT_TRUE(client.send(c.request));
        EXPECT_EQ(client.read_all(3000), c.answer);
    }
}

// ---- real clients -------------------------------------------------------------

const std::string kBase = "http://127.0.0.1:9999";

TEST_F(CgiAnswers, CurlReadsClassicAndDelimitedAnswers) {
    CommandResult classic =
        run_command({"curl", "-s", "-i", "--max-time", "5", kBase + "/cgi/classic"});
    EXPECT_EQ(classic.status, 0);
    EXPECT_EQ(classic.out,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
              "<p>classic</p>\n");
    // Two requests on one connection: the second reuses it after a delimited
    // program answer (curl says so on its standard error, here its output).
    CommandResult twice =
        run_command({"sh", "-c",
                     "curl -sv --max-time 5 " + kBase + "/cgi/status " + kBase +
                         "/page.html 2>&1 >/dev/null | grep -c '^\\* Re-using existing'"});
    EXPECT_EQ(twice.out, "1\n");
    CommandResult location =
        run_command({"curl", "-s", "-L", "--max-time", "5", kBase + "/cgi/location"});
    EXPECT_EQ(location.status, 0);
    EXPECT_EQ(location.out, kPage);
    CommandResult empty = run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                       "--max-time", "5", kBase + "/cgi/empty"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "500");
}

TEST_F(CgiAnswers, ChromiumShowsAClassicPage) {
    if (system("command -v chromium >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "chromium is not installed";
    }
    const std::string profile = site_.path("chromium-profile");
    std::vector<std::string> args = {"chromium",
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile};
    if (geteuid() == 0) args.push_back("--no-sandbox");  // its sandbox refuses root
    args.insert(args.end(), {"--dump-dom", kBase + "/cgi/classic"});
    CommandResult page = run_command(args, "", 60000);
    EXPECT_EQ(page.status, 0);
    EXPECT_EQ(page.out, "<html><head></head><body><p>classic</p>\n</body></html>\n");
}

// Python's http.client keeps one connection object: after an answer that
// says "Connection: close" it opens a new connection for the next request by
// itself; after a delimited program answer it reuses the connection.
TEST_F(CgiAnswers, PythonClientGoesOnAfterAHeadThatGot404) {
    const std::string script = R"(
import http.client
c = http.client.HTTPConnection("127.0.0.1", 9999, timeout=5)
c.request("HEAD", "/missing.html")
r = c.getresponse()
r.read()
print(r.status, r.getheader("Connection"), r.will_close)
c.request("GET", "/page.html")
r = c.getresponse()
print(r.status, repr(r.read()))
c.request("GET", "/cgi/status")
r = c.getresponse()
body = r.read()
sock = c.sock
c.request("GET", "/cgi/sized")
r = c.getresponse()
print(r.status, body, r.read(), c.sock is sock)
)";
    CommandResult py = run_command({"python3", "-"}, script);
    EXPECT_EQ(py.status, 0);
    EXPECT_EQ(py.out,
              "404 close True\n"
              "200 b'<p>page</p>\\n'\n"
              "200 b'nope!' b'abc' True\n");
}

// Output that could frame an answer two ways, as curl and Python's http.client
// read it with a request for a file behind it on the same connection: one
// answer per request, the file answered on the kept connection or a new one.
TEST_F(CgiAnswers, RealClientsSeeOneAnswerPerRequest) {
    const struct {
        const char* name;
        const char* curl;    // code, body size, new connections: the program's, then the file's
        const char* python;  // status, body, whether the connection was kept
    } cases[] = {
        {"whole_204", "204 0 1\n200 12 0\n", "204 b'' 200 b'<p>page</p>\\n' True"},
        {"whole_304", "304 0 1\n200 12 0\n", "304 b'' 200 b'<p>page</p>\\n' True"},
        {"status_204", "204 0 1\n200 12 0\n", "204 b'' 200 b'<p>page</p>\\n' True"},
        {"two_lengths", "200 4 1\n200 12 1\n", "200 b'abcd' 200 b'<p>page</p>\\n' False"},
        {"coding_length", "200 3 1\n200 12 1\n", "200 b'abc' 200 b'<p>page</p>\\n' False"},
        {"coding_unchunked", "200 11 1\n200 12 1\n",
         "200 b'not chunked' 200 b'<p>page</p>\\n' False"},
        {"status_cr", "500 0 1\n200 12 1\n", "500 b'' 200 b'<p>page</p>\\n' False"},
        {"location_cr", "500 0 1\n200 12 1\n", "500 b'' 200 b'<p>page</p>\\n' False"},
        {"sized", "200 3 1\n200 12 0\n", "200 b'abc' 200 b'<p>page</p>\\n' True"},
    };
    const std::string script = R"(
import http.client, sys
for name in sys.argv[1:]:
    c = http.client.HTTPConnection("127.0.0.1", 9999, timeout=5)
    c.request("GET", "/cgi/" + name)
    r = c.getresponse()
    body = r.read()
    sock = c.sock
    c.request("GET", "/page.html")
    r2 = c.getresponse()
    print(r.status, body, r2.status, r2.read(), sock is not None and c.sock is sock)
    c.close()
)";
    std::vector<std::string> py = {"python3", "-c", script};
    std::string python_expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandResult curl =
            run_command({"curl", "-s", "-o", "/dev/null", "-o", "/dev/null", "-w",
                         "%{http_code} %{size_download} %{num_connects}\n", "--max-time", "5",
                         kBase + "/cgi/" + c.name, kBase + "/page.html"});
        EXPECT_EQ(curl.status, 0);
        EXPECT_EQ(curl.out, c.curl);
        py.push_back(c.name);
        python_expected += std::string(c.python) + "\n";
    }
    CommandResult python = run_command(py);
    EXPECT_EQ(python.status, 0);
    EXPECT_EQ(python.out, python_expected);
}

// ---- no process to run the program ----------------------------------------

// A user of no other process, so that a limit of one process is the server's
// own (the kernel counts a user's processes across the machine).
constexpr int kLimitedUser = 64123;

// A server whose user may not have another process: every fork for a program
// fails, and each such request gets 500 and the ERROR line naming the program
// and the call; files are still served.
TEST(CgiProcessLimit, ExhaustedProcessLimitGives500) {
    Site site;
    site.put("static_site/page.html", kPage);
    site.put("cgi/hello", program("printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nhi'"),
             0755);
    chmod(site.dir().c_str(), 0755);
    if (chown(site.dir().c_str(), kLimitedUser, kLimitedUser) != 0 ||
        chown(site.path("LOG").c_str(), kLimitedUser, kLimitedUser) != 0) {
        GTEST_SKIP() << "cannot give the site to user 64123";
    }
    Server server(site);
    server.run_as(kLimitedUser);
    server.limit_processes(1);  // the server itself
    std::string why;
    if (!server.start(&why)) GTEST_SKIP() << "cannot run the server as user 64123: " << why;
    for (int i = 0; i < 2; ++i) {
        Client client;
        ASSERT_TRUE(client.send("GET /cgi/hello HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.read_all(3000), kAnswer500);
    }
    Client file;
    ASSERT_TRUE(file.send("GET /page.html HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(mask_dates(read_framed(file)), kPageAnswer);
    const std::string logged =
        "[T] [ERROR]  [client 4]\r\n\t[500 Internal Server Error]  ./cgi/hello: fork failed: "
        "Resource temporarily unavailable  [cgi.cpp] [line:N] [new_cgi]\n";
    EXPECT_EQ(mask_stamps(site.log()).substr(0, 2 * logged.size()), logged + logged);
    EXPECT_EQ(server.stop(), "");
}

}  // namespace
}  // namespace vant
