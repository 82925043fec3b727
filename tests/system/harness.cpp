// System test harness: sites, the server process, raw clients and masks.
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>

#include "netns.h"

namespace vant {

namespace fs = std::filesystem;

namespace {

// Port 9999 is this process's own, before any test (or thread) starts.
[[maybe_unused]] const bool own_network = enter_own_network();

}  // namespace

// Monotonic rather than wall-clock time, so a clock adjustment during a test cannot stretch or cut
// a deadline. Whole milliseconds, rounded down: 2 s and 345678901 ns give 2345.
long long clock_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Splits ms because nanosleep rejects a nanosecond field of a full second or more: 1500 becomes 1
// s and 500000000 ns. A signal can end the pause early, since the remainder is not slept.
void pause_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

namespace {

long long now_ms() { return clock_ms(); }

// Takes host in host byte order, so INADDR_LOOPBACK and INADDR_ANY are passed as they stand; the
// conversion to network order happens here.
sockaddr_in port_address(in_addr_t host) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(host);
    return addr;
}

// One attempt without a retry: a descriptor the caller must close, or -1. Client uses it to
// connect, while start() and stop() use it as a probe for whether something listens on the port.
int connect_once() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr = port_address(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // Without TCP_NODELAY the kernel may hold back small writes until earlier ones are
    // acknowledged and merge them, which would defeat send_bytewise.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

}  // namespace

// Reads to the end of the stream instead of asking for a size, so it also works for /proc files,
// which report size 0. A file that cannot be opened gives "", and callers here rely on that for
// missing logs and vanished processes.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& bytes, int mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    // The mode a new file gets from the stream is cut by the umask, and an existing file keeps its
    // old one; chmod sets exactly the mode asked for, such as 0755 for a program.
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

int take_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Lets the bind succeed while connections of an earlier server on this port are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = port_address(INADDR_ANY);
    // The port stays taken until the caller closes the returned descriptor. On failure nothing is
    // left open.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 5) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// ---- Site ---------------------------------------------------------------------

Site::Site() {
    // A writable array, because mkdtemp replaces the X's in place: afterwards tmpl itself holds
    // the directory's name.
    char tmpl[] = "/tmp/vant-system-XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
    for (const char* sub : {"static_site", "cgi", "LOG"}) fs::create_directories(path(sub));
}

Site::~Site() {
    // The overload with an error code reports a failed removal there instead of throwing out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void Site::put(const std::string& rel, const std::string& bytes, int mode) const {
    write_file(path(rel), bytes, mode);
}

void Site::copy_from_source(const std::string& rel) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    // The two parts are joined without a separator, so the slash between them has to come from one
    // of them. copy_file carries the permissions over as well, which keeps a copied CGI program
    // executable.
    fs::copy_file(std::string(VANT_SOURCE_DIR) + rel, path(rel),
                  fs::copy_options::overwrite_existing);
}

// Asks the shell's own lookup, whose status is 0 when the name is found. The name becomes part of
// the shell text, so it must be a plain word.
bool have_program(const std::string& name) {
    return run_command({"sh", "-c", "command -v " + name + " >/dev/null"}).status == 0;
}

std::string program_output(const std::string& rel) {
    // env -i empties the environment and /dev/null gives an immediate end of input. Only standard
    // output goes through the pipe; the program's standard error stays that of the test run.
    std::string command = "/usr/bin/env -i '" + std::string(VANT_SOURCE_DIR) + rel + "' </dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    pclose(pipe);
    return out;
}

namespace {

// True when process pid is blocked in accept or in a poll: waiting for the
// next thing to happen, not in the middle of one.
bool blocked_waiting(int pid) {
    // The kernel puts the number of the system call a process is blocked in first on this line,
    // followed by its arguments, or the word "running" when it is not blocked. On x86-64 a line
    // starting "288 " means accept4. An unreadable file gives "", which has no space and counts as
    // not waiting.
    const std::string call = slurp("/proc/" + std::to_string(pid) + "/syscall");
    const size_t end = call.find(' ');
    if (end == std::string::npos || call.compare(0, 7, "running") == 0) return false;
    const long number = std::strtol(call.substr(0, end).c_str(), nullptr, 10);
    return number == SYS_accept4 || number == SYS_poll || number == SYS_ppoll;
}

// Declared ahead because await_idle needs it, while its definition stands further down beside
// descriptors().
long open_sockets(int pid);

}  // namespace

