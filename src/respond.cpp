// The response record and its status lines, the serialised head, content types
// and the 200 heads of files, with the cache of the date texts those heads
// carry; and the one line that says why a file is answered 404.
#include "respond.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string_view>

#include "log.h"
#include "spare.h"
#include "static_file.h"
namespace {

constexpr std::string_view LINE_200 = "HTTP/1.1 200 OK\r\n";
constexpr std::string_view LINE_400 = "HTTP/1.1 400 Bad request\r\n";
constexpr std::string_view LINE_404 = kStatusLine404;
constexpr std::string_view LINE_501 = "HTTP/1.1 501 Not Implemented\r\n";
constexpr std::string_view LINE_500 = "HTTP/1.1 500 Internal Server Error\r\n";
constexpr std::string_view LINE_505 = "HTTP/1.1 505 HTTP Version not supported\r\n";

constexpr int HEADER_SLOTS = 7;
// The answer record and header array the last answer released.
Spare<Respond> spare_respond;
Spare<Respond_headers, HEADER_SLOTS> spare_headers;
constexpr size_t HEADER_SIZE = sizeof(Respond_headers::header_value);
constexpr size_t EXT_MAX = 38;  // extension characters
constexpr const char* DATE_FORMAT = "%a, %d %b %y %X %Z";

constexpr std::string_view IMAGE_EXTS[] = {"png", "jpeg", "jpg", "gif", "bmp"};
constexpr std::string_view TEXT_EXTS[] = {"html", "htm", "css", "js", "txt",
                                          "json", "xml", "csv", "md"};

void set_status_line(Respond* respond, std::string_view line) {
    memcpy(respond->respond_line, line.data(), line.size());
    respond->respond_line[line.size()] = '\0';
}

bool is_one_of(std::string_view word, const std::string_view* table, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (table[i] == word) return true;
    }
    return false;
}

// Major type, subtype and type byte from the file name's extension.
struct ContentType {
    const char* major;
    std::string_view sub;
    char type;
};

ContentType classify(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    const char* dot = strrchr(name, '.');
    std::string_view ext = dot != nullptr ? std::string_view(dot + 1) : std::string_view();
    if (ext.empty() || ext.size() > EXT_MAX) return {"application", "octet-stream", 'b'};
    if (ident_type(dot + 1) == IMAGE) return {"image", ext, 'b'};
    if (is_one_of(ext, TEXT_EXTS, std::size(TEXT_EXTS))) return {"text", ext, 'r'};
    return {"application", ext, 'b'};
}

// Date texts recently formatted: the answers of one second share their Date,
// and a file's Last-modified stays the same from one answer to the next.
struct FormattedDate {
    time_t when = -1;
    bool local = false;
    size_t len = 0;
    char text[80];
};
constexpr int DATE_SLOTS = 4;
FormattedDate g_dates[DATE_SLOTS];
int g_dates_next = 0;

std::string_view format_date(time_t when, bool local) {
    for (const FormattedDate& d : g_dates) {
        if (d.when == when && d.local == local) return {d.text, d.len};
    }
    FormattedDate& d = g_dates[g_dates_next];
    g_dates_next = (g_dates_next + 1) % DATE_SLOTS;
    struct tm parts;
    bool ok = local ? localtime_r(&when, &parts) != nullptr : gmtime_r(&when, &parts) != nullptr;
    d.len = ok ? strftime(d.text, sizeof d.text, DATE_FORMAT, &parts) : 0;
    d.text[d.len] = '\0';
    d.when = when;
    d.local = local;
    return {d.text, d.len};
}

// Writes one header line from its parts; the slot always holds a terminated line.
void put_line(Respond_headers* slot, std::initializer_list<std::string_view> parts) {
    size_t at = 0;
    for (std::string_view part : parts) {
        size_t n = std::min(part.size(), HEADER_SIZE - 1 - at);
        memcpy(slot->header_value + at, part.data(), n);
        at += n;
    }
    slot->header_value[at] = '\0';
}

void put_fixed(Respond_headers* slot, std::string_view line) {
    memcpy(slot->header_value, line.data(), line.size());
    slot->header_value[line.size()] = '\0';
}

// Status line, the seven header lines and type, for a body of length bytes.
// False when the header array cannot be had.
bool fill_head(Respond* respond, const char* path, const struct stat& st, long long length) {
    Respond_headers* h = spare_headers.take();
    if (h == nullptr) h = new (std::nothrow) Respond_headers[HEADER_SLOTS];
    if (h == nullptr) return false;
    ContentType ct = classify(path);
    char digits[24];
    auto [digits_end, ec] = std::to_chars(digits, digits + sizeof digits, length);
    (void)ec;  // 24 characters hold any long long

    put_fixed(&h[0], "Server: Vant/1.0\r\n");
    put_line(&h[1], {"Date: ", format_date(time(nullptr), true), "\r\n"});
    put_line(&h[2], {"Content-Length: ", std::string_view(digits, digits_end - digits), "\r\n"});
    put_line(&h[3], {"Content-type: ", ct.major, "/", ct.sub, "\r\n"});
    put_line(&h[4], {"Last-modified: ", format_date(st.st_mtime, false), "\r\n"});
    put_fixed(&h[5], respond->closing ? kConnectionClose : "Connection: keep-alive\r\n");
    put_fixed(&h[6], "Accept-Ranges: bytes\r\n");

    set_status_line(respond, LINE_200);
    respond->headers = h;
    spare_headers.lend(respond, h);
    respond->header_count = HEADER_SLOTS;
    respond->type = ct.type;
    return true;
}

}  // namespace

