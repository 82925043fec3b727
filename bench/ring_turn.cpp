// Times the log ring's turn: the moment a full file is closed and the next one
// is made ready to start afresh, for each way of doing it that leaves the same
// bytes under the same three names. Usage: ring_turn DIR [TURNS] [LINE_BYTES]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr long kLimit = 8000;  // the server's file size limit
constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;

using Clock = std::chrono::steady_clock;

struct Method {
    const char* name;
    // Makes file `name` (which holds a full file of the last round) ready to
    // be written from its start; the descriptor, or -1.
    int (*open_fresh)(const std::string& name, const std::string& spare);
};

// Open for appending, then cut what the last round left (the sink's way with a
// file it may not replace).
int open_then_ftruncate(const std::string& name, const std::string&) {
    int fd = open(name.c_str(), kFlags, 0666);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size >= kLimit && ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Look by name first, then let the open itself truncate.
int stat_then_open_trunc(const std::string& name, const std::string&) {
    struct stat st;
    bool full = stat(name.c_str(), &st) == 0 && st.st_size >= kLimit;
    return open(name.c_str(), kFlags | (full ? O_TRUNC : 0), 0666);
}

// Look at the old file without following a link, remove it when it is a plain
// full file, create a new one under the same name and take its identity.
int unlink_then_create(const std::string& name, const std::string&) {
    struct stat st;
    if (lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kLimit)
        unlink(name.c_str());
    int fd = open(name.c_str(), kFlags, 0666);
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The sink's sequence before the change: a plain full file is removed, then the
// name is opened as every open of a ring file is, without following a link:
// first without O_CREAT (which, after the removal, finds nothing), then created
// with O_EXCL.
constexpr int kRingFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
int open_own(const std::string& name, bool removed) {
    int fd = removed ? -1 : open(name.c_str(), kRingFlags);
    if (fd < 0 && (removed || errno == ENOENT))
        fd = open(name.c_str(), kRingFlags | O_CREAT | O_EXCL, 0666);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
bool remove_full(const std::string& name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           st.st_size >= kLimit && unlink(name.c_str()) == 0;
}
int sink_unlink_open_create(const std::string& name, const std::string&) {
    remove_full(name);
    return open_own(name, false);
}
// What the sink does: after its own removal it creates the name at once.
int sink_unlink_create(const std::string& name, const std::string&) {
    return open_own(name, remove_full(name));
}

// Create an empty file under a spare name and rename it over the old one.
int create_then_rename(const std::string& name, const std::string& spare) {
    int fd = open(spare.c_str(), kFlags | O_TRUNC, 0666);
    if (fd >= 0 && rename(spare.c_str(), name.c_str()) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

constexpr Method kMethods[] = {
    {"open + fstat + ftruncate", open_then_ftruncate},
    {"stat + open O_TRUNC", stat_then_open_trunc},
    {"lstat + unlink + open + fstat", unlink_then_create},
    {"open spare + rename over", create_then_rename},
    {"sink: lstat+unlink+open+creat", sink_unlink_open_create},
    {"sink: lstat+unlink+creat", sink_unlink_create},
};

struct Figures {
    std::vector<double> turns_us;   // close of the full file + making the next ready
    std::vector<double> closes_us;  // the close alone
    double lines_us = 0;            // all line writes of the run
    long lines = 0;
};

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Writes lines into the ring as the server does (one write each, the file kept
// open) and times each turn, so every turn meets a freshly written file.
bool run(const Method& m, const std::string& dir, int turns, const std::string& line,
         Figures& out) {
    std::string names[3], spare = dir + "/spare.log";
    for (int n = 0; n < 3; ++n) {
        names[n] = dir + "/run_ " + std::to_string(n) + ".log";
        unlink(names[n].c_str());
    }
    int no = 0, fd = open(names[0].c_str(), kFlags, 0666);
    long size = 0;
    for (int turn = 0; turn < turns + 3 && fd >= 0; ++turn) {  // 3 rounds warm the names up
        Clock::time_point start = Clock::now();
        while (size < kLimit) {
            if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                return false;
            size += static_cast<long>(line.size());
            ++out.lines;
        }
        out.lines_us += since(start);
        start = Clock::now();
        close(fd);
        double closed = since(start);
        no = (no + 1) % 3;
        fd = m.open_fresh(names[no], spare);
        double took = since(start);
        if (turn >= 3) {
            out.turns_us.push_back(took);
            out.closes_us.push_back(closed);
        }
        size = 0;
    }
    if (fd >= 0) close(fd);
    for (const std::string& name : names) unlink(name.c_str());
    return fd >= 0;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIR [TURNS] [LINE_BYTES]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int turns = argc > 2 ? atoi(argv[2]) : 2000;
    const size_t line_bytes = argc > 3 ? static_cast<size_t>(atol(argv[3])) : 157;
    if (turns < 1 || line_bytes < 2) return 2;
    std::string line(line_bytes - 1, 'x');
    line += '\n';
    printf("%-30s %10s %10s %10s %12s %12s\n", "turn", "median us", "p99 us", "max us",
           "close median", "line mean us");
    for (const Method& m : kMethods) {
        Figures f;
        if (!run(m, dir, turns, line, f)) {
            perror(m.name);
            return 1;
        }
        printf("%-30s %10.1f %10.1f %10.1f %12.1f %12.2f\n", m.name, percentile(f.turns_us, 0.5),
               percentile(f.turns_us, 0.99), percentile(f.turns_us, 1.0),
               percentile(f.closes_us, 0.5), f.lines_us / static_cast<double>(f.lines));
    }
    return 0;
}
