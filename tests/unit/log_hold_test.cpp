// Held log lines: kept in memory while an answer goes out, then written as if
// each had been logged on its own: same files, same order, same rotation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "log.h"
#include "sandbox.h"

using sandbox::mask;
using sandbox::slurp;

namespace {

const unsigned char* u(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

std::string file(int n) { return "LOG/run_ " + std::to_string(n) + ".log"; }

void start_files(unsigned long limit) {
    setenv("TZ", "UTC", 1);
    tzset();
    LOG_SetPrintLogPlaceFlag(1);
    LOG_Init(u("run"), limit);
}

// Lines of about 90 bytes under a limit of 200: the ring turns and comes back
// to file 0, which is truncated, as the lines are written.
void lines(int count) {
    for (int i = 0; i < count; ++i) {
        std::string text = " [client 4] line " + std::to_string(i) + std::string(50, 'x') + "\n";
        LOG_PrintLog(LOG_ACTION, u(text.c_str()));
        LOG_Destroy();
    }
}

std::string ring() { return mask(slurp(file(0)) + "|" + slurp(file(1)) + "|" + slurp(file(2))); }

TEST(LogHold, ReleasedLinesLandAsIfWrittenOneByOne) {
    // 7 lines turn the ring twice; 250 lines hold more than the sink keeps at
    // once, so some are written before the release.
    for (int count : {7, 250}) {
        SCOPED_TRACE(count);
        sandbox::TempDir plain_dir;
        mkdir("LOG", 0755);
        ASSERT_EQ(sandbox::in_child([count] {
                      start_files(200);
                      lines(count);
                      return 0;
                  }),
                  0);
        std::string expected = ring();
        ASSERT_NE(expected.find("line " + std::to_string(count - 1)), std::string::npos);

        sandbox::TempDir held_dir;
        mkdir("LOG", 0755);
        ASSERT_EQ(sandbox::in_child([count] {
                      start_files(200);
                      LOG_Hold();
                      lines(count);
                      // Nothing is written while a few lines are held.
                      if (count < 10 && access(file(0).c_str(), F_OK) == 0) return 1;
                      LOG_Release();
                      return 0;
                  }),
                  0);
        EXPECT_EQ(ring(), expected);
    }
}

TEST(LogHold, ReleaseEndsHoldingAndConsoleLinesAreNeverHeld) {
    sandbox::TempDir dir;
    mkdir("LOG", 0755);
    ASSERT_EQ(sandbox::in_child([] {
                  start_files(8000);
                  LOG_Hold();
                  LOG_Release();
                  LOG_PrintLog(LOG_ERROR, u(" after release\n"));
                  LOG_Destroy();
                  return 0;
              }),
              0);
    EXPECT_EQ(mask(slurp(file(0))), "[T] [ERROR]  after release\n");

    ASSERT_EQ(sandbox::in_child(
                  []() -> int {
                      LOG_SetPrintLogPlaceFlag(0);
                      LOG_Hold();
                      LOG_PrintLog(LOG_ERROR, u(" on the console\n"));
                      fflush(stdout);
                      _exit(0);  // never released: a held console line would be lost
                  },
                  "out"),
              0);
    EXPECT_EQ(mask(slurp("out")), "[T] [ERROR]  on the console\n");
}

}  // namespace
