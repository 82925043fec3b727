// Body framing for the parse entry: reads the one Content-Length or the
// Transfer-Encoding list of a parsed head, and decodes chunked bodies, refusing
// every frame that two readers could take two ways.
#include "framing.h"

#include <algorithm>
#include <cstring>

#include "letters.h"
#include "parsing_state.h"

namespace {

// One Content-Length value: digits only, within the body limit. -1 for any
// other form, -2 for digits beyond the limit.
int length_value(std::string_view digits) {
    if (digits.empty()) return -1;
    long n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
        if (n > kBodyMax) n = kBodyMax + 1L;  // saturates; digits go on
    }
    return n > kBodyMax ? -2 : static_cast<int>(n);
}

// What the Content-Length lines say together: -1 none yet, or the one value.
struct length_reading {
    int value = -1;
    const char* why = nullptr;  // set once the lines cannot frame a body
};

void read_length(length_reading& r, std::string_view value) {
    bool ok = each_member(value, [&](std::string_view member) {
        int n = length_value(member);
        if (n == -1) r.why = "Content-Length not a decimal number";
        if (n == -2) r.why = "Content-Length out of range";
        if (n >= 0 && r.value >= 0 && n != r.value) r.why = "Content-Length values differ";
        if (r.why != nullptr) return false;
        r.value = n;
        return true;
    });
    if (ok && r.value < 0) r.why = "Content-Length not a decimal number";  // only commas
}

// The Transfer-Encoding lines as one list of codings.
struct coding_reading {
    int chunked = 0;
    bool other = false;
    bool seen = false;
    bool last_chunked = false;  // the list's last coding is chunked
    const char* why = nullptr;
};

// A member is a coding name, optionally followed by ";" parameters.
bool is_coding(std::string_view member) {
    std::string_view name = trim_blanks(member.substr(0, member.find(';')));
    if (name.empty()) return false;
    for (char c : name) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

void read_codings(coding_reading& r, std::string_view value) {
    r.seen = true;
    each_member(value, [&](std::string_view member) {
        if (!is_coding(member)) {
            r.why = "Transfer-Encoding not a list of codings";
            return false;
        }
        r.last_chunked = same_letters(member, "chunked");
        if (r.last_chunked) {
            ++r.chunked;
        } else {
            r.other = true;
        }
        return true;
    });
}

}  // namespace

bool frames_body(std::string_view name) {
    return same_letters(name, "Content-Length") || same_letters(name, "Transfer-Encoding");
}

body_frame frame_of(const Request* request) {
    length_reading length;
    coding_reading codings;
    for (int k = 0; k < request->header_count; ++k) {
        std::string_view name = request->headers[k].header_name;
        std::string_view value = request->headers[k].header_value;
        if (same_letters(name, "Content-Length")) read_length(length, value);
        if (same_letters(name, "Transfer-Encoding")) read_codings(codings, value);
        if (length.why != nullptr) return {frame_kind::bad, 0, length.why};
        if (codings.why != nullptr) return {frame_kind::bad, 0, codings.why};
    }
    if (!codings.seen) {
        if (length.value < 0) return {frame_kind::none, 0, nullptr};
        return {frame_kind::length, length.value, nullptr};
    }
    if (length.value >= 0) return {frame_kind::bad, 0, "both Transfer-Encoding and Content-Length"};
    if (codings.chunked == 0 && !codings.other) {
        return {frame_kind::bad, 0, "Transfer-Encoding not a list of codings"};
    }
    if (codings.chunked > 1) return {frame_kind::bad, 0, "chunked applied more than once"};
    // Only a final chunked says where the body ends; a coding under it the
    // server cannot undo is unsupported, but the request's end is still known.
    if (!codings.last_chunked) return {frame_kind::bad, 0, "Transfer-Encoding not ending in chunked"};
    if (codings.other) return {frame_kind::unsupported, 0, nullptr};
    return {frame_kind::chunked, 0, nullptr};
}

// ---- chunked bodies -----------------------------------------------------------

namespace {

enum class step { ok, partial, bad };

// A cursor over the chunked body; `why` holds the first fault.
struct chunk_cursor {
    const char* buf;
    int at;
    int size;
    const char* why = nullptr;

