// Tests of the request grammar run directly over the scanner: which heads it
// accepts, its exact messages, what lands in the record, and every bound.
#include <gtest/gtest.h>

#include <string>

#include "parsing_state.h"
#include "request_ptr.h"
#include "sandbox.h"

using namespace std::string_literals;

namespace {

// The record is filled in whatever result says: run allocates it before parsing, so request is
// non-null after a rejection too. Tests therefore check result, not the pointer, to tell whether a
// head was accepted.
struct Parsed {
    int result;
    std::string message;  // everything written to standard error
    RequestPtr request;
};

// Runs yyparse over bytes the way the parse entry sets it up.
Parsed run(std::string bytes) {
    RequestPtr request(new_request());
    set_parsing_options(bytes.data(), bytes.size(), request.get());
    // A parse stops at the blank line or at an error and can leave unread bytes in the scanner's
    // buffer. This drops them; without it the next run could scan the tail of the previous case.
    yyrestart(nullptr);
    sandbox::CaptureStderr err;
    int result = yyparse();
    // Braced initialisers are evaluated left to right, so the capture is finished only after
    // yyparse has returned and written its message.
    return {result, err.finish(), std::move(request)};
}

// A request line without the blank line after it: each case adds its own header lines and the
// final CR LF, or leaves that out to test input that ends early.
const std::string head = "GET / HTTP/1.1\r\n";

// The bytes are a std::string so that a case can hold a NUL. The message is kept without its
// newline, which the loops append when they compare.
struct Rejected {
    const char* desc;
    std::string bytes;
    const char* message;
};

// The whole of standard error is compared, so a second message for the same input fails as surely
// as a wrong one.
TEST(Parser, RejectsWithOneExactMessage) {
    // The texts show how white space is split into tokens: one SP comes as t_sp, while two SP or
    // an HT come as t_ws, which cannot separate the method from the URI. Bison lists at most four
    // expected tokens and drops the list when there are more, so a grammar change that alters what
    // may follow at some point can change these texts even if the same inputs are still refused.
    const Rejected cases[] = {
        {"empty input", "",
         "syntax error, unexpected $end, expecting t_digit or t_dot or t_token_char"},
        {"two SP after the method", "GET  / HTTP/1.1\r\n\r\n",
         "syntax error, unexpected t_ws, expecting t_digit or t_dot or t_token_char or t_sp"},
        {"HT after the method", "GET\t/ HTTP/1.1\r\n\r\n",
         "syntax error, unexpected t_ws, expecting t_digit or t_dot or t_token_char or t_sp"},
        {"SP before the request line's CR LF", "GET / HTTP/1.1 \r\n\r\n",
         "syntax error, unexpected t_crlf"},
        {"line starts with SP", " GET / HTTP/1.1\r\n\r\n",
         "syntax error, unexpected t_sp, expecting t_digit or t_dot or t_token_char"},
        {"separator in the method", "GE(T / HTTP/1.1\r\n\r\n",
         "syntax error, unexpected t_separators, expecting t_digit or t_dot or t_token_char or "
         "t_sp"},
        {"header without colon", head + "Host a\r\n\r\n",
         "syntax error, unexpected t_token_char, expecting t_colon"},
        {"lines ended by LF alone", "GET / HTTP/1.1\n\n", "syntax error, unexpected t_ctl"},
        {"backslash in the URI", "GET /a\\b HTTP/1.1\r\n\r\n",
         "syntax error, unexpected t_backslash"},
        {"folded header line", head + "A: b\r\n c\r\n\r\n", "syntax error, unexpected t_lws"},
        {"ends after the request line", head,
         "syntax error, unexpected $end, expecting t_crlf or t_digit or t_dot or t_token_char"},
        {"ends inside a header value", head + "Host: a", "syntax error, unexpected $end"},
        {"ends after a header name", head + "Host",
         "syntax error, unexpected $end, expecting t_colon"},
        {"empty header value", head + "A:\r\n\r\n", "syntax error, unexpected t_crlf"},
        {"white space only as value", head + "A:  \r\n\r\n", "syntax error, unexpected t_crlf"},
        {"separator in a header name", head + "A(b: c\r\n\r\n",
         "syntax error, unexpected t_separators, expecting t_colon"},
        {"slash in a header name", head + "A/b: c\r\n\r\n",
         "syntax error, unexpected t_slash, expecting t_colon"},
        {"NUL in a value", head + std::string("A: b\0c\r\n\r\n", 11),
         "syntax error, unexpected t_ctl"},
        {"no URI", "GET  HTTP/1.1\r\n\r\n",
         "syntax error, unexpected t_ws, expecting t_digit or t_dot or t_token_char or t_sp"},
        {"request line without version", "GET /\r\n\r\n", "syntax error, unexpected t_crlf"},
    };
    for (const Rejected& c : cases) {
        SCOPED_TRACE(c.desc);
        Parsed r = run(c.bytes);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.message, std::string(c.message) + "\n");
    }
    // A good head after all the rejected ones shows that no error state carries over into the next
    // parse.
    Parsed sentinel = run("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(sentinel.result, 0);
    EXPECT_EQ(sentinel.message, "");
}

// Only a single SP ends the URI. In "GET /a b HTTP/1.1" the URI is "/a" and everything after the
// next SP, "b HTTP/1.1", becomes the version; two SP or an HT are kept as part of the URI. The
// grammar doesn't judge the words themselves: method "M1.2" with version "1" is accepted.
TEST(Parser, RequestLineFields) {
    struct {
        const char* desc;
        const char* bytes;
        const char* method;
        const char* uri;
        const char* version;
    } const cases[] = {
        {"plain", "GET / HTTP/1.1\r\n\r\n", "GET", "/", "HTTP/1.1"},
        {"query and letter case kept", "gEt /a/b.c?x=1&y=%20 HTTP/1.1\r\n\r\n", "gEt",
         "/a/b.c?x=1&y=%20", "HTTP/1.1"},
        {"single SP ends the URI", "GET /a b HTTP/1.1\r\n\r\n", "GET", "/a", "b HTTP/1.1"},
        {"wider white space stays in the URI", "GET /a  b\tc HTTP/1.1\r\n\r\n", "GET", "/a  b\tc",
         "HTTP/1.1"},
        {"digits and dots in the method", "M1.2 * 1\r\n\r\n", "M1.2", "*", "1"},
        {"absolute URI", "GET http://h:80/p HTTP/1.0\r\n\r\n", "GET", "http://h:80/p", "HTTP/1.0"},
        {"plain (sentinel)", "GET / HTTP/1.1\r\n\r\n", "GET", "/", "HTTP/1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        Parsed r = run(c.bytes);
        ASSERT_EQ(r.result, 0) << r.message;
        EXPECT_STREQ(r.request->http_method, c.method);
        EXPECT_STREQ(r.request->http_uri, c.uri);
        EXPECT_STREQ(r.request->http_version, c.version);
        EXPECT_EQ(r.request->header_count, 0);
        EXPECT_EQ(r.request->content_length, 0);
        EXPECT_EQ(r.request->message_body, nullptr);
    }
}

// White space is dropped around the colon and at the end of the value but kept byte for byte
// inside it: "X :  v  " gives "X" and "v", while "a  b\tc" stays as it is.
TEST(Parser, HeaderLines) {
    struct {
        const char* desc;
        const char* line;
        const char* name;
        const char* value;
    } const cases[] = {
        {"host and port", "Host: example.com:8080", "Host", "example.com:8080"},
        {"white space around colon and at the end dropped", "X :  v  ", "X", "v"},
        {"no white space at all", "X:v", "X", "v"},
        {"inner white space kept", "X: a  b\tc", "X", "a  b\tc"},
        {"single inner SP kept", "Accept: text/html, */*; q=0.8", "Accept",
         "text/html, */*; q=0.8"},
        {"name letter case kept", "user-AGENT: curl/8.5.0", "user-AGENT", "curl/8.5.0"},
        {"HT around the colon", "X\t:\tv\t", "X", "v"},
        {"host and port (sentinel)", "Host: example.com:8080", "Host", "example.com:8080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        // The first CR LF ends the header line under test and the second is the empty line that
        // ends the head.
        Parsed r = run(head + c.line + "\r\n\r\n");
        ASSERT_EQ(r.result, 0) << r.message;
        // Stops the case here if the count is wrong, before headers[0] is read.
        ASSERT_EQ(r.request->header_count, 1);
        EXPECT_STREQ(r.request->headers[0].header_name, c.name);
        EXPECT_STREQ(r.request->headers[0].header_value, c.value);
    }
}

// Repeated names are neither merged nor replaced: both Accept lines keep their own entries, at
// indexes 0 and 2, with Host between them.
TEST(Parser, RepeatedNamesKeepArrivalOrder) {
    Parsed r = run(head + "Accept: a\r\nHost: h\r\nAccept: b\r\n\r\n");
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.request->header_count, 3);
    EXPECT_STREQ(r.request->headers[0].header_value, "a");
    EXPECT_STREQ(r.request->headers[1].header_name, "Host");
    EXPECT_STREQ(r.request->headers[2].header_value, "b");
}

// Whatever follows the blank line must not affect the result, be it nothing, a second request or a
// control byte.
TEST(Parser, StopsAtTheBlankLineWithoutReadingOn) {
    for (std::string rest : {"", "GET / HTTP/1.1\r\n\r\n", "\x01garbage"}) {
        SCOPED_TRACE(rest);
        long before = parsing_lex_calls;
        Parsed r = run("GET / HTTP/1.1\r\n\r\n"s + rest);
        EXPECT_EQ(r.result, 0);
        // The scanner gives one token per character here, and one per CR LF: 3 for GET, 1 for SP,
        // 1 for the slash, 1 for SP, 8 for HTTP/1.1 and 2 for the line ends make 16. A 17th call
        // would mean the parser had looked past the blank line. The counter runs on across parses,
        // hence the difference.
        EXPECT_EQ(parsing_lex_calls - before, 16);
    }
}

// The grammar stores framing lines as they stand (the parse entry reads the
// body's frame from the record), but refuses white space before their colon,
// which other readers would take as a different name.
TEST(Parser, FramingLinesAreStoredAsSent) {
    // Two lengths that disagree, one with a plus sign, still pass the grammar, and content_length
    // stays 0 because nothing here interprets them.
    Parsed r = run(head + "content-LENGTH: 5\r\nContent-Length:  +7 \r\n\r\n");
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_EQ(r.request->content_length, 0);
    EXPECT_EQ(r.request->message_body, nullptr);
    ASSERT_EQ(r.request->header_count, 2);
    EXPECT_STREQ(r.request->headers[0].header_name, "content-LENGTH");
    EXPECT_STREQ(r.request->headers[1].header_value, "+7");
}

// The names are matched in any letter case, and one SP, several or an HT before the colon are all
// refused, with a message of their own instead of a syntax error.
TEST(Parser, RejectsWhiteSpaceBeforeAFramingColon) {
    for (const char* line : {"Content-Length : 5", "content-length\t: 5",
                             "Transfer-Encoding : chunked", "TRANSFER-ENCODING  : chunked"}) {
        SCOPED_TRACE(line);
        Parsed r = run(head + line + "\r\n\r\n");
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.message, "white space before the colon of a framing header\n");
    }
    Parsed other = run(head + "Content-Type : text/plain\r\n\r\n");  // any other name keeps it
    ASSERT_EQ(other.result, 0) << other.message;
    EXPECT_STREQ(other.request->headers[0].header_name, "Content-Type");
}

// Three bounds apply in layers: a run of white space, then the text being gathered (both 8191
// bytes), then the element it becomes (49 or 4095). The message names the first one broken, so a
// method of 9000 bytes is reported as overlong text, not as an overlong method.
TEST(Parser, RejectsOverlongElements) {
    // Each is one byte over its element's bound: 50 against 49, and 4096 against 4095, the URI's
    // slash included.
    const std::string a50(50, 'a'), u4096 = "/"s + std::string(4095, 'u'), n4096(4096, 'n');
    auto value = [](const std::string& v) { return head + "X: "s + v + "\r\n\r\n"; };
    // The pairs sit on either side of a bound. "a", 8189 SP and "b" make 8191 bytes, which fit as
    // text and fail only as a value; one more SP breaks the text bound. With 8191 HT the run
    // itself still fits but the text around it doesn't, and with 8192 the run fails first. White
    // space after the colon is bounded too, though it would be dropped from the value.
    const Rejected cases[] = {
        {"method", a50 + " / HTTP/1.1\r\n\r\n", "method longer than 49 bytes"},
        {"version", "GET / "s + a50 + "\r\n\r\n", "version longer than 49 bytes"},
        {"URI", "GET "s + u4096 + " HTTP/1.1\r\n\r\n", "URI longer than 4095 bytes"},
        {"header name", head + n4096 + ": v\r\n\r\n", "header name longer than 4095 bytes"},
        {"header value", value(n4096), "header value longer than 4095 bytes"},
        {"longest text", value(std::string(8191, 'v')), "header value longer than 4095 bytes"},
        {"text", value(std::string(8192, 'v')), "text longer than 8191 bytes"},
        {"method as text", std::string(9000, 'M') + " / HTTP/1.1\r\n\r\n",
         "text longer than 8191 bytes"},
        {"longest text with white space", value("a"s + std::string(8189, ' ') + "b"),
         "header value longer than 4095 bytes"},
        {"text with white space", value("a"s + std::string(8190, ' ') + "b"),
         "text longer than 8191 bytes"},
        {"longest white-space run", value("a"s + std::string(8191, '\t') + "b"),
         "text longer than 8191 bytes"},
        {"white-space run", value("a"s + std::string(8192, '\t') + "b"),
         "white space longer than 8191 bytes"},
        {"white-space run after the colon", head + "X:"s + std::string(9000, ' ') + "v\r\n\r\n",
         "white space longer than 8191 bytes"},
    };
    for (const Rejected& c : cases) {
        SCOPED_TRACE(c.desc);
        Parsed r = run(c.bytes);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.message, std::string(c.message) + "\n");
    }
}

