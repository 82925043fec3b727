// The static-file lookup: the status of a path, the file opened for an answer
// or its body from the small files recently served, kept valid by inotify; no
// log lines, no client.
#include "static_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "watch.h"

namespace {

// Bodies of small files read recently, each with the status it was read under.
// A kept file is answered from here with no look at the disk: an inotify
// instance watches each kept file and every directory on its path, and any
// event it reports empties the cache (and closes the instance, its watches
// with it), so a file changed, replaced, moved or removed is read again by
// the first answer after the change is seen (see watch.h for when that is).
struct CachedFile {
    char* path = nullptr;
    char* bytes = nullptr;
    struct stat st;
};
constexpr int CACHE_SLOTS = 8;
CachedFile g_cache[CACHE_SLOTS];
int g_cache_next = 0;
int g_watch = -1;
int g_watches_added = 0;
// Watches of files no longer kept stay until the instance closes: once this
// many were added it is made afresh, the cache emptied with it.
constexpr int kWatchesMax = 64;
// A directory on the path: its entries renamed, removed or changed in their
// attributes, or itself moved or removed. Never through a link.
constexpr uint32_t kDirEvents = IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The file itself: written, cut, changed in its attributes or links, moved, removed.
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

void cache_clear() {
    for (CachedFile& f : g_cache) {
        free(f.path);
        free(f.bytes);
        f = {};
    }
    g_cache_next = 0;
    if (g_watch >= 0) close(g_watch);
    g_watch = -1;
    g_watches_added = 0;
}

const CachedFile* cache_find(const char* path) {
    for (const CachedFile& f : g_cache) {
        if (f.path != nullptr && strcmp(f.path, path) == 0) return &f;
    }
    return nullptr;
}

bool add_watch(const char* name, uint32_t events) {
    if (inotify_add_watch(g_watch, name, events) < 0) return false;
    ++g_watches_added;
    return true;
}

// A forked child never reads the parent's watch: its events are the parent's.
void forget_in_child() {
    if (g_watch >= 0) close(g_watch);
    g_watch = -1;
    cache_clear();
}

// Watches path and each directory on it, before its bytes are read; true when
// all are watched and path names the opened file st itself, not a link to it.
bool watch_file(const char* path, const struct stat& st) {
    if (g_watches_added >= kWatchesMax) cache_clear();
    static const bool forks_watched = pthread_atfork(nullptr, nullptr, forget_in_child) == 0;
    if (g_watch < 0 && forks_watched) {
        g_watch = watch_open();
    }
    const size_t len = strlen(path);
    char dir[PATH_MAX];
    if (g_watch < 0 || len >= sizeof dir) return false;
    for (size_t i = 1; i < len; ++i) {
        if (path[i] != '/') continue;
        memcpy(dir, path, i);
        dir[i] = '\0';
        if (strcmp(dir, ".") != 0 && !add_watch(dir, kDirEvents)) return false;
    }
    struct stat named;
    return add_watch(path, kFileEvents) && lstat(path, &named) == 0 && S_ISREG(named.st_mode) &&
           named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

// Keeps the bytes just read from fd, under the status the file has after the read.
void cache_store(const char* path, int fd, const char* bytes, long long count) {
    struct stat st;
    if (fstat(fd, &st) != 0 || count != st.st_size) return;
    CachedFile& slot = g_cache[g_cache_next];
    size_t path_len = strlen(path) + 1;
    char* name = static_cast<char*>(malloc(path_len));
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(count) + 1));
    if (name == nullptr || copy == nullptr) {
        free(name);
        free(copy);
        return;
    }
    free(slot.path);
    free(slot.bytes);
    memcpy(name, path, path_len);
    memcpy(copy, bytes, static_cast<size_t>(count));
    slot = {name, copy, st};
    g_cache_next = (g_cache_next + 1) % CACHE_SLOTS;
}

// Opens path for an answer: only a regular file that can be read. O_NONBLOCK
// keeps a FIFO from stalling the server. Sets found's outcome, err and status.
void open_servable(const char* path, FileFound& found) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
// the count actually read, so head and body always agree), else left open. A
// body read after its watches were set is kept for the next answers.
void load_body(const char* path, FileFound& found, char* body) {
    found.length = found.st.st_size;
    if (found.length > kBodyMax) return;
    const bool keep = watch_file(path, found.st);
    found.length = read_whole(found.fd, body, found.length);
    body[found.length] = '\0';
    if (keep) cache_store(path, found.fd, body, found.length);
    close(found.fd);
    found.fd = -1;
}

}  // namespace

FileFound file_status_of(const char* path) {
    FileFound found;
    if (stat(path, &found.st) == 0) {
        found.outcome = FileOutcome::found;
    } else {
        found.err = errno;
        found.st = {};
    }
    return found;
}

FileFound find_file(const char* path, char* body) {
    watch_catch_up();
    if (const CachedFile* cached = cache_find(path)) {
        FileFound found;
        found.outcome = FileOutcome::found;
        found.st = cached->st;
        if (body != nullptr) {
            found.length = found.st.st_size;
            memcpy(body, cached->bytes, static_cast<size_t>(found.length));
            body[found.length] = '\0';
        }
        return found;
    }
    FileFound found;
    open_servable(path, found);
    if (found.outcome != FileOutcome::found) {
        // Whether the path has a status at all tells the two kinds of failure apart.
        FileFound status = file_status_of(path);
        if (status.outcome != FileOutcome::found) return status;
        found.st = status.st;
        return found;
    }
    if (body != nullptr) {
        load_body(path, found, body);
    } else {
        close(found.fd);
        found.fd = -1;
    }
    return found;
}

int file_cache_watch_fd() { return g_watch; }

void file_cache_take_events() {
    if (g_watch < 0) return;
    alignas(inotify_event) char events[4096];
    ssize_t n = read(g_watch, events, sizeof events);
    if (n > 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) cache_clear();
}
