// Tests of body framing in the parse entry: the one Content-Length in any
// letter case, chunked bodies decoded, and every frame in doubt refused; each
// case parsed with the fast head path and with the grammar alone.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "fast_head.h"
#include "parse.h"
#include "parsing_state.h"
#include "request_ptr.h"
#include "sandbox.h"

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

struct Parsed {
    RequestPtr request;
    int offset;
    int outcome;
    int request_end;
    std::string message;
};

// parse_request over a buffer of exactly the data's size.
Parsed parse_with(const std::string& data, bool fast) {
    auto buf = std::make_unique<char[]>(data.size());
    memcpy(buf.get(), data.data(), data.size());
    fast_head_set_enabled(fast);
    sandbox::CaptureStderr err;
    ParseResult r = parse_request(buf.get(), static_cast<int>(data.size()));
    RequestPtr request(r.request);
    std::string message = err.finish();
    fast_head_set_enabled(true);
    return {std::move(request), r.offset, r.outcome, r.request_end, message};
}

// Bytes with NULs in them, joined without the temporaries of operator+.
std::string join(std::initializer_list<std::string_view> parts) {
    std::string all;
    for (std::string_view p : parts) all.append(p);
    return all;
}

std::string trace(const std::string& desc, bool fast) {
    return fast ? desc : desc + ", grammar alone";
}

std::string body_of(const Parsed& p) {
    if (!p.request || !p.request->message_body) return "(none)";
    return std::string(p.request->message_body, static_cast<size_t>(p.request->content_length));
}

const std::string kPost = "POST /cgi/form HTTP/1.1\r\nHost: h\r\n";
const std::string kChunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";
const std::string kNext = "GET /cgi/env HTTP/1.1\r\n\r\n";

struct Framed {
    const char* desc;
    std::string head_and_body;  // the request; kNext follows it in the buffer
    std::string body;           // the body the record must hold
};

