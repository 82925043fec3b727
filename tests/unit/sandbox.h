// Test helpers for the log and response modules: a private working directory,
// work run in a forked child (fresh module state, another uid), captured output.
#pragma once

#include <fcntl.h>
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

namespace sandbox {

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

// Sends this process's standard output to a file until finish() returns what came.
class CaptureStdout {
   public:
    explicit CaptureStdout(std::string path) : path_(std::move(path)) {
        fflush(stdout);
        saved_ = dup(1);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
    }
    ~CaptureStdout() { finish(); }
    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;
    std::string finish() {
        if (saved_ < 0) return "";
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
        return slurp(path_);
    }

   private:
    std::string path_;
    int saved_ = -1;
};

// Drops root in a child (to nobody), for permission cases; false when not root.
inline bool can_drop_root() { return geteuid() == 0; }
inline bool drop_root() { return setgid(65534) == 0 && setuid(65534) == 0; }

// A log line with its clock and source line number masked, for exact comparison:
// "[2024-12-17 10:34:56 UTC] [ERROR] ..." becomes "[T] [ERROR] ...".
inline std::string mask(const std::string& text) {
    static const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [A-Za-z0-9+-]+\])");
    static const std::regex line(R"(\[line:\d+\])");
    return std::regex_replace(std::regex_replace(text, stamp, "[T]"), line, "[line:N]");
}

}  // namespace sandbox
