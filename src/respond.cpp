// Response building: the response record and status lines, the static-file
// answers, and the server's connection reader and request dispatcher.
#include "respond.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>
#include <string_view>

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
constexpr int HEADER_SIZE = sizeof(Respond_headers::header_value);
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

void format_date(char* out, size_t size, time_t when, bool local) {
    struct tm parts;
    bool ok = local ? localtime_r(&when, &parts) != nullptr : gmtime_r(&when, &parts) != nullptr;
    if (!ok || strftime(out, size, DATE_FORMAT, &parts) == 0) out[0] = '\0';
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
    char now[80];
    char modified[80];
    format_date(now, sizeof now, time(nullptr), true);
    format_date(modified, sizeof modified, st.st_mtime, false);

    put_fixed(&h[0], "Server: Vant/1.0\r\n");
    snprintf(h[1].header_value, HEADER_SIZE, "Date: %s\r\n", now);
    snprintf(h[2].header_value, HEADER_SIZE, "Content-Length: %lld\r\n", length);
    snprintf(h[3].header_value, HEADER_SIZE, "Content-type: %s/%.*s\r\n", ct.major,
             static_cast<int>(ct.sub.size()), ct.sub.data());
    snprintf(h[4].header_value, HEADER_SIZE, "Last-modified: %s\r\n", modified);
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
    struct stat st;
    if (stat(PATH, &st) == 0) return 0;
    return log_path_error(errno, PATH, client_sock, __LINE__, __func__);
}

void respond_HEAD_200(Respond* respond, const char* PATH) {
    struct stat st;
    int fd = open_servable(PATH, &st, __LINE__, __func__);
    if (fd < 0) return fall_back_to_404(respond);
    close(fd);
    if (!fill_head(respond, PATH, st, st.st_size)) {
        log_path_error(ENOMEM, PATH, g_file_client, __LINE__, __func__);
        fall_back_to_404(respond);
    }
}

void respond_GET_200(Respond* respond, const char* PATH) {
    struct stat st;
    int fd = open_servable(PATH, &st, __LINE__, __func__);
    if (fd < 0) return fall_back_to_404(respond);
    long long length = st.st_size;
    if (length <= BODY_MAX) {
        // Content-Length is the count actually read, so head and body always agree.
        length = read_whole(fd, respond->message_body, length);
        respond->message_body[length] = '\0';
        close(fd);
        fd = -1;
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

