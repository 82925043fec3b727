// Entering a network namespace of the process's own, or else taking turns
// on port 9999 through a lock file.
#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace vant {

namespace {

bool write_text(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return whole;
}

// A normal user's own uid and gid are all its user namespace maps: files and
// processes keep their owners, and the capabilities it gets there cover the
// network namespace made with it.
bool unshare_as_user() {
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    return unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 &&
           write_text("/proc/self/setgroups", "deny") &&
           write_text("/proc/self/uid_map", uid + " " + uid + " 1") &&
           write_text("/proc/self/gid_map", gid + " " + gid + " 1");
}

// A new namespace's loopback has its addresses but is down.
bool loopback_up() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    snprintf(req.ifr_name, sizeof req.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    close(fd);
    return up;
}

// Not close-on-exec: a launcher's command holds the lock after the exec.
void hold_port_lock() {
    const std::string path = (std::filesystem::temp_directory_path() / "vant-port-9999.lock");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd >= 0) flock(fd, LOCK_EX);
}

}  // namespace

bool enter_own_network() {
    const bool made = geteuid() == 0 ? unshare(CLONE_NEWNET) == 0 : unshare_as_user();
    if (made && loopback_up()) return true;
    if (made) fprintf(stderr, "a network namespace was made, but its loopback stays down\n");
    hold_port_lock();
    return false;
}

}  // namespace vant
