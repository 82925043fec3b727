// The log sink: line format, console mode, the ring of three files and its
// rotation, cut lines, diagnostics. Each scenario runs in a forked child, so it
// starts from the module's fresh process state, in a directory with its own LOG/.
#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "sandbox.h"

using sandbox::in_child;
using sandbox::mask;
using sandbox::slurp;

namespace {

constexpr unsigned long FAIL = static_cast<unsigned long>(-1);
constexpr size_t STAMP_LEN = 25;  // "[2024-12-17 10:34:56 UTC]"

const unsigned char* u(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

std::string file(int n) { return "LOG/run_ " + std::to_string(n) + ".log"; }
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// File output with prefix "run", as the server starts it, in UTC for fixed-width stamps.
unsigned long start_files(unsigned long limit) {
    setenv("TZ", "UTC", 1);
    tzset();
    LOG_SetPrintLogPlaceFlag(1);
    return LOG_Init(u("run"), limit);
}

void put(const std::string& text, unsigned char level = LOG_ERROR) {
    LOG_PrintLog(level, u(text.c_str()));
    LOG_Destroy();
}

class LogSink : public ::testing::Test {
   protected:
    void SetUp() override { mkdir("LOG", 0755); }
    sandbox::TempDir dir;
};

TEST_F(LogSink, FirstLineGoesToFileZeroInTheLineFormat) {
    ASSERT_EQ(in_child(
                  [] {
                      if (start_files(8000) != 0) return 1;
                      put(" [client 5] hello\n", LOG_ACTION);
                      return 0;
                  },
                  "out"),
              0);
    std::string text = slurp(file(0));
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\] \[ACCESS\]  \[client 5\] hello\n)")))
        << text;
    EXPECT_FALSE(exists(file(1)));
    EXPECT_FALSE(exists(file(2)));
    EXPECT_EQ(slurp("out"), "");  // a first LOG_Init in file mode prints nothing
}