// Both conditions are needed: a server polling a client is blocked too but holds a second socket,
// and one with only its listening socket may still be finishing work. The pid must be the server's
// own, which under unshare is server_pid() and not pid().
bool await_idle(int pid, int ms) {
    for (long long deadline = now_ms() + ms; now_ms() < deadline; pause_ms(10)) {
        if (blocked_waiting(pid) && open_sockets(pid) == 1) return true;
    }
    return false;
}

// ---- Server -------------------------------------------------------------------

namespace {

// A read of a pipe that returns at once when it is empty.
ssize_t recv_pipe(int fd, char* into, size_t room) {
    pollfd ready{fd, POLLIN, 0};
    // The zero time-out makes poll a mere look. An empty pipe and an ended one both come out as 0,
    // and take_pipe_output stops on either.
    if (poll(&ready, 1, 0) != 1) return 0;
    return read(fd, into, room);
}

}  // namespace

bool under_valgrind() {
    const char* v = getenv("VANT_VALGRIND");
    return v != nullptr && std::string(v) == "1";
}

namespace {

// Memcheck's verdict from the server's stderr, where it writes: "" when its
// error summary says 0 errors (definitely lost blocks count as errors), the
// whole text otherwise, also when there is no summary (the run did not end
// through memcheck).
std::string valgrind_report(const std::string& err) {
    return err.find("ERROR SUMMARY: 0 errors") != std::string::npos ? "" : err;
}

// The server's own lines of its stderr, without memcheck's "==pid==" lines.
std::string without_valgrind(const std::string& err) {
    std::string out;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        // The line keeps its newline, so the kept lines join up unchanged; a last line without one
        // runs to the end of the text.
        end = end == std::string::npos ? err.size() : end + 1;
        std::string_view line(err.data() + at, end - at);
        // A memcheck line has nothing but digits between its two "==" marks. In "==1234== Invalid
        // read" the second mark is at 6 and so is the first non-digit from 2 on, so the line is
        // dropped; in "==x== y" these are 3 and 2, so it is kept.
        size_t mark = line.find("==", 2);
        bool memcheck = line.starts_with("==") && mark != std::string_view::npos &&
                        line.find_first_not_of("0123456789", 2) == mark;
        if (!memcheck) out.append(line);
        at = end;
    }
    return out;
}