// The accepting side of the same bounds, all in one request: 49 bytes for method and version, 4095
// for the URI (1 + 4094), the name and the value (1 + 4093 + 1). Comparing whole strings would
// show a cut last byte.
TEST(Parser, LongestElementsAreStoredWhole) {
    const std::string uri = "/"s + std::string(4094, 'u');
    const std::string name(4095, 'n'), value = "v"s + std::string(4093, ' ') + "w";
    Parsed r = run(std::string(49, 'M') + " "s + uri + " "s + std::string(49, 'V') + "\r\n"s +
                   name + ": "s + value + "\r\n\r\n");
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_EQ(r.request->http_method, std::string(49, 'M'));
    EXPECT_EQ(r.request->http_uri, uri);
    EXPECT_EQ(r.request->http_version, std::string(49, 'V'));
    EXPECT_EQ(r.request->headers[0].header_name, name);
    EXPECT_EQ(r.request->headers[0].header_value, value);
}

// The bound is inclusive: 100 lines are stored and the 101st is refused.
TEST(Parser, HeaderCountBound) {
    std::string lines;
    for (int k = 0; k < 100; ++k)
        lines += "H"s + std::to_string(k) + ": v"s + std::to_string(k) + "\r\n";
    Parsed hundred = run(head + lines + "\r\n");
    ASSERT_EQ(hundred.result, 0) << hundred.message;
    ASSERT_EQ(hundred.request->header_count, 100);
    // Every entry is read back, since an entry lost or overwritten while later ones were added
    // would not show in the count.
    for (int k = 0; k < 100; ++k) {
        EXPECT_EQ(hundred.request->headers[k].header_name, "H"s + std::to_string(k));
        EXPECT_EQ(hundred.request->headers[k].header_value, "v"s + std::to_string(k));
    }
    Parsed more = run(head + lines + "X: y\r\n\r\n");
    EXPECT_EQ(more.result, 1);
    EXPECT_EQ(more.message, "more than 100 header lines\n");
}

}  // namespace
