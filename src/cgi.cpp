// Runs one CGI/1.1 program per request: builds its environment, starts it over
// two pipes, and relays its output to the client as an answer the client can
// delimit: a whole answer as written, a classic CGI head under a status line.
#include "cgi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "io.h"
#include "letters.h"
#include "log.h"
#include "respond.h"
#include "turn.h"

namespace {

// Variables a vector holds; its last slot is the terminating null.
constexpr int kEnvpCapacity = static_cast<int>(sizeof(CGI_envp::envp) / sizeof(char*)) - 1;
constexpr size_t kRelayChunk = 32 * 1024;  // most bytes taken from the program per read
constexpr size_t kProgramPathSize = 4096;  // the program path and its NUL
constexpr std::string_view kAnswer500 =
    "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n";

// Request headers passed on as variables, after the fixed ones, in this order.
struct HeaderVariable {
    const char* variable;
    const char* header;
};
constexpr HeaderVariable kLateHeaders[] = {
    {"HTTP_REFERER", "Referer"},
    {"HTTP_ACCEPT_ENCODING", "Accept-Encoding"},
    {"HTTP_ACCEPT_LANGUAGE", "Accept-Language"},
    {"HTTP_ACCEPT_CHARSET", "Accept-Charset"},
    {"HTTP_COOKIE", "Cookie"},
    {"HTTP_USER_AGENT", "User-Agent"},
    {"HTTP_CONNECTION", "Connection"},
};

// Diagnostics go to standard output, flushed at once: they keep their order with
// console log lines, and no fork copies them in an unwritten buffer.
__attribute__((format(printf, 1, 2))) void report(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

// ---- children --------------------------------------------------------------

// Programs whose output had ended while they still ran; reaped later.
std::vector<pid_t> g_running;

// How long a program whose output has ended may take to exit before the server
// goes on and leaves it to a later reaping.
constexpr int kExitGraceMs = 20;
// How long output is still awaited once the program itself has exited: a
// background child that keeps the pipe open holds neither answer nor server.
constexpr int kAfterExitMs = 100;
// While another client waits, a program that has run this long without ending
// its output is ended; SIGKILL follows SIGTERM after kKillGraceMs.
constexpr int kProgramLimitMs = 10000;
constexpr int kKillGraceMs = 200;

// Collects the program's exit status if it has ended. True when the pid needs
// no more waiting (reaped, or not a child of ours).
bool try_reap(pid_t pid) {
    pid_t r;
    do {
        r = waitpid(pid, nullptr, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r != 0;
}

// Without pidfds (an old kernel, or valgrind, which lacks the call) an exit is
// looked for this often instead.
constexpr int kExitLookMs = 10;
bool g_no_pidfd = false;

// A pidfd for the child: close-on-exec, readable once the program has exited.
// -1 where there are none; the first refusal is the last call.
int open_pidfd(pid_t pid) {
    if (g_no_pidfd) return -1;
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && errno == ENOSYS) g_no_pidfd = true;
    return fd;
}

// Waits up to ms for the child to exit and reaps it; true once it is reaped.
bool reap_within(pid_t pid, int pidfd, int ms) {
    if (pidfd >= 0) {
        pollfd exited{pidfd, POLLIN, 0};
        while (poll(&exited, 1, ms) < 0 && errno == EINTR) {
        }
        return try_reap(pid);
    }
    for (int waited = 0;; waited += kExitLookMs) {
        if (try_reap(pid)) return true;
        if (waited >= ms) return false;
        usleep(kExitLookMs * 1000);
    }
}

// Reaps a program whose output has ended, giving it a moment to exit, or
// remembers it when it runs on: the server never waits for a program that
// keeps running.
void settle_child(pid_t pid) {
    if (try_reap(pid)) return;
    const int pidfd = open_pidfd(pid);
    const bool reaped = reap_within(pid, pidfd, kExitGraceMs);
    if (pidfd >= 0) close(pidfd);
    if (reaped) return;
    try {
        g_running.push_back(pid);
    } catch (...) {
        // Out of memory: this one program stays a zombie until the server ends.
    }
}

// The signals whose disposition the server has changed, learned once at the
// first program's start (the server sets them all before it serves): SIGPIPE
// and those it catches, and any it was started with ignored (under nohup, or
// as a background job of a shell). An ignored one would stay ignored in the
// program after execve; a caught one is put back at once too, so that a signal
// arriving before execve is not taken by the server's handler in the child.
sigset_t g_changed;
bool g_changed_known = false;

void learn_changed_signals() {
    if (g_changed_known) return;
    sigemptyset(&g_changed);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_DFL) {
            sigaddset(&g_changed, sig);
        }
    }
    g_changed_known = true;
}

// In the child: every disposition at its default and nothing blocked.
void default_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&g_changed, sig) == 1) sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The child's side of the fork: async-signal-safe calls only, then the program.
// The pipe ends are first lifted above 2, so that dup2 always makes fresh,
// inheritable copies on 0 and 1 even when a pipe end already sat on one of them.
[[noreturn]] void exec_program(int stdin_r, int stdout_w, int status_w, char** argv, char** envp) {
    int in = fcntl(stdin_r, F_DUPFD_CLOEXEC, 3);
    int out = fcntl(stdout_w, F_DUPFD_CLOEXEC, 3);
    if (in >= 0 && out >= 0 && dup2(in, STDIN_FILENO) >= 0 && dup2(out, STDOUT_FILENO) >= 0) {
        // A group of its own: ending the program ends whatever it started too.
        setpgid(0, 0);
        default_signals();
        // Whatever else the server holds open stays out of the program.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        execve(argv[0], argv, envp);
    }
    int err = errno;
    [[maybe_unused]] ssize_t n = write(status_w, &err, sizeof err);
    _exit(127);
}

