// The log sink's ring of three size-limited files under ./LOG: the current file
// kept open between batches and checked before each, the ring's turn, and the
// lines a file cannot take whole.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io.h"
#include "log.h"
#include "log_ring.h"
#include "watch.h"

namespace {

unsigned char g_ucLogFileName[3][LOG_NAME_SIZE] = {};
unsigned char g_ucLogFileNo = 0;
unsigned long g_ulLogFileSize = 0;
// The current file, kept open between lines, and what the sink knows of it: the
// identity its name had at the open and the size it has since, from that open's
// fstat and the sink's own writes. What is done to it from outside is seen
// before the next batch (check_open_file) through two signs that cost no call
// while nothing happens: an inotify watch on LOG/ reports names moved, removed
// or changed in their attributes, and a write lease on the open file is broken
// by the kernel, with SIGIO, when another program opens or truncates it.
int pFile = -1;
unsigned long g_ulCurrentSize = 0;
struct stat g_stOpenFile = {};
int g_log_watch = -1;          // inotify on LOG/, or -1 (then each batch looks by name)
bool g_names_changed = false;  // the watch reported something since the last look
// The file whose write lease is held (-1: none), and whether the kernel broke it.
volatile sig_atomic_t g_leased_fd = -1;
volatile sig_atomic_t g_lease_broken = 0;
bool g_leases_usable = false;  // the lease break's handler is in place
time_t g_lease_tried = -1;     // the second the lease was last asked for in vain
// The permission bits a file created by the sink gets (0666 less the umask),
// and the owner it gets.
mode_t g_created_mode = 0644;
uid_t g_euid = 0;
gid_t g_egid = 0;
pthread_mutex_t g_stSaveLogMutexLock = PTHREAD_MUTEX_INITIALIZER;

// Another program opens or truncates the leased file: the lease is given up
// at once, so that program goes on, and the next batch looks at the file.
void on_lease_break(int) {
    const int saved = errno;
    if (g_leased_fd >= 0) fcntl(g_leased_fd, F_SETLEASE, F_UNLCK);
    g_leased_fd = -1;
    g_lease_broken = 1;
    errno = saved;
}

// A forked child that logs does not write through the parent's descriptor:
// it opens the name afresh (breaking the parent's lease, so the parent looks
// again), and it never reads the parent's watch, whose events are the parent's.
void forget_in_child() {
    if (pFile >= 0) close(pFile);
    pFile = -1;
    g_leased_fd = -1;
    if (g_log_watch >= 0) close(g_log_watch);
    g_log_watch = -1;
}

// Leases are taken only where their break can be answered: SIGIO neither
// ignored nor blocked as the server was started, and its handler installed.
void prepare_leases() {
    struct sigaction was{};
    sigset_t mask;
    if (sigaction(SIGIO, nullptr, &was) != 0 || was.sa_handler != SIG_DFL) return;
    if (sigprocmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, SIGIO)) return;
    struct sigaction act{};
    act.sa_handler = on_lease_break;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    g_leases_usable = sigaction(SIGIO, &act, nullptr) == 0;
}

// The open file leased, so that no other program can open it unseen: false
// while another holds it open (or the sink may not lease it), asked again a
// second later at the earliest.
bool take_lease(bool now) {
    if (!g_leases_usable || (!now && log_stamp_second() == g_lease_tried)) return false;
    g_lease_broken = 0;
    if (fcntl(pFile, F_SETLEASE, F_WRLCK) == 0) {
        g_leased_fd = pFile;
        return true;
    }
    g_lease_tried = log_stamp_second();
    return false;
}

// The watch on LOG/ itself, never through a link; -1 when it cannot be had
// (each batch then looks by name).
void open_watch() {
    if (g_log_watch >= 0) return;
    constexpr uint32_t kEvents = IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    g_log_watch = watch_open();
    if (g_log_watch >= 0 && inotify_add_watch(g_log_watch, "./LOG", kEvents) < 0) {
        close(g_log_watch);
        g_log_watch = -1;
    }
}


