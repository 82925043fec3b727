// System test harness: a fresh working directory with static_site/, cgi/ and
// LOG/, the real vant_server started in it with its output captured, raw TCP
// clients on 127.0.0.1:9999, and masks for the clock-dependent bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vant {

constexpr int kPort = 9999;

std::string slurp(const std::string& path);
// The monotonic clock in milliseconds.
long long clock_ms();
void pause_ms(int ms);
// Listens on port 9999 on every address, as another server would: the
// descriptor, or -1.
int take_port();
void write_file(const std::string& path, const std::string& bytes, int mode = 0644);

// A temporary working directory for one server; removed on destruction.
class Site {
   public:
    Site();
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
    // Writes a file under the site (directories made as needed).
    void put(const std::string& rel, const std::string& bytes, int mode = 0644) const;
    // Copies a file of the source tree (relative to the repository) into the site.
    void copy_from_source(const std::string& rel) const;
    std::string log() const { return slurp(path("LOG/run_ 0.log")); }

   private:
    std::string dir_;
};

// The vant_server binary running in a Site, stdout and stderr captured to files.
class Server {
   public:
    explicit Server(const Site& site) : site_(site) {}
    ~Server() { stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Starts the server and waits (bounded) until port 9999 accepts. False,
    // with the reason in *why, when it exited early or never listened.
    bool start(std::string* why);
    // Spawns the server without waiting for the port. max_fds > 0 limits the
    // descriptors it may hold.
    void spawn(int max_fds = 0);
    // Waits up to ms for the server to exit; its exit status, or -1.
    int wait_exit(int ms);
    // Ends the server. Returns the sanitizer report found on its stderr, or "".
    std::string stop();
    std::string out() const { return slurp(site_.path("server.out")); }
    // Its stderr (without memcheck's own lines in valgrind mode).
    std::string err() const;
    bool running() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // Runs the server under this user and group id (set before start; as root).
    void run_as(int uid) { uid_ = uid; }
    // Limits the processes its user may have (RLIMIT_NPROC; set before start,
    // with run_as: root is not held to it). The server runs without memcheck.
    void limit_processes(int n) { nproc_ = n; }
    // Starts the server with descriptors 0, 1 and 2 closed (and without memcheck,
    // which needs them); out() and err() are then empty.
    void close_standard_streams() { closed_streams_ = true; }
    // Starts the server with standard output on a pipe that nobody reads (set
    // before start); out() is then empty.
    void output_to_unread_pipe() { unread_pipe_ = true; }
    // What that pipe holds now, taken out of it without waiting.
    std::string take_pipe_output();
    // Starts the server as process 1 of a new PID namespace (unshare -p -f
    // --mount-proc; without memcheck). pid() is then unshare's.
    void run_as_process_one() { as_init_ = true; }
    // The server's own process: pid(), or the child unshare started (bounded
    // wait; -1 if none appeared).
    int server_pid() const;

   private:
    const Site& site_;
    int pid_ = -1;
    int uid_ = -1;
    int nproc_ = 0;
    bool memcheck_ = false;  // runs under valgrind memcheck
    bool closed_streams_ = false;
    bool unread_pipe_ = false;
    bool as_init_ = false;
    int pipe_reader_ = -1;  // the read end of the unread pipe, held open
};

// Waits up to ms until the server process pid holds no socket but the
// listening one and is blocked waiting for the next client: it has done
// everything the connections before asked of it. False on time-out.
bool await_idle(int pid, int ms);

// True when the servers run under valgrind memcheck (VANT_VALGRIND=1): stop()
// then also reports any memcheck error or definitely lost block, found in the
// server's stderr.
bool under_valgrind();

// One TCP connection to the server. Every wait has a deadline.
class Client {
   public:
    Client();  // connects (retrying briefly while the listen queue is full)
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    bool send_bytewise(const std::string& bytes);  // one write per byte
    void shutdown_write();
    void close_now();
    // Closes with a reset (SO_LINGER 0) instead of an orderly close.
    void reset();
    // Everything until the server closes (or the deadline passes).
    std::string read_all(int ms = 5000);
    // Exactly n bytes, fewer if the connection ends or the deadline passes.
    std::string read_n(size_t n, int ms = 5000);
    // Whatever arrives within ms.
    std::string read_for(int ms);
    // True when the server closed its end within ms (after any pending bytes).
    bool closed_within(int ms);
    // Everything until the server closes (or the deadline passes), counted
    // but not kept: its size, and its first and last `keep` bytes. A reader
    // that keeps hundreds of megabytes stalls while its string grows.
    struct Tally {
        size_t size = 0;
        std::string head, tail;
    };
    Tally read_tally(int ms, size_t keep);