// In the server's child before its exec: the descriptor and process limits
// and the user a test asked for (0 or -1: none); exits 126 when one cannot be had.
void limit_child(int max_fds, int nproc, int uid) {
    if (max_fds > 0) {
        // The soft and hard limits are set alike, so an unprivileged server cannot raise the soft
        // one again.
        rlimit limit{static_cast<rlim_t>(max_fds), static_cast<rlim_t>(max_fds)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    if (nproc > 0) {
        rlimit limit{static_cast<rlim_t>(nproc), static_cast<rlim_t>(nproc)};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(126);
    }
    if (uid >= 0) {
        // The order matters: clearing the groups and setting the group id need the privilege that
        // setuid gives up, so setuid comes last.
        if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
            setuid(static_cast<uid_t>(uid)) != 0) {
            dprintf(2, "cannot switch to user %d: %s\n", uid, strerror(errno));
            _exit(126);
        }
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // a change of user clears it
    }
}

// Reads fd until it ends or the deadline (now_ms) has passed.
std::string read_until(int fd, long long deadline) {
    std::string out;
    char chunk[4096];
    for (;;) {
        // The time left is worked out anew each round, so output that trickles in cannot extend
        // the deadline. Whatever arrived before the deadline is still returned.
        const long long left = deadline - now_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

// The parent returns right after the fork with pid_ set; everything below is the child, which has
// to leave through an exec or _exit so that it does not run on as a second test process. Status
// 126 means the setup failed, 127 that the program could not be run.
void Server::spawn(int max_fds) {
    // Empties the stdio buffers before the fork, so the child does not start with a copy of the
    // test run's pending output.
    fflush(nullptr);
    // Memcheck needs descriptors of its own above the limit: a server held to
    // a few runs bare.
    memcheck_ = under_valgrind() && max_fds <= 0 && nproc_ <= 0 && !closed_streams_ && !as_init_;
    int unread[2] = {-1, -1};
    if (unread_pipe_ && pipe(unread) != 0) return;
    pid_ = fork();
    if (pid_ != 0) {
        // The parent keeps only the read end. Holding it open without reading lets the pipe fill
        // up, so the server meets a full pipe and not a broken one.
        if (unread_pipe_) {
            close(unread[1]);
            pipe_reader_ = unread[0];
        }
        return;
    }
    // A test run that dies leaves no server behind holding the port.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The relative names below, and the ones the server opens itself, are resolved in the site
    // from here on.
    if (chdir(site_.dir().c_str()) != 0) _exit(126);
    int out = open("server.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("server.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    close(out);
    close(err);
    // Done after the redirection to server.out, which therefore exists but stays empty.
    if (unread_pipe_ && dup2(unread[1], 1) < 0) _exit(126);
    if (closed_streams_) {
        for (int fd = 0; fd < 3; ++fd) close(fd);
    }
    // The server's client numbers are descriptor numbers: it starts with the
    // three standard streams only, as a shell would start it.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // Placed after the directory change and the opens, which thus run as the starting user and
    // without the lowered descriptor limit.
    limit_child(max_fds, nproc_, uid_);
    if (memcheck_) {
        // Children are not traced: a CGI program is not the server's code.
        // Its report goes to stderr: a log file would take a descriptor the
        // server's client numbers and its CGI programs would see.
        execlp("valgrind", "valgrind", "--leak-check=full", "--errors-for-leak-kinds=definite",
               "--child-silent-after-fork=yes", VANT_SERVER, static_cast<char*>(nullptr));
    } else if (as_init_) {
        execlp("unshare", "unshare", "-p", "-f", "--mount-proc", VANT_SERVER,
               static_cast<char*>(nullptr));
    } else {
        execl(VANT_SERVER, VANT_SERVER, static_cast<char*>(nullptr));
    }
    // Reached only when the exec failed. The message goes to server.err, so start() can quote it
    // when it reports the early exit.
    dprintf(2, "cannot run %s: %s\n", memcheck_ ? "valgrind" : VANT_SERVER, strerror(errno));
    _exit(127);
}

CommandResult run_command(std::vector<std::string> args, const std::string& input, int ms) {
    int out_fds[2];
    int in_fds[2];
    // Close-on-exec keeps the original pipe ends out of the command, while the copies dup2 makes
    // on 0 and 1 lack the flag and survive. If the command inherited the write end of its own
    // input, it would not see that input end.
    if (pipe2(out_fds, O_CLOEXEC) != 0) return {};
    if (pipe2(in_fds, O_CLOEXEC) != 0) {
        close(out_fds[0]);
        close(out_fds[1]);
        return {};
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_fds[0], 0);
        dup2(out_fds[1], 1);
        const int quiet = open("/dev/null", O_WRONLY);  // its diagnostics are not the test's
        if (quiet >= 0) dup2(quiet, 2);
        // The pointers lead into the strings of args, which this function holds by value, so they
        // stay valid up to the exec.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in_fds[0]);
    // While the parent held this write end too, read_until could not see the end of the output and
    // would wait out its full time.
    close(out_fds[1]);
    // The setting applies to the whole process and is not undone; a write to a closed pipe then
    // fails with EPIPE instead of killing the test run.
    signal(SIGPIPE, SIG_IGN);  // a command that does not read its input ends the write
    if (pid > 0 && !input.empty()) {
        [[maybe_unused]] ssize_t n = write(in_fds[1], input.data(), input.size());
    }
    // Gives the command its end of input, without which something like cat would keep waiting.
    close(in_fds[1]);
    CommandResult result;
    if (pid > 0) result.out = read_until(out_fds[0], now_ms() + ms);
    // Closed before the wait: a command still writing after the deadline meets a broken pipe
    // instead of blocking on a full one.
    close(out_fds[0]);
    if (pid < 0) return result;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {  // up to 5 s for it to exit once its output ended
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) pause_ms(10);
    }
    // The second waitpid collects the killed process so that no zombie remains. A death by signal
    // is not an exit, so the status becomes -1.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool Server::start(std::string* why) {
    spawn();
    if (pid_ < 0) {
        *why = "fork failed";
        return false;
    }
    long long deadline = now_ms() + (memcheck_ ? 30000 : 10000);
    // Each round first checks whether the server has died, then tries the port, so a server that
    // fails at startup is reported at once with its output and not after the whole deadline.
    while (now_ms() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The process has been collected and its number may be reused, so stop() must not
            // signal it.
            pid_ = -1;
            *why = "server exited early; stdout: " + out() + " stderr: " + err();
            return false;
        }
        int fd = connect_once();
        if (fd >= 0) {
            // A client that sends nothing: the server goes back to accept. It
            // is waited for until closed, so the test's first client is 4.
            close(fd);
            // The result is not used: the port has accepted, which is enough for a successful
            // start even when the server takes longer to become idle.
            await_idle(server_pid(), memcheck_ ? 10000 : 3000);
            return true;
        }
        pause_ms(10);
    }
    *why = "port 9999 never accepted";
    return false;
}

std::string Server::take_pipe_output() {
    std::string got;
    char chunk[4096];
    // Without an unread pipe, pipe_reader_ is -1 and the result is "". Draining the pipe also
    // makes room, so a server blocked on writing to it can go on.
    for (ssize_t n; pipe_reader_ >= 0 && (n = recv_pipe(pipe_reader_, chunk, sizeof chunk)) > 0;)
        got.append(chunk, static_cast<size_t>(n));
    return got;
}

int Server::server_pid() const {
    if (!as_init_ || pid_ <= 0) return pid_;
    for (int i = 0; i < 500; ++i, pause_ms(10)) {
        std::vector<std::string> kids = children(pid_);
        // An entry looks like "4321 S", and stoi stops at the space, giving 4321.
        if (!kids.empty()) return std::stoi(kids.front());
    }
    return -1;
}

std::string Server::err() const {
    std::string text = slurp(site_.path("server.err"));
    return memcheck_ ? without_valgrind(text) : text;
}

// -1 can mean a time-out, a death by signal or no process to wait for. Callers tell them apart by
// pid_: it is still positive only after a time-out.
int Server::wait_exit(int ms) {
    long long deadline = now_ms() + ms;
    while (pid_ > 0 && now_ms() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        pause_ms(5);
    }
    return -1;
}

// Can be called again, as the destructor does after TearDown: pid_ is then -1, so signals and
// waits on the port are skipped and only the captured stderr is examined once more.
std::string Server::stop() {
    // Closed before the server is asked to end: one blocked on a full pipe is released by the
    // broken pipe and can get to its shutdown.
    if (pipe_reader_ >= 0) {
        close(pipe_reader_);
        pipe_reader_ = -1;
    }
    if (pid_ > 0 && as_init_) kill(server_pid(), SIGTERM);
    if (pid_ > 0) {
        // Memcheck is asked only once the server is back at accept: a signal
        // that lands mid-request leaves blocks that only registers pointed to.
        for (int i = 0; memcheck_ && i < 500 && !blocked_waiting(pid_); ++i) pause_ms(10);
        kill(pid_, SIGTERM);
        // wait_exit also returns -1 for a server that died by a signal, but then pid_ is already
        // cleared; only a real time-out leads to SIGKILL.
        if (wait_exit(memcheck_ ? 30000 : 5000) == -1 && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        // A program child still ending (slow under memcheck when its start
        // failed) holds the listening socket: the next server needs the port.
        for (int i = 0; i < 500; ++i) {
            int fd = connect_once();
            if (fd < 0) break;
            close(fd);
            pause_ms(10);
        }
    }
    if (memcheck_) {
        // Reads the raw file because err() strips memcheck's own lines, including the error
        // summary looked for here.
        std::string report = valgrind_report(slurp(site_.path("server.err")));
        if (!report.empty()) return report;
    }
    std::string text = err();
    for (const char* sign : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
        if (text.find(sign) != std::string::npos) return text;
    }
    return "";
}

// ---- Client -------------------------------------------------------------------

Client::Client() {
    // Up to 200 tries with 10 ms between them. A constructor that gives up raises no error, so the
    // test has to ask connected().
    for (int attempt = 0; attempt < 200 && fd_ < 0; ++attempt) {
        fd_ = connect_once();
        if (fd_ < 0) pause_ms(10);
    }
}

Client::~Client() { close_now(); }

void Client::close_now() {
    if (fd_ >= 0) close(fd_);
    // Forgetting the number makes a second call harmless; otherwise the destructor could close an
    // unrelated descriptor that had taken over the number.
    fd_ = -1;
}

// Repeats until every byte is handed to the kernel, as one call may take only part. MSG_NOSIGNAL
// turns a connection closed by the server into a false result instead of a SIGPIPE. Success does
// not mean that the server has read the bytes.
bool Client::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Client::send_bytewise(const std::string& bytes) {
    for (char byte : bytes) {
        if (!send(std::string(1, byte))) return false;
    }
    return true;
}

// Closes only the sending half: the server sees the end of the input, and its answer can still be
// read.
void Client::shutdown_write() { shutdown(fd_, SHUT_WR); }

void Client::reset() {
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
    linger abort{1, 0};
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close_now();
}

// eof_ stays set once the server's end is seen, so later reads return "" at once, while after a
// time-out reading can be taken up again. With n of 0 the socket is not touched, and a close goes
// unnoticed.
std::string Client::read_n(size_t n, int ms) {
    std::string got;
    long long deadline = now_ms() + ms;
    char chunk[65536];
    while (got.size() < n && !eof_) {
        long long left = deadline - now_ms();
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        // Asks for no more than is missing, so bytes beyond n stay in the socket for the next
        // call; read_framed depends on this.
        size_t want = std::min(sizeof chunk, n - got.size());
        ssize_t r = recv(fd_, chunk, want, 0);
        if (r < 0 && errno == EINTR) continue;
        // A failed recv, such as after a reset, counts as the end just like an orderly close, so
        // closed_within is true for both.
        if (r <= 0) {
            eof_ = true;
            break;
        }
        got.append(chunk, static_cast<size_t>(r));
    }
    return got;
}

// npos is the largest size_t, so the count is out of reach and only the close or the deadline ends
// the read.
std::string Client::read_all(int ms) { return read_n(std::string::npos, ms); }

std::string Client::read_for(int ms) {
    std::string got = read_n(std::string::npos, ms);
    return got;
}

Client::Tally Client::read_tally(int ms, size_t keep) {
    Tally got;
    long long deadline = now_ms() + ms;
    while (!eof_) {
        // Clamped at 0 because the deadline may have passed since the last piece; read_n then
        // returns "" and the loop ends.
        std::string more = read_n(65536, static_cast<int>(std::max(0LL, deadline - now_ms())));
        if (more.empty()) break;
        got.size += more.size();
        if (got.head.size() < keep) got.head += more.substr(0, keep - got.head.size());
        got.tail += more;
        // With keep 4, a tail of "abcd" and a new piece "ef" make "abcdef", and dropping the first
        // 2 bytes leaves "cdef". When the total is below twice keep, head and tail overlap.
        if (got.tail.size() > keep) got.tail.erase(0, got.tail.size() - keep);
    }
    return got;
}

bool Client::closed_within(int ms) {
    // The bytes read here are discarded, so read an answer that still matters before calling this.
    read_n(std::string::npos, ms);
    return eof_;
}

std::string read_framed(Client& client, bool head_only) {
    std::string got;
    // Reads the head one byte at a time so as not to run past the blank line: its end is unknown
    // until seen, and on a kept connection the following bytes may belong to the next answer.
    while (got.find("\r\n\r\n") == std::string::npos && got.size() < 65536) {
        std::string more = client.read_n(1);
        if (more.empty()) return got;
        got += more;
    }
    size_t at = got.find("\r\nContent-Length: ");
    // The searched text is 18 characters long, so at + 18 is the first digit, and stoul stops at
    // the line's end. An answer without the header is taken to have no body.
    size_t length = at == std::string::npos || head_only ? 0 : std::stoul(got.substr(at + 18));
    return got + client.read_n(length);
}

// ---- expected bytes -------------------------------------------------------------

std::string head_200(long long length, const std::string& content_type) {
    // Meant for comparison with bytes that went through mask_dates. The mixed capitals of the
    // header names count, as the comparison is exact.
    return "HTTP/1.1 200 OK\r\nServer: Vant/1.0\r\nDate: D\r\nContent-Length: " +
           std::to_string(length) + "\r\nContent-type: " + content_type +
           "\r\nLast-modified: D\r\nConnection: keep-alive\r\nAccept-Ranges: bytes\r\n\r\n";
}

std::string mask_dates(const std::string& bytes) {
    static const std::regex date("(\r\n(Date|Last-modified): )[^\r\n]*");
    size_t head = bytes.find("\r\n\r\n");  // only heads carry dates; bodies may be large
    if (head == std::string::npos) head = bytes.size();
    // Only the first head is masked; in bytes holding several answers, the later ones keep their
    // dates.
    return std::regex_replace(bytes.substr(0, head), date, "$1D") + bytes.substr(head);
}

std::string mask_stamps(const std::string& log) {
    static const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [A-Za-z0-9+-]+\])");
    // The brackets around the number tie the match to a reporter's fields, so "[line:42]" standing
    // alone elsewhere in a message is left as it is.
    static const std::regex line(R"(\] \[line:\d+\] \[)");
    return std::regex_replace(std::regex_replace(log, stamp, "[T]"), line, "] [line:N] [");
}

std::string await_log(const Site& site, size_t from, const std::string& expected, int ms) {
    long long deadline = now_ms() + ms;
    for (;;) {
        std::string log = site.log();
        // from counts bytes of the raw log, so it is cut off before masking changes lengths. The
        // min covers a log shorter than from, where substr would throw.
        std::string got = mask_stamps(log.substr(std::min(from, log.size())));
        // After a time-out the last text seen is returned, so the test's own comparison shows what
        // differs.
        if (got == expected || now_ms() >= deadline) return got;
        usleep(1000);
    }
}

int source_line(const std::string& rel, const std::string& anchor, const std::string& marker) {
    std::ifstream in(std::string(VANT_SOURCE_DIR) + rel);
    std::string line;
    bool seen = false;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!seen && line.find(anchor) != std::string::npos) seen = true;
        // Checked on the anchor's line too, so both texts may stand on one line. Lines count from
        // 1, and -1 means that the pair was not found.
        if (seen && line.find(marker) != std::string::npos) return number;
    }
    return -1;
}

