// The static-file lookup the dispatcher runs: what find_file and file_status_of
// return for every kind of path, the bodies of every size, the files refused,
// and that a lookup never writes a line.
#include "static_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "config.h"
#include "sandbox.h"

using sandbox::CaptureStdout;
using sandbox::write_file;

namespace {

std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

const char* outcome_name(FileOutcome o) {
    switch (o) {
        case FileOutcome::found:
            return "found";
        case FileOutcome::no_status:
            return "no_status";
        case FileOutcome::not_servable:
            return "not_servable";
    }
    return "?";
}

class StaticFileLookup : public ::testing::Test {
   protected:
    void SetUp() override { mkdir("site", 0755); }
    sandbox::TempDir dir;
    std::vector<char> body = std::vector<char>(kConnectionBufSize, 'z');
};

// Every kind of path, for a head (no body) and for a body: the outcome, the
// reason, and nothing left open but a large body's descriptor.
TEST_F(StaticFileLookup, OutcomesAndReasons) {
    write_file("site/plain.txt", "x");
    mkdir("site/sub", 0755);
    symlink("loop_b", "site/loop_a");
    symlink("loop_a", "site/loop_b");
    ASSERT_EQ(mkfifo("site/pipe", 0644), 0);
    struct Case {
        const char* path;
        FileOutcome outcome;
        int err;
    } cases[] = {
        {"site/plain.txt", FileOutcome::found, 0},
        {"site/missing.html", FileOutcome::no_status, ENOENT},
        {"site/plain.txt/x", FileOutcome::no_status, ENOTDIR},
        {"site/loop_a", FileOutcome::no_status, ELOOP},
        {"site/sub", FileOutcome::not_servable, EISDIR},
        {"site/pipe", FileOutcome::not_servable, 0},  // opened without waiting, then refused
        {"site/plain.txt", FileOutcome::found, 0},
    };
    alarm(5);  // a lookup blocked on the FIFO ends the run instead of hanging it
    for (bool with_body : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.path) + (with_body ? " with body" : " head"));
            CaptureStdout out;
            FileFound f = find_file(c.path, with_body ? body.data() : nullptr);
            std::string printed = out.finish();  // checks run with standard output back
            EXPECT_EQ(printed, "") << "a lookup writes no line";
            EXPECT_STREQ(outcome_name(f.outcome), outcome_name(c.outcome));
            EXPECT_EQ(f.err, c.err);
            EXPECT_EQ(f.fd, -1);
            EXPECT_EQ(f.length, c.outcome == FileOutcome::found && with_body ? 1 : 0);
            FileFound status = file_status_of(c.path);
            bool stat_fails = c.outcome == FileOutcome::no_status;
            EXPECT_STREQ(outcome_name(status.outcome),
                         outcome_name(stat_fails ? FileOutcome::no_status : FileOutcome::found));
            EXPECT_EQ(status.err, stat_fails ? c.err : 0);
        }
    }
    alarm(0);
}

TEST_F(StaticFileLookup, StatusOfAFoundFile) {
    write_file("site/page.html", "<p>hi</p>\n");
    struct stat st;
    ASSERT_EQ(stat("site/page.html", &st), 0);
    FileFound f = find_file("site/page.html", nullptr);
    ASSERT_EQ(f.outcome, FileOutcome::found);
    EXPECT_EQ(f.st.st_ino, st.st_ino);
    EXPECT_EQ(f.st.st_size, 10);
    EXPECT_EQ(f.st.st_mtim.tv_sec, st.st_mtim.tv_sec);
}

// Root reads past permissions: these run in a child that switched to nobody.
TEST_F(StaticFileLookup, PermissionDenied) {
    if (std::string why = sandbox::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
    mkdir("site/locked", 0700);
    write_file("site/locked/f.html", "x");
    write_file("site/secret.txt", "top secret");
    chmod("site/secret.txt", 0600);
    int result = sandbox::in_child([] {
        if (!sandbox::drop_root()) return 99;
        char into[kConnectionBufSize];
        FileFound locked = find_file("site/locked/f.html", into);
        FileFound secret = find_file("site/secret.txt", into);
        bool ok = locked.outcome == FileOutcome::no_status && locked.err == EACCES &&
                  secret.outcome == FileOutcome::not_servable && secret.err == EACCES &&
                  secret.fd == -1;
        return ok ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
}

// The body always holds the file's bytes exactly, and length counts them.
TEST_F(StaticFileLookup, BodiesOfEverySize) {
    struct Case {
        const char* desc;
        std::string bytes;
        bool streamed;
    } cases[] = {
        {"empty", "", false},
        {"NUL bytes inside", std::string("GIF89a\0\0\x01\0;", 11), false},
        {"largest in the record", patterned(kBodyMax), false},
        {"one byte more is streamed", patterned(kBodyMax + 1), true},
        {"1 MiB", patterned(1 << 20), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        write_file("site/f.bin", c.bytes);
        FileFound f = find_file("site/f.bin", body.data());
        ASSERT_EQ(f.outcome, FileOutcome::found);
        EXPECT_EQ(f.length, static_cast<long long>(c.bytes.size()));
        if (c.streamed) {
            ASSERT_GE(f.fd, 0);
            EXPECT_NE(fcntl(f.fd, F_GETFD) & FD_CLOEXEC, 0);
            std::string got(c.bytes.size() + 1, '\0');
            EXPECT_EQ(pread(f.fd, got.data(), got.size(), 0), static_cast<ssize_t>(c.bytes.size()));
            got.resize(c.bytes.size());
            EXPECT_TRUE(got == c.bytes);
            close(f.fd);
        } else {
            EXPECT_EQ(f.fd, -1);
            EXPECT_TRUE(std::string(body.data(), c.bytes.size()) == c.bytes);
            EXPECT_EQ(body[c.bytes.size()], '\0');
        }
        // A head finds the same file and keeps nothing open.
        FileFound head = find_file("site/f.bin", nullptr);
        EXPECT_EQ(head.outcome, FileOutcome::found);
        EXPECT_EQ(head.fd, -1);
        EXPECT_EQ(head.length, 0);
        EXPECT_EQ(head.st.st_size, static_cast<off_t>(c.bytes.size()));
    }
}

}  // namespace
