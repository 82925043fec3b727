// Response building: the response record and status lines, and the static-file
// answers with their status queries, small-file and date caches.
#include "respond.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string_view>

#include "log.h"

// ---- response record, status lines, static files ----------------------------

namespace {

constexpr std::string_view LINE_200 = "HTTP/1.1 200 OK\r\n";
constexpr std::string_view LINE_400 = "HTTP/1.1 400 Bad request\r\n";
constexpr std::string_view LINE_404 = kStatusLine404;
constexpr std::string_view LINE_501 = "HTTP/1.1 501 Not Implemented\r\n";
constexpr std::string_view LINE_505 = "HTTP/1.1 505 HTTP Version not supported\r\n";

constexpr int HEADER_SLOTS = 7;
constexpr size_t HEADER_SIZE = sizeof(Respond_headers::header_value);
constexpr size_t EXT_MAX = 38;  // extension characters
constexpr const char* DATE_FORMAT = "%a, %d %b %y %X %Z";

constexpr std::string_view IMAGE_EXTS[] = {"png", "jpeg", "jpg", "gif", "bmp"};
constexpr std::string_view TEXT_EXTS[] = {"html", "htm", "css", "js", "txt",
                                          "json", "xml", "csv", "md"};

// Why a path cannot be served, with file_status's result and the message text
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

int log_path_error(int err, const char* path, int client, int line, const char* func) {
    const PathError* found = &PATH_ERROR_OTHER;
    for (const PathError& e : PATH_ERRORS) {
        if (e.err == err) found = &e;
    }
    log_report(LOG_ERROR, " [client %d]\r\n\t[404 Not Found]  %s:%s" LOG_TRAILER, client, path,
               found->text, __FILE_NAME__, line, func);
    return found->result;
}

// Opens PATH for a 200 answer: only a regular file that can be read. O_NONBLOCK
// keeps a FIFO from stalling the server. Returns the descriptor, or -1 after
// logging why.
int open_servable(const char* PATH, struct stat* st, int client, int line, const char* func) {
    int fd = open(PATH, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (fstat(fd, st) != 0) {
            err = errno;
        } else if (S_ISREG(st->st_mode)) {
            return fd;
        } else {
            err = S_ISDIR(st->st_mode) ? EISDIR : 0;  // 0: "File unknown error"
        }
        close(fd);
    }
    log_path_error(err, PATH, client, line, func);
    return -1;
}

// ---- recently served small files ---------------------------------------------

// The status file_status read, for the builder that follows it on the same
// path: the path is then not looked up a second time.
const struct stat* last_status_of(const File_lookup& lookup, const char* PATH) {
    if (!lookup.valid || strcmp(lookup.path, PATH) != 0) return nullptr;
    return &lookup.st;
}

// Bodies of small files read recently, each with the status it was read under.
// A file whose status (device, inode, size, change and modification times) is
// unchanged is answered from here without opening it. Files changed within the
// last seconds are not kept: a second change inside one time-stamp tick could
// otherwise leave the status as it was.
struct CachedFile {
    char* path = nullptr;
    char* bytes = nullptr;
    struct stat st;
};
constexpr int CACHE_SLOTS = 8;
constexpr time_t CACHE_SETTLED_SECONDS = 2;
CachedFile g_cache[CACHE_SLOTS];
int g_cache_next = 0;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

const CachedFile* cache_find(const char* PATH, const struct stat& st) {
    for (const CachedFile& f : g_cache) {
        if (f.path != nullptr && same_file(f.st, st) && strcmp(f.path, PATH) == 0) return &f;
    }
    return nullptr;
}

void cache_store(const char* PATH, const struct stat& st, const char* bytes, long long count) {
    if (count != st.st_size || st.st_ctim.tv_sec > time(nullptr) - CACHE_SETTLED_SECONDS) return;
    CachedFile& slot = g_cache[g_cache_next];
    size_t path_len = strlen(PATH) + 1;
    char* path = static_cast<char*>(malloc(path_len));
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(count) + 1));
    if (path == nullptr || copy == nullptr) {
        free(path);
        free(copy);
        return;
    }
    free(slot.path);
    free(slot.bytes);
    memcpy(path, PATH, path_len);
    memcpy(copy, bytes, static_cast<size_t>(count));
    slot = {path, copy, st};
    g_cache_next = (g_cache_next + 1) % CACHE_SLOTS;
}

// The cached entry for PATH when file_status has just found it unchanged. The
// status serves the one builder call that follows file_status.
const CachedFile* cached_body(File_lookup* lookup, const char* PATH) {
    const struct stat* st = last_status_of(*lookup, PATH);
    lookup->valid = false;
    return st != nullptr && S_ISREG(st->st_mode) ? cache_find(PATH, *st) : nullptr;
}

// Major type, subtype and type byte from the file name's extension.
struct ContentType {
    const char* major;
    std::string_view sub;
    char type;
};

