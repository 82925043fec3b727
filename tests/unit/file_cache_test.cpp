// Small files answered from memory: a file that changed since it was last
// served, in place or by a rename over it, within the same second, is
// answered with its new bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config.h"
#include "sandbox.h"
#include "static_file.h"

using sandbox::write_file;

namespace {

// The body a GET of path finds, as the dispatcher looks it up.
std::string get(const char* path) {
    static char body[kConnectionBufSize];
    FileFound f = find_file(path, body);
    if (f.outcome != FileOutcome::found || f.fd >= 0) return "(404)";
    return std::string(body, static_cast<size_t>(f.length));
}

TEST(FileCache, ChangedFilesAreReadAgain) {
    sandbox::TempDir dir;
    mkdir("site", 0755);
    mkdir("LOG", 0755);
    write_file("site/a.txt", "first version\n");
    write_file("site/b.txt", "other content\n");
    ASSERT_EQ(get("site/a.txt"), "first version\n");
    ASSERT_EQ(get("site/a.txt"), "first version\n");

    write_file("site/a.txt", "FIRST VERSION\n");  // same size, rewritten in place
    EXPECT_EQ(get("site/a.txt"), "FIRST VERSION\n");
    ASSERT_EQ(rename("site/b.txt", "site/a.txt"), 0);  // another file of the same size
    EXPECT_EQ(get("site/a.txt"), "other content\n");
    ASSERT_EQ(unlink("site/a.txt"), 0);
    EXPECT_EQ(get("site/a.txt"), "(404)");
}

}  // namespace
