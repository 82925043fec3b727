// CGI programs behind the real server: the sample programs of cgi/ answered to a
// raw client, program answers kept in their framing on one kept-alive
// connection (NUL bytes and 1 MiB included), and no program left a zombie.
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "harness.h"

namespace vant {
namespace {

std::string pattern(size_t n) {
    std::string s;
    while (s.size() < n) s += "0123456789abcde\n";
    s.resize(n);
    return s;
}

// Set in the test process, so the server inherits it; no program may see it.
constexpr char kServerOnly[] = "VANT_TEST_SERVER_ONLY";

class CgiPrograms : public ServerTest {
   protected:
    void populate(Site& site) override {
        setenv(kServerOnly, "must not reach a program", 1);
        for (const char* name : {"cgi/hello", "cgi/env", "cgi/form"}) site.copy_from_source(name);
        site.put("cgi/nul",
                 "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\na\\000b'\n",
                 0755);
        site.put("cgi/pause",
                 "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 9\\r\\n\\r\\nfirst'\n"
                 "/bin/sleep 1.5\nprintf 'last'\n",
                 0755);
        site.put("cgi/big",
                 "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 1048576\\r\\n\\r\\n'\n"
                 "/usr/bin/yes 0123456789abcde | /usr/bin/head -c 1048576\n",
                 0755);
    }

    void TearDown() override {
        EXPECT_TRUE(no_zombie_programs()) << "the server left a CGI program unreaped";
        ServerTest::TearDown();
        unsetenv(kServerOnly);
    }

    // One request on its own connection: everything until the server closes.
    static std::string ask(const std::string& request) {
        Client client;
        if (!client.send(request)) return "<not sent>";
        client.shutdown_write();
        return client.read_all();
    }

   private:
    // True once the server (this test's only child) has no zombie child. Between
    // looks, a connection gives its accept loop a turn to reap; bounded.
    static bool no_zombie_programs() {
        const std::string self = std::to_string(getpid());
        std::istringstream ours(slurp("/proc/" + self + "/task/" + self + "/children"));
        std::string server;
        if (!(ours >> server)) return true;
        for (int i = 0; i < 200; ++i) {
            bool zombie = false;
            std::istringstream children(slurp("/proc/" + server + "/task/" + server + "/children"));
            for (std::string child; children >> child;) {
                const std::string stat = slurp("/proc/" + child + "/stat");
                const size_t paren = stat.rfind(')');
                zombie |= paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
            }
            if (!zombie) return true;
            Client poke;
            poke.close_now();
            usleep(10000);
        }
        return false;
    }
};

TEST_F(CgiPrograms, SampleProgramsAnswer) {
    const std::string hello = program_output("cgi/hello");
    EXPECT_TRUE(hello.starts_with("HTTP/1.1 200 OK\r\n")) << hello;
    EXPECT_EQ(ask("GET /cgi/hello HTTP/1.1\r\n\r\n"), hello);

    const std::string env = ask("GET /cgi/env?x=1 HTTP/1.1\r\nUser-Agent: raw\r\nHost: h\r\n\r\n");
    const std::string env_vars =
        "<pre>\nCONTENT_LENGTH=0\nGATEWAY_INTERFACE=CGI/"
        "1.1\nHTTP_USER_AGENT=raw\nQUERY_STRING=x=1\n"
        "REMOTE_ADDR=127.0.0.1\nREMOTE_HOST=127.0.0.1\nREQUEST_METHOD=GET\n"
        "REQUEST_URI=/cgi/env?x=1\nSCRIPT_NAME=./cgi/env\nSERVER_NAME=Vant/1.0\n"
        "SERVER_PORT=9999\nSERVER_PROTOCOL=HTTP/1.1\nSERVER_SOFTWARE=Vant/1.0\n</pre>\n";
    EXPECT_NE(env.find(env_vars), std::string::npos) << env;
    const size_t head_end = env.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(env.substr(0, head_end + 4),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(env.size() - head_end - 4) + "\r\n\r\n");
    EXPECT_EQ(env.find(kServerOnly), std::string::npos);

    const std::string fields = "name=Ann+Lee&note=%3Cb%3E";
    const std::string form =
        ask("POST /cgi/form HTTP/1.1\r\nContent-Length: " + std::to_string(fields.size()) +
            "\r\n\r\n" + fields);
    EXPECT_NE(form.find("<tr><td>name</td><td>Ann Lee</td></tr>\n"
                        "<tr><td>note</td><td>&lt;b&gt;</td></tr>\n"),
              std::string::npos)
        << form;
}

TEST_F(CgiPrograms, AnswersKeepTheirFramingOnOneConnection) {
    // Pipelined program requests on one connection: every answer whole and in
    // order, NUL bytes and a 1 MiB body included, then the connection stays open.
    const std::string hello = program_output("cgi/hello");
    Client client;
    ASSERT_TRUE(
        client.send("GET /cgi/hello HTTP/1.1\r\n\r\n"
                    "GET /cgi/nul HTTP/1.1\r\n\r\n"
                    "GET /cgi/big HTTP/1.1\r\n\r\n"
                    "GET /cgi/hello HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(read_framed(client), hello);
    EXPECT_EQ(read_framed(client),
              std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\na\0b", 41));
    EXPECT_EQ(read_framed(client),
              "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + pattern(1048576));
    EXPECT_EQ(read_framed(client), hello);
    EXPECT_FALSE(client.closed_within(100));
}

TEST_F(CgiPrograms, OutputReachesTheClientAsItComes) {
    // The first piece is on the wire while the program still runs.
    Client client;
    ASSERT_TRUE(client.send("GET /cgi/pause HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_n(43, 1000), "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nfirst");
    EXPECT_EQ(client.read_n(4, 3000), "last");
}

}  // namespace
}  // namespace vant