    bool more() const { return at < size; }
    char peek() const { return buf[at]; }
    step bad(const char* message) {
        why = message;
        return step::bad;
    }
    void skip_blanks() {
        while (more() && (peek() == ' ' || peek() == '\t')) ++at;
    }
    // CR LF, and nothing else, ends every line of the coding.
    step line_end() {
        if (!more()) return step::partial;
        if (peek() != '\r') return bad("chunk line not ended by CR LF");
        if (at + 1 >= size) return step::partial;
        if (buf[at + 1] != '\n') return bad("chunk line not ended by CR LF");
        at += 2;
        return step::ok;
    }
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

step chunk_size(chunk_cursor& c, int max_body, long* size) {
    long n = 0;
    int digits = 0;
    for (; c.more() && hex_digit(c.peek()) >= 0; ++c.at, ++digits) {
        n = n * 16 + hex_digit(c.peek());
        if (n > max_body) return c.bad("chunk size out of range");
    }
    if (!c.more()) return step::partial;
    if (digits == 0) return c.bad("chunk size not a hexadecimal number");
    *size = n;
    return step::ok;
}

step token(chunk_cursor& c, const char* missing) {
    int start = c.at;
    while (c.more() && is_token_char(c.peek())) ++c.at;
    if (!c.more()) return step::partial;
    return c.at > start ? step::ok : c.bad(missing);
}

step quoted_string(chunk_cursor& c) {
    for (++c.at; c.more(); ++c.at) {
        unsigned char ch = static_cast<unsigned char>(c.peek());
        if (ch == '"') {
            ++c.at;
            return step::ok;
        }
        if (ch == '\\') {
            if (++c.at >= c.size) return step::partial;
            ch = static_cast<unsigned char>(c.peek());
        }
        if ((ch < 0x20 && ch != '\t') || ch == 0x7f)
            return c.bad("control byte in a chunk extension");
    }
    return step::partial;
}

// Chunk extensions: *( BWS ";" BWS name [ BWS "=" BWS value ] ), skipped.
// Blanks after the size or a value lead only to a ";": one before the line's
// end is refused, so the size line has a single reading.
step extensions(chunk_cursor& c) {
    for (;;) {
        const int blanks = c.at;
        c.skip_blanks();
        if (!c.more()) return step::partial;
        if (c.peek() != ';') {
            return c.at == blanks ? step::ok : c.bad("white space in a chunk line not before a ;");
        }
        ++c.at;
        c.skip_blanks();
        if (step s = token(c, "chunk extension without a name"); s != step::ok) return s;
        const int name_end = c.at;
        c.skip_blanks();
        if (!c.more()) return step::partial;
        if (c.peek() != '=') {
            c.at = name_end;  // the blanks are the next round's
            continue;
        }
        ++c.at;
        c.skip_blanks();
        if (!c.more()) return step::partial;
        step s = c.peek() == '"' ? quoted_string(c) : token(c, "chunk extension without a value");
        if (s != step::ok) return s;
    }
}

// Trailer lines after the last chunk: each a field line, read and dropped;
// the empty line ends the body.
step trailers(chunk_cursor& c) {
    for (;;) {
        if (!c.more()) return step::partial;
        if (c.peek() == '\r') return c.line_end();
        if (step s = token(c, "trailer line without a name"); s != step::ok) return s;
        if (c.peek() != ':') return c.bad("trailer line without a colon");
        for (++c.at; c.more() && c.peek() != '\r' && c.peek() != '\n'; ++c.at) {
            unsigned char ch = static_cast<unsigned char>(c.peek());
            if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return c.bad("control byte in a trailer");
        }
        if (step s = c.line_end(); s != step::ok) return s;
    }
}

// The shortest rest of a body after a chunk's data: its CR LF and "0\r\n\r\n".
constexpr int kShortestTail = 2 + 5;

}  // namespace

chunked_result decode_chunked(const char* buf, int from, int size, char* out, int max_body) {
    chunk_cursor c{buf, from, size};
    int decoded = 0;
    auto result = [&](step s, int needed) {
        if (s == step::bad) return chunked_result{chunked_state::bad, -1, decoded, c.why};
        return chunked_result{chunked_state::partial, std::max(needed, size + 1), decoded, nullptr};
    };
    for (;;) {
        long chunk = 0;
        step s = chunk_size(c, max_body, &chunk);
        if (s == step::ok) s = extensions(c);
        if (s == step::ok) s = c.line_end();
        if (s != step::ok) return result(s, 0);
        if (chunk == 0) break;
        long data_end = static_cast<long>(c.at) + chunk;
        if (data_end + kShortestTail - from > max_body) {
            c.why = "chunked body longer than the body limit";
            return result(step::bad, 0);
        }
        int have = static_cast<int>(std::min<long>(chunk, size - c.at));
        memcpy(out + decoded, buf + c.at, static_cast<size_t>(have));
        decoded += have;
        c.at += have;
        if (have < chunk) return result(step::partial, static_cast<int>(data_end + kShortestTail));
        if (s = c.line_end(); s != step::ok) return result(s, c.at + kShortestTail);
    }
    if (step s = trailers(c); s != step::ok) return result(s, 0);
    if (c.at - from > max_body) {
        c.why = "chunked body longer than the body limit";
        return result(step::bad, 0);
    }
    return {chunked_state::complete, c.at, decoded, nullptr};
}
