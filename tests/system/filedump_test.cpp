// filedump: the byte count and the bytes up to the first NUL, for the sample
// site's header image and for fixture files (a second build of the tool reads
// its fixture path), and its failure when the file cannot be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Outcome {
    int status;  // exit status, -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// A path that cannot be opened gives an empty string, not an error, so a missing file and an empty
// one look alike to the caller.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The child's output goes to files in a directory named after this process, which the end of each
// call removes, so calls in one process must follow one another.
Outcome run_tool(const char* program) {
    std::string dir =
        std::filesystem::temp_directory_path() / ("filedump-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string out = dir + "/out", err = dir + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        // _exit skips the exit handlers and stdio buffers copied from the test process. 120 marks
        // a failed redirection, 121 a failed exec.
        if (o < 0 || e < 0 || in < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(in, 0) < 0)
            _exit(120);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(121);
    }
    int status = 0;
    // The order matters: a failed fork gives -1, which waitpid would take as any child, and status
    // means nothing until waitpid has filled it in.
    bool exited = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    Outcome result{exited ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
    std::filesystem::remove_all(dir);
    return result;
}

TEST(Filedump, HeaderImageShowsItsSizeAndTheBytesBeforeTheFirstNul) {
    std::string image = slurp(VANT_SOURCE_DIR "static_site/images/vant_header.png");
    // The lower bound catches an unreadable image, which slurp returns as empty; the upper keeps
    // it below the 29999 bytes at which the tool's count stops.
    ASSERT_GT(image.size(), 1000u);
    ASSERT_LT(image.size(), 29999u);
    Outcome r = run_tool(VANT_FILEDUMP);
    EXPECT_EQ(r.status, 0);
    // The eight signature bytes of a PNG are followed by a four-byte chunk length whose first byte
    // is zero, so the text ends there.
    EXPECT_EQ(r.out, std::to_string(image.size()) + "\n" + "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(r.err, "");
}

// One test for every fixture case: they share the one compiled-in file.
TEST(Filedump, FixtureFiles) {
    const std::string images = VANT_FILEDUMP_FIXTURE_DIR "static_site/images";
    const std::string path = images + "/vant_header.png";
    struct Case {
        const char* desc;
        std::string bytes;
        // The count covers bytes past a NUL, the text does not: nine bytes with the fifth NUL give
        // 9, then abcd.
        std::string out;
    } cases[] = {
        {"empty file", "", "0\n"},
        {"ten bytes of text", "0123456789", "10\n0123456789"},
        {"fifth byte NUL", std::string("abcd\0efgh", 9), "9\nabcd"},
        {"larger than the buffer", std::string(40000, 'x'), "29999\n" + std::string(29999, 'x')},
    };
    std::filesystem::remove_all(images);
    std::filesystem::create_directories(images);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before the tool starts.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        Outcome r = run_tool(VANT_FILEDUMP_FIXTURE);
        EXPECT_EQ(r.status, 0);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing some 30000 characters.
        EXPECT_TRUE(r.out == c.out) << r.out.substr(0, 80);
        EXPECT_EQ(r.err, "");
    }

    struct Failure {
        const char* desc;
        bool as_directory;  // else missing
        // Only the start of the message; for a directory it stops before the verb, as opening one
        // may succeed and reading it then fail.
        const char* message;
    } failures[] = {
        {"missing file", false, "filedump: cannot open "},
        {"a directory in its place", true, "filedump: cannot "},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.desc);
        std::filesystem::remove_all(path);
        if (f.as_directory) std::filesystem::create_directory(path);
        Outcome r = run_tool(VANT_FILEDUMP_FIXTURE);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(f.message, 0), 0u) << r.err;
    }
    std::filesystem::remove_all(images);
}

}  // namespace
