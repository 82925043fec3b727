// The life of a CGI program's process: its pipes, its start, its end with its
// process group, and the reaping of programs that outlive their request.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The gateway's diagnostics on standard output, flushed at once: they keep
// their order with console log lines, and no child starts with a copy of them
// in an unwritten buffer.
__attribute__((format(printf, 1, 2))) void cgi_report(const char* fmt, ...);

// One owned descriptor; closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset();
};

// A close-on-exec pipe: the child keeps only the copies it makes on 0 and 1.
struct Pipe {
    Fd r, w;
    bool open();
};

// Without pidfds (an old kernel, or valgrind, which lacks the call) an exit is
// looked for this often instead.
constexpr int kExitLookMs = 10;

// A started program: its pid, the parent's three pipe ends, and a pidfd that
// shows when the program itself has exited (-1 where the kernel has none).
struct Child {
    pid_t pid = -1;
    bool reaped = false;
    long long started_ms = 0;
    Pipe to, from;  // to.w feeds its input, from.r carries its output
    Pipe status;    // status.r tells whether execve succeeded
    Fd exited;

    // Collects the exit status if the program has exited.
    void reap();
    // Waits up to ms for the program to exit; true once it is reaped.
    bool reap_within(int ms);
};

// Opens the pipes and starts the child that becomes the program argv[0] with
// envp as its whole environment; the parent keeps only its own ends. Null, or
// the name of the call that failed ("pipe", "fork") with errno set by it, after
// a diagnostic.
const char* start_child(char** argv, char** envp, Child& child);
// True when the program runs; false when execve refused it.
bool program_started(const Child& child);
// Ends the program's process group: SIGTERM (with SIGCONT, so that a stopped
// program sees it) at once, then SIGKILL for whatever of the group has not
// ended after a grace of 200 ms.
void end_program(Child& child);
// Reaps a program whose output has ended, giving it a moment to exit, or
// remembers it when it runs on: the server never waits for a program that
// keeps running.
void settle_child(Child& child);
// Bytes waiting in a pipe.
size_t pipe_pending(int fd);