int process_method(const char* a) {
    std::string_view method(a);
    if (method == "GET") return STATE_GET;
    if (method == "HEAD") return STATE_HEAD;
    if (method == "POST") return STATE_POST;
    return STATE_UNKNOW;
}

int match_version(const char* a) { return std::string_view(a) == "HTTP/1.1" ? 0 : 1; }

Respond* init_respond(void) {
    // Default-initialised: the 34 KB of line and body stay uncleared until a builder writes them.
    Respond* respond = spare_respond.take();
    if (respond == nullptr) respond = new (std::nothrow) Respond;
    if (respond == nullptr) return nullptr;
    spare_respond.lend(respond, respond);
    respond->headers = nullptr;
    respond->header_count = 0;
    respond->content_length = 0;
    respond->type = 0;
    respond->body_fd = -1;
    respond->body_size = 0;
    respond->closing = false;
    return respond;
}

void free_respond(Respond* respond) {
    if (respond == nullptr) return;
    if (respond->body_fd >= 0) close(respond->body_fd);
    if (!spare_headers.keep(respond, respond->headers)) delete[] respond->headers;
    if (!spare_respond.keep(respond, respond)) delete respond;
}

namespace {
void set_error_line(Respond* respond, std::string_view line) {
    set_status_line(respond, line);
    respond->closing = true;
}
}  // namespace

void respond_400(Respond* respond) { set_error_line(respond, LINE_400); }
void respond_404(Respond* respond) { set_error_line(respond, LINE_404); }
void respond_500(Respond* respond) { set_error_line(respond, LINE_500); }
void respond_501(Respond* respond) { set_error_line(respond, LINE_501); }
void respond_505(Respond* respond) { set_error_line(respond, LINE_505); }

size_t respond_head_into(const Respond* respond, char* dst, size_t room) {
    size_t at = 0;
    auto put = [&](std::string_view text) {
        if (text.size() > room - at) return false;
        memcpy(dst + at, text.data(), text.size());
        at += text.size();
        return true;
    };
    // Each slot holds a terminated line: the lengths are bounded by the slots.
    const char* status = respond->respond_line;
    bool fits = put({status, strnlen(status, sizeof respond->respond_line)});
    for (int i = 0; fits && i < respond->header_count; ++i) {
        const char* line = respond->headers[i].header_value;
        fits = put({line, strnlen(line, HEADER_SIZE)});
    }
    if (fits && respond->closing && respond->header_count == 0) fits = put(kConnectionClose);
    return fits && put("\r\n") ? at : 0;
}

bool respond_200(Respond* respond, const char* path, const FileFound& file, bool with_body) {
    long long length = with_body ? file.length : file.st.st_size;
    if (!fill_head(respond, path, file.st, length)) {
        if (file.fd >= 0) close(file.fd);
        return false;
    }
    if (!with_body) return true;
    respond->content_length = static_cast<int>(length < INT_MAX ? length : INT_MAX);
    if (file.fd >= 0) {
        respond->body_fd = file.fd;
        respond->body_size = length;
    }
    return true;
}

int ident_type(const char* suffix) {
    return is_one_of(suffix, IMAGE_EXTS, std::size(IMAGE_EXTS)) ? IMAGE : TEXT;
}

// ---- the file 404 line ------------------------------------------------------

namespace {

// Why a file cannot be served, with file_status's result and the message text
// as it stands between "%s:" and the reporter fields.
struct PathError {
    int err;
    int result;
    const char* text;
};
constexpr PathError PATH_ERRORS[] = {
    // clang-format off
    {ENOENT,  2,  " No such file or directory"},
    {ENOTDIR, 20, "  Not a directory"},
    {EACCES,  13, " Permission denied"},
    {ENOMEM,  12, "  Out of memory "},
    {EISDIR,  21, " Is a directory"},
    // clang-format on
};
constexpr PathError PATH_ERROR_OTHER = {0, 1, "  File unknown error "};

const PathError& path_error(int err) {
    for (const PathError& e : PATH_ERRORS) {
        if (e.err == err) return e;
    }
    return PATH_ERROR_OTHER;
}

// The three file sites report from log_file_404 below, in the name of the step
// that failed: their table rows must name this file.
static_assert(log_site_in(LogSite::file_status, __FILE_NAME__) &&
              log_site_in(LogSite::respond_GET_200, __FILE_NAME__) &&
              log_site_in(LogSite::respond_HEAD_200, __FILE_NAME__));
constexpr bool is_file_site(LogSite site) {
    return site == LogSite::file_status || site == LogSite::respond_GET_200 ||
           site == LogSite::respond_HEAD_200;
}

}  // namespace

int log_file_404(int client, const char* path, int err, LogSite site) {
    const PathError& e = path_error(err);
    if (!is_file_site(site)) site = LogSite::file_status;
    const LogSiteName& at = log_site(site);
    log_report(LOG_ERROR, " [client %d]\r\n\t[404 Not Found]  %s:%s" LOG_TRAILER, client, path,
               e.text, at.file, __LINE__, at.func);
    return e.result;
}
