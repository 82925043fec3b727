// The framing of a program's output into an answer, driven as the pure function
// it is: output bytes in, form, head, told length and answer head out.
#include "cgi_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One case: `output` and `ended` go in, every later member but `desc` is what must come out. The
// tables fill it by position, so a row that sets `no_body` or `closes` must first write `nullptr`
// for `why`, and a new member in the middle would shift the existing rows.
struct Row {
    const char* desc;
    std::string output;  // the output's first bytes
    bool ended;          // no more output follows
    // Undecided while the bytes could still become either form: "HTT" may grow into "HTTP/",
    // "Content-Ty" into a field name.
    Form form;
    // True once more output cannot change the verdict. A refusal is therefore complete too, even
    // with `ended` false.
    bool complete;
    // The body length to go by, -1 when there is none: head still open, refused, no length given,
    // lengths that differ, or a transfer coding beside it. A status without a body gives 0,
    // whatever its Content-Length says.
    long long length;
    // Empty for the other forms, for which no head is built.
    std::string answer;         // classic: the answer head the client gets
    const char* why = nullptr;  // refused: the reason logged
    bool no_body = false;       // the output's body is not sent
    // Expected only for the 1xx rows. A classic answer without a length keeps it false, although
    // its head says "Connection: close".
    bool closes = false;        // the connection ends after the answer
};

// Copies the built head out before the local buffer goes away; the Framing itself gives only its
// length.
Framing frame(const Row& r, bool closing, std::string& answer) {
    char out[kCgiAnswerHeadMax];
    const Framing f = frame_answer(r.output, r.ended, closing, out);
    // The buffer starts uninitialised, so only the first `answer_len` bytes may be read; the count
    // also spares the need for a closing NUL.
    answer.assign(out, f.answer_len);
    return f;
}

void check(const Row& r, bool closing) {
    // All rows fail at the same lines below, so only this trace tells which row it was.
    SCOPED_TRACE(r.desc);
    std::string answer;
    const Framing f = frame(r, closing, answer);
    EXPECT_EQ(f.form, r.form);
    EXPECT_EQ(f.complete, r.complete);
    EXPECT_EQ(f.length, r.length);
    EXPECT_EQ(answer, r.answer);
    EXPECT_EQ(f.no_body, r.no_body);
    EXPECT_EQ(f.closes, r.closes);
    // A row without a reason must get a null pointer back, which shows that no reason was set. A
    // given reason is compared by its text, not its address.
    if (r.why == nullptr) {
        EXPECT_EQ(f.why, nullptr);
    } else {
        EXPECT_STREQ(f.why, r.why);
    }
    // `head` counts the bytes up to and including the blank line. For "Content-Type:
    // text/plain\nContent-Length: 2\n\nhi" the only nonzero value that passes is 25 + 18 + 1 = 44,
    // which leaves "hi" as the body. A refused or open head has no such end to check.
    if (f.complete && f.form != Form::refused && f.head > 0) {
        const std::string head = r.output.substr(0, f.head);
        EXPECT_TRUE(head.ends_with("\n\n") || head.ends_with("\n\r\n")) << head;
    }
}

// As long as the longest head held, so any field name before it takes the output past the limit
// with no blank line in sight: "X: " makes it kCgiHeadMax + 3 bytes.
const std::string kLong(kCgiHeadMax, 'x');