ContentType classify(const char* PATH) {
    const char* slash = strrchr(PATH, '/');
    const char* name = slash != nullptr ? slash + 1 : PATH;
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
bool fill_head(Respond* respond, const char* PATH, const struct stat& st, long long length) {
    Respond_headers* h = new (std::nothrow) Respond_headers[HEADER_SLOTS];
    if (h == nullptr) return false;
    ContentType ct = classify(PATH);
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
    respond->header_count = HEADER_SLOTS;
    respond->type = ct.type;
    return true;
}

// Leaves the record the plain 404 answer of a file that could not be served.
void fall_back_to_404(Respond* respond) {
    set_status_line(respond, LINE_404);
    respond->content_length = 0;
    respond->closing = true;
}

long long read_whole(int fd, char* out, long long size) {
    long long count = 0;
    while (count < size) {
        ssize_t n = read(fd, out + count, static_cast<size_t>(size - count));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        count += n;
    }
    return count;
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
    Respond* respond = new (std::nothrow) Respond;
    if (respond == nullptr) return nullptr;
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
    delete[] respond->headers;
    delete respond;
}

namespace {
void set_error_line(Respond* respond, std::string_view line) {
    set_status_line(respond, line);
    respond->closing = true;
}
}  // namespace

void respond_400(Respond* respond) { set_error_line(respond, LINE_400); }
void respond_404(Respond* respond) { set_error_line(respond, LINE_404); }
void respond_501(Respond* respond) { set_error_line(respond, LINE_501); }
void respond_505(Respond* respond) { set_error_line(respond, LINE_505); }

void respond2buf(Respond* respond, char* buf) {
    size_t n = strlen(respond->respond_line);
    memcpy(buf, respond->respond_line, n);
    char* p = buf + n;
    for (int i = 0; i < respond->header_count; ++i) {
        n = strlen(respond->headers[i].header_value);
        memcpy(p, respond->headers[i].header_value, n);
        p += n;
    }
    if (respond->closing && respond->header_count == 0) {
        memcpy(p, kConnectionClose.data(), kConnectionClose.size());
        p += kConnectionClose.size();
    }
    memcpy(p, "\r\n", 3);
}

namespace {
// Reads PATH's status into *st, or logs why it cannot, in file_status's name.
int query_status(const char* PATH, struct stat* st, int client_sock) {
    if (stat(PATH, st) == 0) return 0;
    return log_path_error(errno, PATH, client_sock, __LINE__, "file_status");
}
}  // namespace

int file_status_in(File_lookup* lookup, const char* PATH, int client_sock) {
    lookup->client = client_sock;
    lookup->valid = false;
    int result = query_status(PATH, &lookup->st, client_sock);
    if (result != 0) return result;
    // The path kept for the answer that follows; one too long for it is no lookup.
    const size_t len = strnlen(PATH, sizeof lookup->path);
    const size_t kept = std::min(len, sizeof lookup->path - 1);
    memcpy(lookup->path, PATH, kept);
    lookup->path[kept] = '\0';
    lookup->valid = len < sizeof lookup->path;
    return 0;
}

int path_status(const char* PATH, int client_sock) {
    struct stat st;
    return query_status(PATH, &st, client_sock);
}

void respond_HEAD_200_in(File_lookup* lookup, Respond* respond, const char* PATH) {
    struct stat st;
    if (const CachedFile* cached = cached_body(lookup, PATH)) {
        st = cached->st;
    } else {
        int fd = open_servable(PATH, &st, lookup->client, __LINE__, "respond_HEAD_200");
        if (fd < 0) return fall_back_to_404(respond);
        close(fd);
    }
    if (!fill_head(respond, PATH, st, st.st_size)) {
        log_path_error(ENOMEM, PATH, lookup->client, __LINE__, "respond_HEAD_200");
        fall_back_to_404(respond);
    }
}

void respond_GET_200_in(File_lookup* lookup, Respond* respond, const char* PATH) {
    struct stat st;
    long long length;
    int fd = -1;
    if (const CachedFile* cached = cached_body(lookup, PATH)) {
        st = cached->st;
        length = st.st_size;
        memcpy(respond->message_body, cached->bytes, static_cast<size_t>(length));
        respond->message_body[length] = '\0';
    } else {
        fd = open_servable(PATH, &st, lookup->client, __LINE__, "respond_GET_200");
        if (fd < 0) return fall_back_to_404(respond);
        length = st.st_size;
    }
    if (fd >= 0 && length <= kBodyMax) {
        // Content-Length is the count actually read, so head and body always agree.
        length = read_whole(fd, respond->message_body, length);
        respond->message_body[length] = '\0';
        close(fd);
        fd = -1;
        cache_store(PATH, st, respond->message_body, length);
    }
    if (!fill_head(respond, PATH, st, length)) {
        if (fd >= 0) close(fd);
        log_path_error(ENOMEM, PATH, lookup->client, __LINE__, "respond_GET_200");
        return fall_back_to_404(respond);
    }
    respond->content_length = static_cast<int>(length < INT_MAX ? length : INT_MAX);
    if (fd >= 0) {
        respond->body_fd = fd;
        respond->body_size = length;
    }
}

int ident_type(const char* suffix) {
    return is_one_of(suffix, IMAGE_EXTS, std::size(IMAGE_EXTS)) ? IMAGE : TEXT;
}