   private:
    int fd_ = -1;
    bool eof_ = false;
};

// A command's exit status (-1 when it did not exit) and standard output.
struct CommandResult {
    int status = -1;
    std::string out;
};
// Runs args (args[0] found on PATH) with `input` on its standard input, its
// standard output captured and its standard error dropped; bounded: output is read for ms at most.
CommandResult run_command(std::vector<std::string> args, const std::string& input = "",
                          int ms = 30000);

// Reads one answer framed by its Content-Length (head_only: a HEAD answer,
// whose length names no body that follows).
std::string read_framed(Client& client, bool head_only = false);

// The bytes of a 200 answer's head as the server sends it, with the Date and
// Last-modified values replaced by "D".
std::string head_200(long long length, const std::string& content_type);
// Replaces the values of Date and Last-modified lines by "D".
std::string mask_dates(const std::string& bytes);
// Replaces each log time stamp "[YYYY-MM-DD HH:MM:SS ZONE]" by "[T]", and the
// source line of each reporter by "[line:N]": lines move with the code, and
// one test (Answers.ReporterLineIsTheSourceLine) checks a site's exact line.
std::string mask_stamps(const std::string& log);
// What the log gained after its first `from` bytes, stamps masked, once that
// equals `expected` or ms have passed. A request's line is written once its
// answer is on the wire, so a client holding the answer may look too early.
std::string await_log(const Site& site, size_t from, const std::string& expected, int ms = 2000);
// Line number of the first line at or after the one holding `anchor` that
// holds `marker`, in a file of the source tree: where a log line is reported.
int source_line(const std::string& rel, const std::string& anchor, const std::string& marker);

// The server's open descriptors as "N -> target", sorted, but for the log file
// the sink keeps open, once it is back at accept: no socket but the listening
// one, none closing, the same in two looks (bounded wait: it may still be
// ending a connection).
std::vector<std::string> settled_descriptors(int pid);
// Every process whose parent is pid, zombies included, as "pid state".
std::vector<std::string> children(int pid);

// The reporter fields that end a log line reported in src/<file> by func,
// line masked (see mask_stamps): "  [file] [line:N] [func]\n". Tests write
// both names out: they are the log's text, not the server's table of sites.
std::string reporter(const std::string& file, const std::string& func);
// The dispatcher's log lines, as they stand in the log file after mask_stamps;
// log_unservable is a file answered 404, `why` the text after "PATH:", `at`
// the reporter fields of the site that logs it.
std::string log_400(int client);
std::string log_501(int client, const std::string& method);
std::string log_505(int client, const std::string& version);
std::string log_200(int client, const std::string& method, const std::string& uri,
                    long long length);
std::string log_refused(int client, const std::string& uri);
std::string log_missing(int client, const std::string& path);
std::string log_unservable(int client, const std::string& path, const std::string& why,
                           const std::string& at);

// True when a command of that name is on PATH.
bool have_program(const std::string& name);

// What a program of the source tree (relative to the repository) writes when
// run with an empty environment and no input: the bytes the server must relay.
std::string program_output(const std::string& rel);

// A CGI program that answers 200 with its standard input as the body. CGI
// programs get the CGI variables alone as their environment, so fixtures name
// every tool by its full path.
inline const std::string kBodyProgram =
    "#!/bin/sh\nbody=$(/bin/cat)\n"
    "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\n\\r\\n%s' ${#body} \"$body\"\n";

// A test with its own site and a running server. Fixtures override populate()
// to lay out files before the server starts; teardown fails the test when the
// server's stderr holds a sanitizer report.
class ServerTest : public ::testing::Test {
   protected:
    virtual void populate(Site& site) { (void)site; }
    void SetUp() override;
    void TearDown() override;
    Site site_;
    Server server_{site_};
};

// The client number of every connection in these tests: descriptors 0-2 are
// the standard streams and 3 the listening socket.
constexpr int kClient = 4;

}  // namespace vant
