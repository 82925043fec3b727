// Test helpers for the unit tests: a private working directory, work run in a
// forked child (fresh module state, another uid), captured standard streams.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace sandbox {

// True when the tests run under valgrind, which cannot carry on a forked
// child whose execve failed and makes system calls of its own.
inline bool under_valgrind() {
#if defined(RUNNING_ON_VALGRIND)
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

// A fresh directory that the test runs in (it is the working directory while
// the object lives), removed afterwards. Open to every user, so that a child
// that dropped root can still reach what it is meant to reach.
class TempDir {
   public:
    TempDir() {
        char tmpl[] = "/tmp/vant-test-XXXXXX";
        path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
        chmod(path_.c_str(), 0755);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

   private:
    std::string path_;
    std::filesystem::path old_;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs work in a forked child whose standard output goes to out_path; returns
// the child's exit status (work's result), or -1 when it did not exit normally.
inline int in_child(const std::function<int()>& work, const std::string& out_path = "/dev/null") {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(120);
        int result = work();
        fflush(stdout);
        _exit(result);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Sends one of this process's standard streams (1 or 2) to an anonymous file
// until finish() returns what came. Children forked meanwhile write there too.
class Capture {
   public:
    explicit Capture(int fd) : fd_(fd) {
        flush();
        saved_ = dup(fd_);
        file_ = memfd_create("capture", MFD_CLOEXEC);
        dup2(file_, fd_);
    }
    ~Capture() { finish(); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::string finish() {
        if (saved_ < 0) return text_;
        flush();
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        char chunk[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(file_, chunk, sizeof chunk, at)) > 0; at += n)
            text_.append(chunk, static_cast<size_t>(n));
        close(file_);
        return text_;
    }

   private:
    void flush() const { fflush(fd_ == 2 ? stderr : stdout); }
    int fd_;
    int saved_ = -1;
    int file_ = -1;
    std::string text_;
};

struct CaptureStdout : Capture {
    CaptureStdout() : Capture(1) {}
};
struct CaptureStderr : Capture {
    CaptureStderr() : Capture(2) {}
};

// The other user of the permission cases: root reads and writes past
// permissions, so those cases run in a child that has switched to nobody.
constexpr int kNobody = 65534;
inline bool drop_root() {
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

// Why the permission cases cannot run here, or "" when they can: the switch is
// tried in a child, which must then still enter the working directory (under
// `unshare -r` root is mapped but nobody is not, and the switch fails).
inline std::string other_user_unavailable() {
    if (geteuid() != 0) return "needs root to run the case as another user";
    int result = in_child([] {
        if (!drop_root()) return 1;
        return access(".", R_OK | X_OK) == 0 ? 0 : 2;
    });
    if (result == 1) return "cannot switch to user 65534 (not real root?)";
    if (result != 0) return "user 65534 cannot enter the working directory";
    return "";
}

// True when the permission cases can run here (see other_user_unavailable).
inline bool can_drop_root() { return other_user_unavailable().empty(); }

// A log line with its clock and source line number masked, for exact comparison:
// "[2024-12-17 10:34:56 UTC] [ERROR] ..." becomes "[T] [ERROR] ...".
inline std::string mask(const std::string& text) {
    static const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [A-Za-z0-9+-]+\])");
    static const std::regex line(R"(\[line:\d+\])");
    return std::regex_replace(std::regex_replace(text, stamp, "[T]"), line, "[line:N]");
}

}  // namespace sandbox
