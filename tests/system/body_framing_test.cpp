// Request bodies as real clients send them (lower-case lengths, chunked
// uploads) reach a program whole, and a request whose frame is in doubt gets
// one answer and the close: no request hidden in a body ever runs.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness.h"

namespace vant {
namespace {

const std::string kPage = "<p>page</p>\n";
const std::string kBase = "http://127.0.0.1:9999";

// The request a body hides in the cases below: a program that leaves a mark.
const std::string kHidden = "GET /cgi/mark HTTP/1.1\r\n\r\n";

class BodyFraming : public ServerTest {
   protected:
    void populate(Site& site) override {
        site.put("static_site/index.html", kPage);
        site.put("cgi/body", kBodyProgram, 0755);
        site.put("cgi/mark",
                 "#!/bin/sh\n/usr/bin/touch " + site.path("ran") +
                     "\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok'\n",
                 0755);
    }
    bool hidden_ran() const {
        struct stat st;
        return stat(site_.path("ran").c_str(), &st) == 0;
    }
};

std::string body_answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- frames in doubt ------------------------------------------------------------

struct Smuggle {
    const char* desc;
    std::string bytes;  // kHidden is somewhere in them, where some reader would see a request
    std::string answer;
    std::string log_has;  // a piece of the one ERROR line
};

TEST_F(BodyFraming, AFrameInDoubtGetsOneAnswerAndTheHiddenRequestNeverRuns) {
    const std::string post = "POST /cgi/body HTTP/1.1\r\nHost: h\r\n";
    const std::string k400 = "HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n";
    const std::string k501 = "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n";
    const std::string bad = "[400 Bad request] The response content could not be parsed";
    const std::string n = std::to_string(kHidden.size());
    const Smuggle cases[] = {
        {"hexadecimal length", post + "Content-Length: 0x31\r\n\r\n" + kHidden, k400, bad},
        {"letters for a length", post + "Content-Length: abc\r\n\r\n" + kHidden, k400, bad},
        {"a signed length", post + "Content-Length: +1\r\n\r\nx" + kHidden, k400, bad},
        {"a list that differs", post + "Content-Length: 1, " + n + "\r\n\r\nx" + kHidden, k400,
         bad},
        {"a blank inside", post + "Content-Length: 1 0\r\n\r\nx" + kHidden, k400, bad},
        {"two lengths", post + "Content-Length: 1\r\ncontent-length: 2\r\n\r\nx" + kHidden, k400,
         bad},
        {"white space before the colon", post + "Content-Length : " + n + "\r\n\r\n" + kHidden,
         k400, bad},
        {"a high byte in the name", post + "Content-\xffLength: " + n + "\r\n\r\n" + kHidden, k400,
         bad},
        {"a line of high bytes", "GET /index.html HTTP/1.1\r\n\xff\r\n" + kHidden, k400, bad},
        {"both framing headers",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kHidden, k400,
         bad},
        {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + kHidden,
         k400, bad},
        {"a bare LF in the chunks",
         post + "Transfer-Encoding: chunked\r\n\r\n1\nx\r\n0\r\n\r\n" + kHidden, k400, bad},
        {"a blank after a chunk size",
         post + "Transfer-Encoding: chunked\r\n\r\n1 \r\nx\r\n0\r\n\r\n" + kHidden, k400, bad},
        {"a coding that is not chunked", post + "Transfer-Encoding: gzip\r\n\r\n" + kHidden, k400,
         bad},
        {"chunked, then another coding",
         post + "Transfer-Encoding: chunked, x-custom\r\n\r\n0\r\n\r\n" + kHidden, k400, bad},
        {"a coding not implemented under chunked",
         post + "Transfer-Encoding: x-custom, chunked\r\n\r\n0\r\n\r\n" + kHidden, k501,
         "[501 Not Implemented]  Transfer-Encoding x-custom, chunked: not implemented"},
        {"a coding not implemented, chunked on a line of its own",
         post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             kHidden,
         k501, "[501 Not Implemented]  Transfer-Encoding gzip: not implemented"},
    };
    for (const Smuggle& c : cases) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.desc) + (bytewise ? ", a byte per write" : ", at once"));
            std::string before = site_.log();
            Client client;
            if (bytewise) {
                client.send_bytewise(c.bytes);  // the server may answer and close before the end
            } else {
                ASSERT_TRUE(client.send(c.bytes));
            }
            EXPECT_EQ(client.read_all(), c.answer);
            std::string log = mask_stamps(site_.log().substr(before.size()));
            EXPECT_NE(log.find(c.log_has), std::string::npos) << log;
            EXPECT_EQ(log.find("/cgi/mark"), std::string::npos) << log;
            EXPECT_FALSE(hidden_ran());
        }
    }
    Client after;  // the program itself runs when asked for in the open
    ASSERT_TRUE(after.send(kHidden));
    EXPECT_EQ(after.read_n(body_answer("ok").size()), body_answer("ok"));
    EXPECT_TRUE(hidden_ran());
}

