// Where a request's body ends: the head's one Content-Length, or the chunked
// coding decoded from the bytes after the head. The parse entry's part that
// decides it; a frame in doubt is refused, never guessed.
#pragma once

#include <cstddef>
#include <string_view>

#include "parse.h"

// How the head says its body is framed.
enum class FrameKind {
    none,         // no Content-Length, no Transfer-Encoding: no body
    length,       // one Content-Length (repeated lines agree): `length` bytes
    chunked,      // Transfer-Encoding: chunked, alone
    bad,          // no reliable frame (answer 400): `why` says what
    unsupported,  // chunked over a coding the server does not implement (answer 501)
};

struct BodyFrame {
    FrameKind kind;
    int length;       // FrameKind::length only
    const char* why;  // FrameKind::bad only: the message line, a static text
};

// Reads the head's Content-Length and Transfer-Encoding lines, names in any
// letter case. A Content-Length value is one or more digits, at most
// kBodyMax; a comma list of equal such values counts as that value.
// Both headers at once, a value of any other form, or two values that differ
// are bad. Transfer-Encoding lines are one list of codings: "chunked" alone is
// the chunked frame; it twice, a member that is not a coding, or a list whose
// last coding is not chunked, is bad; a list ending in chunked with any other
// coding before it is unsupported.
BodyFrame frame_of(const Request* request);

// True when name is Content-Length or Transfer-Encoding in any letter case:
// the two header lines that frame a body, whose syntax is kept strict.
bool frames_body(std::string_view name);

enum class ChunkedState { complete, partial, bad };

struct ChunkedResult {
    ChunkedState state;
    // complete: index just past the final CR LF, where the request ends.
    // partial: the fewest bytes from the start of buf the request needs in all
    // (more than size).
    int end;
    int decoded;      // data bytes written to out in all (also for partial)
    const char* why;  // bad: the message line, a static text
};

// A chunked body read as its bytes arrive. Each feed reads only the bytes
// that came since the last one and stops wherever they end, so a body costs
// its length once however it is split. Chunk sizes are hexadecimal without
// sign; extensions ";name[=value]" are skipped, blanks standing only before a
// ";" and around an extension's name and "="; trailer lines are read and
// dropped. The body's bytes as received (framing included) may be at most
// max_body; a chunk size that cannot fit is bad at once. Every line ends in
// CR LF; a bare CR or LF is bad.
class ChunkDecoder {
   public:
    // The body starts at buf[from].
    explicit ChunkDecoder(int from) : from_(from), at_(from) {}

    // Reads buf[0, size), the bytes of earlier feeds and those after them.
    // The data goes to out after the decoded bytes of earlier feeds; out has
    // room for size - from bytes in all. After a bad or complete result the
    // decoder is done and feeds nothing more.
    ChunkedResult feed(const char* buf, int size, char* out, int max_body);

   private:
    enum class Phase : unsigned char;
    // One byte outside a chunk's data, in the size line, at a line's end or
    // in the trailer: true when it is taken, false when the new phase reads
    // it again. A fault sets why_.
    bool size_line_byte(char c, int max_body);
    bool extension_byte(char c);
    bool line_end_byte(char c, int max_body);
    bool trailer_byte(char c);
    // The CR or LF a line's end needs (anything else is bad), then `next`.
    bool line_byte(char c, char want, Phase next);
    bool bad(const char* message);
    void copy_data(const char* buf, int size, char* out);
    int needed() const;

    int from_;
    int at_;  // the next byte to read
    int decoded_ = 0;
    Phase phase_{};
    long number_ = 0;  // the chunk size being read, then its data bytes still to come
    int digits_ = 0;
    const char* why_ = nullptr;
};

// Decodes the chunked body that starts at buf[from] (size bytes in buf) in one
// feed of a fresh ChunkDecoder.
ChunkedResult decode_chunked(const char* buf, int from, int size, char* out, int max_body);