// ---- descriptors ------------------------------------------------------------

// One owned descriptor; closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// A close-on-exec pipe: the child keeps only the copies it makes on 0 and 1.
struct Pipe {
    Fd r, w;
    bool open() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return false;
        r.fd = ends[0];
        w.fd = ends[1];
        return true;
    }
};

// The child writes errno here when the program cannot be started; a successful
// execve closes the pipe, so reading no bytes means the program runs.
bool program_started(int status_r) {
    int err = 0;
    ssize_t n;
    do {
        n = read(status_r, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    return n != static_cast<ssize_t>(sizeof err);
}

// ---- the program's answer ----------------------------------------------------

// The longest head of a program's output the server holds, its empty line
// included.
constexpr size_t kHeadMax = 4095;

// How a program's output becomes the answer.
enum class Form {
    undecided,  // too few bytes yet to tell
    whole,      // starts with "HTTP/": the program wrote the whole answer, relayed as written
    classic,    // starts with a header field: the server writes the status line over it
    refused,    // neither, or a head that cannot be answered: the 500 answer went instead
};

// Why a program's output got the 500 answer: the log text after "./cgi/NAME: ".
constexpr const char* kNoOutput = "ended without output";
constexpr const char* kNotAnswer = "output is not an HTTP answer";
constexpr const char* kHeadTooLong = "output head longer than 4095 bytes";
constexpr const char* kHeadCut = "output ended inside its head";
static_assert(kHeadMax == 4095, "kHeadTooLong names the bound");

// The form the output's first bytes show, or undecided while they could still
// begin either.
Form form_of(std::string_view out) {
    constexpr std::string_view kWhole = "HTTP/";
    const size_t shown = std::min(out.size(), kWhole.size());
    if (out.substr(0, shown) == kWhole.substr(0, shown)) {
        return shown == kWhole.size() ? Form::whole : Form::undecided;
    }
    size_t name = 0;
    while (name < out.size() && is_token_char(out[name])) ++name;
    if (name == out.size()) return Form::undecided;
    return out[name] == ':' && name > 0 ? Form::classic : Form::refused;
}

// The length of the head in data[0, len), its ending empty line included
// (lines end in CR LF or LF alone), or 0 while it has not ended. Line ends
// before `from` have been looked at already.
size_t head_length(const char* data, size_t len, size_t from) {
    for (size_t i = from; i < len; ++i) {
        if (data[i] != '\n') continue;
        if (i + 1 < len && data[i + 1] == '\n') return i + 2;
        if (i + 2 < len && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    }
    return 0;
}

// Calls fn with each line of a head, its line end taken off, up to the empty
// line; stops at the first false.
template <typename Fn>
bool each_line(std::string_view head, Fn fn) {
    while (!head.empty()) {
        const size_t nl = std::min(head.find('\n'), head.size());
        std::string_view line = head.substr(0, nl);
        head.remove_prefix(std::min(nl + 1, head.size()));
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
        if (!fn(line)) return false;
    }
    return true;
}

struct Field {
    std::string_view name, value;
};

// Splits "name: value" (the name all token characters, the value without the
// blanks around it). False for a line of any other shape.
bool split_field(std::string_view line, Field& f) {
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    f.name = line.substr(0, colon);
    if (!std::all_of(f.name.begin(), f.name.end(), is_token_char)) return false;
    f.value = trim_blanks(line.substr(colon + 1));
    return true;
}

// A Content-Length value: 1 to 18 digits. -1 for anything else.
long long parse_length(std::string_view v) {
    if (v.empty() || v.size() > 18) return -1;
    long long n = 0;
    for (char ch : v) {
        if (ch < '0' || ch > '9') return -1;
        n = n * 10 + (ch - '0');
    }
    return n;
}

// The body length by which the client finds the end of a whole answer (its
// status line first): its Content-Length, or -1 when it has none, lengths that
// differ or do not parse, or a Transfer-Encoding, which would override it.
long long announced_length(std::string_view head) {
    long long length = -1;
    bool usable = true;
    bool status_line = true;
    each_line(head, [&](std::string_view line) {
        Field f;
        if (std::exchange(status_line, false) || !split_field(line, f)) return true;
        if (same_letters(f.name, "Transfer-Encoding")) usable = false;
        if (same_letters(f.name, "Content-Length")) {
            const long long n = parse_length(f.value);
            usable = usable && n >= 0 && (length < 0 || n == length);
            length = n;
        }
        return true;
    });
    return usable ? length : -1;
}

// Bounded text assembly for an answer head.
struct Text {
    char* data;
    size_t cap;
    size_t len = 0;
    void add(std::string_view part) {
        const size_t n = std::min(part.size(), cap - len);
        memcpy(data + len, part.data(), n);
        len += n;
    }
};

// What a classic head says about the answer.
struct ClassicHead {
    std::string_view status;  // "404 Not Found"; empty: none given
    bool location = false;
    long long length = -1;  // its Content-Length; -1: none
};

// Reads a classic head. False when a line is not a header field, Status is not
// a three-digit code with an optional reason, or Content-Length is no length.
bool read_classic(std::string_view head, ClassicHead& c) {
    return each_line(head, [&](std::string_view line) {
        Field f;
        if (!split_field(line, f)) return false;
        if (same_letters(f.name, "Status")) {
            const std::string_view v = f.value;
            const bool code = v.size() >= 3 && std::all_of(v.begin(), v.begin() + 3, [](char ch) {
                                  return ch >= '0' && ch <= '9';
                              });
            if (!code || (v.size() > 3 && v[3] != ' ') || !c.status.empty()) return false;
            c.status = v;
        } else if (same_letters(f.name, "Location")) {
            c.location = true;
        } else if (same_letters(f.name, "Content-Length")) {
            c.length = parse_length(f.value);
            if (c.length < 0) return false;
        }
        return true;
    });
}

// The answer head for a classic head: the status line (from Status; 302 Found
// for a Location without one; else 200 OK), the program's other lines as
// written but ending in CR LF, "Connection: close" when the connection ends
// after the answer, and the empty line.
void write_classic(std::string_view head, const ClassicHead& c, bool closing, Text& out) {
    out.add("HTTP/1.1 ");
    if (c.status.empty()) {
        out.add(c.location ? "302 Found" : "200 OK");
    } else {
        out.add(c.status);
        if (c.status.size() == 3) out.add(" ");
    }
    out.add("\r\n");
    each_line(head, [&](std::string_view line) {
        Field f;
        split_field(line, f);
        if (!same_letters(f.name, "Status")) {
            out.add(line);
            out.add("\r\n");
        }
        return true;
    });
    if (closing) out.add(kConnectionClose);
    out.add("\r\n");
}

// ---- output -----------------------------------------------------------------

// Where a program's output goes. With a client, each piece is sent on as soon as
// it has been read, paced by the connection's turn, framed as the answer's form
// says; the client always sees where the answer ends. Without one
// (client_sock < 0) the buffer keeps what fits and a zero byte.
struct Relay {
    int client_sock;
    char* buf;  // without a client: where the output is kept, cap bytes
    size_t cap;
    Turn& turn;
    const char* program = "";  // its path, as the log lines name it
    bool closing = false;      // the request asked for the close
    size_t used = 0;           // without a client: bytes kept in buf
    long long sent = 0;        // with a client: bytes of the answer on the wire
    bool started = true;       // false: the program could not be started
    bool client_lost = false;  // gone or given up; nothing more goes out
    bool dropped = false;      // given up: it took too little while another client waited
    bool cut = false;          // the program was ended for the time limit

    // The answer's framing, with a client.
    Form form = Form::undecided;
    char head[kHeadMax] = {};  // the output's first bytes, up to the end of its head
    size_t head_used = 0;      // bytes in head
    bool head_done = false;    // the head has ended, or has outgrown `head` (a whole answer)
    long long length = -1;     // the body length the client is told; -1: it sees the close
    long long body = 0;        // body bytes sent
    bool excess = false;       // the output went on past `length`: it was cut there
    long long output = 0;      // bytes the program wrote

    bool has_client() const { return client_sock >= 0; }
    bool put(const char* data, size_t n) {
        if (!has_client()) {
            n = std::min(n, cap - used);
            memcpy(buf + used, data, n);
            used += n;
            return true;
        }
        size_t left = 0;
        const int result = turn_send(turn, client_sock, data, n, &left);
        sent += static_cast<long long>(n - left);
        if (result == TURN_SENT) return true;
        client_lost = true;
        if (result == TURN_DROPPED) {
            dropped = true;
            turn_log_dropped(client_sock, static_cast<long long>(left));
        }
        return false;
    }
    void finish() {
        if (!has_client()) buf[used] = '\0';
    }
    // True when the answer's end is known from its head and the body met it:
    // the connection may go on.
    bool delimited() const {
        return started && !cut && !client_lost && !closing && form != Form::refused && head_done &&
               length >= 0 && body == length && !excess;
    }
    // The 500 answer in place of output that cannot be answered, after its log line.
    bool refuse(const char* why) {
        log_report(LOG_ERROR, " [client %d]\r\n\t[500 Internal Server Error]  %s: %s" LOG_TRAILER,
                   client_sock, program, why, LOG_AT(LogSite::cgi_refuse));
        form = Form::refused;
        put(kAnswer500.data(), kAnswer500.size());
        return false;
    }
    // Of n body bytes, those within the announced length; the rest are cut.
    size_t within_length(size_t n) {
        if (length >= 0 && static_cast<long long>(n) > length - body) {
            n = static_cast<size_t>(length - body);
            excess = true;
        }
        body += static_cast<long long>(n);
        return n;
    }
    // Takes n bytes of output. False when no more is wanted: the client is
    // gone, the output was refused, or it went on past its announced length.
    bool take(const char* data, size_t n) {
        output += static_cast<long long>(n);
        if (!has_client()) return put(data, n);
        size_t head_part = 0;  // bytes of data that belong to the head
        bool head_ended = false;
        if (!head_done) {
            const size_t before = head_used;
            const size_t copied = std::min(n, sizeof head - head_used);
            memcpy(head + head_used, data, copied);
            head_used += copied;
            const bool decided = form != Form::undecided;
            if (!decided) form = form_of({head, head_used});
            if (form == Form::refused) return refuse(kNotAnswer);
            // The first bytes of a whole answer were held while its form was open.
            if (!decided && form == Form::whole && !put(head, before)) return false;
            const size_t end = head_length(head, head_used, before >= 2 ? before - 2 : 0);
            head_done = end > 0 || head_used == sizeof head;
            head_ended = end > 0;
            head_part = end > 0 ? end - before : n;
            if (head_done && !head_ended && form != Form::whole) return refuse(kHeadTooLong);
        }
        if (form == Form::whole) {
            if (head_ended) length = announced_length({head, head_used});
            const size_t body_part = head_done ? within_length(n - head_part) : 0;
            return put(data, head_part + body_part) && !excess;
        }
        if (!head_done) return true;  // a classic head is held until it ends
        if (head_ended && !answer_classic()) return false;
        const size_t body_part = within_length(n - head_part);
        return put(data + head_part, body_part) && !excess;
    }
    // Sends the answer head for the classic head now complete in `head`.
    bool answer_classic() {
        const std::string_view text(head, head_length(head, head_used, 0));
        ClassicHead c;
        if (!read_classic(text, c)) return refuse(kNotAnswer);
        length = c.length;
        char answer[2 * kHeadMax + 64];  // every line may gain its CR
        Text out{answer, sizeof answer};
        write_classic(text, c, closing || length < 0, out);
        return put(answer, out.len);
    }
    // Once the output has ended: the 500 answer when it was none.
    void output_ended() {
        finish();
        if (!has_client() || form == Form::refused || client_lost) return;
        if (output == 0) {
            refuse(kNoOutput);
        } else if (form == Form::undecided) {
            refuse(kNotAnswer);
        } else if (form == Form::classic && !head_done) {
            refuse(kHeadCut);
        }
    }
    // The answer for a program that cannot be started.
    void not_started() {
        started = false;
        put(kAnswer500.data(), kAnswer500.size());
        finish();
    }
};

// A forked program: its pid, the parent's three pipe ends, and a pidfd that
// shows when the program itself has exited (-1 where the kernel has none).
struct Child {
    pid_t pid = -1;
    bool reaped = false;
    long long started_ms = 0;
    Pipe to, from;  // to.w feeds its input, from.r carries its output
    Pipe status;    // status.r tells whether execve succeeded
    Fd exited;

    void reap() {
        if (!reaped) reaped = try_reap(pid);
    }
    // Waits up to ms for the program to exit; true once it is reaped.
    bool reap_within(int ms) {
        if (!reaped) reaped = ::reap_within(pid, exited.fd, ms);
        return reaped;
    }
};

// Ends the program's process group: SIGTERM (with SIGCONT, so that a stopped
// program sees it), then SIGKILL for whatever has not ended after the grace.
void end_program(Child& child) {
    if (child.reaped) return;  // its group may be gone and its number reused
    killpg(child.pid, SIGTERM);
    killpg(child.pid, SIGCONT);
    if (child.reap_within(kKillGraceMs)) return;
    killpg(child.pid, SIGKILL);
    if (!child.reap_within(kKillGraceMs * 5)) settle_child(child.pid);
    child.reaped = true;
}

// How relaying a program's output ended.
enum class Ending {
    output_ended,  // the program closed its output
    program_gone,  // the program exited and its output was awaited for kAfterExitMs
    client_lost,   // the client left or was given up
    answer_over,   // no more output is wanted: refused, or past the announced length
    time_out,      // it ran kProgramLimitMs without ending its output while another client waited
};

// Bytes waiting in the pipe.
size_t pipe_pending(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

// Relays the program's output as it comes, until its end, the program's exit
// (plus kAfterExitMs; what it wrote before exiting is always relayed), the
// client's loss, or the time limit that applies while another client waits.
Ending relay_output(Child& child, Relay& relay) {
    char into[kRelayChunk];  // the relay's own: nothing of the connection's buffer is used
    const size_t room = sizeof into;
    long long exit_deadline = -1;  // set once the program has exited
    size_t left_by_program = 0;    // bytes in the pipe when it exited
    for (;;) {
        const bool running = exit_deadline < 0;
        long long deadline = exit_deadline;
        if (running && relay.turn.others_wait()) {
            deadline = child.started_ms + kProgramLimitMs;
            if (turn_clock_ms() >= deadline && turn_check(relay.turn, true))
                return Ending::time_out;
        }
        if (left_by_program > 0) deadline = -1;
        long long wake = deadline;  // without a pidfd: the next look for the exit
        if (running && child.exited.fd < 0) {
            const long long look = turn_clock_ms() + kExitLookMs;
            wake = wake < 0 ? look : std::min(wake, look);
        }
        pollfd fds[2] = {{child.from.r.fd, POLLIN, 0}, {child.exited.fd, POLLIN, 0}};
        const nfds_t count = running && child.exited.fd >= 0 ? 2 : 1;
        const int ready = turn_poll(relay.turn, fds, count, wake);
        if (ready < 0) return Ending::output_ended;
        if (ready == 0 && !running) {
            if (turn_clock_ms() >= exit_deadline) return Ending::program_gone;
            continue;
        }
        if (ready > 0 && fds[0].revents != 0) {
            const ssize_t n = read(child.from.r.fd, into, room);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Ending::output_ended;
            left_by_program -= std::min(left_by_program, static_cast<size_t>(n));
            if (!relay.take(into, static_cast<size_t>(n))) {
                return relay.client_lost ? Ending::client_lost : Ending::answer_over;
            }
        }
        const bool exited = count == 2 ? ready > 0 && fds[1].revents != 0 : running;
        if (exited) child.reap();
        if (exited &&
            (child.reaped || count == 2)) {  // a pidfd that shows the exit is not asked again
            exit_deadline = turn_clock_ms() + kAfterExitMs;
            left_by_program = pipe_pending(child.from.r.fd);
        }
    }
}

// A failed call of start_child, after its diagnostic; errno is the call's.
const char* start_failed(const char* call, const char* diagnostic, int line) {
    const int err = errno;
    report("[ERROR]  %s  [line:%d] [%s]\n", diagnostic, line, LOG_FUNC_OF(LogSite::cgi_start));
    errno = err;
    return call;
}

// Opens the pipes and forks the child that becomes the program; the parent keeps
// only its own ends. Null, or the name of the call that failed ("pipe",
// "fork") with errno set by it, after a diagnostic.
const char* start_child(char** argv, char** envp, Child& child) {
    if (!child.to.open()) return start_failed("pipe", "Error piping for stdin.", __LINE__);
    if (!child.from.open()) return start_failed("pipe", "Error piping for stdout.", __LINE__);
    if (!child.status.open()) {
        return start_failed("pipe", "Error piping for exec status.", __LINE__);
    }
    fflush(stdout);  // nothing buffered may be written again by the child's copy
    learn_changed_signals();
    child.pid = fork();
    if (child.pid < 0) return start_failed("fork", "Faild to fork.", __LINE__);
    if (child.pid == 0) exec_program(child.to.r.fd, child.from.w.fd, child.status.w.fd, argv, envp);
    child.started_ms = turn_clock_ms();
    setpgid(child.pid, child.pid);  // also here: the group exists before any signal is sent
    child.exited.fd = open_pidfd(child.pid);
    child.to.r.reset();
    child.from.w.reset();
    child.status.w.reset();
    return nullptr;
}

// The ERROR line of a program ended for the time limit; the 500 answer follows
// when no byte of its own answer had gone out.
void cut_program(Child& child, Relay& relay, const char* program) {
    end_program(child);
    const bool unanswered = relay.sent == 0;
    log_report(LOG_ERROR,
               " [client %d]\r\n\t[%s]  %s: ended after %d s without finishing its output while "
               "another client waits" LOG_TRAILER,
               relay.client_sock, unanswered ? "500 Internal Server Error" : "Answer cut", program,
               kProgramLimitMs / 1000, LOG_AT(LogSite::cgi_cut));
    if (unanswered) relay.put(kAnswer500.data(), kAnswer500.size());
    relay.cut = true;  // the connection ends either way
}

// Runs argv[0] over two pipes, writes len body bytes (NUL bytes included) to its
// standard input, and passes its output to the relay until the program closes it.
// Null when a pipe, the fork, the record or the write of the body failed.
CGI* new_cgi(char** argv, CGI_envp* cgi_envp, const char* body, size_t len, Relay& relay) {
    if (argv == nullptr || argv[0] == nullptr) {
        report("[ERROR]  No CGI filename in the argument.  [line:%d] [%s]\n",
               LOG_LINE_AT(LogSite::cgi_start));
        return nullptr;
    }
    CGI* cgi = new (std::nothrow) CGI{-1, -1};
    if (cgi == nullptr) return nullptr;
    char* no_variables[] = {nullptr};
    Child child;
    relay.program = argv[0];
    if (const char* call = start_child(argv, cgi_envp ? cgi_envp->envp : no_variables, child)) {
        const int err = errno;
        log_report(LOG_ERROR,
                   " [client %d]\r\n\t[500 Internal Server Error]  %s: %s failed: %s" LOG_TRAILER,
                   relay.client_sock, argv[0], call, strerror(err), LOG_AT(LogSite::cgi_start));
        relay.not_started();
        delete cgi;
        return nullptr;
    }
    // The body goes in while the child is still starting: a program that ends
    // without reading its input has then rarely gone before the write.
    // The pipe blocks: a write waits while the program has not read what fills it.
    const bool body_written = write_all(child.to.w.fd, body, len) == 0;
    child.to.w.reset();  // the program sees the end of its input
    Ending ending = Ending::output_ended;
    if (!program_started(child.status.r.fd)) {
        // Diagnostic and log line first: the log holds the line once the client has the 500.
        report("[ERROR]  Error execute CGI [%s].  [line:%d] [%s]\n", argv[0],
               LOG_LINE_AT(LogSite::cgi_start));
        log_report(
            LOG_ERROR,
            " [client %d]\r\n\t[500 Internal Server Error] The server internal resource (cgi) "
            "failed to execute the request." LOG_TRAILER,
            relay.client_sock, LOG_AT(LogSite::cgi_start));
        relay.not_started();
    } else if (!body_written && !relay.has_client()) {
        report("[ERROR]  Error writing to spawned CGI program.  [line:%d] [%s]\n",
               LOG_LINE_AT(LogSite::cgi_start));
        delete cgi;
        cgi = nullptr;
    } else {
        // A program may answer without reading all its input: a client gets
        // what it wrote (or the 500 for nothing), never a silent close.
        if (!body_written) {
            report("[ERROR]  Error writing to spawned CGI program.  [line:%d] [%s]\n",
                   LOG_LINE_AT(LogSite::cgi_start));
        }
        ending = relay_output(child, relay);
        if (ending == Ending::output_ended || ending == Ending::program_gone) {
            relay.output_ended();
        }
    }
    if (ending == Ending::time_out) cut_program(child, relay, argv[0]);
    if (relay.dropped) end_program(child);
    child.from.r.reset();  // a program still writing now meets a closed pipe
    if (!child.reaped) settle_child(child.pid);
    return cgi;
}

}  // namespace

// ---- the request's program ----------------------------------------------------

// The URI after "/cgi/", up to its first '?': the program's name.
std::string_view program_name(const char* uri) {
    std::string_view rest(uri);
    rest.remove_prefix(std::min(rest.size(), kCgiPrefix.size()));
    return rest.substr(0, rest.find('?'));
}

namespace {

// The client's dotted IPv4 address, from the connected socket; no name lookup.
// Empty when the peer is not an IPv4 host.
void peer_address(int sock, char (&addr)[INET_ADDRSTRLEN]) {
    addr[0] = '\0';
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
    if (peer.ss_family != AF_INET) return;
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, addr, sizeof addr);
}

void fill_header(CGI_envp* cgi_envp, Request* request, const char* variable, const char* header) {
    if (const char* value = get_header(request, header)) fill_cgi_envp(cgi_envp, variable, value);
}

}  // namespace

// The request's variables, in their fixed order. A variable that cannot be
// added is missing; the later ones still follow.
void fill_request_envp(CGI_envp* e, Request* request, const char* req_path, int client_sock) {
    char content_length[12];  // any int
    snprintf(content_length, sizeof content_length, "%d", request->content_length);
    char port[8];
    snprintf(port, sizeof port, "%u", kServerPort);
    char addr[INET_ADDRSTRLEN];
    peer_address(client_sock, addr);
    const std::string_view method = request->http_method;
    const char* query = get_cgi_query(request->http_uri);

    fill_cgi_envp(e, "CONTENT_LENGTH", content_length);
    fill_cgi_envp(e, "REQUEST_METHOD", request->http_method);
    if (method == "GET" && query != nullptr) fill_cgi_envp(e, "QUERY_STRING", query);
    if (method == "POST" && request->message_body != nullptr) {
        fill_cgi_envp(e, "QUERY_STRING", request->message_body);
    }
    fill_cgi_envp(e, "SCRIPT_NAME", req_path);
    fill_cgi_envp(e, "SERVER_PORT", port);
    fill_header(e, request, "HTTP_ACCEPT", "Accept");
    fill_cgi_envp(e, "SERVER_PROTOCOL", "HTTP/1.1");
    fill_cgi_envp(e, "SERVER_NAME", "Vant/1.0");
    fill_cgi_envp(e, "SERVER_SOFTWARE", "Vant/1.0");
    fill_cgi_envp(e, "GATEWAY_INTERFACE", "CGI/1.1");
    fill_cgi_envp(e, "REMOTE_ADDR", addr);
    fill_cgi_envp(e, "REMOTE_HOST", addr);
    fill_cgi_envp(e, "REQUEST_URI", request->http_uri);
    for (const HeaderVariable& h : kLateHeaders) fill_header(e, request, h.variable, h.header);
}

namespace {

// A program that is missing, unreadable or whose path is too long: the log line
// first, then the 404 answer.
int answer_missing(const char* path, int client_sock, Turn& turn) {
    file_status(path, client_sock);
    char answer[kStatusLine404.size() + kConnectionClose.size() + 2];
    Text out{answer, sizeof answer};
    out.add(kStatusLine404);
    out.add(kConnectionClose);
    out.add("\r\n");
    turn_send(turn, client_sock, answer, out.len, nullptr);
    return 1;
}

}  // namespace

// ---- environment vector -------------------------------------------------------

CGI_envp* new_cgi_envp(void) {
    CGI_envp* cgi_envp = new (std::nothrow) CGI_envp;
    if (cgi_envp == nullptr) return nullptr;
    cgi_envp->envp[0] = nullptr;
    cgi_envp->size = 0;
    return cgi_envp;
}

int fill_cgi_envp(CGI_envp* cgi_envp, const char* name, const char* value) {
    char* entry = nullptr;
    if (cgi_envp->size < kEnvpCapacity) {
        const size_t name_len = strlen(name);
        const size_t value_len = strlen(value);
        entry = new (std::nothrow) char[name_len + value_len + 2];
        if (entry != nullptr) {
            memcpy(entry, name, name_len);
            entry[name_len] = '=';
            memcpy(entry + name_len + 1, value, value_len + 1);
        }
    }
    if (entry == nullptr) {
        report("[ERROR]  Can not alloc envp for cgi.  [line:%d] [%s]\n",
               LOG_LINE_AT(LogSite::cgi_envp));
        return -1;
    }
    cgi_envp->envp[cgi_envp->size++] = entry;
    cgi_envp->envp[cgi_envp->size] = nullptr;
    return 0;
}

void free_cgi_envp(CGI_envp* cgi_envp) {
    if (cgi_envp == nullptr) return;
    for (int i = 0; i < cgi_envp->size; ++i) delete[] cgi_envp->envp[i];
    delete cgi_envp;
}

char* get_cgi_query(char* req_path) {
    char* mark = strchr(req_path, '?');
    return mark != nullptr ? mark + 1 : nullptr;
}

char* get_header(Request* request, const char* name) {
    for (int i = 0; i < request->header_count; ++i) {
        if (same_letters(request->headers[i].header_name, name))
            return request->headers[i].header_value;
    }
    return nullptr;
}

// ---- execution ----------------------------------------------------------------

CGI* new_cgi(char** argv, CGI_envp* cgi_envp, char* buffer, const char* POST_BODY) {
    buffer[0] = '\0';
    Turn alone;
    Relay relay{-1, buffer, static_cast<size_t>(kConnectionBufSize) - 1, alone};
    const char* body = POST_BODY != nullptr ? POST_BODY : "";
    return new_cgi(argv, cgi_envp, body, strlen(body), relay);
}

void free_cgi(CGI* cgi) { delete cgi; }

int handle_cgi_turn(Request* request, int client_sock, Turn& turn, bool closing) {
    reap_cgi_children();
    const std::string_view name = program_name(request->http_uri);
    char req_path[kProgramPathSize];
    const int path_len = snprintf(req_path, sizeof req_path, "%s%.*s", kCgiDir,
                                  static_cast<int>(name.size()), name.data());
    if (path_len < 0 || static_cast<size_t>(path_len) >= sizeof req_path) {
        // Logged under the whole path, whose status query fails for its length.
        char whole[kProgramPathSize + 8];
        snprintf(whole, sizeof whole, "%s%.*s", kCgiDir, static_cast<int>(name.size()),
                 name.data());
        return answer_missing(whole, client_sock, turn);
    }
    if (access(req_path, R_OK) != 0) return answer_missing(req_path, client_sock, turn);

    CGI_envp* cgi_envp = new_cgi_envp();
    if (cgi_envp == nullptr) {
        report("[ERROR]  Can not alloc envp for cgi.  [line:%d] [%s]\n",
               LOG_LINE_AT(LogSite::cgi_handle));
        return 1;
    }
    fill_request_envp(cgi_envp, request, req_path, client_sock);

    char* argv[] = {req_path, nullptr};
    const bool has_body = std::string_view(request->http_method) == "POST" &&
                          request->message_body != nullptr && request->content_length > 0;
    const char* body = has_body ? request->message_body : "";
    const size_t body_len = has_body ? static_cast<size_t>(request->content_length) : 0;
    Relay relay{client_sock, nullptr, 0, turn};
    relay.closing = closing;
    CGI* cgi = new_cgi(argv, cgi_envp, body, body_len, relay);
    if (cgi == nullptr) {
        report("[ERROR]  Faild to create CGI [%s].  [line:%d] [%s]\n", req_path,
               LOG_LINE_AT(LogSite::cgi_handle));
        free_cgi_envp(cgi_envp);
        return 1;
    }
    free_cgi_envp(cgi_envp);
    free_cgi(cgi);
    if (relay.client_lost && !relay.cut) return 2;
    return relay.delimited() ? 0 : 1;
}

void reap_cgi_children(void) { std::erase_if(g_running, try_reap); }
