// The framing of a CGI program's output into an answer, as a pure function of
// the output's first bytes: its form, its head, the length the client is told.
#include "cgi_answer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "letters.h"
#include "respond.h"

namespace {

// The form the output's first bytes show, or undecided while they could still
// begin either.
Form form_of(std::string_view out) {
    constexpr std::string_view kWhole = "HTTP/";
    const size_t shown = std::min(out.size(), kWhole.size());
    if (out.substr(0, shown) == kWhole.substr(0, shown)) {
        return shown == kWhole.size() ? Form::whole : Form::undecided;
    }
    size_t name = 0;
    while (name < out.size() && is_token_char(out[name])) ++name;
    if (name == out.size()) return Form::undecided;
    return out[name] == ':' && name > 0 ? Form::classic : Form::refused;
}

// The length of the head in data, its ending empty line included (lines end in
// CR LF or LF alone), or 0 while it has not ended.
size_t head_length(std::string_view data) {
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '\n') continue;
        if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
        if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    }
    return 0;
}

// Calls fn with each line of a head, its line end taken off, up to the empty
// line; stops at the first false.
template <typename Fn>
bool each_line(std::string_view head, Fn fn) {
    while (!head.empty()) {
        const size_t nl = std::min(head.find('\n'), head.size());
        std::string_view line = head.substr(0, nl);
        head.remove_prefix(std::min(nl + 1, head.size()));
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
        if (!fn(line)) return false;
    }
    return true;
}

struct Field {
    std::string_view name, value;
};

// Splits "name: value" (the name all token characters, the value without the
// blanks around it). False for a line of any other shape.
bool split_field(std::string_view line, Field& f) {
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    f.name = line.substr(0, colon);
    if (!std::all_of(f.name.begin(), f.name.end(), is_token_char)) return false;
    f.value = trim_blanks(line.substr(colon + 1));
    return true;
}

// A Content-Length value: 1 to 18 digits. -1 for anything else.
long long parse_length(std::string_view v) {
    if (v.empty() || v.size() > 18) return -1;
    long long n = 0;
    for (char ch : v) {
        if (ch < '0' || ch > '9') return -1;
        n = n * 10 + (ch - '0');
    }
    return n;
}

// The body length by which the client finds the end of a whole answer (its
// status line first): its Content-Length, or -1 when it has none, lengths that
// differ or do not parse, or a Transfer-Encoding, which would override it.
long long announced_length(std::string_view head) {
    long long length = -1;
    bool usable = true;
    bool status_line = true;
    each_line(head, [&](std::string_view line) {
        Field f;
        if (std::exchange(status_line, false) || !split_field(line, f)) return true;
        if (same_letters(f.name, "Transfer-Encoding")) usable = false;
        if (same_letters(f.name, "Content-Length")) {
            const long long n = parse_length(f.value);
            usable = usable && n >= 0 && (length < 0 || n == length);
            length = n;
        }
        return true;
    });
    return usable ? length : -1;
}

// Bounded text assembly for an answer head.
struct Text {
    char* data;
    size_t cap;
    size_t len = 0;
    void add(std::string_view part) {
        const size_t n = std::min(part.size(), cap - len);
        memcpy(data + len, part.data(), n);
        len += n;
    }
};

// An interim status: a final answer would still have to follow it.
bool interim(int code) { return code >= 100 && code < 200; }
// A status code with no body after it: interim (1xx), 204 and 304.
bool bodiless(int code) { return interim(code) || code == 204 || code == 304; }

// The code of a whole answer's status line ("HTTP/1.1 204 No Content"), or -1.
int status_code(std::string_view head) {
    const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos || line.size() < sp + 4) return -1;
    const std::string_view code = line.substr(sp + 1, 3);
    if (!std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return -1;
    }
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// True when a head holds a byte no line may: a NUL, or a CR not followed by LF.
bool stray_byte(std::string_view head) {
    for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\0') return true;
        if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return true;
    }
    return false;
}

// What a classic head says about the answer.
struct ClassicHead {
    std::string_view status;  // "404 Not Found"; empty: none given
    bool location = false;
    long long length = -1;  // its first Content-Length; -1: none
    bool lengths_differ = false;
    bool coding = false;       // a Transfer-Encoding line
    bool length_line = false;  // the answer keeps the program's Content-Length line

