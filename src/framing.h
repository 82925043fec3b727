// Where a request's body ends: the head's one Content-Length, or the chunked
// coding decoded from the bytes after the head. The parse entry's part that
// decides it; a frame in doubt is refused, never guessed.
#pragma once

#include <cstddef>
#include <string_view>

#include "parse.h"

// How the head says its body is framed.
enum class frame_kind {
    none,         // no Content-Length, no Transfer-Encoding: no body
    length,       // one Content-Length (repeated lines agree): `length` bytes
    chunked,      // Transfer-Encoding: chunked, alone
    bad,          // no reliable frame (answer 400): `why` says what
    unsupported,  // chunked over a coding the server does not implement (answer 501)
};

struct body_frame {
    frame_kind kind;
    int length;       // frame_kind::length only
    const char* why;  // frame_kind::bad only: the message line, a static text
};

// Reads the head's Content-Length and Transfer-Encoding lines, names in any
// letter case. A Content-Length value is one or more digits, at most
// kBodyMax; a comma list of equal such values counts as that value.
// Both headers at once, a value of any other form, or two values that differ
// are bad. Transfer-Encoding lines are one list of codings: "chunked" alone is
// the chunked frame; it twice, a member that is not a coding, or a list whose
// last coding is not chunked, is bad; a list ending in chunked with any other
// coding before it is unsupported.
body_frame frame_of(const Request* request);

// True when name is Content-Length or Transfer-Encoding in any letter case:
// the two header lines that frame a body, whose syntax is kept strict.
bool frames_body(std::string_view name);

enum class chunked_state { complete, partial, bad };

struct chunked_result {
    chunked_state state;
    // complete: index just past the final CR LF, where the request ends.
    // partial: the fewest bytes from the start of buf the request needs in all
    // (more than size).
    int end;
    int decoded;      // data bytes written to out (also for partial)
    const char* why;  // bad: the message line, a static text
};

// Decodes the chunked body that starts at buf[from] (size bytes in buf). The
// data goes to out, which has room for size - from bytes. Chunk sizes are
// hexadecimal without sign; extensions ";name[=value]" are skipped; blanks
// stand only before a ";" and around an extension's "=" and name;
// trailer lines are read and dropped. The body's bytes as received (framing
// included) may be at most max_body; a chunk size that cannot fit is bad at
// once. Every line ends in CR LF; a bare CR or LF is bad.
chunked_result decode_chunked(const char* buf, int from, int size, char* out, int max_body);
