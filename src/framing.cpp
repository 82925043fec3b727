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
struct LengthReading {
    int value = -1;
    const char* why = nullptr;  // set once the lines cannot frame a body
};

void read_length(LengthReading& r, std::string_view value) {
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
struct CodingReading {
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

void read_codings(CodingReading& r, std::string_view value) {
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

BodyFrame frame_of(const Request* request) {
    constexpr std::string_view kLength = "Content-Length";
    constexpr std::string_view kCoding = "Transfer-Encoding";
    LengthReading length;
    for (int k = find_header(request, kLength); k >= 0 && length.why == nullptr;
         k = find_header(request, kLength, k + 1)) {
        read_length(length, request->headers[k].header_value);
    }
    if (length.why != nullptr) return {FrameKind::bad, 0, length.why};
    CodingReading codings;
    for (int k = find_header(request, kCoding); k >= 0 && codings.why == nullptr;
         k = find_header(request, kCoding, k + 1)) {
        read_codings(codings, request->headers[k].header_value);
    }
    if (codings.why != nullptr) return {FrameKind::bad, 0, codings.why};
    if (!codings.seen) {
        if (length.value < 0) return {FrameKind::none, 0, nullptr};
        return {FrameKind::length, length.value, nullptr};
    }
    if (length.value >= 0) return {FrameKind::bad, 0, "both Transfer-Encoding and Content-Length"};
    if (codings.chunked == 0 && !codings.other) {
        return {FrameKind::bad, 0, "Transfer-Encoding not a list of codings"};
    }
    if (codings.chunked > 1) return {FrameKind::bad, 0, "chunked applied more than once"};
    // Only a final chunked says where the body ends; a coding under it the
    // server cannot undo is unsupported, but the request's end is still known.
    if (!codings.last_chunked)
        return {FrameKind::bad, 0, "Transfer-Encoding not ending in chunked"};
    if (codings.other) return {FrameKind::unsupported, 0, nullptr};
    return {FrameKind::chunked, 0, nullptr};
}

// ---- chunked bodies -----------------------------------------------------------

// Where the decoder stands; each phase names what the next byte may be.
enum class ChunkDecoder::Phase : unsigned char {
    size,           // hexadecimal digits of a chunk size
    after_item,     // after the size or an extension: ";", blanks or CR
    item_blanks,    // blanks there, which only a ";" may follow
    name_start,     // after ";": blanks, then an extension's name
    name,           // an extension's name
    after_name,     // "=", blanks, ";" or CR
    name_blanks,    // blanks after a name: "=" or ";" may follow
    value_start,    // after "=": blanks, then a token or a quoted string
    token_value,    // a token value
    quoted,         // inside a quoted value
    quoted_escape,  // after its backslash
    size_lf,        // the size line's CR has come
    data,           // number_ data bytes still to come
    data_cr,        // the CR LF after the data
    data_lf,
    trailer_start,  // a trailer line, or the empty line's CR
    trailer_name,
    trailer_value,
    trailer_lf,
    final_lf,  // the empty line's LF
    done,
};

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A control byte other than HT, which no extension or trailer may hold.
bool is_control(char c) {
    unsigned char ch = static_cast<unsigned char>(c);
    return (ch < 0x20 && ch != '\t') || ch == 0x7f;
}

// The shortest rest of a body after a chunk's data: its CR LF and "0\r\n\r\n".
constexpr int kShortestTail = 2 + 5;

constexpr const char* kNotCrLf = "chunk line not ended by CR LF";
constexpr const char* kTooLong = "chunked body longer than the body limit";

}  // namespace

bool ChunkDecoder::bad(const char* message) {
    why_ = message;
    return true;
}

// The size and what may follow it before an extension begins.
bool ChunkDecoder::size_line_byte(char c, int max_body) {
    switch (phase_) {
        case Phase::size:
            if (int d = hex_digit(c); d >= 0) {
                number_ = number_ * 16 + d;
                ++digits_;
                return number_ > max_body ? bad("chunk size out of range") : true;
            }
            if (digits_ == 0) return bad("chunk size not a hexadecimal number");
            phase_ = Phase::after_item;
            return false;
        case Phase::after_item:
            if (c == ';') phase_ = Phase::name_start;
            else if (is_blank(c)) phase_ = Phase::item_blanks;
            else if (c == '\r') phase_ = Phase::size_lf;
            else return bad(kNotCrLf);
            return true;
        case Phase::item_blanks:
            if (c == ';') phase_ = Phase::name_start;
            else if (!is_blank(c)) return bad("white space in a chunk line not before a ;");
            return true;
        default:
            return extension_byte(c);
    }
}

// Chunk extensions: *( BWS ";" BWS name [ BWS "=" BWS value ] ), skipped.
bool ChunkDecoder::extension_byte(char c) {
    switch (phase_) {
        case Phase::name_start:
            if (is_token_char(c)) phase_ = Phase::name;
            else if (!is_blank(c)) return bad("chunk extension without a name");
            return true;
        case Phase::name:
            if (is_token_char(c)) return true;
            phase_ = c == '=' ? Phase::value_start : Phase::after_name;
            return c == '=';
        case Phase::after_name:
        case Phase::name_blanks:
            if (c == '=') phase_ = Phase::value_start;
            else if (is_blank(c)) phase_ = Phase::name_blanks;
            else if (phase_ == Phase::after_name) phase_ = Phase::after_item;
            else if (c == ';') phase_ = Phase::name_start;
            else return bad("white space in a chunk line not before a ;");
            return phase_ != Phase::after_item;
        case Phase::value_start:
            if (c == '"') phase_ = Phase::quoted;
            else if (is_token_char(c)) phase_ = Phase::token_value;
            else if (!is_blank(c)) return bad("chunk extension without a value");
            return true;
        case Phase::token_value:
            if (is_token_char(c)) return true;
            phase_ = Phase::after_item;
            return false;
        default:  // quoted, quoted_escape
            if (is_control(c)) return bad("control byte in a chunk extension");
            if (phase_ == Phase::quoted_escape) phase_ = Phase::quoted;
            else if (c == '\\') phase_ = Phase::quoted_escape;
            else if (c == '"') phase_ = Phase::after_item;
            return true;
    }
}

// The LF of the size line, which begins the data (or the trailer after the
// last chunk), and the CR LF after a chunk's data.
bool ChunkDecoder::line_end_byte(char c, int max_body) {
    switch (phase_) {
        case Phase::size_lf:
            if (c != '\n') return bad(kNotCrLf);
            if (number_ == 0) {
                phase_ = Phase::trailer_start;
            } else if (at_ + 1 + number_ + kShortestTail - from_ > max_body) {
                return bad(kTooLong);
            } else {
                phase_ = Phase::data;
            }
            return true;
        case Phase::data_cr:
            return line_byte(c, '\r', Phase::data_lf);
        default:  // data_lf
            number_ = 0;
            digits_ = 0;
            return line_byte(c, '\n', Phase::size);
    }
}

// Trailer lines after the last chunk: each a field line, read and dropped;
// the empty line ends the body.
bool ChunkDecoder::trailer_byte(char c) {
    switch (phase_) {
        case Phase::trailer_start:
            if (c == '\r') phase_ = Phase::final_lf;
            else if (is_token_char(c)) phase_ = Phase::trailer_name;
            else return bad("trailer line without a name");
            return true;
        case Phase::trailer_name:
            if (c == ':') phase_ = Phase::trailer_value;
            else if (!is_token_char(c)) return bad("trailer line without a colon");
            return true;
        case Phase::trailer_value:
            if (c == '\r') phase_ = Phase::trailer_lf;
            else if (c == '\n') return bad(kNotCrLf);
            else if (is_control(c)) return bad("control byte in a trailer");
            return true;
        case Phase::trailer_lf:
            return line_byte(c, '\n', Phase::trailer_start);
        default:  // final_lf
            return line_byte(c, '\n', Phase::done);
    }
}

bool ChunkDecoder::line_byte(char c, char want, Phase next) {
    if (c != want) return bad(kNotCrLf);
    phase_ = next;
    return true;
}

// A chunk's data as far as it has come, in one copy.
void ChunkDecoder::copy_data(const char* buf, int size, char* out) {
    int have = static_cast<int>(std::min<long>(number_, size - at_));
    memcpy(out + decoded_, buf + at_, static_cast<size_t>(have));
    decoded_ += have;
    at_ += have;
    number_ -= have;
    if (number_ == 0) phase_ = Phase::data_cr;
}

// The fewest bytes the request needs in all, as far as the decoder can tell:
// within or right after a chunk's data, its rest and the last chunk.
int ChunkDecoder::needed() const {
    if (phase_ == Phase::data) return static_cast<int>(at_ + number_ + kShortestTail);
    if (phase_ == Phase::data_cr) return at_ + kShortestTail;
    if (phase_ == Phase::data_lf) return at_ - 1 + kShortestTail;
    return 0;
}

ChunkedResult ChunkDecoder::feed(const char* buf, int size, char* out, int max_body) {
    while (at_ < size && why_ == nullptr && phase_ != Phase::done) {
        if (phase_ == Phase::data) {
            copy_data(buf, size, out);
            continue;
        }
        const char c = buf[at_];
        bool taken;
        if (phase_ <= Phase::quoted_escape) taken = size_line_byte(c, max_body);
        else if (phase_ <= Phase::data_lf) taken = line_end_byte(c, max_body);
        else taken = trailer_byte(c);
        if (taken && why_ == nullptr) ++at_;
    }
    if (phase_ == Phase::done && at_ - from_ > max_body) bad(kTooLong);
    if (why_ != nullptr) return {ChunkedState::bad, -1, decoded_, why_};
    if (phase_ == Phase::done) return {ChunkedState::complete, at_, decoded_, nullptr};
    return {ChunkedState::partial, std::max(needed(), size + 1), decoded_, nullptr};
}

ChunkedResult decode_chunked(const char* buf, int from, int size, char* out, int max_body) {
    return ChunkDecoder(from).feed(buf, size, out, max_body);
}
