// Running CGI programs: whole answers relayed byte for byte at any length, the
// body on standard input, the descriptors a program inherits, the 404 and 500
// answers with their log lines and diagnostics, and no child left unreaped.
#include <algorithm>

#include "cgi_test_support.h"

using cgi_test::CgiTest;
using cgi_test::probe_lines;
using cgi_test::TestRequest;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// n bytes running through every byte value, NUL included.
std::string binary(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 256);
    return s;
}

// n bytes of the 16-byte line that `yes 0123456789abcde` repeats.
std::string pattern(size_t n) {
    std::string s;
    while (s.size() < n) s += "0123456789abcde\n";
    s.resize(n);
    return s;
}

std::string writes_pattern(size_t n) {
    return "#!/bin/sh\nyes 0123456789abcde | head -c " + std::to_string(n) + "\n";
}

// A program that writes the head of a whole answer without a length, then runs `rest`.
std::string whole_answer(const std::string& rest) {
    return "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\n\\r\\n'\n" + rest + "\n";
}
const std::string kHead = "HTTP/1.1 200 OK\r\n\r\n";

const char kAnswer500[] = "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n";
const char kAnswer404[] = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";

}  // namespace

// A whole answer goes out as written at any length; one without a length is
// delimited by the close (result 1), one whose body meets its length keeps the
// connection (0).
TEST_F(CgiTest, OutputReachesTheClientByteForByte) {
    struct Case {
        const char* desc;
        std::string program;
        std::string wire;
        int result;
    } const cases[] = {
        {"a complete answer with its length",
         "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nhello'\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0},
        {"NUL bytes inside and at the end", whole_answer("printf 'a\\000b\\000\\000c\\000'"),
         kHead + std::string("a\0b\0\0c\0", 7), 1},
        {"exactly one buffer", whole_answer("yes 0123456789abcde | head -c 29999"),
         kHead + pattern(29999), 1},
        {"one byte past a buffer", whole_answer("yes 0123456789abcde | head -c 30000"),
         kHead + pattern(30000), 1},
        {"one MiB of text", whole_answer("yes 0123456789abcde | head -c 1048576"),
         kHead + pattern(1 << 20), 1},
        {"one MiB of every byte value", whole_answer("exec cat ./blob"), kHead + binary(1 << 20),
         1},
        {"output of a program that fails", whole_answer("printf 'partial'\nexit 3"),
         kHead + "partial", 1},
        {"a complete answer after the others",
         "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nhello'\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0},
    };
    std::ofstream(dir_ / "blob", std::ios::binary) << binary(1 << 20);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        const std::string name = "p" + std::to_string(n++);
        add_program(name.c_str(), c.program);
        TestRequest r("GET", ("/cgi/" + name + "?q").c_str());
        const auto out = run(r.get());
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.wire.size(), c.wire.size());
        EXPECT_TRUE(out.wire == c.wire);
        EXPECT_EQ(out.stdout_text, "");
    }
    EXPECT_EQ(log_text(), "");
}

TEST_F(CgiTest, BodyArrivesWholeOnStandardInput) {
    add_probe();
    const std::string body("a\0b=1\0", 6);  // NUL bytes are part of it
    struct Case {
        const char* desc;
        TestRequest request;
        std::string input;
        Lines query;
    } cases[] = {
        {"POST with NUL bytes in its body",
         TestRequest("POST", "/cgi/probe").body(body),
         body,
         {"QUERY_STRING=a"}},
        {"POST of a=1", TestRequest("POST", "/cgi/probe").body("a=1"), "a=1", {"QUERY_STRING=a=1"}},
        {"GET: input at its end at once",
         TestRequest("GET", "/cgi/probe?x"),
         "",
         {"QUERY_STRING=x"}},
        {"POST without a body", TestRequest("POST", "/cgi/probe"), "", {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.desc);
        const auto out = run(c.request.get());
        EXPECT_EQ(out.result, 1);  // the probe's answer ends with the close
        const std::string tail = "in " + std::to_string(c.input.size()) + "\n" + c.input;
        ASSERT_GE(out.wire.size(), tail.size());
        EXPECT_TRUE(out.wire.compare(out.wire.size() - tail.size(), tail.size(), tail) == 0)
            << out.wire;
        Lines query;
        for (const auto& v : probe_lines(out.wire, "env")) {
            if (v.rfind("QUERY_STRING=", 0) == 0) query.push_back(v);
        }
        EXPECT_EQ(query, c.query);
    }
}

TEST_F(CgiTest, ProgramInheritsOnlyItsThreeStandardDescriptors) {
    add_probe();
    // A descriptor the process opened without close-on-exec stays out too.
    const int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 3);
    TestRequest r("GET", "/cgi/probe");
    const auto out = run(r.get());
    close(stray);
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(probe_lines(out.wire, "fd"), (Lines{"0", "1", "2"}));
}

