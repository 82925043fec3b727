// The sample programs shipped in cgi/: each one run through the gateway writes a
// complete HTTP/1.1 answer whose Content-Length matches its body exactly.
#include "cgi_test_support.h"

using cgi_test::CgiTest;
using cgi_test::TestRequest;
namespace fs = std::filesystem;

namespace {

// The status line is kept without its line end. The content type stays empty when the head names
// none, and the body is everything after the first blank line, unchanged.
struct Answer {
    std::string status_line;
    std::string content_type;
    std::string body;
};

// Splits an answer and checks its framing: status line, headers, an exact
// Content-Length, and nothing after the body.
Answer parse_answer(const std::string& wire) {
    Answer a;
    const size_t head_end = wire.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        // ADD_FAILURE records the failure without leaving the function, so an empty Answer goes
        // back and the caller's own checks run on it.
        ADD_FAILURE() << "no end of head in: " << wire;
        return a;
    }
    // Adding 2 keeps the CR LF of the last header line and drops the blank line. With one header,
    // "Content-Length: 2", head_end is 34 and the head is 36 bytes long.
    std::istringstream head(wire.substr(0, head_end + 2));
    std::getline(head, a.status_line);
    // Starting at -1 makes a missing Content-Length fail even for an empty body, whose size is 0.
    long content_length = -1;
    for (std::string line; std::getline(head, line);) {
        EXPECT_TRUE(!line.empty() && line.back() == '\r') << "header line without CR LF: " << line;
        line.pop_back();
        // rfind with position 0 tests for a prefix only. The match is exact in letter case and
        // spacing, and 16 is the prefix's length, so substr leaves just the number.
        if (line.rfind("Content-Length: ", 0) == 0) content_length = std::stol(line.substr(16));
        if (line.rfind("Content-Type: ", 0) == 0) a.content_type = line.substr(14);
    }
    a.status_line.pop_back();
    a.body = wire.substr(head_end + 4);
    // The wire holds all the client received until the close, so bytes past the declared length
    // fail here just as a short body does.
    EXPECT_EQ(content_length, static_cast<long>(a.body.size()));
    return a;
}

}  // namespace

class CgiSampleTest : public CgiTest {
   protected:
    void SetUp() override {
        // The base must run first: it sets dir_ and creates the cgi/ directory that the copies go
        // into.
        CgiTest::SetUp();
        for (const char* name : {"hello", "env", "form"}) {
            const fs::path source = fs::path(VANT_SOURCE_DIR) / "cgi" / name;
            // Executable as committed, so a fresh clone can run it.
            EXPECT_NE(fs::status(source).permissions() & fs::perms::owner_exec, fs::perms::none)
                << name;
            fs::copy_file(source, dir_ / "cgi" / name);
        }
    }

    // The request is taken by value because filling its record changes it; callers can pass
    // temporaries or keep their own.
    Answer get(TestRequest request) {
        const auto out = run(request.get());
        // Result 0 means the body met its Content-Length and the connection stays open; an answer
        // without a length would give 1.
        EXPECT_EQ(out.result, 0);
        Answer a = parse_answer(out.wire);
        EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
        return a;
    }
};

TEST_F(CgiSampleTest, HelloGreets) {
    for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        TestRequest r(method, "/cgi/hello");
        if (std::string_view(method) == "POST") r.body("ignored=1");
        const Answer a = get(r);
        EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
        EXPECT_NE(a.body.find("<h1>hello, world</h1>"), std::string::npos) << a.body;
    }
}

TEST_F(CgiSampleTest, PagesUseTheSiteStylesheetAndLinkHome) {
    for (const char* uri : {"/cgi/hello", "/cgi/env", "/cgi/form"}) {
        SCOPED_TRACE(uri);
        const Answer a = get(TestRequest("GET", uri));
        EXPECT_TRUE(a.body.starts_with("<!DOCTYPE html>\n")) << a.body;
        EXPECT_NE(a.body.find("<link rel=\"stylesheet\" href=\"/style.css\">"), std::string::npos);
        EXPECT_NE(a.body.find("<a href=\"/\">"), std::string::npos);
        EXPECT_TRUE(a.body.ends_with("</html>\n"));
    }
}

