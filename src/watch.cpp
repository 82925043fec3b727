// The change watches' part in the server's waits: which descriptors a wait
// adds, and whether the bytes being answered came after the watches' last look.
#include "watch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "log.h"
#include "static_file.h"

namespace {

// The last poll saw a client's bytes and looked at the watches after them.
bool g_poll_saw_bytes = false;
// The bytes in hand came no later than the watches' last look.
bool g_covered = false;
// A client's socket has been read: reads mark where new bytes come in. A
// caller that reads none (a unit test, a fixed entry point) has the watches
// read before every answer.
bool g_reads_seen = false;

void take_all() {
    file_cache_take_events();
    LOG_TakeEvents();
}

}  // namespace

nfds_t watch_fill_fds(pollfd* fds) {
    nfds_t n = 0;
    for (int fd : {file_cache_watch_fd(), LOG_WatchFd()}) {
        if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    }
    return n;
}

void watch_after_poll(const pollfd* fds, nfds_t n, bool client_in) {
    bool any = false;
    for (nfds_t i = 0; i < n; ++i) any = any || fds[i].revents != 0;
    if (any) take_all();
    g_poll_saw_bytes = client_in;
}

void watch_read_made() {
    g_covered = g_poll_saw_bytes;
    g_poll_saw_bytes = false;
    g_reads_seen = true;
}

void watch_catch_up() {
    if (g_covered) return;
    take_all();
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