TEST_F(CgiTest, ProgramThatCannotStartGets500) {
    if (sandbox::under_valgrind()) GTEST_SKIP() << "valgrind ends a child whose execve fails";
    struct Case {
        const char* desc;
        std::string program;
        fs::perms mode;
    } const cases[] = {
        {"readable but not executable", "#!/bin/sh\necho never\n", fs::perms(0644)},
        {"names an interpreter that does not exist", "#!/no/such/interpreter\n", fs::perms(0755)},
        {"not a program at all", "just text\n", fs::perms(0755)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        const std::string name = "bad" + std::to_string(n++);
        add_program(name.c_str(), c.program, c.mode);
        fs::remove(dir_ / "LOG" / "run_ 0.log");
        TestRequest r("POST", ("/cgi/" + name).c_str());
        r.body("x=1");
        const auto out = run(r.get());
        EXPECT_NE(out.result, 0);
        EXPECT_EQ(out.wire, kAnswer500);
        EXPECT_EQ(sandbox::mask(out.stdout_text),
                  "[ERROR]  Error execute CGI [./cgi/" + name + "].  [line:N] [new_cgi]\n");
        EXPECT_EQ(sandbox::mask(log_text()),
                  "[T] [ERROR]  [client " + std::to_string(out.client_sock) +
                      "]\r\n\t[500 Internal Server Error] The server internal resource (cgi) "
                      "failed to execute the request.  [cgi.cpp] [line:N] [new_cgi]\n");
    }
    // The gateway goes on serving.
    add_program("ok", whole_answer("printf ok"));
    TestRequest r("GET", "/cgi/ok");
    EXPECT_EQ(run(r.get()).wire, kHead + "ok");
}

TEST_F(CgiTest, MissingProgramGets404AndTheFileStatusLine) {
    const std::string too_long = "/cgi/" + std::string(4090, 'n');  // the longest URI
    const std::string nope = std::string("./cgi/nope: No such file or directory  [") +
                             log_site(LogSite::file_status).file + "] [line:N] [file_status]\n";
    struct Case {
        const char* desc;
        std::string uri;
        std::string logged;  // the log line from the path on (the start of it for a cut line)
    } const cases[] = {
        {"missing program", "/cgi/nope", nope},
        {"missing program, with a query", "/cgi/nope?x=1", nope},
        // Its line is cut at the log's line length, before the reason.
        {"program path too long for its buffer", too_long, "./cgi/" + std::string(900, 'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        fs::remove(dir_ / "LOG" / "run_ 0.log");
        TestRequest r("GET", c.uri.c_str());
        const auto out = run(r.get());
        EXPECT_NE(out.result, 0);
        EXPECT_EQ(out.wire, kAnswer404);
        EXPECT_EQ(out.stdout_text, "");
        const std::string head =
            "[T] [ERROR]  [client " + std::to_string(out.client_sock) + "]\r\n\t[404 Not Found]  ";
        const std::string log = sandbox::mask(log_text());
        EXPECT_EQ(log.substr(0, head.size() + c.logged.size()), head + c.logged);
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "one line of two parts";
    }
}

// A program that answers without reading its input: the body fits the pipe
// and normally goes in while the program starts; a program already gone makes
// the write fail, which is reported. Either way the client gets its answer.
TEST_F(CgiTest, ProgramThatIgnoresALargeBody) {
    add_program("quick",
                "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\nbye'\n");
    TestRequest r("POST", "/cgi/quick");
    r.body(std::string(29000, 'b'));
    const auto out = run(r.get());
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.wire, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbye");
    if (!out.stdout_text.empty()) {
        EXPECT_EQ(sandbox::mask(out.stdout_text),
                  "[ERROR]  Error writing to spawned CGI program.  [line:N] [new_cgi]\n");
    }
}

TEST_F(CgiTest, ProgramThatRunsOnAfterClosingItsOutputIsNotWaitedFor) {
    add_program("linger", whole_answer("echo $$\nexec >&-\nexec sleep 30"));
    TestRequest r("GET", "/cgi/linger");
    const auto out = run(r.get());
    EXPECT_EQ(out.result, 1);
    ASSERT_TRUE(out.wire.starts_with(kHead)) << out.wire;
    const pid_t pid = static_cast<pid_t>(std::atoi(out.wire.c_str() + kHead.size()));
    ASSERT_GT(pid, 0) << out.wire;
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0) << "the program should still be running";
    kill(pid, SIGTERM);  // the fixture then checks that it gets reaped
}

// The answer is a whole one, so that the relay sends it on until the send
// finds the client gone: result 2, the connection closes at once.
TEST_F(CgiTest, ClientThatLeavesEndsTheRelay) {
    add_program("flood", whole_answer("yes 0123456789abcde | head -c 8388608"));
    auto [client, server] = connect_pair("127.0.0.1");
    ASSERT_GE(server, 0);
    close(client);
    TestRequest r("GET", "/cgi/flood");
    Context cx(server);  // nobody waits
    Respond* respond = init_respond();
    EXPECT_EQ(handle_cgi_turn(r.get(), respond, cx), 2);
    EXPECT_TRUE(cx.out.broken);  // the output knows its client is gone
    free_respond(respond);
    close(server);
}

// A request that asked for the close: the answer says so and the connection
// ends, even when the program's head gave a length.
TEST_F(CgiTest, RequestAskingForTheCloseEndsTheConnection) {
    add_program("classic", "#!/bin/sh\nprintf 'Content-Length: 2\\n\\nhi'\n");
    add_program("whole",
                "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nhi'\n");
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    struct Case {
        const char* desc;
        const char* uri;
        bool closing;
        std::string wire;
        int result;
    } const cases[] = {
        {"classic head, closing", "/cgi/classic", true,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", 1},
        {"whole answer, closing: sent as written", "/cgi/whole", true, whole, 1},
        {"classic head", "/cgi/classic", false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
         0},
        {"whole answer (sentinel)", "/cgi/whole", false, whole, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        TestRequest r("GET", c.uri);
        const auto out = run(r.get(), "127.0.0.1", c.closing);
        EXPECT_EQ(out.wire, c.wire);
        EXPECT_EQ(out.result, c.result);
    }
}

// handle_cgi, the fixed form, is handle_cgi_turn with nobody waiting and no
// close asked for.
TEST_F(CgiTest, FixedFormAnswersAsTheTurnEntry) {
    add_program("ok", "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok'\n");
    add_program("text", "#!/bin/sh\necho plain text\n");
    for (const char* uri : {"/cgi/ok", "/cgi/text", "/cgi/nope", "/cgi/ok"}) {
        SCOPED_TRACE(uri);
        TestRequest a("GET", uri);
        TestRequest b("GET", uri);
        const auto turn = run(a.get());
        const auto fixed = run_fixed(b.get());
        EXPECT_EQ(fixed.wire, turn.wire);
        EXPECT_EQ(fixed.result, turn.result);
        EXPECT_EQ(fixed.stdout_text, turn.stdout_text);
    }
}

TEST_F(CgiTest, NewCgiCollectsTextAndReportsAFailedBodyWrite) {
    add_program("big", writes_pattern(1 << 20));
    add_program("deaf", "#!/bin/sh\nexit 0\n");
    std::vector<char> buf(29999, 'z');
    char big[] = "./cgi/big";
    char deaf[] = "./cgi/deaf";

    char* argv_big[] = {big, nullptr};
    CGI* cgi = new_cgi(argv_big, nullptr, buf.data(), "");
    ASSERT_NE(cgi, nullptr);
    EXPECT_EQ(cgi->in, -1);
    EXPECT_EQ(cgi->out, -1);
    free_cgi(cgi);
    EXPECT_EQ(std::string(buf.data()), pattern(29998));  // what fits, then a zero byte

    // A body larger than a pipe holds meets a program that has ended.
    const std::string body(1 << 18, 'b');
    char* argv_deaf[] = {deaf, nullptr};
    EXPECT_EQ(sandbox::mask(stdout_of([&] {
                  EXPECT_EQ(new_cgi(argv_deaf, nullptr, buf.data(), body.c_str()), nullptr);
              })),
              "[ERROR]  Error writing to spawned CGI program.  [line:N] [new_cgi]\n");
    EXPECT_EQ(buf[0], '\0');

    char* no_program[] = {nullptr};
    EXPECT_EQ(sandbox::mask(stdout_of(
                  [&] { EXPECT_EQ(new_cgi(no_program, nullptr, buf.data(), ""), nullptr); })),
              "[ERROR]  No CGI filename in the argument.  [line:N] [new_cgi]\n");
}
