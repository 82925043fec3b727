// Response building: the response record and status lines, the static-file
// answers, and the server's connection reader and request dispatcher.
#include "respond.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

#include "cgi.h"
#include "log.h"

// ---- sends ------------------------------------------------------------------

int send_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // MSG_NOSIGNAL: a client that has gone must not end the server.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// ---- response record, status lines, static files ----------------------------

namespace {

constexpr std::string_view LINE_200 = "HTTP/1.1 200 OK\r\n";
constexpr std::string_view LINE_400 = "HTTP/1.1 400 Bad request\r\n";
constexpr std::string_view LINE_404 = "HTTP/1.1 404 Not Found\r\n";
constexpr std::string_view LINE_501 = "HTTP/1.1 501 Not Implemented\r\n";
constexpr std::string_view LINE_505 = "HTTP/1.1 505 HTTP Version not supported\r\n";

constexpr int HEADER_SLOTS = 7;
constexpr size_t HEADER_SIZE = sizeof(Respond_headers::header_value);
constexpr long long BODY_MAX = sizeof(Respond::message_body) - 1;  // room for the NUL
constexpr size_t EXT_MAX = 38;                                     // extension characters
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

// The client that the last file_status call was asked about, for the builders'
// failure lines (the dispatcher calls file_status right before a builder).
int g_file_client = 0;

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
int open_servable(const char* PATH, struct stat* st, int line, const char* func) {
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
    log_path_error(err, PATH, g_file_client, line, func);
    return -1;
}

// ---- recently served small files ---------------------------------------------

// The status that the last file_status call read, for the builder that follows
// it on the same path: the path is then not looked up a second time.
struct LastStatus {
    bool valid = false;
    struct stat st;
    char path[4196];
};
LastStatus g_last_status;

const struct stat* last_status_of(const char* PATH) {
    if (!g_last_status.valid || strcmp(g_last_status.path, PATH) != 0) return nullptr;
    return &g_last_status.st;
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
const CachedFile* cached_body(const char* PATH) {
    const struct stat* st = last_status_of(PATH);
    g_last_status.valid = false;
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
    put_fixed(&h[5], "Connection: keep-alive\r\n");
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
    return respond;
}

void free_respond(Respond* respond) {
    if (respond == nullptr) return;
    if (respond->body_fd >= 0) close(respond->body_fd);
    delete[] respond->headers;
    delete respond;
}

void respond_400(Respond* respond) { set_status_line(respond, LINE_400); }
void respond_404(Respond* respond) { set_status_line(respond, LINE_404); }
void respond_501(Respond* respond) { set_status_line(respond, LINE_501); }
void respond_505(Respond* respond) { set_status_line(respond, LINE_505); }

void respond2buf(Respond* respond, char* buf) {
    size_t n = strlen(respond->respond_line);
    memcpy(buf, respond->respond_line, n);
    char* p = buf + n;
    for (int i = 0; i < respond->header_count; ++i) {
        n = strlen(respond->headers[i].header_value);
        memcpy(p, respond->headers[i].header_value, n);
        p += n;
    }
    memcpy(p, "\r\n", 3);
}

int file_status(const char* PATH, int client_sock) {
    g_file_client = client_sock;
    g_last_status.valid = false;
    if (stat(PATH, &g_last_status.st) != 0) {
        return log_path_error(errno, PATH, client_sock, __LINE__, __func__);
    }
    g_last_status.valid =
        snprintf(g_last_status.path, sizeof g_last_status.path, "%s", PATH) <
        static_cast<int>(sizeof g_last_status.path);
    return 0;
}

void respond_HEAD_200(Respond* respond, const char* PATH) {
    struct stat st;
    if (const CachedFile* cached = cached_body(PATH)) {
        st = cached->st;
    } else {
        int fd = open_servable(PATH, &st, __LINE__, __func__);
        if (fd < 0) return fall_back_to_404(respond);
        close(fd);
    }
    if (!fill_head(respond, PATH, st, st.st_size)) {
        log_path_error(ENOMEM, PATH, g_file_client, __LINE__, __func__);
        fall_back_to_404(respond);
    }
}

void respond_GET_200(Respond* respond, const char* PATH) {
    struct stat st;
    long long length;
    int fd = -1;
    if (const CachedFile* cached = cached_body(PATH)) {
        st = cached->st;
        length = st.st_size;
        memcpy(respond->message_body, cached->bytes, static_cast<size_t>(length));
        respond->message_body[length] = '\0';
    } else {
        fd = open_servable(PATH, &st, __LINE__, __func__);
        if (fd < 0) return fall_back_to_404(respond);
        length = st.st_size;
    }
    if (fd >= 0 && length <= BODY_MAX) {
        // Content-Length is the count actually read, so head and body always agree.
        length = read_whole(fd, respond->message_body, length);
        respond->message_body[length] = '\0';
        close(fd);
        fd = -1;
        cache_store(PATH, st, respond->message_body, length);
    }
    if (!fill_head(respond, PATH, st, length)) {
        if (fd >= 0) close(fd);
        log_path_error(ENOMEM, PATH, g_file_client, __LINE__, __func__);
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

// ---- connection reader and dispatcher ---------------------------------------

// The reader owns a connection from its first byte to its end: it frames the
// requests in its receive buffer, lends each one to the dispatcher, and decides
// when the connection ends. The dispatcher holds every routing rule and queues
// each answer in the connection's output buffer.

namespace {

constexpr char kDocRoot[] = "./static_site";
constexpr std::string_view kCgiPrefix = "/cgi/";
constexpr char kReporter[] = "request2respond";
constexpr int kIdleGraceMs = 30;  // an idle connection's grace while another client waits
constexpr int kEchoIdleMs = 100;  // idle time that ends a connection after an echo
constexpr int kDrainMs = 500;     // reading what is left before closing after an error answer
constexpr size_t kDrainBytes = 1 << 20;

// ---- output: the connection's pending answers --------------------------------

// Answers of one read are gathered here and put on the wire together, so a
// burst of pipelined requests costs one send, and a head is never sent apart
// from its body.
struct Output {
    int fd = -1;
    bool batching = false;  // set by the reader: it decides when to flush
    bool broken = false;    // a send failed, the client is gone
    bool last = false;      // an answer only the close delimits was queued: close when idle
    size_t len = 0;
    char data[64 * 1024];
};
Output g_out;

// Sends all bytes of the iovecs, continuing short sends; never raises SIGPIPE.
int send_iov(int fd, iovec* iov, int count, int flags) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return 0;
}

// Puts the pending answers, then `extra` and `more`, on the wire in one go.
void out_send(const char* extra, size_t extra_len, const char* more, size_t more_len, int flags) {
    iovec iov[3] = {{g_out.data, g_out.len},
                    {const_cast<char*>(extra), extra_len},
                    {const_cast<char*>(more), more_len}};
    if (!g_out.broken && send_iov(g_out.fd, iov, 3, flags) != 0) g_out.broken = true;
    g_out.len = 0;
}

void out_flush() {
    if (g_out.len > 0) out_send(nullptr, 0, nullptr, 0, 0);
}

// A body this large goes to the kernel straight from where it lies: copying it
// into the buffer first would cost more than the send it might share.
constexpr size_t kCopyBodyMax = 4096;

// Queues one answer: its head and body stay together in the buffer, or go out
// with everything pending in a single send when they do not fit or the body is large.
void out_write(const char* head, size_t head_len, const char* body, size_t body_len) {
    if (g_out.broken) return;
    if (body_len <= kCopyBodyMax && g_out.len + head_len + body_len <= sizeof g_out.data) {
        memcpy(g_out.data + g_out.len, head, head_len);
        if (body_len > 0) memcpy(g_out.data + g_out.len + head_len, body, body_len);
        g_out.len += head_len + body_len;
        return;
    }
    out_send(head, head_len, body, body_len, 0);
}

// A body that did not fit the record is read a piece at a time into this
// buffer and sent from it: of the ways measured (bench/README.md, "Large
// files") this one reached the client fastest, and memory stays this buffer
// whatever the file's size. Its pages are touched only once a large file is served.
constexpr size_t kStreamPiece = 256 * 1024;
char g_piece[kStreamPiece];

// Streams a body that did not fit the record: everything pending and the head
// go out with the first piece, and every piece but the last is held back
// (MSG_MORE) so the kernel sends whole segments.
int out_stream(const char* head, size_t head_len, int body_fd, long long body_size) {
    off_t offset = 0;
    while (!g_out.broken && body_size > 0) {
        size_t want = static_cast<size_t>(std::min<long long>(body_size, kStreamPiece));
        ssize_t n = pread(body_fd, g_piece, want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // the file shrank: the answer cannot be completed
            if (g_out.len + head_len > 0) out_send(head, head_len, nullptr, 0, 0);
            g_out.broken = true;
            break;
        }
        offset += n;
        body_size -= n;
        out_send(head, head_len, g_piece, static_cast<size_t>(n), body_size > 0 ? MSG_MORE : 0);
        head_len = 0;
    }
    return g_out.broken ? -1 : 0;
}

// ---- dispatcher ---------------------------------------------------------------

// The reporter fields of the dispatcher's log lines; the helpers below report
// in its name.
#define DISPATCH_WHERE __FILE_NAME__, __LINE__, kReporter

void send_head(Respond* respond, char* buf) {
    respond2buf(respond, buf);
    out_write(buf, strlen(buf), nullptr, 0);
}

}  // namespace

// A URI becomes a file or program path only when it starts with "/" and holds
// no ".." segment, so no path leaves the document root or the CGI directory.
bool confined(std::string_view uri) {
    if (uri.empty() || uri[0] != '/') return false;
    for (size_t at = uri.find("/.."); at != std::string_view::npos; at = uri.find("/..", at + 1)) {
        size_t after = at + 3;
        if (after == uri.size() || uri[after] == '/' || uri[after] == '?') return false;
    }
    return true;
}

namespace {

int refuse(Respond* respond, Request* request, char* buf, int client_sock) {
    respond_404(respond);
    send_head(respond, buf);
    log_report(LOG_ERROR, " [client %d]\r\n\t[404 Not Found]  %s: Path refused" LOG_TRAILER,
               client_sock, request->http_uri, DISPATCH_WHERE);
    return 1;
}

// Set when the CGI gateway has written its answer into the lent buffer.
bool g_buf_filled = false;

int answer_cgi(Respond* respond, Request* request, char* buf, int client_sock) {
    std::string_view uri = request->http_uri;
    if (!confined(uri.substr(0, uri.find('?')))) return refuse(respond, request, buf, client_sock);
    // The program writes to the client itself: earlier answers go first, and
    // nothing buffered may be duplicated into the child by the fork.
    out_flush();
    LOG_Release();  // a program that cannot start logs its own line, after these
    fflush(stdout);
    if (g_out.broken) return 1;
    g_buf_filled = true;
    int result = handle_cgi(request, buf, client_sock);
    if (g_out.batching) LOG_Hold();
    return result != 0 ? 1 : 0;
}

void log_200(Respond* respond, Request* request, int client_sock) {
    log_report(LOG_ACTION,
               " [client %d] request: [%s %s %s] respond: [HTTP/1.1 200 OK] %d" LOG_TRAILER,
               client_sock, request->http_method, request->http_uri, request->http_version,
               respond->content_length, DISPATCH_WHERE);
}

int answer_file(Respond* respond, Request* request, char* buf, int client_sock, const char* path,
                bool with_body) {
    if (!confined(request->http_uri)) return refuse(respond, request, buf, client_sock);
    if (file_status(path, client_sock) != 0) {
        respond_404(respond);
        send_head(respond, buf);
        return 1;
    }
    if (with_body) {
        respond_GET_200(respond, path);
    } else {
        respond_HEAD_200(respond, path);
    }
    respond2buf(respond, buf);
    if (!respond_served(respond)) {  // unreadable after all: the builder left a 404
        out_write(buf, strlen(buf), nullptr, 0);
        return 1;
    }
    int result = 0;
    if (respond->body_fd >= 0) {
        result = out_stream(buf, strlen(buf), respond->body_fd, respond->body_size);
    } else {
        out_write(buf, strlen(buf), respond->message_body,
                  static_cast<size_t>(std::max(respond->content_length, 0)));
    }
    log_200(respond, request, client_sock);
    return result != 0 ? 1 : 0;
}

// The bytes of the request lent in buf: its head up to the empty line and its body.
size_t request_size(const char* buf, const Request* request) {
    const void* end = memmem(buf, CONNECTION_BUF_SIZE, "\r\n\r\n", 4);
    if (end == nullptr) return strlen(buf);
    size_t size = static_cast<size_t>(static_cast<const char*>(end) - buf) + 4 +
                  static_cast<size_t>(std::max(request->content_length, 0));
    return std::min<size_t>(size, CONNECTION_BUF_SIZE);
}

// The branches, in the order they are taken. Returns non-zero when the
// connection must end after this answer.
int dispatch(Respond* respond, Request* request, char* buf, int client_sock) {
    if (request == nullptr) {
        respond_400(respond);
        send_head(respond, buf);
        log_report(LOG_ERROR,
                   " [client %d]\r\n\t[400 Bad request] The response content could not be parsed "
                   "correctly" LOG_TRAILER,
                   client_sock, DISPATCH_WHERE);
        return 1;
    }
    if (match_version(request->http_version) != 0) {
        respond_505(respond);
        send_head(respond, buf);
        log_report(LOG_ERROR,
                   " [client %d]\r\n\t[505 HTTP Version not supported] The currently entered "
                   "protocol is %s, not HTTP/1.1" LOG_TRAILER,
                   client_sock, request->http_version, DISPATCH_WHERE);
        return 1;
    }
    if (std::string_view(request->http_uri) == "/") {
        memset(request->http_uri, 0, sizeof request->http_uri);
        memcpy(request->http_uri, "/index.html", sizeof "/index.html");
    }
    char PATH0[4196];
    snprintf(PATH0, sizeof PATH0, "%s%s", kDocRoot, request->http_uri);
    bool cgi_route = std::string_view(request->http_uri).starts_with(kCgiPrefix);

    switch (process_method(request->http_method)) {
        case STATE_GET:
            if (cgi_route) return answer_cgi(respond, request, buf, client_sock);
            return answer_file(respond, request, buf, client_sock, PATH0, true);
        case STATE_HEAD:  // no program ever runs for HEAD: "/cgi/..." is a file here
            return answer_file(respond, request, buf, client_sock, PATH0, false);
        case STATE_POST:
            if (cgi_route) return answer_cgi(respond, request, buf, client_sock);
            // The echo carries no length: its client sees the end by the close,
            // which comes once the connection falls idle.
            out_write(buf, request_size(buf, request), nullptr, 0);
            g_out.last = true;
            return 0;
        default:
            respond_501(respond);
            send_head(respond, buf);
            log_report(
                LOG_ERROR,
                " [client %d]\r\n\t[501 Not Implemented] The currently entered request is %s, "
                "not yet implemented" LOG_TRAILER,
                client_sock, request->http_method, DISPATCH_WHERE);
            return 1;
    }
}

}  // namespace

int request2respond(Respond* respond, Request* request, char* buf, int client_sock) {
    if (!g_out.batching) {
        g_out.fd = client_sock;
        g_out.broken = false;
        g_out.last = false;
    }
    // Only what this request put in buf is cleared: its own bytes and the head
    // built over them; a program's answer or an unparsed text may fill it all.
    constexpr size_t whole = CONNECTION_BUF_SIZE;
    size_t used = request != nullptr ? request_size(buf, request) : whole;
    g_buf_filled = false;
    int end = dispatch(respond, request, buf, client_sock);
    if (g_buf_filled) used = whole;
    used = std::max(used, strnlen(buf, whole) + 1);
    if (request != nullptr) free_request(request);
    free_respond(respond);
    memset(buf, 0, std::min(used, whole));
    fflush(stdout);  // the scanner's pass-through bytes show by the end of their request
    if (!g_out.batching) out_flush();
    return end != 0 || g_out.broken ? 1 : 0;
}

// ---- connection reader --------------------------------------------------------

namespace {

// One connection's receive state. Requests are taken from `in` in order; the
// bytes of an incomplete request stay there until the rest arrives, since TCP
// may split a request anywhere.
struct Connection {
    Connection(int client, int listening) : fd(client), listener(listening) { in[0] = 0; }
    int fd;
    int listener;
    int start = 0;  // first byte of the oldest unanswered request
    int len = 0;    // bytes received; in[len] is always 0
    int scan = 0;   // no head end begins before this index
    int need = 0;   // bytes the request at `start` needs in all, once its head is known
    char in[CONNECTION_BUF_SIZE + 1];
    char buf[CONNECTION_BUF_SIZE + 1] = {};  // lent to the dispatcher, zero between requests
};

enum class Step { more, end };

// Index just past the first CR LF CR LF at or after `start`, or -1.
int head_end(Connection& c) {
    int from = std::max(c.scan, c.start);
    const void* p = memmem(c.in + from, static_cast<size_t>(c.len - from), "\r\n\r\n", 4);
    if (p == nullptr) {
        c.scan = std::max(c.start, c.len - 3);
        return -1;
    }
    return static_cast<int>(static_cast<const char*>(p) - c.in) + 4;
}

// The buffered bytes end the connection with 400: they can never become a
// request that fits the buffer, or the client will send nothing more.
Step answer_unframed(Connection& c) {
    Respond* respond = init_respond();
    if (respond != nullptr) request2respond(respond, nullptr, c.buf, c.fd);
    return Step::end;
}

// Answers every complete request in the buffer, in order.
Step answer_complete(Connection& c) {
    while (c.start < c.len) {
        int avail = c.len - c.start;
        if (c.need > avail) return Step::more;
        // Until the empty line has come, the bytes are parsed again whenever a
        // line has ended: lines ended by LF alone, or any other fault, get
        // their 400 at once instead of waiting for an empty line that never comes.
        int from = std::max(c.scan, c.start);
        bool line_ended = memchr(c.in + from, '\n', static_cast<size_t>(c.len - from)) != nullptr;
        int end = head_end(c);
        if (end < 0 && !line_ended) return Step::more;
        Respond* respond = init_respond();
        if (respond == nullptr) return Step::end;
        int offset = 0;
        Request* request = parse(c.in + c.start, avail, c.fd, &offset);
        if (parse_last_outcome() == PARSE_PARTIAL) {
            long long need = end - c.start;
            if (request != nullptr) need += std::max(request->content_length, 0);
            if (request != nullptr) free_request(request);
            free_respond(respond);
            if (end < 0) return Step::more;  // the head itself is not all there yet
            if (need > CONNECTION_BUF_SIZE) return answer_unframed(c);
            c.need = static_cast<int>(need);
            return Step::more;
        }
        if (offset <= 0 || offset > avail) offset = avail;
        memcpy(c.buf, c.in + c.start, static_cast<size_t>(offset));
        c.start += offset;
        c.scan = c.start;
        c.need = 0;
        if (request2respond(respond, request, c.buf, c.fd) != 0) return Step::end;
    }
    c.start = c.len = c.scan = 0;
    c.in[0] = 0;
    return Step::more;
}

// Moves the unanswered bytes to the front so the next read has room.
void compact(Connection& c) {
    if (c.start == 0) return;
    memmove(c.in, c.in + c.start, static_cast<size_t>(c.len - c.start));
    c.len -= c.start;
    c.scan = std::max(0, c.scan - c.start);
    c.start = 0;
    c.in[c.len] = 0;
}

// True when the client sends (or leaves) within ms.
bool active_within(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, ms);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

// Waits until the client has bytes (or has gone). Returns false when the
// connection is idle and the grace has passed without a byte while another
// client waits to be accepted, or after an answer that only the close ends.
bool wait_for_client(const Connection& c) {
    bool idle = c.start == c.len;  // a half-received request is never dropped
    if (idle && g_out.last) return active_within(c.fd, kEchoIdleMs);
    pollfd fds[2] = {{c.fd, POLLIN, 0}, {c.listener, POLLIN, 0}};
    nfds_t count = idle ? 2 : 1;
    for (;;) {
        int ready = poll(fds, count, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[0].revents != 0) return true;  // the read tells what happened
        if (count == 2 && (fds[1].revents & ~POLLIN) != 0) {
            count = 1;  // a listener in error is not a waiting client
            continue;
        }
        if (count == 2 && (fds[1].revents & POLLIN) != 0) return active_within(c.fd, kIdleGraceMs);
    }
}

ssize_t recv_retrying(Connection& c, size_t room) {
    ssize_t n;
    do {
        n = recv(c.fd, c.in + c.len, room, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads the client's next bytes. Returns their count, 0 at the end of its
// stream, -1 for a failed read or a connection that gave way.
int read_more(Connection& c) {
    compact(c);
    // A busy client is read at once: the receive time-out of the client socket
    // ends a wait of kIdleGraceMs, and only an idle connection
    // then watches the listening socket for a client that waits.
    size_t room = static_cast<size_t>(CONNECTION_BUF_SIZE - c.len);
    ssize_t n = recv_retrying(c, room);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_for_client(c)) return -1;
        n = recv_retrying(c, room);
    }
    if (n > 0) {
        c.len += static_cast<int>(n);
        c.in[c.len] = 0;
    }
    return static_cast<int>(n);
}

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// After an error answer the server closes first. Request bytes still unread at
// the close would make the kernel reset the connection, which can destroy the
// answer before the client has read it; so the sending side is shut and what
// the client still sends is read and dropped, for a bounded time.
void drain(Connection& c) {
    shutdown(c.fd, SHUT_WR);
    long long deadline = now_ms() + kDrainMs;
    size_t dropped = 0;
    while (dropped < kDrainBytes) {
        long long left = deadline - now_ms();
        if (left <= 0) break;
        pollfd fd = {c.fd, POLLIN, 0};
        int ready = poll(&fd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = recv(c.fd, c.in, CONNECTION_BUF_SIZE, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        dropped += static_cast<size_t>(n);
    }
}

}  // namespace

namespace {

// The listening socket whose accepted sockets come with the reader's options
// already set (Linux copies a listener's socket options to the sockets it
// accepts), or -1.
int g_prepared_listener = -1;

// What a client socket needs: answers go out in whole batches, none may wait
// for a delayed ACK; a read gives up after kIdleGraceMs by itself.
bool set_client_options(int fd) {
    int on = 1;
    timeval grace{0, kIdleGraceMs * 1000};
    bool nodelay = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    bool timeout = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &grace, sizeof grace) == 0;
    return nodelay && timeout;
}

}  // namespace

int prepare_listener(int sock) {
    g_prepared_listener = set_client_options(sock) ? sock : -1;
    return g_prepared_listener == sock ? 0 : -1;
}

void handle_connection(int client_sock, int sock) {
    Connection c(client_sock, sock);
    if (sock != g_prepared_listener) set_client_options(client_sock);
    g_out.fd = client_sock;
    g_out.batching = true;
    g_out.broken = false;
    g_out.len = 0;
    g_out.last = false;

    bool answered_error = false;
    for (;;) {
        // The log lines of this read's requests are written once their answers
        // are on the wire, and all of them before the next read.
        LOG_Hold();
        if (answer_complete(c) == Step::end) {
            answered_error = true;
            break;
        }
        compact(c);
        if (c.len == CONNECTION_BUF_SIZE) {  // no request fits: it can no longer be framed
            answer_unframed(c);
            answered_error = true;
            break;
        }
        out_flush();  // everything answered goes out before the server waits again
        LOG_Release();
        if (g_out.broken) break;
        int n = read_more(c);
        if (n == 0 && c.len > 0) {  // half-closed with a request still incomplete
            answer_unframed(c);
            break;
        }
        if (n <= 0) break;
    }
    out_flush();
    LOG_Release();
    g_out.batching = false;
    if (answered_error && !g_out.broken) drain(c);
}
