// Tests of the parse entry: records, bodies and offsets for single, pipelined,
// short and bad inputs, and the outcome the connection reader acts on.
#include "parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include "request_ptr.h"
#include "sandbox.h"

using namespace std::string_literals;

namespace {

struct Parsed {
    RequestPtr request;
    int offset;
    int outcome;
    int head_end;
    int request_end;
    std::string message;
};

// Parses data from a buffer of exactly its size, so that any read past the
// data is caught by the sanitizer build.
Parsed parse_bytes(const std::string& data) {
    auto buf = std::make_unique<char[]>(data.size());
    memcpy(buf.get(), data.data(), data.size());
    sandbox::CaptureStderr err;
    ParseResult r = parse_request(buf.get(), static_cast<int>(data.size()));
    RequestPtr request(r.request);
    std::string message = err.finish();
    EXPECT_EQ(memcmp(buf.get(), data.data(), data.size()), 0) << "parse changed its buffer";
    return {std::move(request), r.offset, r.outcome, r.head_end, r.request_end, message};
}

const std::string get = "GET / HTTP/1.1\r\n\r\n";
const std::string post = "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n";

// Whole requests and requests whose body is still arriving: the record's
// fields, where the next parse starts, and silence. The second of two
// pipelined heads is parsed from where the first ended.
TEST(Parse, RecordsAndOffsets) {
    const std::string head_b = "HEAD /b HTTP/1.1\r\nHost: h\r\n\r\n";
    const int post_end = static_cast<int>(post.size());
    struct {
        const char* desc;
        std::string data;
        int outcome;
        int offset;
        const char* method;
        const char* uri;
        int header_count;
        const char* first_value;  // the first header line's value, or none
        int content_length;
        std::string body;  // message_body up to its terminating NUL, for a body
    } const cases[] = {
        {"one head", get, PARSE_COMPLETE, 18, "GET", "/", 0, nullptr, 0, ""},
        {"the first of two pipelined heads", get + head_b, PARSE_COMPLETE, 18, "GET", "/", 0,
         nullptr, 0, ""},
        {"the second, from the first one's end", head_b, PARSE_COMPLETE,
         static_cast<int>(head_b.size()), "HEAD", "/b", 1, "h", 0, ""},
        {"body, then the next request", post + "a=1&b" + get, PARSE_COMPLETE, post_end + 5, "POST",
         "/form", 2, "h", 5, "a=1&b\0"s},
        {"body beginning with a blank", post + " a=1b", PARSE_COMPLETE, post_end + 5, "POST",
         "/form", 2, "h", 5, " a=1b\0"s},
        {"body beginning with a tab", post + "\tab\r\n", PARSE_COMPLETE, post_end + 5, "POST",
         "/form", 2, "h", 5, "\tab\r\n\0"s},
        {"body beginning with CR LF", post + "\r\n ab", PARSE_COMPLETE, post_end + 5, "POST",
         "/form", 2, "h", 5, "\r\n ab\0"s},
        {"no byte of the body yet", post, PARSE_PARTIAL, post_end, "POST", "/form", 2, "h", 5,
         std::string(6, '\0')},
        {"one byte of it", post + "a", PARSE_PARTIAL, post_end + 1, "POST", "/form", 2, "h", 5,
         "a"s + std::string(5, '\0')},
        {"two bytes of it", post + "ab", PARSE_PARTIAL, post_end + 2, "POST", "/form", 2, "h", 5,
         "ab"s + std::string(4, '\0')},
        {"three bytes of it", post + "abc", PARSE_PARTIAL, post_end + 3, "POST", "/form", 2, "h", 5,
         "abc"s + std::string(3, '\0')},
        {"one byte short", post + "abcd", PARSE_PARTIAL, post_end + 4, "POST", "/form", 2, "h", 5,
         "abcd\0\0"s},
        {"one head (sentinel)", get, PARSE_COMPLETE, 18, "GET", "/", 0, nullptr, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        Parsed p = parse_bytes(c.data);
        ASSERT_NE(p.request, nullptr) << p.message;
        EXPECT_EQ(p.outcome, c.outcome);
        EXPECT_EQ(p.offset, c.offset);
        EXPECT_STREQ(p.request->http_method, c.method);
        EXPECT_STREQ(p.request->http_uri, c.uri);
        EXPECT_STREQ(p.request->http_version, "HTTP/1.1");
        EXPECT_EQ(p.request->header_count, c.header_count);
        if (c.first_value != nullptr && p.request->header_count > 0) {
            EXPECT_STREQ(p.request->headers[0].header_value, c.first_value);
        }
        EXPECT_EQ(p.request->content_length, c.content_length);
        if (c.body.empty()) {
            EXPECT_EQ(p.request->message_body, nullptr);
        } else {
            ASSERT_NE(p.request->message_body, nullptr);
            EXPECT_EQ(std::string(p.request->message_body, c.body.size()), c.body);
        }
        EXPECT_EQ(p.message, "");
    }
}

TEST(Parse, EveryTruncationWaitsForMore) {
    std::string data = post + "abcde";
    for (size_t n = 1; n < data.size(); ++n) {
        SCOPED_TRACE(data.substr(0, n));
        Parsed p = parse_bytes(data.substr(0, n));
        EXPECT_EQ(p.outcome, PARSE_PARTIAL);
        EXPECT_EQ(p.offset, static_cast<int>(n));
        EXPECT_EQ(p.request != nullptr, n >= post.size());
    }
    EXPECT_EQ(parse_bytes(data).outcome, PARSE_COMPLETE);
}

TEST(Parse, BadBytes) {
    struct {
        const char* desc;
        std::string data;
    } const cases[] = {
        {"begins with SP, head end follows", " GET / HTTP/1.1\r\n\r\nGET"},
        {"begins with SP, no head end", " GET / HTTP/1.1\r\n"},
        {"bad header line", "GET / HTTP/1.1\r\nA\r\n\r\n" + get},
        {"LF line ends", "GET / HTTP/1.1\n\n"},
        {"stray CR inside", "GET / HTTP/1.1\r\rX"},
        {"content length out of range", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\nab"},
        {"lone CR inside a value", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n"},
        {"ASCII NUL", "GET /\0 HTTP/1.1\r\n\r\n"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        Parsed p = parse_bytes(c.data);
        EXPECT_EQ(p.request, nullptr);
        EXPECT_EQ(p.outcome, PARSE_INVALID);
        // Nothing after bad bytes is parsed: the 400 ends the connection.
        EXPECT_EQ(p.offset, static_cast<int>(c.data.size()));
        EXPECT_EQ(p.head_end, -1);
        EXPECT_EQ(p.request_end, -1);
        EXPECT_EQ(std::count(p.message.begin(), p.message.end(), '\n'), 1) << p.message;
    }
    EXPECT_NE(parse_bytes(get).request, nullptr);  // sentinel
}

TEST(Parse, HeadWithoutBlankLine) {
    // Still arriving: nothing is said, since it is parsed again with more bytes.
    Parsed p = parse_bytes("GET / HTTP/1.1\r\nHost: h\r\n");
    EXPECT_EQ(p.request, nullptr);
    EXPECT_EQ(p.outcome, PARSE_PARTIAL);
    EXPECT_EQ(p.offset, 25);
    EXPECT_EQ(p.message, "");
}

// What the scanner passes through and what the grammar says come once, for
// the final parse: none while the head or the body is still arriving, all of
// it when the request is whole or rejected.
TEST(Parse, OnlyTheFinalParseSpeaks) {
    const std::string head = "GET /cafe HTTP/1.1\r\nX-Name: caf\xc3\xa9\r\nX-Mark: a\xff\r\n";
    const std::string post_e9 = "POST /e HTTP/1.1\r\nX: a\xe9\r\nContent-Length: 2\r\n\r\n";
    struct {
        const char* desc;
        std::string data;
        int outcome;
        std::string out, err;
    } const cases[] = {
        {"head still arriving", head, PARSE_PARTIAL, "", ""},
        {"head whole", head + "\r\n", PARSE_COMPLETE, "\xc3\xa9\xff", ""},
        {"body still arriving", post_e9 + "a", PARSE_PARTIAL, "", ""},
        {"body whole", post_e9 + "ab", PARSE_COMPLETE, "\xe9", ""},
        {"head rejected", head + "Bad\r\n", PARSE_INVALID, "\xc3\xa9\xff",
         "syntax error, unexpected t_crlf, expecting t_colon\n"},
        {"frame refused", post_e9.substr(0, 44) + "Content-Length: 3\r\n\r\nab", PARSE_INVALID,
         "\xe9", "Content-Length values differ\n"},
        {"head whole (sentinel)", head + "\r\n", PARSE_COMPLETE, "\xc3\xa9\xff", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        sandbox::CaptureStdout out;
        Parsed p = parse_bytes(c.data);
        EXPECT_EQ(out.finish(), c.out);
        EXPECT_EQ(p.outcome, c.outcome);
        EXPECT_EQ(p.message, c.err);
    }
}

// Bytes 128-255 are passed through wherever they stand, but only a header
// value may hold them: skipped anywhere else they would change the method,
// the target or a name, or make a line of them read as the empty line.
TEST(Parse, HighBytesOnlyInHeaderValues) {
    struct {
        const char* desc;
        std::string data;
        int outcome;
    } const cases[] = {
        {"in the target", "GET /notes\xff.txt HTTP/1.1\r\n\r\n", PARSE_INVALID},
        {"an overlong slash in the target", "GET /\xc0\xaf HTTP/1.1\r\n\r\n", PARSE_INVALID},
        {"in the method",
         "G\x80"
         "ET / HTTP/1.1\r\n\r\n",
         PARSE_INVALID},
        {"in the version",
         "GET / HTTP/1.\xff"
         "1\r\n\r\n",
         PARSE_INVALID},
        {"before the request line", "\xef\xbb\xbfGET / HTTP/1.1\r\n\r\n", PARSE_INVALID},
        {"in a header name", "GET / HTTP/1.1\r\nContent-\xffLength: 5\r\n\r\nhello", PARSE_INVALID},
        {"a line of them", "GET / HTTP/1.1\r\n\xff\r\nabc\r\n\r\n", PARSE_INVALID},
        {"a line of them and white space", "GET / HTTP/1.1\r\n\xff \xfe\r\n\r\n", PARSE_INVALID},
        {"a line of them, not yet ended", "GET / HTTP/1.1\r\n\xff", PARSE_INVALID},
        {"in a value", "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", PARSE_COMPLETE},
        {"in a value after a character", "GET / HTTP/1.1\r\nX:a\xff\r\n\r\n", PARSE_COMPLETE},
        {"in a value (sentinel)", "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", PARSE_COMPLETE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        sandbox::CaptureStdout out;
        Parsed p = parse_bytes(c.data);
        EXPECT_FALSE(out.finish().empty());  // the first of them was passed through
        EXPECT_EQ(p.outcome, c.outcome) << p.message;
        EXPECT_EQ(p.request != nullptr, c.outcome == PARSE_COMPLETE);
    }
}

// parse frames the request for its caller: the head ends at its empty line,
// and the request where its body does, by its length or its last chunk, also
// before the body is there.
TEST(Parse, TellsWhereTheHeadAndTheRequestEnd) {
    const std::string cl3 = "POST /e HTTP/1.1\r\ncontent-length: 3\r\n\r\n";
    const std::string te = "POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct {
        const char* desc;
        std::string data;
        int outcome;
        int head_end;
        int request_end;
    } const cases[] = {
        {"plain empty line", get, PARSE_COMPLETE, 18, 18},
        {"body with a NUL", cl3 + "a\0c"s + get, PARSE_COMPLETE, 39, 42},
        {"body not yet there", cl3 + "a", PARSE_PARTIAL, 39, 42},
        {"chunked, whole", te + "3\r\nabc\r\n0\r\n\r\n" + get, PARSE_COMPLETE, 48, 61},
        {"chunked, in the size line", te + "3", PARSE_PARTIAL, 48, 50},
        {"chunked, in the data: at least the rest and the last chunk", te + "a\r\nab",
         PARSE_PARTIAL, 48, 48 + 3 + 10 + 7},
        {"chunked, in the trailer", te + "0\r\nX: y\r\n", PARSE_PARTIAL, 48, 58},
        {"unknown coding", "POST /e HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\nxyz",
         PARSE_UNSUPPORTED, 54, -1},
        {"head not ended", "GET / HTTP/1.1\r\n", PARSE_PARTIAL, -1, -1},
        {"bad bytes", " GET", PARSE_INVALID, -1, -1},
        {"refused frame", cl3.substr(0, 37) + "Content-Length: 4\r\n\r\nabcd", PARSE_INVALID, -1,
         -1},
        {"plain empty line (sentinel)", get, PARSE_COMPLETE, 18, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        Parsed p = parse_bytes(c.data);
        EXPECT_EQ(p.outcome, c.outcome) << p.message;
        EXPECT_EQ(p.head_end, c.head_end);
        EXPECT_EQ(p.request_end, c.request_end);
        if (c.outcome == PARSE_COMPLETE) {
            EXPECT_EQ(p.offset, c.request_end);
        }
    }
}

TEST(Parse, NewInputAfterAnAbandonedParse) {
    // The first parse stops in the middle of what the scanner has buffered.
    std::string data = get + "PUT /x HTTP/1.1\r\n\r\n";
    ASSERT_NE(parse_bytes(data).request, nullptr);
    Parsed bad = parse_bytes("GET / HTTP/1.1\r\nX\\\r\n\r\nDELETE /y HTTP/1.1\r\n\r\n");
    ASSERT_EQ(bad.request, nullptr);
    Parsed p = parse_bytes("OPTIONS * HTTP/1.1\r\n\r\n");
    ASSERT_NE(p.request, nullptr);
    EXPECT_STREQ(p.request->http_method, "OPTIONS");
    EXPECT_STREQ(p.request->http_uri, "*");
}

// Every lookup by name: any letter case, the whole name only, and on from an
// index, so repeated lines are found in arrival order.
TEST(Parse, FindHeaderMatchesWholeNamesInAnyCaseFromAnIndex) {
    Parsed p = parse_bytes("GET / HTTP/1.1\r\nAccept: a\r\nX-Long: b\r\naccept: c\r\n"
                           "Accep: d\r\nACCEPT: e\r\n\r\n");
    ASSERT_NE(p.request, nullptr);
    const Request* r = p.request.get();
    struct Look {
        const char* name;
        int from;
        int found;
    } const looks[] = {
        {"Accept", 0, 0},  {"accept", 1, 2},  {"ACCEPT", 3, 4},    {"Accept", 5, -1},
        {"X-LONG", 0, 1},  {"Accep", 0, 3},   {"Accept ", 0, -1},  {"Accepts", 0, -1},
        {"", 0, -1},       {"Accept", -3, 0}, {"Accept", 99, -1},  {"Accept", 0, 0},
    };
    for (const Look& l : looks) {
        SCOPED_TRACE(std::string(l.name) + " from " + std::to_string(l.from));
        EXPECT_EQ(find_header(r, l.name, l.from), l.found);
    }
}

TEST(Parse, ManyHeadersGrowTheArray) {
    std::string data = "GET / HTTP/1.1\r\n";
    for (int k = 0; k < 40; ++k)
        data += "X-"s + std::to_string(k) + ": "s + std::to_string(k) + "\r\n";
    Parsed p = parse_bytes(data + "Content-Length: 2\r\n\r\nok");
    ASSERT_NE(p.request, nullptr);
    ASSERT_EQ(p.request->header_count, 41);
    EXPECT_STREQ(p.request->headers[39].header_name, "X-39");
    EXPECT_STREQ(p.request->message_body, "ok");
}

// The fixed form, parse(), is parse_request with the result split between its
// return, *offset and the accessors, which keep it until the next parse().
TEST(Parse, FixedFormKeepsTheResultForItsAccessors) {
    const std::string cases[] = {
        post + "ab",                                               // body still arriving
        "POST /e HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\nxyz",  // unsupported
        " GET",                                                    // invalid
        "GET / HTTP/1.1\r\n",                                      // head still arriving
        "",                                                        // no bytes at all
        get + get,                                                 // sentinel
    };
    for (const std::string& data : cases) {
        SCOPED_TRACE(testing::PrintToString(data));
        std::string bytes = data;
        sandbox::CaptureStderr quiet;
        ParseResult want = parse_request(bytes.data(), static_cast<int>(bytes.size()));
        RequestPtr expected(want.request);
        int offset = -1;
        RequestPtr got(parse(bytes.data(), static_cast<int>(bytes.size()), 7, &offset));
        EXPECT_EQ(got != nullptr, expected != nullptr);
        if (got && expected) {
            EXPECT_EQ(got->content_length, expected->content_length);
        }
        EXPECT_EQ(offset, want.offset);
        EXPECT_EQ(parse_last_outcome(), want.outcome);
        EXPECT_EQ(parse_last_head_end(), want.head_end);
        EXPECT_EQ(parse_last_request_end(), want.request_end);
        // The value form leaves what the accessors tell alone.
        std::string next = get;
        RequestPtr other(parse_request(next.data(), static_cast<int>(next.size())).request);
        EXPECT_EQ(parse_last_outcome(), want.outcome);
        EXPECT_EQ(parse_last_request_end(), want.request_end);
    }
}

}  // namespace

// Random heads built from fragments that matter to the scanner and grammar.
// Each must leave parse's promises intact: offset within the data, a record
// only with a whole head, one message per rejection, and a prefix that is
// already invalid never grows into something else.
TEST(Parse, RandomHeadsKeepTheContract) {
    const std::string fragments[] = {
        "GET",
        " ",
        "  ",
        "\t",
        "/",
        "a",
        "1",
        ".",
        ":",
        "(",
        "\\",
        "\r\n",
        "\r",
        "\n",
        "\0"s,
        "\xff",
        "-1",
        "5",
        "\r\n ",
        "\r\n\r\n",
        "Host: h\r\n",
        "Content-Length: ",
        "GET / HTTP/1.1\r\n",
    };
    std::mt19937 random(20261218);
    std::uniform_int_distribution<size_t> pick(0, std::size(fragments) - 1);
    std::uniform_int_distribution<int> length(1, 12);
    int records = 0;
    for (int round = 0; round < 400; ++round) {
        std::string data = round % 2 == 0 ? "GET / HTTP/1.1\r\n" : "";
        for (int k = length(random); k > 0; --k) data += fragments[pick(random)];
        SCOPED_TRACE(testing::PrintToString(data));
        bool invalid_before = false;
        for (size_t n = 1; n <= data.size(); ++n) {
            Parsed p;
            {
                sandbox::CaptureStdout echoed;  // high bytes are echoed
                p = parse_bytes(data.substr(0, n));
            }
            ASSERT_GE(p.offset, 0);
            ASSERT_LE(p.offset, static_cast<int>(n));
            if (p.request) {
                ++records;
                ASSERT_NE(p.outcome, PARSE_INVALID);
                EXPECT_FALSE(invalid_before) << "valid after an invalid prefix at " << n;
                EXPECT_LT(strlen(p.request->http_method), sizeof p.request->http_method);
                EXPECT_EQ(p.request->message_body == nullptr,
                          p.request->content_length == 0 && p.request->message_body == nullptr);
                EXPECT_EQ(p.message, "");
            } else {
                ASSERT_NE(p.outcome, PARSE_COMPLETE);
                EXPECT_FALSE(invalid_before && p.outcome == PARSE_PARTIAL)
                    << "partial after an invalid prefix at " << n;
                int lines = p.outcome == PARSE_INVALID ? 1 : 0;  // a head still arriving: none
                EXPECT_EQ(std::count(p.message.begin(), p.message.end(), '\n'), lines) << p.message;
                invalid_before = invalid_before || p.outcome == PARSE_INVALID;
            }
        }
    }
    EXPECT_GT(records, 400);  // the fragments do form requests
}