TEST(CgiAnswer, FormsHeadsAndLengthsOfProgramOutput) {
    // Several rows come in pairs with the same bytes where only `ended` differs: "HTT" waits while
    // more may follow and is refused once nothing does. Lengths that differ do not refuse an
    // answer, they only leave it without a usable length, while a malformed classic length such as
    // "1x" does refuse it.
    const Row rows[] = {
        {"nothing yet", "", false, Form::undecided, false, -1, ""},
        {"nothing at all", "", true, Form::refused, true, -1, "", kCgiNoOutput},
        {"a prefix of HTTP/ waits", "HTT", false, Form::undecided, false, -1, ""},
        {"a prefix of HTTP/ that ends", "HTT", true, Form::refused, true, -1, "", kCgiNotAnswer},
        {"a name without its colon waits", "Content-Ty", false, Form::undecided, false, -1, ""},
        {"text that is no answer", "hello world\n", false, Form::refused, true, -1, "",
         kCgiNotAnswer},
        {"a colon first", ": x\n\n", false, Form::refused, true, -1, "", kCgiNotAnswer},
        {"whole, head still open", "HTTP/1.1 200 OK\r\nConte", false, Form::whole, false, -1, ""},
        {"whole with its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
         Form::whole, true, 5, ""},
        {"whole without a length", "HTTP/1.1 200 OK\r\n\r\nhi", false, Form::whole, true, -1, ""},
        {"whole, two lengths that agree",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi", false, Form::whole,
         true, 2, ""},
        {"whole, two lengths that differ",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhi", false, Form::whole,
         true, -1, ""},
        {"whole, a transfer coding beside the length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", false,
         Form::whole, true, -1, ""},
        {"whole, a head cut by the end", "HTTP/1.1 200 OK\r\n", true, Form::refused, true, -1, "",
         kCgiHeadCut},
        {"whole, a head longer than held", "HTTP/1.1 200 OK\r\nX: " + kLong, false, Form::refused,
         true, -1, "", kCgiHeadTooLong},
        {"classic, head still open", "Content-Type: text/plain\n", false, Form::classic, false, -1,
         ""},
        {"classic with LF ends and a length", "Content-Type: text/plain\nContent-Length: 2\n\nhi",
         false, Form::classic, true, 2,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n"},
        {"classic without a length closes", "Content-Type: text/plain\r\n\r\nhi", false,
         Form::classic, true, -1,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"},
        {"Status gives the status line", "Status: 404 Gone\nContent-Length: 0\n\n", false,
         Form::classic, true, 0, "HTTP/1.1 404 Gone\r\nContent-Length: 0\r\n\r\n"},
        {"a bare Status code", "Status: 201\nContent-Length: 0\n\n", false, Form::classic, true, 0,
         "HTTP/1.1 201 \r\nContent-Length: 0\r\n\r\n"},
        {"Location alone redirects", "Location: /x\nContent-Length: 0\n\n", false, Form::classic,
         true, 0, "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"},
        {"Status that is no code", "Status: OK\n\n", false, Form::refused, true, -1, "",
         kCgiNotAnswer},
        {"two Status lines", "Status: 200\nStatus: 404\n\n", false, Form::refused, true, -1, "",
         kCgiNotAnswer},
        {"a length that is no number", "Content-Length: 1x\n\n", false, Form::refused, true, -1, "",
         kCgiNotAnswer},
        {"a line that is no field", "X: 1\nno field here\n\n", false, Form::refused, true, -1, "",
         kCgiNotAnswer},
        {"classic, cut by the end", "Content-Type: text/plain\n", true, Form::refused, true, -1, "",
         kCgiHeadCut},
        {"classic, longer than held", "X: " + kLong, false, Form::refused, true, -1, "",
         kCgiHeadTooLong},
    };
    // With `closing` false, a "Connection: close" in an expected head can only come from the
    // missing length.
    for (const Row& r : rows) check(r, false);
}

// The server frames every answer itself: a classic head sets no transfer coding
// and one length at most, and no status that has no body gets one.
TEST(CgiAnswer, ServerFramesWhatTheProgramCannot) {
    const std::string close = "Connection: close\r\n";
    // Where the length is unusable, the close must mark the end of the body: lengths 3 and 4 are
    // both dropped, "X: 1" stays, and the length told is -1. The classic 304 shows that the told
    // length is not the header's value: the head keeps "Content-Length: 5" while 0 body bytes are
    // to be sent. 205 stands here as the neighbour that does not get `no_body`.
    const Row rows[] = {
        {"whole 204 with a length and a body",
         "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", false, Form::whole, true, 0,
         "", nullptr, true},
        {"whole 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello", false,
         Form::whole, true, 0, "", nullptr, true},
        {"whole 100: nothing after it, then the close", "HTTP/1.1 100 Continue\r\n\r\nmore", false,
         Form::whole, true, 0, "", nullptr, true, true},
        {"whole 205 keeps its body rules", "HTTP/1.1 205 Reset\r\nContent-Length: 0\r\n\r\n", false,
         Form::whole, true, 0, ""},
        {"classic Status 204: its length line dropped",
         "Status: 204 No Content\nContent-Length: 5\n\nhello", false, Form::classic, true, 0,
         "HTTP/1.1 204 No Content\r\n\r\n", nullptr, true},
        {"classic Status 304 keeps the length of what it names",
         "Status: 304 Not Modified\nContent-Length: 5\n\n", false, Form::classic, true, 0,
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", nullptr, true},
        {"classic Status 103", "Status: 103 Early Hints\nLink: </s.css>\n\n", false, Form::classic,
         true, 0, "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n", nullptr, true, true},
        {"classic, two lengths that differ: neither sent, the close",
         "Content-Length: 3\nX: 1\nContent-Length: 4\n\nabcd", false, Form::classic, true, -1,
         "HTTP/1.1 200 OK\r\nX: 1\r\n" + close + "\r\n"},
        {"classic, one length twice: one line", "Content-Length: 2\nContent-Length: 2\n\nhi", false,
         Form::classic, true, 2, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"},
        {"classic, a coding and a length: neither sent, the close",
         "Transfer-Encoding: chunked\nContent-Length: 3\n\nabc", false, Form::classic, true, -1,
         "HTTP/1.1 200 OK\r\n" + close + "\r\n"},
        {"classic, a coding alone is not sent",
         "Content-Type: text/plain\ntransfer-encoding: chunked\n\nabc", false, Form::classic, true,
         -1, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + close + "\r\n"},
    };
    // `closing` is false here as well, so the `closes` expected for 100 and 103 follows from the
    // status alone.
    for (const Row& r : rows) check(r, false);
}

// A head line with a CR that ends no line, or a NUL, is refused in either form,
// wherever it stands; the same bytes in the body are the body's.
TEST(CgiAnswer, StrayCarriageReturnOrNulInAHeadIsRefused) {
    using namespace std::string_literals;
    // The `s` suffix keeps the bytes after a NUL. Without it "X: a\0b\n\n" would reach the framing
    // as the 4 bytes "X: a", an open head instead of a stray byte. In "\n\r\r\n" the second CR
    // belongs to the line end and the first is the stray one, so the line must not pass for the
    // blank line that ends the head.
    const Row rows[] = {
        {"CR inside Status", "Status: 302 Fo\rund\nLocation: /x\n\n", false, Form::refused, true,
         -1, "", kCgiStrayByte},
        {"CR inside Location", "Location: /x\rSet-Cookie: a=b\n\n", false, Form::refused, true, -1,
         "", kCgiStrayByte},
        {"a line of a CR alone", "X: 1\n\r\r\nY: 2\n\n", false, Form::refused, true, -1, "",
         kCgiStrayByte},
        {"NUL in a classic value", "X: a\0b\n\n"s, false, Form::refused, true, -1, "",
         kCgiStrayByte},
        {"CR in a whole answer's line", "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", false, Form::refused,
         true, -1, "", kCgiStrayByte},
        {"NUL in a whole status line", "HTTP/1.1 200 O\0K\r\n\r\n"s, false, Form::refused, true, -1,
         "", kCgiStrayByte},
        {"CR and NUL in the body are the body's", "Content-Length: 3\n\n\r\0x"s, false,
         Form::classic, true, 3, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"},
        {"sentinel: CR LF ends", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, Form::whole,
         true, 0, ""},
    };
    // No row has ended, so a stray byte must be refused at once and not waited on.
    for (const Row& r : rows) check(r, false);
}

// A connection that ends after the answer: a classic head says so.
TEST(CgiAnswer, ClosingConnectionIsToldInAClassicHead) {
    // The length stays in the classic head and the close is added after it. `closes` is still
    // expected false in both rows: it reports what the answer itself demands and does not echo the
    // caller's `closing`.
    const Row rows[] = {
        {"classic with a length", "Content-Length: 2\n\nhi", false, Form::classic, true, 2,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
        {"whole: as written", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", false, Form::whole,
         true, 2, ""},
    };
    for (const Row& r : rows) check(r, true);
}

}  // namespace