TEST(Framing, BodiesFramedByLengthOrChunks) {
    const Framed cases[] = {
        {"Content-Length", kPost + "Content-Length: 5\r\n\r\nab=cd", "ab=cd"},
        {"content-length in lower case", kPost + "content-length: 5\r\n\r\nab=cd", "ab=cd"},
        {"CONTENT-LENGTH in capitals", kPost + "CONTENT-LENGTH: 5\r\n\r\nab=cd", "ab=cd"},
        {"leading zeros", kPost + "Content-Length: 005\r\n\r\nab=cd", "ab=cd"},
        {"zero", kPost + "Content-Length: 0\r\n\r\n", ""},
        {"two lines that agree", kPost + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nab", "ab"},
        {"a list of equal values", kPost + "Content-Length: 2, 2\r\n\r\nab", "ab"},
        {"one chunk", kChunked + "5\r\nab=cd\r\n0\r\n\r\n", "ab=cd"},
        {"chunks in any hex case", kChunked + "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n",
         "0123456789abcdefghijk"},
        {"no chunk but the last", kChunked + "0\r\n\r\n", ""},
        {"leading zeros in a size", kChunked + "0003\r\nabc\r\n000\r\n\r\n", "abc"},
        {"chunk extensions",
         kChunked + "3;a\r\nabc\r\n2 ; b = c;d=\"e;\\\"f\"\r\nde\r\n0;z\r\n\r\n", "abcde"},
        {"an extension with a value", kChunked + "5;a=b\r\nab=cd\r\n0\r\n\r\n", "ab=cd"},
        {"a blank before an extension", kChunked + "5 ;a\r\nab=cd\r\n0\r\n\r\n", "ab=cd"},
        {"a tab before an extension", kChunked + "5\t;a\r\nab=cd\r\n0\r\n\r\n", "ab=cd"},
        {"blanks between extensions", kChunked + "5;a=\"b\" ;c\r\nab=cd\r\n0 ;z\r\n\r\n",
         "ab=cd"},
        {"trailer lines", kChunked + "3\r\nabc\r\n0\r\nX-Sum: 1\r\nY:\r\n\r\n", "abc"},
        {"data of line ends and NUL", join({kChunked, "4\r\n\r\n\0\n\r\n0\r\n\r\n"sv}),
         join({"\r\n\0\n"sv})},
        {"transfer-encoding in lower case",
         kPost + "transfer-encoding: Chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", "x"},
        {"a coding list with empty members",
         kPost + "Transfer-Encoding: ,chunked,\r\n\r\n0\r\n\r\n", ""},
        {"Content-Length (sentinel)", kPost + "Content-Length: 5\r\n\r\nab=cd", "ab=cd"},
    };
    for (const Framed& c : cases) {
        for (bool fast : {true, false}) {
            SCOPED_TRACE(trace(c.desc, fast));
            Parsed p = parse_with(c.head_and_body + kNext, fast);
            ASSERT_EQ(p.outcome, PARSE_COMPLETE) << p.message;
            EXPECT_EQ(body_of(p), c.body);
            EXPECT_EQ(p.request->content_length, static_cast<int>(c.body.size()));
            EXPECT_EQ(p.request->message_body[c.body.size()], '\0');
            EXPECT_EQ(p.offset, static_cast<int>(c.head_and_body.size()));
            EXPECT_EQ(p.request_end, p.offset);
            EXPECT_EQ(p.message, "");
        }
    }
}

struct Refused {
    const char* desc;
    std::string bytes;
    int outcome;
    const char* message;  // the one line on standard error ("" for none)
};

// Each of these hides a request that another reader of the same bytes would
// run; parse refuses the whole connection's bytes instead.
TEST(Framing, FramesInDoubtAreRefused) {
    const std::string cl = kPost + "Content-Length: ";
    const std::string te = kPost + "Transfer-Encoding: ";
    const Refused cases[] = {
        {"hexadecimal length", cl + "0x31\r\n\r\n" + kNext, PARSE_INVALID,
         "Content-Length not a decimal number"},
        {"letters", cl + "abc\r\n\r\n" + kNext, PARSE_INVALID,
         "Content-Length not a decimal number"},
        {"digits then letters", cl + "12abc\r\n\r\n" + kNext, PARSE_INVALID,
         "Content-Length not a decimal number"},
        {"plus sign", cl + "+5\r\n\r\n" + kNext, PARSE_INVALID,
         "Content-Length not a decimal number"},
        {"minus sign", cl + "-1\r\n\r\n" + kNext, PARSE_INVALID,
         "Content-Length not a decimal number"},
        {"inner blank", cl + "1 0\r\n\r\n" + kNext, PARSE_INVALID,
         "Content-Length not a decimal number"},
        {"underscore", cl + "1_0\r\n\r\n" + kNext, PARSE_INVALID,
         "Content-Length not a decimal number"},
        {"a list that differs", cl + "5, 10\r\n\r\n" + kNext, PARSE_INVALID,
         "Content-Length values differ"},
        {"only commas", cl + ",\r\n\r\n" + kNext, PARSE_INVALID,
         "Content-Length not a decimal number"},
        {"two lines that differ", cl + "5\r\ncontent-length: 6\r\n\r\n" + kNext, PARSE_INVALID,
         "Content-Length values differ"},
        {"over the body limit", cl + "29999\r\n\r\n" + kNext, PARSE_INVALID,
         "Content-Length out of range"},
        {"far over the body limit", cl + "99999999999999999999999\r\n\r\n" + kNext, PARSE_INVALID,
         "Content-Length out of range"},
        {"white space before the colon", kPost + "Content-Length : 5\r\n\r\n" + kNext,
         PARSE_INVALID, "white space before the colon of a framing header"},
        {"white space before a coding's colon",
         kPost + "transfer-encoding\t: chunked\r\n\r\n0\r\n\r\n", PARSE_INVALID,
         "white space before the colon of a framing header"},
        {"a high byte in the name", kPost + "Content-\xffLength: 26\r\n\r\n" + kNext, PARSE_INVALID,
         "syntax error, unexpected t_ctl, expecting t_colon"},
        {"both framing headers", cl + "3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kNext,
         PARSE_INVALID, "both Transfer-Encoding and Content-Length"},
        {"chunked twice", te + "chunked, chunked\r\n\r\n0\r\n\r\n", PARSE_INVALID,
         "chunked applied more than once"},
        {"chunked on two lines", te + "chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         PARSE_INVALID, "chunked applied more than once"},
        {"not a coding", te + "chunked, \"x\"\r\n\r\n0\r\n\r\n", PARSE_INVALID,
         "Transfer-Encoding not a list of codings"},
        {"an empty list", te + ",\r\n\r\n0\r\n\r\n", PARSE_INVALID,
         "Transfer-Encoding not a list of codings"},
        {"gzip", te + "gzip\r\n\r\n" + kNext, PARSE_INVALID,
         "Transfer-Encoding not ending in chunked"},
        {"identity", te + "identity\r\n\r\n" + kNext, PARSE_INVALID,
         "Transfer-Encoding not ending in chunked"},
        {"x-chunked", te + "x-chunked\r\n\r\n" + kNext, PARSE_INVALID,
         "Transfer-Encoding not ending in chunked"},
        {"chunked, gzip", te + "chunked, gzip\r\n\r\n" + kNext, PARSE_INVALID,
         "Transfer-Encoding not ending in chunked"},
        {"chunked, then gzip on a line of its own",
         te + "chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + kNext, PARSE_INVALID,
         "Transfer-Encoding not ending in chunked"},
        {"chunked with a parameter", te + "chunked;q=1\r\n\r\n" + kNext, PARSE_INVALID,
         "Transfer-Encoding not ending in chunked"},
        {"gzip, chunked", te + "gzip, chunked\r\n\r\n0\r\n\r\n" + kNext, PARSE_UNSUPPORTED, ""},
        {"gzip, then chunked on a line of its own",
         te + "gzip\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n" + kNext, PARSE_UNSUPPORTED,
         ""},
        {"chunked, gzip, chunked", te + "chunked, gzip, chunked\r\n\r\n0\r\n\r\n",
         PARSE_INVALID, "chunked applied more than once"},
        {"chunk size with 0x", kChunked + "0x5\r\nab=cd\r\n0\r\n\r\n", PARSE_INVALID,
         "chunk line not ended by CR LF"},
        {"chunk size with a sign", kChunked + "+5\r\nab=cd\r\n0\r\n\r\n", PARSE_INVALID,
         "chunk size not a hexadecimal number"},
        {"chunk size with a blank inside", kChunked + "1 0\r\n0123456789abcdef\r\n0\r\n\r\n",
         PARSE_INVALID, "white space in a chunk line not before a ;"},
        {"a blank after the size", kChunked + "5 \r\nab=cd\r\n0\r\n\r\n", PARSE_INVALID,
         "white space in a chunk line not before a ;"},
        {"a tab after the size", kChunked + "5\t\r\nab=cd\r\n0\r\n\r\n", PARSE_INVALID,
         "white space in a chunk line not before a ;"},
        {"a blank after the last size", kChunked + "5\r\nab=cd\r\n0 \r\n\r\n", PARSE_INVALID,
         "white space in a chunk line not before a ;"},
        {"a blank after an extension's value", kChunked + "5;a=b \r\nab=cd\r\n0\r\n\r\n",
         PARSE_INVALID, "white space in a chunk line not before a ;"},
        {"a blank after an extension's name", kChunked + "5 ;a \r\nab=cd\r\n0\r\n\r\n",
         PARSE_INVALID, "white space in a chunk line not before a ;"},
        {"no chunk size", kChunked + "\r\nab\r\n0\r\n\r\n", PARSE_INVALID,
         "chunk size not a hexadecimal number"},
        {"chunk size that overflows", kChunked + "fffffffffffffffffff\r\n", PARSE_INVALID,
         "chunk size out of range"},
        {"a chunk that cannot fit the body limit", kChunked + "752e\r\n", PARSE_INVALID,
         "chunked body longer than the body limit"},
        {"bare LF after the size", kChunked + "5\nab=cd\r\n0\r\n\r\n", PARSE_INVALID,
         "chunk line not ended by CR LF"},
        {"bare CR after the size", kChunked + "5\rab=cd\r\n0\r\n\r\n", PARSE_INVALID,
         "chunk line not ended by CR LF"},
        {"data longer than its size", kChunked + "3\r\nab=cd\r\n0\r\n\r\n", PARSE_INVALID,
         "chunk line not ended by CR LF"},
        {"bare LF after the data", kChunked + "5\r\nab=cd\n0\r\n\r\n", PARSE_INVALID,
         "chunk line not ended by CR LF"},
        {"a bare semicolon", kChunked + "5;\r\nab=cd\r\n0\r\n\r\n", PARSE_INVALID,
         "chunk extension without a name"},
        {"an extension without its value", kChunked + "5;a=\r\nab=cd\r\n0\r\n\r\n", PARSE_INVALID,
         "chunk extension without a value"},
        {"bare LF ending the body", kChunked + "0\r\n\n", PARSE_INVALID,
         "trailer line without a name"},
        {"a trailer without a colon", kChunked + "0\r\nX\r\n\r\n", PARSE_INVALID,
         "trailer line without a colon"},
        {"Content-Length (sentinel)", cl + "5\r\n\r\nab=cd", PARSE_COMPLETE, ""},
    };
    for (const Refused& c : cases) {
        for (bool fast : {true, false}) {
            SCOPED_TRACE(trace(c.desc, fast));
            Parsed p = parse_with(c.bytes, fast);
            EXPECT_EQ(p.outcome, c.outcome) << p.message;
            EXPECT_EQ(p.message, c.message[0] ? std::string(c.message) + "\n" : "");
            if (c.outcome == PARSE_COMPLETE) continue;
            // Nothing after a refused head is read as a request.
            EXPECT_EQ(p.offset, static_cast<int>(c.bytes.size()));
            EXPECT_EQ(p.request_end, -1);
            EXPECT_EQ(p.request != nullptr, c.outcome == PARSE_UNSUPPORTED);
        }
    }
}

// A chunked request may arrive cut anywhere: every proper prefix waits for
// more (its record, once the head is whole, holds the data so far), and the
// needed length it names is never more than the whole request.
TEST(Framing, EveryPrefixOfAChunkedRequestWaitsForMore) {
    const std::string whole = kChunked + "4;x=\"1\"\r\nname\r\n5\r\n=Vant\r\n0\r\nX-T: y\r\n\r\n";
    for (bool fast : {true, false}) {
        for (size_t n = 1; n < whole.size(); ++n) {
            SCOPED_TRACE(trace(testing::PrintToString(whole.substr(0, n)), fast));
            Parsed p = parse_with(whole.substr(0, n), fast);
            ASSERT_EQ(p.outcome, PARSE_PARTIAL) << p.message;
            EXPECT_EQ(p.offset, static_cast<int>(n));
            EXPECT_EQ(p.message, "");
            if (n < kChunked.size()) continue;
            ASSERT_NE(p.request, nullptr);
            EXPECT_GT(p.request_end, static_cast<int>(n));
            EXPECT_LE(p.request_end, static_cast<int>(whole.size()));
            EXPECT_EQ("name=Vant"s.substr(0, body_of(p).size()), body_of(p));
        }
        Parsed p = parse_with(whole + kNext, fast);
        ASSERT_EQ(p.outcome, PARSE_COMPLETE);
        EXPECT_EQ(body_of(p), "name=Vant");
        EXPECT_EQ(p.offset, static_cast<int>(whole.size()));
    }
}

// What a parse ends in, and what it printed on the way.
struct Final {
    int outcome;
    int offset;
    int head_end;
    int request_end;
    std::string body;
    std::string out;  // passed through (bytes 128-255)
    std::string err;  // the message line
};

Final final_of(const ParseResult& r) {
    RequestPtr request(r.request);
    std::string body = "(none)";
    if (request && request->message_body)
        body.assign(request->message_body, static_cast<size_t>(request->content_length));
    return {r.outcome, r.offset, r.head_end, r.request_end, body, "", ""};
}

// The bytes a byte more per parse, as a reader that gets one byte per read
// parses them, one progress kept throughout, up to the first final outcome.
// *lex_after_head: the scanner's calls once the head had ended.
Final fed_bytewise(const std::string& bytes, bool fast, long* lex_after_head) {
    std::string buf;
    ParseProgress progress;
    fast_head_set_enabled(fast);
    sandbox::CaptureStdout out;
    sandbox::CaptureStderr err;
    long head_ended_at = -1;
    Final f{PARSE_PARTIAL, 0, -1, -1, "", "", ""};
    for (char c : bytes) {
        buf.push_back(c);
        ParseResult r = parse_request(buf.data(), static_cast<int>(buf.size()), progress);
        if (r.outcome == PARSE_PARTIAL) {
            if (r.request != nullptr && head_ended_at < 0) head_ended_at = parsing_lex_calls;
            continue;  // a partial record is the progress's
        }
        f = final_of(r);
        break;
    }
    *lex_after_head = head_ended_at < 0 ? 0 : parsing_lex_calls - head_ended_at;
    f.out = out.finish();
    f.err = err.finish();
    fast_head_set_enabled(true);
    return f;
}

Final fed_whole(const std::string& bytes, bool fast) {
    std::string buf = bytes;
    fast_head_set_enabled(fast);
    sandbox::CaptureStdout out;
    sandbox::CaptureStderr err;
    Final f = final_of(parse_request(buf.data(), static_cast<int>(buf.size())));
    f.out = out.finish();
    f.err = err.finish();
    fast_head_set_enabled(true);
    return f;
}

// A body that arrives a byte per read is read once: each parse takes only the
// new byte, the head is never scanned again, and the request, its body and
// what is printed are the same as when it all came in one read.
TEST(Framing, ABodyFedByteByByteIsReadOnceAndComesOutAsIfWhole) {
    const std::string passed = kPost.substr(0, kPost.size() - 2) + "\xe9\r\n";  // Host: h\xe9
    struct Fed {
        const char* desc;
        std::string request;
        int outcome;
    };
    const Fed cases[] = {
        {"chunks, extensions and a trailer",
         kChunked + "4;x=\"1\"\r\nname\r\n5 ;a=b\r\n=Vant\r\n10\r\n" + std::string(16, 'd') +
             "\r\n0\r\nX-T: y\r\n\r\n",
         PARSE_COMPLETE},
        {"chunks behind a head that passes a byte through",
         passed + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", PARSE_COMPLETE},
        {"a Content-Length body", passed + "Content-Length: 5\r\n\r\nab=cd", PARSE_COMPLETE},
        {"a chunk line refused halfway", passed + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5 \r\n",
         PARSE_INVALID},
        {"a chunk longer than its size", kChunked + "3\r\nabcd\r\n0\r\n\r\n", PARSE_INVALID},
        {"chunks, extensions and a trailer (sentinel)",
         kChunked + "4;x=\"1\"\r\nname\r\n0\r\nX-T: y\r\n\r\n", PARSE_COMPLETE},
    };
    for (const Fed& c : cases) {
        for (bool fast : {true, false}) {
            SCOPED_TRACE(trace(c.desc, fast));
            long lex_after_head = -1;
            Final bytewise = fed_bytewise(c.request + kNext, fast, &lex_after_head);
            Final whole = fed_whole(c.request + kNext, fast);
            EXPECT_EQ(bytewise.outcome, c.outcome) << bytewise.err;
            EXPECT_EQ(whole.outcome, c.outcome) << whole.err;
            EXPECT_EQ(bytewise.body, whole.body);
            EXPECT_EQ(bytewise.out, whole.out);
            EXPECT_EQ(bytewise.err, whole.err);
            EXPECT_EQ(lex_after_head, 0);
            if (c.outcome != PARSE_COMPLETE) continue;
            EXPECT_EQ(bytewise.offset, static_cast<int>(c.request.size()));
            EXPECT_EQ(bytewise.offset, whole.offset);
            EXPECT_EQ(bytewise.head_end, whole.head_end);
            EXPECT_EQ(bytewise.request_end, whole.request_end);
        }
    }
}

// The bytes as received count against the body limit (29998), framing
// included: four size digits, two line ends and the last chunk take 13.
TEST(Framing, ChunkedBodyLimitCountsTheBytesReceived) {
    auto chunked = [](size_t data) {
        char size[16];
        snprintf(size, sizeof size, "%zx", data);
        std::string bytes = kChunked;
        bytes.append(size).append("\r\n").append(data, 'd').append("\r\n0\r\n\r\n");
        return bytes;
    };
    Parsed fits = parse_with(chunked(29998 - 13), true);
    ASSERT_EQ(fits.outcome, PARSE_COMPLETE) << fits.message;
    EXPECT_EQ(fits.request->content_length, 29998 - 13);
    Parsed over = parse_with(chunked(29998 - 12), true);
    EXPECT_EQ(over.outcome, PARSE_INVALID);
    EXPECT_EQ(over.message, "chunked body longer than the body limit\n");
}

}  // namespace