std::string reporter(const std::string& file, const std::string& func) {
    return "  [" + file + "] [line:N] [" + func + "]\n";
}

namespace {

// Starts with a space of its own, so after "[T] [ERROR] " the expected log line has two spaces
// before "[client 4]".
std::string client(int number) { return " [client " + std::to_string(number) + "]"; }

// A function, not a constant: tests build their own constants from these lines.
std::string dispatcher() { return reporter("dispatch.cpp", "request2respond"); }

}  // namespace

std::string log_400(int number) {
    return "[T] [ERROR] " + client(number) +
           "\r\n\t[400 Bad request] The response content could not be parsed correctly" +
           dispatcher();
}

std::string log_501(int number, const std::string& method) {
    return "[T] [ERROR] " + client(number) + "\r\n\t[501 Not Implemented] The currently entered " +
           "request is " + method + ", not yet implemented" + dispatcher();
}

std::string log_505(int number, const std::string& version) {
    return "[T] [ERROR] " + client(number) +
           "\r\n\t[505 HTTP Version not supported] The currently entered protocol is " + version +
           ", not HTTP/1.1" + dispatcher();
}

std::string log_200(int number, const std::string& method, const std::string& uri,
                    long long length) {
    return "[T] [ACCESS] " + client(number) + " request: [" + method + " " + uri +
           " HTTP/1.1] respond: [HTTP/1.1 200 OK] " + std::to_string(length) +
           dispatcher();
}