// A full file that the sink itself made and that nothing else names or guards:
// removing it and creating it again leaves the same bytes under the same name
// as truncating it, at a fraction of the cost (see bench/README.md), and an
// open of it would have succeeded. Anything else takes the truncating open.
bool replaceable(const char* name) {
    struct stat st;
    return (g_created_mode & S_IWUSR) != 0 && lstat(name, &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_nlink == 1 && st.st_uid == g_euid && st.st_gid == g_egid &&
           (st.st_mode & 07777) == g_created_mode &&
           static_cast<unsigned long>(st.st_size) >= g_ulLogFileSize;
}


// A file another sink holds a lease on (a forked child's parent) refuses a
// non-blocking open until that sink has given the lease up, which it does at
// once when its SIGIO arrives: asked again for up to 50 ms.
int open_leased(const char* name, int flags) {
    int fd = open(name, flags);
    for (int i = 0; i < 50 && fd < 0 && errno == EWOULDBLOCK; ++i) {
        const timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
        fd = open(name, flags);
    }
    return fd;
}

// The watch's report of the sink's own removal of name, read before the name
// is made again (so that no wait wakes for it, and no later event of the new
// file can merge with it): anything else reported since is a change from outside.
void take_own_removal(const char* name) {
    if (g_log_watch < 0) return;
    const char* base = strrchr(name, '/') + 1;
    alignas(inotify_event) char events[4096];
    const ssize_t n = read(g_log_watch, events, sizeof events);
    if (n <= 0) {
        g_names_changed = true;  // the removal was not reported: look by name
        return;
    }
    for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        if (e->mask != IN_DELETE || e->len == 0 || strcmp(e->name, base) != 0) {
            g_names_changed = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    if (n == sizeof events) g_names_changed = true;  // more than one read holds
}

// Opens a ring file by its own name, never through a link: O_NOFOLLOW, and one
// that is missing is created with O_EXCL, so a link put there meanwhile makes
// the open fail instead of being followed. A name the sink has just removed is
// created at once. -1 when it cannot be opened.
int open_ring_file(const char* name, bool removed) {
    // O_CLOEXEC: CGI programs started by the server never inherit a log file.
    // O_NONBLOCK: a FIFO in its place refuses the open instead of waiting.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
    for (int tries = 0; tries < 2; ++tries) {
        int fd;
        if (!removed || tries > 0) {
            fd = open_leased(name, kFlags);
            if (fd >= 0 || errno != ENOENT) return fd;
        }
        fd = open(name, kFlags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

unsigned long LOG_OpenLogFile(void) {
    if (pFile >= 0) return 0;
    open_watch();  // before the name is looked at: what happens after is reported
    const char* name = reinterpret_cast<const char*>(g_ucLogFileName[g_ucLogFileNo]);
    const bool removed = name[0] != '\0' && replaceable(name) && unlink(name) == 0;
    if (removed) take_own_removal(name);
    int fd = name[0] != '\0' ? open_ring_file(name, removed) : -1;
    if (fd < 0) {
        log_diag("open file failed!", LOG_LINE_AT(LogSite::log_open));
        return LOG_FAIL;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        log_diag("get file size failed!", LOG_LINE_AT(LogSite::log_open));
        return LOG_FAIL;
    }
    if (!S_ISREG(st.st_mode)) {
        // A FIFO, a device or anything but a regular file is no ring file:
        // nothing is written to it, and it is never truncated.
        close(fd);
        log_diag("open file failed!", LOG_LINE_AT(LogSite::log_open));
        return LOG_FAIL;
    }
    // Append to a started file below the limit; begin afresh otherwise.
    unsigned long size = static_cast<unsigned long>(st.st_size);
    if (size >= g_ulLogFileSize && ftruncate(fd, 0) != 0) {
        close(fd);
        log_diag("open file failed!", LOG_LINE_AT(LogSite::log_open));
        return LOG_FAIL;
    }
    pFile = fd;
    g_stOpenFile = st;
    g_ulCurrentSize = size < g_ulLogFileSize ? size : 0;
    take_lease(true);
    return 0;
}

namespace {

void close_file() {
    g_leased_fd = -1;
    close(pFile);
    pFile = -1;
}

// Before a batch: the open file is kept only while its name still names it as
// the sink left it (same file, owner, mode and size). A file moved, removed,
// replaced, truncated, grown by another writer (a CGI child before its exec) or
// changed in its permissions is closed, so the batch opens the name again and
// decides append or truncate by its size, as a line opened on its own would.
// With the watch quiet and the lease held nothing is looked at; a lease lost
// or not to be had costs an fstat of the descriptor; a name change seen (or no
// watch) the look by name.
void check_open_file() {
    if (pFile < 0) return;
    watch_catch_up();
    const bool leased = g_leased_fd == pFile && g_lease_broken == 0;
    if (leased && !g_names_changed && g_log_watch >= 0) return;
    const bool by_name = g_names_changed || g_log_watch < 0;
    g_names_changed = false;
    // Leased first: once it is held, whatever was done before shows in the look.
    if (!leased) take_lease(false);
    const char* name = reinterpret_cast<const char*>(g_ucLogFileName[g_ucLogFileNo]);
    struct stat st;
    const struct stat& was = g_stOpenFile;
    if ((by_name ? lstat(name, &st) : fstat(pFile, &st)) != 0 || st.st_dev != was.st_dev ||
        st.st_ino != was.st_ino || st.st_mode != was.st_mode || st.st_uid != was.st_uid ||
        st.st_gid != was.st_gid || st.st_nlink != was.st_nlink ||
        static_cast<unsigned long>(st.st_size) != g_ulCurrentSize)
        close_file();
}

// A write that did not take all of lines [first, last): the whole lines among
// the bytes it took stay, the rest of the cut line is removed again, and the
// loss is reported. The index of the lost line.
size_t keep_whole_lines(const size_t* ends, size_t first, size_t last, size_t from, size_t taken,
                        int err) {
    size_t whole = first;
    while (whole < last && ends[whole] - from <= taken) ++whole;
    size_t kept = (whole > first ? ends[whole - 1] : from) - from;
    if (taken > kept) {
        if (ftruncate(pFile, static_cast<off_t>(g_ulCurrentSize + kept)) != 0) {
            log_diag("log line cut: the file keeps a part of it",
                     LOG_LINE_AT(LogSite::log_keep_lines));
            close_file();  // the next batch learns the size by name
        }
    }
    g_ulCurrentSize += kept;
    char message[LOG_NAME_SIZE];
    snprintf(message, sizeof message, "log line lost: %s", strerror(err));
    log_diag(message, LOG_LINE_AT(LogSite::log_keep_lines));
    return whole;
}

}  // namespace

// Writes a batch of lines (back to back in text, line i ending at ends[i]) to the ring: the lines
// that go to one file in one write, the file that reaches the limit closed and the ring moved on. A
// line the current file cannot take whole is lost and reported; the lines after it are still tried.
void ring_write(const char* text, const size_t* ends, size_t count) {
    pthread_mutex_lock(&g_stSaveLogMutexLock);
    check_open_file();
    for (size_t i = 0; i < count;) {
        size_t from = i > 0 ? ends[i - 1] : 0;
        if (LOG_OpenLogFile() != 0) {  // the line is lost, as each one whose open fails
            ++i;
            continue;
        }
        // This file takes lines up to the one that reaches the limit.
        size_t last = i;
        unsigned long size = g_ulCurrentSize;
        do {
            size += ends[last] - (last > 0 ? ends[last - 1] : 0);
            ++last;
        } while (last < count && size < g_ulLogFileSize);
        size_t want = ends[last - 1] - from;
        size_t taken = write_taken(pFile, text + from, want);
        if (taken == want) {
            g_ulCurrentSize += want;
            i = last;
        } else {
            i = keep_whole_lines(ends, i, last, from, taken, errno) + 1;
        }
        if (pFile >= 0 && g_ulCurrentSize >= g_ulLogFileSize) {
            close_file();
            g_ucLogFileNo = static_cast<unsigned char>((g_ucLogFileNo + 1) % 3);
        }
    }
    pthread_mutex_unlock(&g_stSaveLogMutexLock);
}

void ring_prepare(const unsigned char* prefix, unsigned long size) {
    for (int n = 0; n < 3; ++n) {
        snprintf(reinterpret_cast<char*>(g_ucLogFileName[n]), LOG_NAME_SIZE - 1, "./LOG/%s_%2d.log",
                 reinterpret_cast<const char*>(prefix), n);
    }
    g_ulLogFileSize = size;
    static const bool forks_watched = pthread_atfork(nullptr, nullptr, forget_in_child) == 0;
    (void)forks_watched;
    if (!g_leases_usable) prepare_leases();
    // The lock is ready from its static initialiser; initialising it again is undefined.
    mode_t mask = umask(0);
    umask(mask);
    g_created_mode = 0666 & ~mask;
    g_euid = geteuid();
    g_egid = getegid();
}

void ring_reset() {
    if (pFile >= 0) close_file();
    if (g_log_watch >= 0) close(g_log_watch);
    g_log_watch = -1;
    g_names_changed = false;
    g_lease_broken = 0;
    g_lease_tried = -1;
    memset(g_ucLogFileName, 0, sizeof g_ucLogFileName);
    g_ucLogFileNo = 0;
    g_ulLogFileSize = 0;
    g_ulCurrentSize = 0;
    g_stOpenFile = {};
}

int LOG_WatchFd(void) { return g_log_watch; }

void LOG_TakeEvents(void) {
    if (g_log_watch < 0) return;
    alignas(inotify_event) char events[4096];
    // One read: more events than it takes still leave the watch readable.
    const ssize_t n = read(g_log_watch, events, sizeof events);
    if (n > 0) g_names_changed = true;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(g_log_watch);  // looks by name from here on
        g_log_watch = -1;
    }
}

