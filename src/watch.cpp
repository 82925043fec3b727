// The change watches' part in the server's waits: which descriptors a wait
// adds, and whether the bytes being answered came after the watches' last look.
#include "watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "log.h"
#include "static_file.h"
#include "wake.h"

namespace {

// The socket on which the last poll saw bytes, with the watches looked at after them; -1: none.
int g_poll_saw_fd = -1;
// The bytes in hand came no later than the watches' last look.
bool g_covered = false;
// A client's socket has been read: reads mark where new bytes come in. A
// caller that reads none (a unit test, a fixed entry point) has the watches
// read before every answer.
bool g_reads_seen = false;

// The signal count as the watches were last read; valid once read.
unsigned g_read_at_signals = 0;
bool g_read_once = false;

void take_all() {
    // Counted before the reads: a change after them raises one more.
    g_read_at_signals = wake_signals();
    g_read_once = true;
    file_cache_take_events();
    LOG_TakeEvents();
}

// True when the watches can hold nothing unread: they signal every change,
// and no signal has come since they were last read.
bool quiet_since_read() {
    return g_read_once && wake_watches_signal() && wake_signals() == g_read_at_signals;
}

}  // namespace

nfds_t watch_fill_fds(pollfd* fds) {
    nfds_t n = 0;
    for (int fd : {file_cache_watch_fd(), LOG_WatchFd()}) {
        if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    }
    return n;
}

void watch_after_poll(const pollfd* fds, nfds_t n, int ready_fd) {
    bool any = false;
    for (nfds_t i = 0; i < n; ++i) any = any || fds[i].revents != 0;
    if (any) take_all();
    g_poll_saw_fd = ready_fd;
}

void watch_read_made(int fd) {
    g_covered = fd >= 0 && g_poll_saw_fd == fd;
    g_poll_saw_fd = -1;
    g_reads_seen = true;
}

void watch_read_signalled(int fd) {
    g_poll_saw_fd = fd;
    watch_read_made(fd);
}

int watch_open() {
    const int fd = fd_near_top(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    wake_arm_watch(fd);
    return fd;
}

void watch_catch_up() {
    if (g_covered) return;
    if (!quiet_since_read()) take_all();
    g_covered = g_reads_seen;
}

int fd_near_top(int fd) {
    rlimit limit{};
    if (fd < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) return fd;
    const rlim_t top = std::min<rlim_t>(limit.rlim_cur, 1 << 16);
    if (top <= 32) return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(top - 16));
    if (high < 0) return fd;
    close(fd);
    return high;
}
