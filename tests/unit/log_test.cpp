// The log sink: line format, console mode, the ring of three files and its
// rotation, cut lines, diagnostics. Each scenario runs in a forked child, so it
// starts from the module's fresh process state, in a directory with its own LOG/.
#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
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

// A file whose position cannot be told (here a FIFO) counts as full: the line
// is written, the file is closed and the next line goes to the next file.
TEST_F(LogSink, UntellablePositionMovesTheRingOn) {
    ASSERT_EQ(mkfifo(file(0).c_str(), 0644), 0);
    int reader = open(file(0).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(in_child([] {
                  start_files(8000);
                  put(" first\n");
                  put(" second\n");
                  return 0;
              }),
              0);
    char got[256];
    ssize_t n = read(reader, got, sizeof got);
    close(reader);
    EXPECT_EQ(mask(std::string(got, n > 0 ? static_cast<size_t>(n) : 0)), "[T] [ERROR]  first\n");
    EXPECT_EQ(mask(slurp(file(1))), "[T] [ERROR]  second\n");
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
                  log_report(LOG_ERROR, " [client %d] short" LOG_TRAILER, 3, LOG_WHERE);
                  log_report(LOG_ACTION, " [client %d] %s" LOG_TRAILER, 3,
                             std::string(2000, 'u').c_str(), LOG_WHERE);
                  log_report(LOG_ERROR, " after\n");
                  return 0;
              }),
              0);
    std::string got = mask(slurp(file(0)));
    std::string first = "[T] [ERROR]  [client 3] short  [log_test.cpp] [line:N] [operator()]\n";
    ASSERT_EQ(got.substr(0, first.size()), first);
    size_t second_end = got.find('\n', first.size());
    ASSERT_NE(second_end, std::string::npos);
    EXPECT_EQ(got.substr(second_end + 1), "[T] [ERROR]  after\n");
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
    EXPECT_EQ(LOG_PrintLogTime(nullptr, 128), FAIL);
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

}  // namespace
