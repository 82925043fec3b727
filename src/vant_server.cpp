// The server's entry point: log set-up, the listening socket on port 9999, and
// the accept loop that serves one client connection at a time.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "cgi.h"
#include "config.h"
#include "connection.h"
#include "console.h"
#include "log.h"
#include "turn.h"
#include "turn_pool.h"

namespace {

constexpr int kBacklog = 5;
constexpr unsigned long kLogFileSize = 8000;

[[noreturn]] void fatal(const char* message, int line) {
    printf("[ERROR]  %s  [line:%d] [%s]\n", message, line, LOG_FUNC_OF(LogSite::server_main));
    fflush(stdout);
    exit(1);
}

// Descriptors 0-2 that are closed get /dev/null: otherwise the listening socket
// or a client would take their number, and the server's own diagnostics and
// pass-through bytes would reach a client.
void fill_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = open("/dev/null", O_RDWR);  // the lowest free number: fd itself
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// A mask inherited from whatever started the server would hold back the
// signals it relies on: SIGTERM and SIGINT, which end it (through its own
// handlers as process 1), the signal that ends its wait for a client, and the
// log's lease breaks. It runs with none blocked, as its programs do.
void unblock_signals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// As process 1 (of a container, a PID namespace) the kernel gives the server no
// default action for SIGTERM and SIGINT, and every orphan becomes its child:
// it ends on those signals as any process would, and reaps whatever ends.
void end_on_signal(int sig) { _exit(128 + sig); }

void reap_all(int) {
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

void behave_as_process_one() {
    if (getpid() != 1) return;
    struct sigaction act {};
    sigemptyset(&act.sa_mask);
    act.sa_handler = end_on_signal;
    sigaction(SIGTERM, &act, nullptr);
    sigaction(SIGINT, &act, nullptr);
    act.sa_handler = reap_all;
    act.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &act, nullptr);
}

// The next client: the first in the server's line (see turn_pool.h), waiting
// for one, and -1 when the listening socket has failed.
int accept_client(int sock) {
    bool queue_taken = false;  // the wait before took the queue in to its end
    for (;;) {
        // While one client after another is served from the line, the queue
        // is looked at only here: a burst would otherwise overflow it.
        if (!queue_taken && turn_take_queued(sock) != 0 && errno != EINTR) return -1;
        int waiting = turn_take_waiting();
        if (waiting >= 0 && turn_taken_lowest()) return waiting;
        if (waiting >= 0) {
            // Moved to the lowest free number, which an accept now would give:
            // the client numbers in the log stay those of clients taken one by one.
            int lowest = fcntl(waiting, F_DUPFD_CLOEXEC, 0);
            if (lowest >= 0 && lowest < waiting) std::swap(lowest, waiting);
            if (lowest >= 0) close(lowest);
            return waiting;
        }
        if (turn_wait_between(sock) != 0 && errno != EINTR) return -1;
        queue_taken = true;
    }
}

}  // namespace

int close_socket(int sock) {
    if (close(sock) != 0) {
        fputs("Failed closing socket.\n", stderr);
        return 1;
    }
    return 0;
}

// The listening socket on port 9999 of every IPv4 address, with its queue of
// kBacklog; any failure ends the server with its message.
int open_listener() {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock == -1) fatal("Failed creating socket.", __LINE__);

    // Connections the server closed first linger in TIME_WAIT; without this a
    // restart soon after would fail to bind. A live listener still refuses it.
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kServerPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close_socket(sock);
        fatal("Failed binding socket.", __LINE__);
    }
    prepare_listener(sock);  // the accepted sockets inherit what each connection needs
    if (listen(sock, kBacklog) != 0) {
        close_socket(sock);
        fatal("Error listening on socket.", __LINE__);
    }
    return sock;
}

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    fill_standard_streams();
    unblock_signals();
    console_init();  // nothing a client makes the server write can stop it
    // Lines show at once also when standard output is a file or a pipe, and a
    // forked CGI child inherits no unwritten bytes.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A client that leaves mid-answer must not end the server.
    signal(SIGPIPE, SIG_IGN);
    behave_as_process_one();
    cgi_reap_exited();  // no program that has exited waits to be reaped

    LOG_SetPrintLogPlaceFlag(1);
    LOG_Init(reinterpret_cast<const unsigned char*>("run"), kLogFileSize);
    fputs("----- Echo Server -----\n", stdout);

    int sock = open_listener();

    for (;;) {
        int client_sock = accept_client(sock);
        if (client_sock == -1) {
            close(sock);
            fatal("Error accepting connection.", __LINE__);
        }
        handle_connection(client_sock, sock);
        if (close_socket(client_sock) != 0) {
            close_socket(sock);
            fatal("Error closing client socket.", __LINE__);
        }
        reap_cgi_children();  // programs that outlived their request
    }
}
