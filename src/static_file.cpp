// The static-file lookup: the status of a path, the file opened for an answer
// or its body from the small files recently served; no log lines, no client.
#include "static_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config.h"

namespace {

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
    if (!S_ISREG(st.st_mode)) return nullptr;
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

// Opens PATH for an answer: only a regular file that can be read. O_NONBLOCK
// keeps a FIFO from stalling the server. Sets found's outcome, err and status.
void open_servable(const char* PATH, FileFound& found) {
    int fd = open(PATH, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (fstat(fd, &found.st) != 0) {
            err = errno;
        } else if (S_ISREG(found.st.st_mode)) {
            found.outcome = FileOutcome::found;
            found.fd = fd;
            return;
        } else {
            err = S_ISDIR(found.st.st_mode) ? EISDIR : 0;
        }
        close(fd);
    }
    found.outcome = FileOutcome::not_servable;
    found.err = err;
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

// The body of an opened file: read into body when it fits (its length is then
// the count actually read, so head and body always agree), else left open.
void load_body(const char* PATH, FileFound& found, char* body) {
    found.length = found.st.st_size;
    if (found.length > kBodyMax) return;
    found.length = read_whole(found.fd, body, found.length);
    body[found.length] = '\0';
    close(found.fd);
    found.fd = -1;
    cache_store(PATH, found.st, body, found.length);
}

}  // namespace

FileFound file_status_of(const char* PATH) {
    FileFound found;
    if (stat(PATH, &found.st) == 0) {
        found.outcome = FileOutcome::found;
    } else {
        found.err = errno;
        found.st = {};
    }
    return found;
}

FileFound find_file(const char* PATH, char* body) {
    FileFound found = file_status_of(PATH);
    if (found.outcome != FileOutcome::found) return found;
    if (const CachedFile* cached = cache_find(PATH, found.st)) {
        found.st = cached->st;
        if (body != nullptr) {
            found.length = found.st.st_size;
            memcpy(body, cached->bytes, static_cast<size_t>(found.length));
            body[found.length] = '\0';
        }
        return found;
    }
    open_servable(PATH, found);
    if (found.outcome != FileOutcome::found) return found;
    if (body != nullptr) {
        load_body(PATH, found, body);
    } else {
        close(found.fd);
        found.fd = -1;
    }
    return found;
}