TEST_F(CgiSampleTest, EnvListsExactlyTheServersVariablesSortedAndEscaped) {
    // The query and the User-Agent together hold all five characters the page must escape: <, >,
    // &, and both kinds of quote.
    const Answer a =
        get(TestRequest("GET", "/cgi/env?a=<1>&b=2", {{"User-Agent", "say \"hi\" 'now'"}}));
    EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
    // One unbroken string from <pre> to </pre> leaves no room for an extra, missing or unsorted
    // variable.
    EXPECT_NE(a.body.find("<pre>\n"
                          "CONTENT_LENGTH=0\n"
                          "GATEWAY_INTERFACE=CGI/1.1\n"
                          "HTTP_USER_AGENT=say &quot;hi&quot; &#39;now&#39;\n"
                          "QUERY_STRING=a=&lt;1&gt;&amp;b=2\n"
                          "REMOTE_ADDR=127.0.0.1\n"
                          "REMOTE_HOST=127.0.0.1\n"
                          "REQUEST_METHOD=GET\n"
                          "REQUEST_URI=/cgi/env?a=&lt;1&gt;&amp;b=2\n"
                          "SCRIPT_NAME=./cgi/env\n"
                          "SERVER_NAME=Vant/1.0\n"
                          "SERVER_PORT=9999\n"
                          "SERVER_PROTOCOL=HTTP/1.1\n"
                          "SERVER_SOFTWARE=Vant/1.0\n"
                          "</pre>\n"),
              std::string::npos)
        << a.body;
}

TEST_F(CgiSampleTest, FormShowsDecodedEscapedFieldsAndRunsNothing) {
    // Each field tries one decoding rule: '+' becomes a blank, %3C becomes '<' and is then escaped
    // for HTML, flag has no '=' and gets an empty value, the empty field between && gives no row,
    // and the malformed %zz%4 stays as it is.
    const std::string fields =
        "name=Ann+Lee&msg=%3Cb%3E+%26+%22q%22%27&cmd=$(touch+pwned)`touch+pwned`&flag&&bad=%zz%4";
    const std::string rows =
        "<tr><td>name</td><td>Ann Lee</td></tr>\n"
        "<tr><td>msg</td><td>&lt;b&gt; &amp; &quot;q&quot;&#39;</td></tr>\n"
        "<tr><td>cmd</td><td>$(touch pwned)`touch pwned`</td></tr>\n"
        "<tr><td>flag</td><td></td></tr>\n"
        "<tr><td>bad</td><td>%zz%4</td></tr>\n";
    struct Case {
        const char* desc;
        TestRequest request;
        std::string rows;
    } cases[] = {
        {"POSTed form", TestRequest("POST", "/cgi/form?ignored=1").body(fields), rows},
        {"GET with a query", TestRequest("GET", ("/cgi/form?" + fields).c_str()), rows},
        {"GET without fields", TestRequest("GET", "/cgi/form"),
         "<tr><td colspan=\"2\">No fields received.</td></tr>\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.desc);
        const Answer a = get(c.request);
        EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
        // The match runs from the heading row to </table>, so a row for the POST URI's ignored=1
        // would break it.
        EXPECT_NE(a.body.find("<tr><th>name</th><th>value</th></tr>\n" + c.rows + "</table>"),
                  std::string::npos)
            << a.body;
        // Programs run in dir_, so a shell that executed the cmd field's touch would leave the
        // file there.
        EXPECT_FALSE(fs::exists(dir_ / "pwned"));
        EXPECT_NE(a.body.find("application/x-www-form-urlencoded"), std::string::npos);
    }
}
