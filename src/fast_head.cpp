// The fast path for common request heads: one pass over the bytes that finds
// the fields of a head the grammar is sure to accept, then one record filled
// from them. Anything it cannot vouch for is left to the scanner and grammar.
#include "fast_head.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "framing.h"
#include "parsing_state.h"

namespace {

bool fast_enabled = true;

// Byte classes as the scanner sees them: the characters of a token (token
// characters, digits, dot), those of a text (a token's and the separators,
// colon and slash), and white space. Every other byte (controls, CR, LF, NUL,
// backslash, 128-255) stops a field, and the head is then declined.
enum : uint8_t { in_token = 1, in_text = 2, in_ws = 4 };

constexpr std::array<uint8_t, 256> byte_classes = [] {
    std::array<uint8_t, 256> c{};
    for (unsigned char ch : std::string_view("!#$%&'*+-^_`|~.0123456789"))
        c[ch] = in_token | in_text;
    for (int ch = 'A'; ch <= 'Z'; ++ch) c[static_cast<size_t>(ch)] = in_token | in_text;
    for (int ch = 'a'; ch <= 'z'; ++ch) c[static_cast<size_t>(ch)] = in_token | in_text;
    for (unsigned char ch : std::string_view("\"(),;<=>?@[]{}:/")) c[ch] = in_text;
    c[' '] = in_ws;
    c['\t'] = in_ws;
    return c;
}();

// Bounds of the fields (the record's arrays less their NUL) and of a white-space
// run: the grammar rejects longer ones; this path keeps well inside its 8191.
constexpr size_t short_field_max = sizeof(Request::http_method) - 1;
constexpr size_t long_field_max = sizeof(Request::http_uri) - 1;
constexpr size_t ws_run_max = 4095;

struct Span {
    const char* at;
    size_t len;
};

// The fields of a recognised head, pointing into the caller's buffer.
struct HeadShape {
    Span method, uri, version;
    int header_count;
    Span names[header_max_count];
    Span values[header_max_count];
    int end;  // just past the blank line
};

// A cursor over the bytes; no step reads past end.
class Cursor {
   public:
    Cursor(const char* begin, const char* end) : p_(begin), begin_(begin), end_(end) {}

    // Takes the longest run of bytes of the given classes.
    Span run(uint8_t classes) {
        const char* start = p_;
        while (p_ < end_ && (byte_classes[static_cast<unsigned char>(*p_)] & classes)) ++p_;
        return {start, static_cast<size_t>(p_ - start)};
    }
    bool at_class(uint8_t classes) const {
        return p_ < end_ && (byte_classes[static_cast<unsigned char>(*p_)] & classes);
    }
    bool take(char c) {
        if (p_ >= end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool take_line_end() {
        if (end_ - p_ < 2 || p_[0] != '\r' || p_[1] != '\n') return false;
        p_ += 2;
        return true;
    }
    bool optional_ws() { return run(in_ws).len <= ws_run_max; }
    int offset() const { return static_cast<int>(p_ - begin_); }

   private:
    const char* p_;
    const char* begin_;
    const char* end_;
};

bool field(Cursor& c, uint8_t classes, size_t max, Span* out) {
    *out = c.run(classes);
    return out->len > 0 && out->len <= max;
}

// A header value: text characters, with white space only between two of them.
// The white space after it is taken too, as the line's trailing white space.
bool header_value(Cursor& c, Span* out) {
    const char* start = nullptr;
    const char* last = nullptr;
    do {
        Span chars = c.run(in_text);
        if (chars.len == 0) return false;
        if (!start) start = chars.at;
        last = chars.at + chars.len;
        if (!c.optional_ws()) return false;
    } while (c.at_class(in_text));
    *out = {start, static_cast<size_t>(last - start)};
    return out->len <= long_field_max;
}

// The request line: method, one SP, URI, one SP, version, CR LF, with no other
// white space, so the single SPs are exactly the grammar's separators.
bool request_line(Cursor& c, HeadShape* s) {
    return field(c, in_token, short_field_max, &s->method) && c.take(' ') &&
           field(c, in_text, long_field_max, &s->uri) && c.take(' ') &&
           field(c, in_text, short_field_max, &s->version) && c.take_line_end();
}

// One header line, name, optional white space, colon, optional white space,
// value, optional white space, CR LF. White space before the colon of a
// framing header is declined: the grammar rejects it.
bool header_line(Cursor& c, HeadShape* s) {
    if (s->header_count >= header_max_count) return false;
    Span name;
    Span value;
    if (!field(c, in_token, long_field_max, &name)) return false;
    const bool before_colon = c.at_class(in_ws);
    if (!c.optional_ws() || !c.take(':') || !c.optional_ws() || !header_value(c, &value) ||
        !c.take_line_end()) {
        return false;
    }
    if (before_colon && frames_body(std::string_view(name.at, name.len))) return false;
    s->names[s->header_count] = name;
    s->values[s->header_count] = value;
    ++s->header_count;
    return true;
}

// A line that starts with white space (folded) has no name, so it is declined.
bool recognise(const char* buf, int size, HeadShape* s) {
    Cursor c(buf, buf + size);
    s->header_count = 0;
    if (!request_line(c, s)) return false;
    while (!c.take_line_end()) {
        if (!header_line(c, s)) return false;
    }
    s->end = c.offset();
    return true;
}

void copy_field(char* field_out, Span text) {
    memcpy(field_out, text.at, text.len);
    field_out[text.len] = '\0';
}

Request* fill(const HeadShape& s) {
    Request* r = new_request();
    if (!r) return nullptr;
    copy_field(r->http_method, s.method);
    copy_field(r->http_uri, s.uri);
    copy_field(r->http_version, s.version);
    for (int k = 0; k < s.header_count; ++k) {
        if (!make_room_for_header(r)) {
            free_request(r);
            return nullptr;
        }
        copy_field(r->headers[k].header_name, s.names[k]);
        copy_field(r->headers[k].header_value, s.values[k]);
        ++r->header_count;
    }
    return r;
}

}  // namespace

Request* fast_head_parse(const char* buf, int size, int* head_end) {
    if (!fast_enabled) return nullptr;
    HeadShape shape;
    if (!recognise(buf, size, &shape)) return nullptr;
    Request* r = fill(shape);
    if (r) *head_end = shape.end;
    return r;
}

void fast_head_set_enabled(bool enabled) { fast_enabled = enabled; }