std::string log_refused(int number, const std::string& uri) {
    return "[T] [ERROR] " + client(number) + "\r\n\t[404 Not Found]  " + uri + ": Path refused" +
           dispatcher();
}

std::string log_missing(int number, const std::string& path) {
    return log_unservable(number, path, " No such file or directory",
                          reporter("respond.cpp", "file_status"));
}

std::string log_unservable(int number, const std::string& path, const std::string& why,
                           const std::string& at) {
    // Nothing is put between the colon and why, so why brings its own leading space, as the text
    // passed by log_missing does.
    return "[T] [ERROR] " + client(number) + "\r\n\t[404 Not Found]  " + path + ":" + why + at;
}

// ---- the server process's state -------------------------------------------------

namespace {

std::vector<std::string> descriptors(int pid) {
    std::vector<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256] = {};
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && strstr(target, "/LOG/run_ ") != nullptr) continue;
        // The change watches of the file cache and the log, kept between
        // connections as the log file is (FileChanges counts them).
        if (n > 0 && strcmp(target, "anon_inode:inotify") == 0) continue;
        // A descriptor closed between the listing and readlink has no target and is listed as "?";
        // settled_descriptors takes that as a sign of a connection still closing.
        out.push_back(std::string(e->d_name) + " -> " + (n > 0 ? target : "?"));
    }
    closedir(d);
    // The directory's order is not guaranteed, and two looks must compare equal. The order is by
    // text, so "10 -> ..." comes before "4 -> ...".
    std::sort(out.begin(), out.end());
    return out;
}