// What file 0 holds at start decides append or truncate; reaching the limit moves the ring on.
TEST_F(LogSink, StartingContentOfFileZero) {
    constexpr unsigned long L = 8000;
    const size_t line_len = STAMP_LEN + strlen(" [ERROR] first\n");
    struct Case {
        const char* desc;
        long start;  // bytes in file 0 at start, -1: no file
        bool kept;   // the starting bytes stay
        bool rotates_after_first;
    } cases[] = {
        {"missing file is created", -1, false, false},
        {"empty file is started afresh", 0, false, false},
        {"100 bytes are appended to", 100, true, false},
        {"one byte below the limit: appended, then the ring moves", L - 1, true, true},
        {"first line reaches the limit exactly", static_cast<long>(L - line_len), true, true},
        {"at the limit: truncated", L, false, false},
        {"over the limit: truncated", L + 50, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        for (int n = 0; n < 3; ++n) unlink(file(n).c_str());
        std::string start = c.start < 0 ? "" : std::string(static_cast<size_t>(c.start), 'x');
        if (c.start >= 0) sandbox::write_file(file(0), start);
        ASSERT_EQ(in_child([] {
                      start_files(L);
                      put(" first\n");
                      put(" second\n");
                      return 0;
                  }),
                  0);
        std::string zero = (c.kept ? start : "") + "[T] [ERROR]  first\n";
        if (!c.rotates_after_first) zero += "[T] [ERROR]  second\n";
        EXPECT_EQ(mask(slurp(file(0))), zero);
        EXPECT_EQ(mask(slurp(file(1))), c.rotates_after_first ? "[T] [ERROR]  second\n" : "");
        EXPECT_FALSE(exists(file(2)));
    }
}

TEST_F(LogSink, RingWrapsFromFileTwoToFileZero) {
    // Every line is over the limit of 100 bytes, so each one fills its file.
    ASSERT_EQ(in_child([] {
                  start_files(100);
                  for (int i = 1; i <= 4; ++i)
                      put(" line " + std::to_string(i) + std::string(90, '.') + "\n");
                  return 0;
              }),
              0);
    auto expect = [](int i) {
        return "[T] [ERROR]  line " + std::to_string(i) + std::string(90, '.') + "\n";
    };
    EXPECT_EQ(mask(slurp(file(0))), expect(4));  // truncated when the ring came back
    EXPECT_EQ(mask(slurp(file(1))), expect(2));
    EXPECT_EQ(mask(slurp(file(2))), expect(3));
}

TEST_F(LogSink, ConsoleModePrintsLinesAndCreatesNoFile) {
    ASSERT_EQ(in_child(
                  [] {
                      setenv("TZ", "UTC", 1);
                      tzset();
                      if (LOG_Init(u("run"), 8000) != 0) return 1;
                      put(" [client 4] hello\n", LOG_WARNING);
                      return 0;
                  },
                  "out"),
              0);
    EXPECT_EQ(mask(slurp("out")),
              "g_ulPrintLogPlaceFlag = 0 g_ulLogInitFlag = 0\n[T] [WARNING]  [client 4] hello\n");
    EXPECT_TRUE(std::filesystem::is_empty("LOG"));
}

TEST_F(LogSink, InitRefusesBadArgumentsAndRunsOnce) {
    ASSERT_EQ(in_child(
                  [] {
                      LOG_SetPrintLogPlaceFlag(1);
                      if (LOG_Init(nullptr, 8000) != FAIL || LOG_Init(u("run"), 0) != FAIL)
                          return 1;
                      if (LOG_Init(u("run"), 8000) != 0 || LOG_Init(u("other"), 5) != 0) return 2;
                      put(" kept\n");
                      return 0;
                  },
                  "out"),
              0);
    EXPECT_EQ(mask(slurp("out")),
              "[ERROR]  open file failed!  [line:N] [LOG_Init]\n"
              "[ERROR]  open file failed!  [line:N] [LOG_Init]\n"
              "g_ulPrintLogPlaceFlag = 1 g_ulLogInitFlag = 1\n");
    EXPECT_EQ(mask(slurp(file(0))), "[T] [ERROR]  kept\n");  // the second LOG_Init changed nothing
}

TEST_F(LogSink, MissingDirectoryLosesTheLineAndIsNotCreated) {
    rmdir("LOG");
    ASSERT_EQ(in_child(
                  [] {
                      start_files(8000);
                      return LOG_PrintLog(LOG_ERROR, u(" lost\n")) == 0 ? 0 : 1;
                  },
                  "out"),
              0);
    EXPECT_EQ(mask(slurp("out")), "[ERROR]  open file failed!  [line:N] [LOG_OpenLogFile]\n");
    EXPECT_FALSE(exists("LOG"));
}

TEST_F(LogSink, FileModeWithoutInitLosesLines) {
    ASSERT_EQ(in_child(
                  [] {
                      LOG_SetPrintLogPlaceFlag(1);
                      return LOG_PrintLog(LOG_ERROR, u(" lost\n")) == 0 ? 0 : 1;
                  },
                  "out"),
              0);
    EXPECT_EQ(mask(slurp("out")), "[ERROR]  open file failed!  [line:N] [LOG_OpenLogFile]\n");
}

// Any place flag but 0 sends lines down the file path, yet only 1 prepares the files.
TEST_F(LogSink, OtherPlaceFlagsAreFileModeWithoutFiles) {
    ASSERT_EQ(in_child(
                  [] {
                      LOG_SetPrintLogPlaceFlag(2);
                      if (LOG_Init(u("run"), 8000) != 0) return 1;
                      return LOG_PrintLog(LOG_ERROR, u(" lost\n")) == 0 ? 0 : 2;
                  },
                  "out"),
              0);
    EXPECT_EQ(mask(slurp("out")),
              "g_ulPrintLogPlaceFlag = 2 g_ulLogInitFlag = 0\n"
              "[ERROR]  open file failed!  [line:N] [LOG_OpenLogFile]\n");
    EXPECT_TRUE(std::filesystem::is_empty("LOG"));
}

// A FIFO, even one with a reader, is no ring file: nothing is written into it,
// each line is lost with the usual notice, and the ring stays where it is.
TEST_F(LogSink, FifoWithAReaderIsNoRingFile) {
    ASSERT_EQ(mkfifo(file(0).c_str(), 0644), 0);
    int reader = open(file(0).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(in_child(
                  [] {
                      start_files(8000);
                      put(" first\n");
                      put(" second\n");
                      return 0;
                  },
                  "out"),
              0);
    char got[256];
    EXPECT_LE(read(reader, got, sizeof got), 0);
    close(reader);
    EXPECT_EQ(mask(slurp("out")),
              "[ERROR]  open file failed!  [line:N] [LOG_OpenLogFile]\n"
              "[ERROR]  open file failed!  [line:N] [LOG_OpenLogFile]\n");
    EXPECT_FALSE(std::filesystem::exists(file(1)));
}

// A line longer than 1022 characters is cut there and still ends with its line
// break, so the next entry stands on a line of its own.
TEST_F(LogSink, CutLinesKeepTheirLineBreak) {
    const size_t head = STAMP_LEN + strlen(" [ERROR] ");
    struct Case {
        const char* desc;
        size_t text_len;  // caller's text, its "\n" included
        bool cut;
    } cases[] = {
        {"exactly 1022 characters stays whole", 1022 - head, false},
        {"1023 characters is cut", 1023 - head, true},
        {"far over the limit is cut", 3000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        unlink(file(0).c_str());
        std::string text = std::string(c.text_len - 1, 'a') + "\n";
        ASSERT_EQ(in_child([&] {
                      start_files(100000);
                      put(text);
                      put(" next\n");
                      return 0;
                  }),
                  0);
        std::string got = slurp(file(0));
        size_t end = got.find('\n');
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(end + 1, c.cut ? 1022u : head + c.text_len);
        EXPECT_EQ(got.substr(end + 1 - 3),
                  "aa\n" + got.substr(end + 1));  // nothing lost but the cut
        EXPECT_EQ(mask(got.substr(end + 1)), "[T] [ERROR]  next\n");
    }
}

TEST_F(LogSink, ReportLinesCarryTheTrailerAndSurviveCutting) {
    ASSERT_EQ(in_child([] {
                  start_files(100000);
                  log_report(LOG_ERROR, " [client %d] short" LOG_TRAILER, 3, "here.cpp", 12,
                             "tester");
                  log_report(LOG_ACTION, " [client %d] %s" LOG_TRAILER, 3,
                             std::string(2000, 'u').c_str(), "here.cpp", 13, "tester");
                  log_report(LOG_ERROR, " after\n");
                  return 0;
              }),
              0);
    std::string got = mask(slurp(file(0)));
    std::string first = "[T] [ERROR]  [client 3] short  [here.cpp] [line:N] [tester]\n";
    ASSERT_EQ(got.substr(0, first.size()), first);
    size_t second_end = got.find('\n', first.size());
    ASSERT_NE(second_end, std::string::npos);
    EXPECT_EQ(got.substr(second_end + 1), "[T] [ERROR]  after\n");
}

// What log_report makes of a format and its arguments is what the printf family
// makes of them, cut as vsnprintf cuts: one report's line in file 0, its stamp
// masked (source line numbers stay).
std::string reported(const std::function<void()>& report) {
    unlink(file(0).c_str());
    if (in_child([&] {
            start_files(100000);
            report();
            return 0;
        }) != 0)
        return "<child failed>";
    const std::string line = slurp(file(0));
    return mask(line.substr(0, STAMP_LEN)) + line.substr(std::min(line.size(), STAMP_LEN));
}
std::string as_printf(const std::function<int(char*, size_t)>& format) {
    char text[1024] = {};
    if (format(text, sizeof text - 1) >= static_cast<int>(sizeof text - 1)) text[1021] = '\n';
    std::string line = std::string(STAMP_LEN, 'T') + " [ERROR] " + std::string(text);
    if (line.size() > 1022) line = line.substr(0, 1021) + "\n";
    return "[T]" + line.substr(STAMP_LEN);
}
#define EXPECT_REPORTED_AS_PRINTF(...)                                                         \
    EXPECT_EQ(                                                                                 \
        reported([&] { log_report(LOG_ERROR, __VA_ARGS__); }),                                 \
        as_printf([&](char* text, size_t size) { return snprintf(text, size, __VA_ARGS__); })) \
        << #__VA_ARGS__

TEST_F(LogSink, ReportTextIsWhatPrintfMakes) {
    const std::string long_path = "/" + std::string(1100, 'p');
    const char* no_text = getenv("VANT_TEST_NEVER_SET");  // a null pointer the compiler cannot see
    // The access line, and the error lines' shapes.
    EXPECT_REPORTED_AS_PRINTF(
        " [client %d] request: [%s %s %s] respond: [HTTP/1.1 200 OK] %d" LOG_TRAILER, 4, "GET",
        "/index.html", "HTTP/1.1", 1024, "log_test.cpp", __LINE__, "report");
    EXPECT_REPORTED_AS_PRINTF(" [client %d]\r\n\t[404 Not Found]  %s:%s" LOG_TRAILER, 17,
                              "/missing", " No such file or directory", "log_test.cpp", __LINE__, "report");
    EXPECT_REPORTED_AS_PRINTF(" no conversion at all\n");
    EXPECT_REPORTED_AS_PRINTF("%d|%d|%d|%d|%d\n", 0, -1, 9, INT_MIN, INT_MAX);
    EXPECT_REPORTED_AS_PRINTF("100%% of %s%%\n", "it");
    EXPECT_REPORTED_AS_PRINTF("%s%s%s\n", "", "", "");
    // Conversions the plain path leaves to vsnprintf, and a null string.
    EXPECT_REPORTED_AS_PRINTF(" %5d|%-4s|%ld|%zu|%x|%lld|%.2s\n", 7, "ab", 123456789012L,
                              static_cast<size_t>(9), 255, -5LL, "xyz");
    EXPECT_REPORTED_AS_PRINTF(" [%d] %s and %d\n", 1, no_text, 2);
    // Texts over the line's limit, cut inside a string and inside a number.
    EXPECT_REPORTED_AS_PRINTF(" [client %d] %s" LOG_TRAILER, 3, long_path.c_str(), "log_test.cpp", __LINE__, "report");
    for (size_t len : {975u, 976u, 977u, 978u, 984u, 985u, 1020u}) {
        const std::string pad(len, 'q');
        EXPECT_REPORTED_AS_PRINTF("%s%d %d\n", pad.c_str(), -123456789, 42);
    }
}

TEST(LogLevels, NamesAndBufferLimits) {
    struct Case {
        unsigned char level;
        const char* name;
    } cases[] = {{0, "DEBUG"},  {1, "ERROR"},   {2, "WARNING"}, {3, "ACCESS"},
                 {4, "SYSTEM"}, {5, "UNKNOWN"}, {7, "UNKNOWN"}, {255, "UNKNOWN"}};
    for (const Case& c : cases) {
        unsigned char buf[128] = {};
        EXPECT_EQ(LOG_LogTypeToStr(c.level, buf, sizeof buf), 0u);
        EXPECT_STREQ(reinterpret_cast<char*>(buf), c.name) << int(c.level);
    }
    unsigned char small[4] = {};
    EXPECT_EQ(LOG_LogTypeToStr(LOG_WARNING, small, sizeof small), 0u);
    EXPECT_STREQ(reinterpret_cast<char*>(small), "WAR");
    EXPECT_EQ(LOG_LogTypeToStr(LOG_ERROR, nullptr, 128), FAIL);
    EXPECT_EQ(LOG_LogTypeToStr(LOG_ERROR, small, 1), 0u);
    EXPECT_STREQ(reinterpret_cast<char*>(small), "");
    EXPECT_EQ(LOG_PrintLogTime(nullptr, 128), FAIL);
    // The stamp, copied into buffers of every size: at most size - 2 characters.
    unsigned char stamp[128] = {};
    ASSERT_EQ(LOG_PrintLogTime(stamp, sizeof stamp), 0u);
    const std::string full = reinterpret_cast<char*>(stamp);
    for (unsigned long size : {1UL, 2UL, 3UL, 6UL}) {
        unsigned char part[8];
        memset(part, 'x', sizeof part);
        EXPECT_EQ(LOG_PrintLogTime(part, size), 0u);
        if (size == 1) {
            EXPECT_EQ(part[0], 'x') << "a buffer of one byte is left alone";
        } else {
            EXPECT_EQ(reinterpret_cast<char*>(part), full.substr(0, size - 2)) << size;
        }
    }
}

TEST_F(LogSink, NullTextFailsAndPrintsNothing) {
    ASSERT_EQ(in_child([] { return LOG_PrintLog(LOG_ERROR, nullptr) == FAIL ? 0 : 1; }, "out"), 0);
    EXPECT_EQ(slurp("out"), "");
}

// A CGI program started by the server must not inherit the open log file.
TEST_F(LogSink, LogFileIsCloseOnExec) {
    EXPECT_EQ(in_child([] {
                  start_files(8000);
                  if (LOG_OpenLogFile() != 0) return 1;
                  for (int fd = 3; fd < 1024; ++fd) {
                      char link[64], target[PATH_MAX] = {};
                      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
                      if (readlink(link, target, sizeof target - 1) < 0) continue;
                      if (std::string(target).ends_with("/LOG/run_ 0.log"))
                          return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? 0 : 2;
                  }
                  return 3;
              }),
              0);
}

// ---- the kept descriptor ----------------------------------------------------------

// What is done to file 0 from outside between two lines, and what a line opened
// on its own would then find. Lines are about 50 bytes under a limit of 200, so
// the third line shows whether the sink knew the size it had reached.
TEST_F(LogSink, OutsideChangesBetweenLinesAreSeenByName) {
    struct Case {
        const char* desc;
        std::function<void()> change;
        std::string zero, one, moved;  // file 0, file 1 and LOG/moved after three lines
    };
    const std::string l1 = "[T] [ERROR]  line 1 " + std::string(25, '.') + "\n";
    const std::string l2 = "[T] [ERROR]  line 2 " + std::string(25, '.') + "\n";
    const std::string l3 = "[T] [ERROR]  line 3 " + std::string(25, '.') + "\n";
    const std::string full(8100, 'f'), some(120, 's'), more(160, 'm');
    auto append = [](const std::string& bytes) {
        std::ofstream(file(0), std::ios::binary | std::ios::app) << bytes;
    };
    const Case cases[] = {
        {"nothing", [] {}, l1 + l2 + l3, "", ""},
        {"moved away", [] { rename(file(0).c_str(), "LOG/moved"); }, l2 + l3, "", l1},
        {"removed", [] { unlink(file(0).c_str()); }, l2 + l3, "", ""},
        {"truncated", [] { truncate(file(0).c_str(), 0); }, l2 + l3, "", ""},
        {"replaced by a short file",
         [&] {
             sandbox::write_file("LOG/new", more);
             rename("LOG/new", file(0).c_str());
         },
         more + l2, l3, ""},
        {"replaced by a full file",
         [&] {
             sandbox::write_file("LOG/new", full);
             rename("LOG/new", file(0).c_str());
         },
         l2 + l3, "", ""},
        {"grown by another writer", [&] { append(some); }, l1 + some + l2, l3, ""},
        {"grown past the limit", [&] { append(full); }, l2 + l3, "", ""},
        {"a forked child logged through the inherited descriptor",
         [] {
             pid_t pid = fork();
             if (pid == 0) {
                 put(" child " + std::string(80, '.') + "\n");
                 _exit(0);
             }
             waitpid(pid, nullptr, 0);
         },
         l1 + "[T] [ERROR]  child " + std::string(80, '.') + "\n" + l2, l3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        for (const char* name : {"LOG/run_ 0.log", "LOG/run_ 1.log", "LOG/moved"}) unlink(name);
        ASSERT_EQ(in_child(
                      [&] {
                          start_files(200);
                          put(" line 1 " + std::string(25, '.') + "\n");
                          c.change();
                          put(" line 2 " + std::string(25, '.') + "\n");
                          put(" line 3 " + std::string(25, '.') + "\n");
                          return 0;
                      },
                      "out"),
                  0);
        EXPECT_EQ(mask(slurp(file(0))), c.zero);
        EXPECT_EQ(mask(slurp(file(1))), c.one);
        EXPECT_EQ(mask(slurp("LOG/moved")), c.moved);
        EXPECT_EQ(slurp("out"), "");
    }
}

// A file made unwritable from outside is opened again by name, and that open
// fails for a user without the right to write it, as a fresh open would.
TEST_F(LogSink, PermissionsTakenFromOutsideAreSeen) {
    if (!sandbox::can_drop_root()) GTEST_SKIP() << "needs root to run the sink as another user";
    ASSERT_EQ(chmod(".", 0777), 0);
    ASSERT_EQ(chmod("LOG", 0777), 0);
    int result = in_child(
        [] {
            if (!sandbox::drop_root()) return 77;
            start_files(8000);
            put(" kept\n");
            chmod(file(0).c_str(), 0444);
            put(" lost\n");
            return 0;
        },
        "out");
    if (result == 77) GTEST_SKIP() << "cannot switch to another user here";
    ASSERT_EQ(result, 0);
    EXPECT_EQ(mask(slurp(file(0))), "[T] [ERROR]  kept\n");
    EXPECT_EQ(mask(slurp("out")), "[ERROR]  open file failed!  [line:N] [LOG_OpenLogFile]\n");
}

// The number of write calls this process has made, or -1 without I/O accounting.
long write_calls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value;
    while (io >> key >> value)
        if (key == "syscw:") return value;
    return -1;
}

// Held lines go out in one write per file they land in: a batch that stays in
// one file is one write, a batch across the ring's turn one more per file.
TEST_F(LogSink, ReleasedLinesGoOutInOneWritePerFile) {
    if (write_calls() < 0) GTEST_SKIP() << "no /proc/self/io to count write calls";
    if (sandbox::under_valgrind()) GTEST_SKIP() << "valgrind's own writes count as the process's";
    struct Case {
        const char* desc;
        int lines;
        long writes;
    } cases[] = {
        {"ten lines in one file", 10, 1},
        {"the ring turns once", 60, 2},
        {"the ring turns twice", 120, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        for (int n = 0; n < 3; ++n) unlink(file(n).c_str());
        // About 80-byte lines under a limit of 4000: 50 lines fill a file.
        ASSERT_EQ(in_child([&] {
                      start_files(4000);
                      LOG_Hold();
                      for (int i = 0; i < c.lines; ++i)
                          LOG_PrintLog(LOG_ACTION,
                                       u((" [client 4] " + std::string(32, 'x') + "\n").c_str()));
                      long before = write_calls();
                      LOG_Release();
                      return static_cast<int>(write_calls() - before);
                  }),
                  c.writes);
        size_t total = 0;
        for (int n = 0; n < 3; ++n) total += slurp(file(n)).size();
        EXPECT_EQ(total, static_cast<size_t>(c.lines) * 80);
    }
}

// When the ring comes back to a file, the file starts afresh; one the sink did
// not make as it makes its own (linked elsewhere, another mode) is truncated in
// place, so every name that shares it sees it emptied.
TEST_F(LogSink, RingTurnStartsTheFileAfreshWhateverItIs) {
    struct Case {
        const char* desc;
        std::function<void()> prepare;  // file 0, full, as the ring comes back to it
        const char* also_empty;         // another name of the same file, or ""
        mode_t mode;                    // the mode file 0 has afterwards
    } cases[] = {
        {"the sink's own file", [] {}, "", 0644},
        {"linked elsewhere", [] { link(file(0).c_str(), "LOG/other"); }, "LOG/other", 0644},
        {"another mode", [] { chmod(file(0).c_str(), 0600); }, "", 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        for (const char* name :
             {"LOG/run_ 0.log", "LOG/run_ 1.log", "LOG/run_ 2.log", "LOG/other", "LOG/target"})
            unlink(name);
        const std::string line = " [client 4] " + std::string(90, 'x') + "\n";
        ASSERT_EQ(in_child([&] {
                      umask(022);
                      start_files(100);
                      put(line);  // each line fills its file
                      c.prepare();
                      put(line);
                      put(line);
                      put(" back\n");
                      return 0;
                  }),
                  0);
        EXPECT_EQ(mask(slurp(file(0))), "[T] [ERROR]  back\n");
        if (c.also_empty[0] != '\0') {
            EXPECT_EQ(mask(slurp(c.also_empty)), "[T] [ERROR]  back\n");
        }
        struct stat st;
        ASSERT_EQ(stat(file(0).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}

// A symbolic link in place of the file the ring comes back to is never
// followed: the line is lost with the usual notice, the file it names keeps
// its bytes, and the link stays.
TEST_F(LogSink, RingTurnNeverFollowsASymbolicLink) {
    const std::string line = " [client 4] " + std::string(90, 'x') + "\n";
    ASSERT_EQ(in_child(
                  [&] {
                      start_files(100);
                      put(line);  // each line fills its file
                      rename(file(0).c_str(), "LOG/target");
                      symlink("target", file(0).c_str());
                      put(line);
                      put(line);
                      put(" lost\n");
                      return 0;
                  },
                  "out"),
              0);
    EXPECT_EQ(mask(slurp("out")), "[ERROR]  open file failed!  [line:N] [LOG_OpenLogFile]\n");
    EXPECT_EQ(mask(slurp("LOG/target")), "[T] [ERROR] " + line);
    char target[16] = {};
    EXPECT_EQ(readlink(file(0).c_str(), target, sizeof target - 1), 6);
    EXPECT_STREQ(target, "target");
}

// ---- files that must not hold the server ------------------------------------------

// A FIFO without a reader cannot be opened: the line is lost with the usual
// notice, at once, and the next line tries again.
TEST_F(LogSink, FifoWithoutReaderLosesTheLineWithoutWaiting) {
    ASSERT_EQ(mkfifo(file(0).c_str(), 0644), 0);
    ASSERT_EQ(in_child(
                  [] {
                      start_files(8000);
                      put(" lost\n");
                      put(" lost too\n");
                      return 0;
                  },
                  "out"),
              0);
    EXPECT_EQ(mask(slurp("out")),
              "[ERROR]  open file failed!  [line:N] [LOG_OpenLogFile]\n"
              "[ERROR]  open file failed!  [line:N] [LOG_OpenLogFile]\n");
}

// A FIFO whose reader takes nothing is no ring file either: the open is
// refused at once, whatever room it has.
TEST_F(LogSink, FullFifoLosesTheLineWithoutWaiting) {
    ASSERT_EQ(mkfifo(file(0).c_str(), 0644), 0);
    int reader = open(file(0).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    int writer = open(file(0).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    std::string chunk(4096, 'z');
    while (write(writer, chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(in_child(
                  [] {
                      start_files(8000);
                      put(" lost\n");
                      return 0;
                  },
                  "out"),
              0);
    close(writer);
    close(reader);
    EXPECT_EQ(mask(slurp("out")), "[ERROR]  open file failed!  [line:N] [LOG_OpenLogFile]\n");
}

// A full disk (a small tmpfs on LOG/ in a mount namespace of the child's own):
// a line that does not fit whole is removed again and reported; the file keeps
// whole lines only, and lines that fit later still go in.
TEST_F(LogSink, FullDiskKeepsWholeLinesAndReportsTheLoss) {
    int result = in_child(
        [] {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "LOG", "tmpfs", 0, "size=8k") != 0)
                return 77;
            start_files(100000);
            const std::string line = " [client 4] " + std::string(975, 'x') + "\n";  // 1022
            for (int i = 0; i < 9; ++i) put(line);  // 8 fit in 8192 bytes, the 9th does not
            sandbox::write_file("kept", slurp(file(0)));
            truncate(file(0).c_str(), 1022 * 7);  // room again for one line
            put(line);
            sandbox::write_file("after", slurp(file(0)));
            return 0;
        },
        "out");
    if (result == 77) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace of its own";
    ASSERT_EQ(result, 0);
    const std::string whole = "[T] [ERROR]  [client 4] " + std::string(975, 'x') + "\n";
    std::string eight, again;
    for (int i = 0; i < 8; ++i) eight += whole;
    EXPECT_TRUE(mask(slurp("kept")) == eight) << slurp("kept").size() << " bytes";
    EXPECT_TRUE(mask(slurp("after")) == eight)  // seven kept, and the new line whole
        << slurp("after").size() << " bytes";
    EXPECT_EQ(mask(slurp("out")),
              "[ERROR]  log line lost: No space left on device  [line:N] [keep_whole_lines]\n");
}

}  // namespace