// Framed bodies arrive whole, and the request after each is answered on the
// same connection, sent at once and a byte per write.
TEST_F(BodyFraming, LowerCaseAndChunkedBodiesReachTheProgram) {
    const std::string get = "GET /index.html HTTP/1.1\r\n\r\n";
    const std::string page = head_200(kPage.size(), "text/html") + kPage;
    struct Case {
        const char* desc;
        std::string bytes;
        std::string body;
    };
    const Case cases[] = {
        {"content-length", "POST /cgi/body HTTP/1.1\r\ncontent-length: 9\r\n\r\nname=Vant",
         "name=Vant"},
        {"chunked",
         "POST /cgi/body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;n=1\r\nname=\r\n"
         "4\r\nVant\r\n0\r\nX-Trailer: t\r\n\r\n",
         "name=Vant"},
        {"chunked, no data",
         "POST /cgi/body HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.desc) + (bytewise ? ", a byte per write" : ", at once"));
            Client client;
            ASSERT_TRUE(bytewise ? client.send_bytewise(c.bytes + get)
                                 : client.send(c.bytes + get));
            std::string answer = body_answer(c.body);
            EXPECT_EQ(client.read_n(answer.size()), answer);
            EXPECT_EQ(mask_dates(read_framed(client)), page);
        }
    }
}

// ---- real clients ------------------------------------------------------------------

// Each client posts a body, then asks for the page on the same connection; the
// script prints the program's answer, the page and how long the two took.
struct ClientRun {
    const char* name;
    std::vector<std::string> command;
};

TEST_F(BodyFraming, RealClientsPostThenGetOnOneConnection) {
    const std::string node_fetch = R"(
const t0 = Date.now();
const a = await (await fetch(process.argv[1] + '/cgi/body', {method: 'POST', body: 'name=Vant'})).text();
const b = await (await fetch(process.argv[1] + '/index.html')).text();
console.log(a + '|' + b.trim() + '|' + (Date.now() - t0));
)";
    const std::string node_chunked = R"(
const http = require('http');
const agent = new http.Agent({keepAlive: true, maxSockets: 1});
const t0 = Date.now();
function go(opts, write) {
  return new Promise((ok, fail) => {
    const req = http.request(process.argv[1] + opts.path, {agent, method: opts.method}, res => {
      let s = ''; res.on('data', d => s += d); res.on('end', () => ok(s));
    });
    req.on('error', fail);
    write(req); req.end();
  });
}
(async () => {
  const a = await go({path: '/cgi/body', method: 'POST'}, r => { r.write('name='); r.write('Vant'); });
  const b = await go({path: '/index.html', method: 'GET'}, r => {});
  console.log(a + '|' + b.trim() + '|' + (Date.now() - t0));
  agent.destroy();
})();
)";
    const std::string python_chunked = R"(
import http.client, sys, time
t0 = time.monotonic()
c = http.client.HTTPConnection('127.0.0.1', 9999, timeout=10)
c.request('POST', '/cgi/body', body=iter([b'name=', b'Vant']), encode_chunked=True)
a = c.getresponse().read().decode()
c.request('GET', '/index.html')
b = c.getresponse().read().decode()
print(a + '|' + b.strip() + '|' + str(int((time.monotonic() - t0) * 1000)))
)";
    std::vector<ClientRun> runs = {
        {"curl, chunked then --next",
         {"sh", "-c",
          "curl -s --max-time 10 -H 'Transfer-Encoding: chunked' --data name=Vant -w '|' " + kBase +
              "/cgi/body --next -s --max-time 10 -w '|%{num_connects}|0' " + kBase +
              "/index.html"}},
        {"python http.client, chunked", {"python3", "-c", python_chunked}},
    };
    if (have_program("node")) {
        runs.push_back({"node fetch", {"node", "--input-type=module", "-e", node_fetch, kBase}});
        runs.push_back({"node http.request, chunked", {"node", "-e", node_chunked, kBase}});
    } else {
        ADD_FAILURE() << "node is missing: install Debian's nodejs (scripts/deps test does)";
    }
    for (const ClientRun& r : runs) {
        SCOPED_TRACE(r.name);
        CommandResult got = run_command(r.command);
        ASSERT_EQ(got.status, 0) << got.out;
        const bool curl = std::string(r.name).starts_with("curl");
        // curl prints the page as it came, line end included, then how many
        // connections the second transfer opened (0: it reused the first).
        const std::string expected =
            "name=Vant|" + kPage.substr(0, kPage.size() - (curl ? 0 : 1)) + (curl ? "|0|" : "|");
        ASSERT_TRUE(got.out.starts_with(expected)) << got.out;
        // No 2 s wait for a body read as the start of a next request.
        if (!curl) {
            EXPECT_LT(std::stoi(got.out.substr(expected.size())), 1500) << got.out;
        }
    }
    EXPECT_EQ(mask_stamps(site_.log()).find("[ERROR]"), std::string::npos) << site_.log();
}

}  // namespace
}  // namespace vant