long count_sockets(const std::vector<std::string>& fds) {
    return std::count_if(fds.begin(), fds.end(), [](const std::string& fd) {
        return fd.find(" -> socket:") != std::string::npos;
    });
}

long open_sockets(int pid) { return count_sockets(descriptors(pid)); }

}  // namespace

std::vector<std::string> settled_descriptors(int pid) {
    std::vector<std::string> fds, before;
    // before takes over the last look only after a round, so the first round cannot pass and at
    // least two equal looks are needed. After 500 rounds the latest look is returned, settled or
    // not.
    for (int i = 0; i < 500; ++i, before = fds) {
        fds = descriptors(pid);
        long sockets = count_sockets(fds);
        bool closing = std::any_of(fds.begin(), fds.end(),
                                   [](const std::string& fd) { return fd.ends_with(" -> ?"); });
        if (sockets == 1 && !closing && fds == before) break;
        pause_ms(10);
    }
    return fds;
}

std::vector<std::string> children(int pid) {
    std::vector<std::string> out;
    DIR* d = opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string stat = slurp(std::string("/proc/") + e->d_name + "/stat");
        // The command name stands in parentheses and may itself hold spaces or parentheses, so the
        // fields are read after the last one: "42 (a) b) S 7" gives state S and parent 7. A
        // process that ended meanwhile yields "" and is skipped.
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
            out.push_back(std::string(e->d_name) + " " + state);
    }
    closedir(d);
    return out;
}

// ---- fixture --------------------------------------------------------------------

void ServerTest::SetUp() {
    // The files are laid out first, so the server finds them in place from its very start.
    populate(site_);
    std::string why;
    ASSERT_TRUE(server_.start(&why)) << why;
}

void ServerTest::TearDown() {
    // Stopped here and not left to the destructor, which would discard the report; the site still
    // exists, so server.err can be read.
    std::string report = server_.stop();
    EXPECT_EQ(report, "") << "the server's stderr holds a sanitizer report";
}

}  // namespace vant
