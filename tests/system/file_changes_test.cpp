// Files changed on disk while the server runs: the request after a change,
// on the connection that saw the file before and on a fresh one, is answered
// with the file as it now is, byte for byte, however the change was made.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "harness.h"

namespace vant {
namespace {

class FileChanges : public ServerTest {
   protected:
    void populate(Site& site) override {
        site.put("static_site/page.txt", "first version\n");
        site.put("static_site/dir/inner.txt", "inner, first\n");
        site.put("static_site/other.txt", "other content\n");
    }
};

const std::string k404 = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";

std::string answer_200(const std::string& body) { return head_200(body.size(), "text/txt") + body; }

// One GET on client: its answer, dates masked (a 404 ends the connection).
std::string get(Client& client, const std::string& path, bool closes = false) {
    if (!client.send("GET " + path + " HTTP/1.1\r\n\r\n")) return "(send failed)";
    return mask_dates(closes ? client.read_all() : read_framed(client));
}

struct Change {
    const char* desc;
    const char* path;                         // the URI asked for
    std::function<void(const Site&)> change;  // made between the two requests
    std::string after;                        // the answer after the change
};

// Each change is made right after the file was served, within the same
// second, so no time stamp of the file tells the change apart.
TEST_F(FileChanges, AnsweredAsTheFileNowIs) {
    const Change changes[] = {
        {"rewritten in place, same size", "/page.txt",
         [](const Site& site) { site.put("static_site/page.txt", "FIRST VERSION\n"); },
         answer_200("FIRST VERSION\n")},
        {"grown by an append", "/page.txt",
         [](const Site& site) {
             FILE* f = fopen(site.path("static_site/page.txt").c_str(), "a");
             fputs("and more\n", f);
             fclose(f);
         },
         answer_200("first version\nand more\n")},
        {"cut to nothing", "/page.txt",
         [](const Site& site) { truncate(site.path("static_site/page.txt").c_str(), 0); },
         answer_200("")},
        {"replaced by a rename over it, same size", "/page.txt",
         [](const Site& site) {
             rename(site.path("static_site/other.txt").c_str(),
                    site.path("static_site/page.txt").c_str());
         },
         answer_200("other content\n")},
        {"replaced by a link to another file", "/page.txt",
         [](const Site& site) {
             symlink("other.txt", site.path("static_site/link").c_str());
             rename(site.path("static_site/link").c_str(),
                    site.path("static_site/page.txt").c_str());
         },
         answer_200("other content\n")},
        {"removed", "/page.txt",
         [](const Site& site) { unlink(site.path("static_site/page.txt").c_str()); }, k404},
        {"its directory moved away and another put in its place", "/dir/inner.txt",
         [](const Site& site) {
             rename(site.path("static_site/dir").c_str(), site.path("static_site/old").c_str());
             site.put("static_site/dir/inner.txt", "inner, second\n");
         },
         answer_200("inner, second\n")},
    };
    for (const Change& c : changes) {
        for (bool fresh : {false, true}) {
            SCOPED_TRACE(std::string(c.desc) + (fresh ? ", asked on a fresh connection"
                                                      : ", asked on the same connection"));
            unlink(site_.path("static_site/page.txt").c_str());  // may be a link
            std::filesystem::remove_all(site_.path("static_site/old"));
            populate(site_);
            Client first;
            const std::string before = get(first, c.path);
            ASSERT_EQ(before, answer_200(c.path == std::string("/page.txt") ? "first version\n"
                                                                           : "inner, first\n"));
            ASSERT_EQ(get(first, c.path), before);  // now answered from memory
            c.change(site_);
            const bool closes = c.after == k404;
            if (fresh) {
                Client second;
                EXPECT_EQ(get(second, c.path, closes), c.after);
            } else {
                EXPECT_EQ(get(first, c.path, closes), c.after);
            }
        }
    }
    // However often the cache started afresh, the server holds one watch for
    // it and one for the log at most.
    int watches = 0;
    const std::string fds = "/proc/" + std::to_string(server_.pid()) + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds)) {
        std::error_code ec;
        watches += std::filesystem::read_symlink(fd.path(), ec) == "anon_inode:inotify";
    }
    EXPECT_LE(watches, 2);
}

// A file changed again and again, each time within the same second and
// keeping its size: every answer has the bytes of the last change.
TEST_F(FileChanges, EveryChangeInOneSecondIsSeen) {
    Client client;
    for (char c = 'a'; c <= 'z'; ++c) {
        const std::string body(14, c);
        site_.put("static_site/page.txt", body);
        ASSERT_EQ(get(client, "/page.txt"), answer_200(body));
        ASSERT_EQ(get(client, "/page.txt"), answer_200(body));
    }
}

}  // namespace
}  // namespace vant
