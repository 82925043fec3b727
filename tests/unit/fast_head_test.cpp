// Tests of the fast head path: which heads it takes and which it leaves to the
// grammar, and that parse_request() gives the same result, record and output both ways.
#include "fast_head.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "parse.h"
#include "request_ptr.h"
#include "sandbox.h"

using namespace std::string_literals;

namespace {

// All that one parse_request() run can be seen to do, gathered so that two runs over the same
// bytes can be compared field by field. No field points back at the input: parse_with frees its
// buffer on return, and the record is read after that.
struct Parsed {
    // Null when the parse gave no record; expect_same tests for that before it looks inside.
    RequestPtr request;
    int offset;
    int outcome;
    int head_end;
    int request_end;
    std::string out;  // standard output: bytes the scanner passed through
    std::string err;  // standard error: the grammar's message
};

// parse_request over a buffer of exactly the data's size, with or without the fast path.
Parsed parse_with(const std::string& data, bool fast) {
    // The heap block ends with the last data byte and nothing terminates it, so a parser that
    // reads one byte too far leaves the allocation instead of finding a harmless zero.
    auto buf = std::make_unique<char[]>(data.size());
    memcpy(buf.get(), data.data(), data.size());
    // The switch outlives this call, so it is put back on below. fast_takes and the later tests
    // count on finding it on.
    fast_head_set_enabled(fast);
    sandbox::CaptureStdout out_capture;
    sandbox::CaptureStderr err_capture;
    ParseResult r = parse_request(buf.get(), static_cast<int>(data.size()));
    // The raw pointer gets its owner at once; the other results are plain numbers and are copied
    // out of r at the end.
    RequestPtr request(r.request);
    // The captures are finished in the reverse of the order they were opened, and before the
    // caller makes its checks, so that failure messages are not swallowed.
    std::string err = err_capture.finish();
    std::string out = out_capture.finish();
    fast_head_set_enabled(true);
    return {std::move(request), r.offset, r.outcome, r.head_end, r.request_end, out, err};
}

// The fast path's own verdict on the data, without parse_request() around it.
bool fast_takes(const std::string& data) {
    auto buf = std::make_unique<char[]>(data.size());
    memcpy(buf.get(), data.data(), data.size());
    // The end position is required by the call but not looked at here; SwitchedOffItTakesNothing
    // checks it.
    int end = -1;
    sandbox::CaptureStdout out;
    sandbox::CaptureStderr err;
    RequestPtr request(fast_head_parse(buf.get(), static_cast<int>(data.size()), &end));
    // Silence is required whether the head is taken or declined: after a refusal the grammar reads
    // the same bytes, and output from both would show up as a difference in expect_same.
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(out.finish(), "");
    return request != nullptr;
}

// Compares two runs, never a run with a fixed expectation, so a change that alters both paths
// alike passes here. An ASSERT in this helper leaves only the helper; the calling loop goes on to
// its next case.
void expect_same(const Parsed& a, const Parsed& b) {
    EXPECT_EQ(a.outcome, b.outcome);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.head_end, b.head_end);
    EXPECT_EQ(a.request_end, b.request_end);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    // Both records must be present or both absent. Past this check, testing a alone is enough to
    // make both dereferences below valid.
    ASSERT_EQ(a.request == nullptr, b.request == nullptr);
    if (!a.request) return;
    const Request& x = *a.request;
    const Request& y = *b.request;
    EXPECT_STREQ(x.http_method, y.http_method);
    EXPECT_STREQ(x.http_uri, y.http_uri);
    EXPECT_STREQ(x.http_version, y.http_version);
    // Fatal, because the loop indexes both header arrays by x's count.
    ASSERT_EQ(x.header_count, y.header_count);
    for (int k = 0; k < x.header_count; ++k) {
        EXPECT_STREQ(x.headers[k].header_name, y.headers[k].header_name) << k;
        EXPECT_STREQ(x.headers[k].header_value, y.headers[k].header_value) << k;
    }
    EXPECT_EQ(x.content_length, y.content_length);
    ASSERT_EQ(x.message_body == nullptr, y.message_body == nullptr);
    if (x.message_body) {
        // One byte past content_length is compared as well, so a body of 2 compares 3 bytes.
        // Building the strings with a length keeps a NUL in the body from ending the comparison
        // early. A record with a body must therefore have content_length + 1 readable bytes.
        size_t n = static_cast<size_t>(x.content_length) + 1;
        EXPECT_EQ(std::string(x.message_body, n), std::string(y.message_body, n));
    }
}