    int code() const { return status.empty() ? (location ? 302 : 200) : code_of(status); }
    // Settles the framing: one length that agrees with itself and no transfer
    // coding is the answer's length; a bodiless status has no body at all.
    long long told_length() {
        const int c = code();
        length_line = length >= 0 && !coding && !lengths_differ && c != 204 && !interim(c);
        if (bodiless(c)) return 0;
        return length_line ? length : -1;
    }

   private:
    static int code_of(std::string_view v) {
        return (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
    }
};

// Reads a classic head. False when a line is not a header field, Status is not
// a three-digit code with an optional reason, or Content-Length is no length.
bool read_classic(std::string_view head, ClassicHead& c) {
    return each_line(head, [&](std::string_view line) {
        Field f;
        if (!split_field(line, f)) return false;
        if (same_letters(f.name, "Status")) {
            const std::string_view v = f.value;
            const bool code = v.size() >= 3 && std::all_of(v.begin(), v.begin() + 3, [](char ch) {
                                  return ch >= '0' && ch <= '9';
                              });
            if (!code || (v.size() > 3 && v[3] != ' ') || !c.status.empty()) return false;
            c.status = v;
        } else if (same_letters(f.name, "Location")) {
            c.location = true;
        } else if (same_letters(f.name, "Transfer-Encoding")) {
            c.coding = true;
        } else if (same_letters(f.name, "Content-Length")) {
            const long long n = parse_length(f.value);
            if (n < 0) return false;
            if (c.length >= 0 && n != c.length) c.lengths_differ = true;
            if (c.length < 0) c.length = n;
        }
        return true;
    });
}

// The answer head for a classic head: the status line (from Status; 302 Found
// for a Location without one; else 200 OK), the program's other lines as
// written but ending in CR LF, "Connection: close" when the connection ends
// after the answer, and the empty line. The server frames the answer itself:
// no transfer coding goes out, and one Content-Length line at most.
void write_classic(std::string_view head, const ClassicHead& c, bool closing, Text& out) {
    out.add("HTTP/1.1 ");
    if (c.status.empty()) {
        out.add(c.location ? "302 Found" : "200 OK");
    } else {
        out.add(c.status);
        if (c.status.size() == 3) out.add(" ");
    }
    out.add("\r\n");
    bool length_sent = false;
    each_line(head, [&](std::string_view line) {
        Field f;
        split_field(line, f);
        const bool length = same_letters(f.name, "Content-Length");
        if (same_letters(f.name, "Status") || same_letters(f.name, "Transfer-Encoding")) {
            return true;
        }
        if (length && (!c.length_line || std::exchange(length_sent, true))) return true;
        out.add(line);
        out.add("\r\n");
        return true;
    });
    if (closing) out.add(kConnectionClose);
    out.add("\r\n");
}

Framing refused(const char* why) {
    Framing f;
    f.form = Form::refused;
    f.complete = true;
    f.why = why;
    return f;
}

// The framing of a whole answer whose head has ended: as written, its body
// delimited by its length, none after a bodiless status.
void frame_whole(std::string_view head, Framing& f) {
    const int code = status_code(head);
    f.no_body = bodiless(code);
    f.closes = interim(code);
    f.length = f.no_body ? 0 : announced_length(head);
}

// The framing of a classic head that has ended, its answer head written to out.
Framing frame_classic(std::string_view head, bool closing, char* out, Framing f) {
    ClassicHead c;
    if (!read_classic(head, c)) return refused(kCgiNotAnswer);
    f.length = c.told_length();
    f.no_body = bodiless(c.code());
    f.closes = interim(c.code());
    Text text{out, kCgiAnswerHeadMax};
    write_classic(head, c, closing || f.length < 0, text);
    f.answer_len = text.len;
    return f;
}

}  // namespace

Framing frame_answer(std::string_view first, bool ended, bool closing, char* out) {
    Framing f;
    f.form = form_of(first);
    if (f.form == Form::undecided) {
        if (!ended) return f;
        return refused(first.empty() ? kCgiNoOutput : kCgiNotAnswer);
    }
    if (f.form == Form::refused) return refused(kCgiNotAnswer);
    f.head = head_length(first);
    if (f.head == 0) {
        if (first.size() >= kCgiHeadMax) return refused(kCgiHeadTooLong);
        return ended ? refused(kCgiHeadCut) : f;
    }
    const std::string_view head = first.substr(0, f.head);
    if (stray_byte(head)) return refused(kCgiStrayByte);
    f.complete = true;
    if (f.form == Form::classic) return frame_classic(head, closing, out, f);
    frame_whole(head, f);
    return f;
}
