// A real client judges the framing: curl fetches files, large ones included,
// heads, the echo and a program's answer, and reuses a kept-alive connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace vant {
namespace {

CommandResult curl(std::vector<std::string> args) {
    std::vector<std::string> all = {"curl", "-s", "--max-time", "10", "-A", "vant-test"};
    all.insert(all.end(), args.begin(), args.end());
    return run_command(all);
}

const std::string kBase = "http://127.0.0.1:9999";
const std::string kPage = "<p>page</p>\n";

// The SHA-256 of what a shell command writes, as sha256sum prints it.
std::string sha256_of(const std::string& command) {
    CommandResult hashed = run_command({"sh", "-c", command + " | sha256sum"});
    return hashed.status == 0 ? hashed.out : "failed: " + command;
}

// A file of `mib` MiB in which every 4 KiB block differs from every other, so
// a lost, repeated or misplaced block changes the hash; written with large writes.
void write_numbered(const std::string& path, int mib) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    std::string chunk(1 << 20, '\0');
    for (int m = 0; m < mib; ++m) {
        for (size_t block = 0; block < chunk.size(); block += 4096) {
            snprintf(chunk.data() + block, 4096, "block %d.%zu\n", m, block);
            chunk[block + 4095] = static_cast<char>(m * 31 + static_cast<int>(block / 4096));
        }
        ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    close(fd);
}

class Curl : public ServerTest {
   protected:
    void populate(Site& site) override {
        site.put("static_site/index.html", kPage);
        site.copy_from_source("static_site/images/vant_header.png");
        site.put("cgi/body", kBodyProgram, 0755);
        for (const char* name : {"cgi/hello", "cgi/form"}) site.copy_from_source(name);
    }
};

TEST_F(Curl, GetFileAndImage) {
    CommandResult page = curl({"-i", kBase + "/"});
    EXPECT_EQ(page.status, 0);
    EXPECT_EQ(mask_dates(page.out), head_200(kPage.size(), "text/html") + kPage);

    std::string png = slurp(site_.path("static_site/images/vant_header.png"));
    CommandResult image = curl({kBase + "/images/vant_header.png"});
    EXPECT_EQ(image.status, 0);
    EXPECT_EQ(image.out, png);
}

// Files too large for the record's buffer are streamed from the file: one byte
// over the buffer, 1 MiB and 100 MiB arrive whole, also one after another on
// one kept-alive connection.
TEST_F(Curl, LargeFilesArriveWhole) {
    std::string odd(29999, 'x');
    for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<char>(i * 7 % 251);
    site_.put("static_site/odd.bin", odd);
    write_numbered(site_.path("static_site/one.bin"), 1);
    write_numbered(site_.path("static_site/hundred.bin"), 100);

    const std::vector<std::string> names = {"odd.bin", "one.bin", "hundred.bin"};
    std::string all_files, all_urls;
    for (const std::string& name : names) {
        std::string file = site_.path("static_site/" + name);
        EXPECT_EQ(sha256_of("curl -s --max-time 20 " + kBase + "/" + name),
                  sha256_of("cat " + file))
            << name;
        all_files += " " + file;
        all_urls += " " + kBase + "/" + name;
    }
    EXPECT_EQ(sha256_of("curl -s --max-time 30" + all_urls), sha256_of("cat" + all_files));

    // The three single fetches, then the three of the kept-alive connection.
    std::string three = log_200(kClient, "GET", "/odd.bin", 29999) +
                        log_200(kClient, "GET", "/one.bin", 1 << 20) +
                        log_200(kClient, "GET", "/hundred.bin", 100LL << 20);
    EXPECT_EQ(await_log(site_, 0, three + three), three + three);
}

TEST_F(Curl, HeadWithDashI) {
    CommandResult head = curl({"-I", kBase + "/index.html"});
    EXPECT_EQ(head.status, 0);
    EXPECT_EQ(mask_dates(head.out), head_200(kPage.size(), "text/html"));
    std::string line = log_200(kClient, "HEAD", "/index.html", 0);
    EXPECT_EQ(await_log(site_, 0, line), line);
}

TEST_F(Curl, KeptAliveConnectionReused) {
    CommandResult both = curl({"-v", kBase + "/", kBase + "/index.html"});
    EXPECT_EQ(both.status, 0);
    EXPECT_EQ(both.out, kPage + kPage);
    std::string lines = log_200(kClient, "GET", "/index.html", kPage.size()) +
                        log_200(kClient, "GET", "/index.html", kPage.size());
    EXPECT_EQ(await_log(site_, 0, lines), lines);
}

TEST_F(Curl, PostToEchoAndToProgram) {
    // The echo has no status line: to curl it is an answer of the oldest form,
    // whose end is the close.
    CommandResult echo = curl({"--http0.9", "--data", "a=1&b=2", kBase + "/echo"});
    EXPECT_EQ(echo.status, 0);
    EXPECT_EQ(echo.out,
              "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:9999\r\nUser-Agent: vant-test\r\n"
              "Accept: */*\r\nContent-Length: 7\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n\r\na=1&b=2");

    CommandResult program = curl({"-i", "--data", "name=vant", kBase + "/cgi/body"});
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.out, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nname=vant");
    EXPECT_EQ(site_.log(), "");
}

TEST_F(Curl, SampleProgramsAnswer) {
    CommandResult hello = curl({"-i", kBase + "/cgi/hello"});
    EXPECT_EQ(hello.status, 0);
    EXPECT_EQ(hello.out, program_output("cgi/hello"));

    // curl sends the form as a browser would; the page shows the decoded fields.
    CommandResult form = curl({"--data-urlencode", "name=Ann & <Lee>", kBase + "/cgi/form"});
    EXPECT_EQ(form.status, 0);
    EXPECT_NE(form.out.find("<tr><td>name</td><td>Ann &amp; &lt;Lee&gt;</td></tr>"),
              std::string::npos)
        << form.out;
}

TEST_F(Curl, ExpectContinueAnsweredAtOnce) {
    // curl waits up to 1 s for the interim answer before it sends the body.
    CommandResult form =
        curl({"-H", "Expect: 100-continue", "--data", "note=" + std::string(2043, 'x'), "-o",
              "/dev/null", "-w", "%{http_code} %{time_total}", kBase + "/cgi/form"});
    EXPECT_EQ(form.status, 0);
    ASSERT_TRUE(form.out.starts_with("200 ")) << form.out;
    EXPECT_LT(std::stod(form.out.substr(4)), 0.8) << form.out;
}

TEST_F(Curl, ErrorAnswersEndAtTheClose) {
    CommandResult missing = curl({"-i", kBase + "/missing"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace vant