// The bytes are a std::string so that a case can hold a NUL; such literals need the s suffix, or
// they would be cut at the NUL.
struct Case {
    const char* desc;
    std::string bytes;
};

// Each entry in lines must bring its own CR LF; the last one added here is the blank line that
// ends the head. With no lines, "GET / HTTP/1.1" becomes "GET / HTTP/1.1\r\n\r\n".
std::string head(const std::string& line, const std::string& lines = "") {
    return line + "\r\n" + lines + "\r\n";
}

// For n = 2 this gives "X-0: 0\r\nX-1: 1\r\n": every name differs, and each value tells its index,
// so a misplaced header shows.
std::string header_lines(int n) {
    std::string lines;
    for (int k = 0; k < n; ++k)
        lines += "X-" + std::to_string(k) + ": " + std::to_string(k) + "\r\n";
    return lines;
}

// The order of these lines matters: the last test expects Accept at index 2.
const std::string curl = head("GET /images/a.png HTTP/1.1",
                              "Host: localhost:9999\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n");

TEST(FastHead, TakesCommonHeadsAndFillsThemAsTheGrammarDoes) {
    // The length cases sit on the last value taken, and the next test holds the first one
    // declined: 49 and 50 for method and version, 4095 and 4096 for URI, name and value, 100 and
    // 101 for header lines. The URI lengths count the slash, hence 4094 letters here. Move both
    // sides together when a limit changes.
    const Case cases[] = {
        {"curl head", curl},
        {"request line only", head("GET / HTTP/1.1")},
        {"second of two pipelined heads follows", head("GET / HTTP/1.1") + curl},
        {"white space around the colon and after the value",
         head("GET / HTTP/1.1", "A :b\r\nB\t:\t c \t\r\nC:  d  \r\n")},
        {"white space inside a value", head("GET / HTTP/1.1", "X: a  b\tc d\r\n")},
        {"colon and port in a value", head("GET / HTTP/1.1", "Host: example:8080\r\n")},
        {"separators and colons in URI and version",
         head("GET /a;b=c,d(e)<f>@[g]{h}\"i\"?x:y x/1.1:(2)")},
        {"every token character", head("!#$%&'*+-.^_`|~09az / HTTP/1.1", "T.0k-!~: v\r\n")},
        {"five lines: the header array grows", head("GET / HTTP/1.1", header_lines(5))},
        {"100 lines, the most there may be", head("GET / HTTP/1.1", header_lines(100))},
        {"repeated names", head("GET / HTTP/1.1", "Accept: a\r\nAccept: b\r\n")},
        {"method and version of 49", head(std::string(49, 'M') + " / " + std::string(49, 'V'))},
        {"URI of 4095", head("GET /" + std::string(4094, 'u') + " HTTP/1.1")},
        {"name and value of 4095",
         head("GET / HTTP/1.1", std::string(4095, 'N') + ": " + std::string(4095, 'v') + "\r\n")},
        {"Content-Length with its body and a next head",
         head("POST /f HTTP/1.1", "Content-Length: 5\r\n") + "a=1&b" + curl},
        {"Content-Length lines that agree",
         head("POST / HTTP/1.1", "Content-Length: 2\r\nCONTENT-LENGTH:  2 \r\n") + "ab"},
        {"Content-Length 29998 with zeros before",
         head("POST / HTTP/1.1", "Content-Length: 00029998\r\n") + "x"},
        {"content-length in lower case frames the body",
         head("POST / HTTP/1.1", "content-length: 2\r\n") + "ab" + curl},
        {"chunked body and a next head", head("POST / HTTP/1.1", "transfer-encoding: chunked\r\n") +
                                             "3;x=\"y\"\r\nabc\r\n0\r\n\r\n" + curl},
        {"short body: partial with its record",
         head("POST / HTTP/1.1", "Content-Length: 9\r\n") + "abc"},
        {"body of SP, CR and LF", head("POST / HTTP/1.1", "Content-Length: 4\r\n") + " \r\n\t"},
        {"CR LF SP after the blank line", head("GET / HTTP/1.1") + "\r\n GET"},
        {"NUL, controls and high bytes after the head", head("GET / HTTP/1.1") + "\0\x01\xff"s},
        {"lone CR at the end after the head",
         head("GET / HTTP/1.1", "Content-Length: 2\r\n") + "a\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        EXPECT_TRUE(fast_takes(c.bytes));
        Parsed fast = parse_with(c.bytes, true);
        Parsed grammar = parse_with(c.bytes, false);
        // Without a record from the grammar there is nothing to measure the fast path against, so
        // the test stops here and shows the grammar's message.
        ASSERT_NE(grammar.request, nullptr) << grammar.err;
        EXPECT_EQ(fast.err, "");
        expect_same(fast, grammar);
    }
}

TEST(FastHead, LeavesEveryOtherHeadToTheGrammar) {
    // A hex escape swallows every hex digit that follows it, so the character after one must not
    // be such a digit; the z in the control byte case serves for that. White space before the
    // colon is declined only for the two framing names: the table above has "A :b" among the heads
    // taken.
    const Case cases[] = {
        {"empty line missing", "GET / HTTP/1.1\r\nHost: a\r\n"},
        {"ends in the blank line's CR", "GET / HTTP/1.1\r\nHost: a\r\n\r"},
        {"ends inside the request line", "GET / HTTP/1.1"},
        {"high bytes in the URI", head("GET /caf\xc3\xa9 HTTP/1.1")},
        {"high bytes in a value", head("GET / HTTP/1.1", "X: \xff\x80\r\n")},
        {"a line of high bytes only", "GET / HTTP/1.1\r\n\xa8\xc6\r\nGET / HTTP/1.1\r\n\r\n"},
        {"control byte", head("GET /a\x01z HTTP/1.1")},
        {"DEL in a value", head("GET / HTTP/1.1", "X: a\x7f\r\n")},
        {"NUL in the URI", head("GET /a\0b HTTP/1.1"s)},
        {"LF alone", "GET / HTTP/1.1\nHost: a\n\n"},
        {"lone CR inside a value", head("GET / HTTP/1.1", "A: b\rc\r\n")},
        {"backslash", head("GET /a\\b HTTP/1.1")},
        {"folded line", head("GET / HTTP/1.1", "A: b\r\n c\r\n")},
        {"first header line folded", head("GET / HTTP/1.1", "\tA: b\r\n")},
        {"leading SP", " " + head("GET / HTTP/1.1")},
        {"two SP after the method", head("GET  / HTTP/1.1")},
        {"HT after the method", head("GET\t/ HTTP/1.1")},
        {"wide white space inside the URI (the grammar keeps it)", head("GET /a  b HTTP/1.1")},
        {"SP inside the version (the grammar keeps it)", head("GET /a b HTTP/1.1")},
        {"SP before the request line's CR LF", head("GET / HTTP/1.1 ")},
        {"separator in the method", head("GE(T / HTTP/1.1")},
        {"separator in a name", head("GET / HTTP/1.1", "a/b: c\r\n")},
        {"no colon", head("GET / HTTP/1.1", "Name v\r\n")},
        {"empty value", head("GET / HTTP/1.1", "X:\r\n")},
        {"value of white space only", head("GET / HTTP/1.1", "X:  \t\r\n")},
        {"method of 50", head(std::string(50, 'M') + " / HTTP/1.1")},
        {"version of 50", head("GET / " + std::string(50, 'V'))},
        {"URI of 4096", head("GET /" + std::string(4095, 'u') + " HTTP/1.1")},
        {"name of 4096", head("GET / HTTP/1.1", std::string(4096, 'N') + ": v\r\n")},
        {"value of 4096", head("GET / HTTP/1.1", "X: " + std::string(4096, 'v') + "\r\n")},
        {"white space run of 4096 (the grammar takes up to 8191)",
         head("GET / HTTP/1.1", "X:" + std::string(4096, ' ') + "v\r\n")},
        {"101 lines", head("GET / HTTP/1.1", header_lines(101))},
        {"white space before the colon of Content-Length",
         head("POST / HTTP/1.1", "content-length : 2\r\n") + "ab"},
        {"white space before the colon of Transfer-Encoding",
         head("POST / HTTP/1.1", "Transfer-Encoding\t: chunked\r\n") + "0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        EXPECT_FALSE(fast_takes(c.bytes));
        expect_same(parse_with(c.bytes, true), parse_with(c.bytes, false));
    }
    // Every check above would also pass if the fast path were switched off or declined everything;
    // one head that it must take rules that out.
    EXPECT_TRUE(fast_takes(curl));  // sentinel
}

// The body's frame is read from the record after either path, so refused and
// unsupported frames come out alike.
TEST(FastHead, FramesAreJudgedAlikeOnBothPaths) {
    // The heads are well formed and only the framing is odd, so the fast path must take them all.
    // 29999 is one above the 29998 that the first table expects to yield a record, and the
    // twenty-digit length is too large even for 64 bits.
    const Case cases[] = {
        {"Content-Length 29999", head("POST / HTTP/1.1", "Content-Length: 29999\r\n")},
        {"Content-Length -1", head("POST / HTTP/1.1", "Content-Length: -1\r\n") + "x"},
        {"Content-Length that overflows",
         head("POST / HTTP/1.1", "Content-Length: 99999999999999999999\r\n")},
        {"two Content-Length lines that differ",
         head("POST / HTTP/1.1", "Content-Length: 2\r\ncontent-length: 3\r\n") + "abc"},
        {"both framing headers",
         head("POST / HTTP/1.1", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n")},
        {"a coding that is not chunked", head("POST / HTTP/1.1", "Transfer-Encoding: gzip\r\n") + "x"},
        {"an unknown coding under chunked",
         head("POST / HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n") + "x"},
        {"a bad chunk", head("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "x\r\n"},
        {"a partial chunk", head("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "5\r\nab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        EXPECT_TRUE(fast_takes(c.bytes));
        expect_same(parse_with(c.bytes, true), parse_with(c.bytes, false));
    }
}

// The fast path keeps its own table of byte classes; this holds it to the
// scanner's. Every byte value in every field: the fast path takes a head only
// when the grammar accepts it without a word and with nothing passed through,
// and takes every such head but those where white space changes the shape.
TEST(FastHead, EveryByteIsClassedAsTheScannerClassesIt) {
    // Puts the byte in turn into the method, URI, version, header name and value. In the value it
    // stands between two letters, so white space there is inside the value and not at its edge.
    auto fields = [](char b) {
        const std::string one(1, b);
        return std::vector<std::string>{
            "G" + one + "T / HTTP/1.1\r\n\r\n",
            "GET /" + one + " HTTP/1.1\r\n\r\n",
            "GET / HTTP/1." + one + "\r\n\r\n",
            "GET / HTTP/1.1\r\nN" + one + ": v\r\n\r\n",
            "GET / HTTP/1.1\r\nN: v" + one + "v\r\n\r\n",
        };
    };
    // The counter is an int because a byte-sized one would wrap before reaching 256 and the loop
    // would not end.
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        for (const std::string& bytes : fields(byte)) {
            SCOPED_TRACE(testing::PrintToString(bytes));
            Parsed grammar = parse_with(bytes, false);
            // Completing is not enough: a head can parse while the scanner passes bytes through,
            // and the silent fast path could not reproduce that output.
            const bool clean =
                grammar.outcome == PARSE_COMPLETE && grammar.err.empty() && grammar.out.empty();
            const bool fast = fast_takes(bytes);
            if (fast) {
                EXPECT_TRUE(clean) << grammar.err;
                expect_same(parse_with(bytes, true), grammar);
            } else if (byte != ' ' && byte != '\t') {
                // A declined head must be one the grammar objects to in some way. SP and HT are
                // exempt, since a double SP before the version, for one, is left to the grammar
                // whatever it makes of it.
                EXPECT_FALSE(clean) << "the fast path declines a head it could take";
            }
        }
    }
}

TEST(FastHead, EveryTruncationIsTheGrammarsToo) {
    std::string data = head("POST /f HTTP/1.1", "Host: h\r\nContent-Length: 3\r\n") + "abc";
    // The request is 51 bytes: lengths 1 to 47 cut the head, 48 is the head alone, 49 and 50 cut
    // the body and 51 is whole. Each prefix gets a buffer of its own size, so the missing bytes
    // are not lying behind it.
    for (size_t n = 1; n <= data.size(); ++n) {
        SCOPED_TRACE(n);
        std::string part = data.substr(0, n);
        expect_same(parse_with(part, true), parse_with(part, false));
    }
}

TEST(FastHead, SwitchedOffItTakesNothing) {
    fast_head_set_enabled(false);
    int end = -1;
    std::string data = curl;
    EXPECT_EQ(fast_head_parse(data.data(), static_cast<int>(data.size()), &end), nullptr);
    // A refusal must leave the caller's end position untouched.
    EXPECT_EQ(end, -1);
    // Switched on again before the first ASSERT, which could leave the test early and keep the
    // fast path off for the tests that follow.
    fast_head_set_enabled(true);
    RequestPtr request(fast_head_parse(data.data(), static_cast<int>(data.size()), &end));
    ASSERT_NE(request, nullptr);
    // The data is a head without a body, so the end of the head is the end of the data.
    EXPECT_EQ(end, static_cast<int>(data.size()));
    EXPECT_STREQ(request->headers[2].header_value, "*/*");
}

}  // namespace
