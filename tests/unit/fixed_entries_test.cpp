// The fixed static-file entry points (src/fixed_entries.cpp): file_status and
// the two 200 builders run the server's lookup and write the dispatcher's
// file 404 line themselves, naming the client given to file_status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "log_sites.h"
#include "respond.h"
#include "sandbox.h"

using sandbox::CaptureStdout;
using sandbox::mask;
using sandbox::write_file;

namespace {

std::string log_404(int client, const std::string& path, const std::string& why, LogSite site) {
    return "[T] [ERROR]  [client " + std::to_string(client) + "]\r\n\t[404 Not Found]  " + path +
           ":" + why + "  [" + log_site(site).file + "] [line:N] [" + log_site(site).func + "]\n";
}

std::string head_of(Respond* r) {
    std::string buf(29999, '\0');
    respond2buf(r, buf.data());
    return buf.c_str();
}

TEST(FixedEntries, FileStatusResultsAndLines) {
    sandbox::TempDir dir;
    mkdir("site", 0755);
    write_file("site/plain.txt", "x");
    struct Case {
        const char* path;
        int result;
        const char* why;  // "" for no line
    } cases[] = {
        {"site/plain.txt", 0, ""},
        {"site/missing.html", 2, " No such file or directory"},
        {"site/plain.txt/x", 20, "  Not a directory"},
        {"site/plain.txt", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CaptureStdout out;
        int result = file_status(c.path, 7);
        std::string printed = mask(out.finish());  // checks run with standard output back
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(printed, c.result == 0 ? "" : log_404(7, c.path, c.why, LogSite::file_status));
    }
}

// Paths that pass file_status but cannot be served: a plain 404 record and one
// line in the builder's name, for the client given to file_status.
TEST(FixedEntries, BuildersServeOrFallBackTo404) {
    sandbox::TempDir dir;
    mkdir("site", 0755);
    mkdir("site/sub", 0755);
    for (bool get : {true, false}) {
        auto builder = get ? respond_GET_200 : respond_HEAD_200;
        LogSite site = get ? LogSite::respond_GET_200 : LogSite::respond_HEAD_200;
        SCOPED_TRACE(log_site(site).func);
        struct Case {
            const char* path;
            bool remove_first;
            const char* why;  // "" when served
        } cases[] = {
            {"site/sub", false, " Is a directory"},
            {"site/gone.html", true, " No such file or directory"},
            {"site/page.html", false, ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            write_file("site/gone.html", "x");
            write_file("site/page.html", "<p>x</p>\n");
            Respond* r = init_respond();
            CaptureStdout out;
            int status = file_status(c.path, 9);
            if (c.remove_first) unlink(c.path);
            builder(r, c.path);
            std::string printed = mask(out.finish());  // checks run with standard output back
            ASSERT_EQ(status, 0);
            if (*c.why == '\0') {
                EXPECT_EQ(printed, "");
                EXPECT_TRUE(respond_served(r));
                EXPECT_EQ(r->content_length, get ? 9 : 0);
                if (get) {
                    EXPECT_STREQ(r->message_body, "<p>x</p>\n");
                }
            } else {
                EXPECT_EQ(printed, log_404(9, c.path, c.why, site));
                EXPECT_FALSE(respond_served(r));
                EXPECT_EQ(head_of(r), "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
                EXPECT_EQ(r->content_length, 0);
                EXPECT_EQ(r->body_fd, -1);
            }
            free_respond(r);
        }
    }
}

}  // namespace
