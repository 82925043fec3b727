// The framing of a CGI program's output into an answer: from the output's first
// bytes to its form, the head the client gets, and the body length the client
// is told. Pure: no descriptors, no log.
#pragma once

#include <cstddef>
#include <string_view>

// The longest head of a program's output the server holds, its empty line
// included.
constexpr size_t kCgiHeadMax = 4095;
// Room for the answer head of a classic head: every line may gain its CR.
constexpr size_t kCgiAnswerHeadMax = 2 * kCgiHeadMax + 64;

// How a program's output becomes the answer.
enum class Form {
    undecided,  // too few bytes yet to tell
    whole,      // starts with "HTTP/": the program wrote the whole answer, relayed as written
    classic,    // starts with a header field: the server writes the status line over it
    refused,    // neither, or a head that cannot be answered: the 500 answer goes instead
};

// Why a program's output gets the 500 answer: the log text after "./cgi/NAME: ".
inline constexpr const char* kCgiNoOutput = "ended without output";
inline constexpr const char* kCgiNotAnswer = "output is not an HTTP answer";
inline constexpr const char* kCgiHeadTooLong = "output head longer than 4095 bytes";
inline constexpr const char* kCgiHeadCut = "output ended inside its head";
inline constexpr const char* kCgiStrayByte = "output head holds a CR without LF or a NUL";

// What the output's first bytes make of the answer.
struct Framing {
    Form form = Form::undecided;
    // True once more output cannot change the framing: the head has ended, or
    // the output is refused.
    bool complete = false;
    size_t head = 0;            // bytes of the output up to its empty line; 0: not ended
    size_t answer_len = 0;      // classic: bytes of the answer head written to `out`
    long long length = -1;      // the body length the client is told; -1: it sees the close
    bool no_body = false;       // a bodiless status (1xx, 204, 304): the output's body is not sent
    bool closes = false;        // an interim status: the connection ends after it
    const char* why = nullptr;  // refused: the reason the log names
};

// Frames an answer from `first`, the output's first bytes (all of them, or the
// first kCgiHeadMax). `ended`: the output has no more bytes. `closing`: the
// connection ends after this answer. Both forms are held until their head
// ends; a head with a NUL or a CR without LF, or one that outgrows
// kCgiHeadMax, is refused. A whole answer goes as written, delimited by its
// one Content-Length or by the close. A classic head's answer head (its status
// line, its lines with CR LF ends but without Transfer-Encoding and with one
// Content-Length at most, "Connection: close" when closing or without a
// length, the empty line) is written to out, which has kCgiAnswerHeadMax bytes.
Framing frame_answer(std::string_view first, bool ended, bool closing, char* out);
