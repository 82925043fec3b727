// The life of a CGI program's process: pipes and start, signals put back for
// it, its end with its process group, and the reaping of those that outlive
// their request.
#include "cgi_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "cgi.h"
#include "log.h"

void cgi_report(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

void Fd::reset() {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool Pipe::open() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    r.fd = ends[0];
    w.fd = ends[1];
    return true;
}

namespace {

// Programs whose output had ended while they still ran; reaped later.
std::vector<pid_t> g_running;

// Process groups of ended programs whose members outlived SIGTERM's sending:
// each gets SIGKILL once its grace is over.
struct Ending {
    pid_t group;
    long long kill_at;
};
std::vector<Ending> g_ending;

// How long a program whose output has ended may take to exit before the server
// goes on and leaves it to a later reaping.
constexpr int kExitGraceMs = 20;
// SIGKILL follows SIGTERM after this long.
constexpr int kKillGraceMs = 200;

// A monotonic clock, for the grace before SIGKILL.
long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Collects the program's exit status if it has ended. True when the pid needs
// no more waiting (reaped, or not a child of ours).
bool try_reap(pid_t pid) {
    pid_t r;
    do {
        r = waitpid(pid, nullptr, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r != 0;
}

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

void settle_pid(pid_t pid) {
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

// The child runs on the parent's memory until execve (CLONE_VM | CLONE_VFORK):
// it touches nothing but its own stack below, with async-signal-safe calls
// only, and is not instrumented, as it runs on a stack the sanitizers do not
// know.

// What the child needs to become the program.
struct ExecArgs {
    int stdin_r, stdout_w, status_w;
    char** argv;
    char** envp;
};

// The child's stack. The parent waits while the child uses it, until execve
// or the child's end, and one program starts at a time.
alignas(64) char g_child_stack[64 * 1024];

// In the child: every disposition at its default and nothing blocked.
__attribute__((no_sanitize_address)) void default_signals() {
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

// The child's side: the program, or errno on the status pipe and exit 127.
// The pipe ends are first lifted above 2, so that dup2 always makes fresh,
// inheritable copies on 0 and 1 even when a pipe end already sat on one of them.
__attribute__((no_sanitize_address)) int exec_program(void* arg) {
    const ExecArgs& a = *static_cast<const ExecArgs*>(arg);
    int in = fcntl(a.stdin_r, F_DUPFD_CLOEXEC, 3);
    int out = fcntl(a.stdout_w, F_DUPFD_CLOEXEC, 3);
    if (in >= 0 && out >= 0 && dup2(in, STDIN_FILENO) >= 0 && dup2(out, STDOUT_FILENO) >= 0) {
        // A group of its own: ending the program ends whatever it started too.
        setpgid(0, 0);
        default_signals();
        // Whatever else the server holds open stays out of the program.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        execve(a.argv[0], a.argv, a.envp);
    }
    int err = errno;
    [[maybe_unused]] ssize_t n = write(a.status_w, &err, sizeof err);
    return 127;  // the child's exit status
}

// Starts the child that becomes the program, sharing the server's memory until
// its execve, which costs far less than copying it (fork). Every signal is
// blocked meanwhile: no handler of the server runs in the child before the
// child has put each disposition back.
pid_t spawn_program(ExecArgs& args) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = clone(exec_program, g_child_stack + sizeof g_child_stack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return pid;
}

// A failed call of start_child, after its diagnostic; errno is the call's.
const char* start_failed(const char* call, const char* diagnostic, int line) {
    const int err = errno;
    cgi_report("[ERROR]  %s  [line:%d] [%s]\n", diagnostic, line,
               LOG_FUNC_OF(LogSite::cgi_child_start));
    errno = err;
    return call;
}

}  // namespace

void Child::reap() {
    if (!reaped) reaped = try_reap(pid);
}

bool Child::reap_within(int ms) {
    if (!reaped) reaped = ::reap_within(pid, exited.fd, ms);
    return reaped;
}

const char* start_child(char** argv, char** envp, Child& child) {
    if (!child.to.open()) return start_failed("pipe", "Error piping for stdin.", __LINE__);
    if (!child.from.open()) return start_failed("pipe", "Error piping for stdout.", __LINE__);
    if (!child.status.open()) {
        return start_failed("pipe", "Error piping for exec status.", __LINE__);
    }
    learn_changed_signals();
    ExecArgs args{child.to.r.fd, child.from.w.fd, child.status.w.fd, argv, envp};
    child.pid = spawn_program(args);
    if (child.pid < 0) return start_failed("fork", "Faild to fork.", __LINE__);
    setpgid(child.pid, child.pid);  // also here: the group exists before any signal is sent
    // A group number taken again is this program's, and no longer to be ended.
    std::erase_if(g_ending, [&](const Ending& e) { return e.group == child.pid; });
    child.exited.fd = open_pidfd(child.pid);
    child.to.r.reset();
    child.from.w.reset();
    child.status.w.reset();
    return nullptr;
}

// The child writes errno on the status pipe when the program cannot be
// started; a successful execve closes it, so reading no bytes means it runs.
bool program_started(const Child& child) {
    int err = 0;
    ssize_t n;
    do {
        n = read(child.status.r.fd, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    return n != static_cast<ssize_t>(sizeof err);
}

void end_program(Child& child) {
    if (child.reaped) return;  // its group may be gone and its number reused
    const long long kill_at = now_ms() + kKillGraceMs;
    killpg(child.pid, SIGTERM);
    killpg(child.pid, SIGCONT);
    if (!child.reap_within(kKillGraceMs)) {
        killpg(child.pid, SIGKILL);
        if (!child.reap_within(kKillGraceMs * 5)) settle_pid(child.pid);
        child.reaped = true;
        return;
    }
    // The program has gone; what it started may still run in its group, and
    // gets SIGKILL once the grace is over (see reap_cgi_children).
    if (killpg(child.pid, 0) == 0) {
        try {
            g_ending.push_back({child.pid, kill_at});
        } catch (...) {
            killpg(child.pid, SIGKILL);  // out of memory: no grace
        }
    }
}

void cgi_reap_exited(void) {
    if (getpid() == 1) return;  // process 1 reaps every child in its handler already
    struct sigaction now {};
    if (sigaction(SIGCHLD, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return;
    // The kernel reaps every program that exits, at once, whatever the server
    // is waiting for; the gateway's own waits see it gone (ECHILD) just the same.
    signal(SIGCHLD, SIG_IGN);
}

void settle_child(Child& child) {
    if (!child.reaped) settle_pid(child.pid);
    child.reaped = true;
}

size_t pipe_pending(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

void reap_cgi_children(void) {
    std::erase_if(g_running, try_reap);
    const long long now = now_ms();
    std::erase_if(g_ending, [now](const Ending& e) {
        if (now < e.kill_at) return false;
        if (killpg(e.group, 0) == 0) killpg(e.group, SIGKILL);
        return true;
    });
}
