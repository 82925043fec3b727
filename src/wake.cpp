// The signal that ends a blocking read of the client when the listening
// socket or a change watch becomes readable, and the client socket's
// blocking mode around that read.
#include "wake.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

// Raised by the kernel for the descriptors made to (F_SETSIG). A signal whose
// default is to do nothing: one that reaches a program before its own
// handlers are set harms nothing.
constexpr int kWakeSignal = SIGURG;

volatile sig_atomic_t g_woken = 0;     // a signal came since the last wake_take
volatile sig_atomic_t g_signals = 0;   // signals handled so far (wrapping)
volatile sig_atomic_t g_reading = -1;  // the socket in a wake_read now; -1: none
// The served socket is non-blocking: as accepted, after a signal during a
// read, or before a file's send.
volatile sig_atomic_t g_nonblocking = 1;
bool g_after_file = false;     // a file was sent since the last wait
bool g_ready = false;          // the handler is installed and the listener signals
bool g_watches_armed = true;   // no change watch failed to be made to signal
int g_listener = -1;
bool g_listener_on = false;    // the listening socket signals now

// A signal during a read makes the socket non-blocking, so that the read,
// restarted (SA_RESTART) or not yet begun, returns at once.
void on_wake(int) {
    const int saved = errno;
    g_woken = 1;
    g_signals = g_signals + 1;
    const int reading = g_reading;
    if (reading >= 0) {
        fcntl(reading, F_SETFL, O_NONBLOCK);
        g_nonblocking = 1;
    }
    errno = saved;
}

// fd's readiness raises kWakeSignal for this process; flags: its file flags.
bool arm(int fd, int flags) {
    return fcntl(fd, F_SETOWN, getpid()) == 0 && fcntl(fd, F_SETSIG, kWakeSignal) == 0 &&
           fcntl(fd, F_SETFL, flags | O_ASYNC) == 0;
}

// The listening socket signals (on) or not; it is non-blocking either way.
void listener_signals(bool on) {
    if (g_listener_on == on) return;
    if (fcntl(g_listener, F_SETFL, O_NONBLOCK | (on ? O_ASYNC : 0)) == 0) g_listener_on = on;
}

}  // namespace

void wake_init(int listener) {
    struct sigaction act {};
    act.sa_handler = on_wake;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    if (sigaction(kWakeSignal, &act, nullptr) != 0) return;
    // A server started with the signal blocked would never see it.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, kWakeSignal);
    if (sigprocmask(SIG_UNBLOCK, &wake, nullptr) != 0) return;
    if (fcntl(listener, F_SETOWN, getpid()) != 0) return;
    if (fcntl(listener, F_SETSIG, kWakeSignal) != 0) return;
    g_listener = listener;
    g_ready = true;
}

void wake_arm_watch(int fd) {
    if (fd < 0) return;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || !arm(fd, flags)) g_watches_armed = false;
}

bool wake_watches_signal() { return g_ready && g_watches_armed; }

unsigned wake_signals() { return static_cast<unsigned>(g_signals); }

bool wake_may_read() {
    const bool after_file = g_after_file;
    g_after_file = false;
    return g_ready && g_watches_armed && !after_file;
}

bool wake_take() {
    if (g_woken == 0) return false;
    g_woken = 0;
    return true;
}

bool wake_queue_quiet() { return g_listener_on && g_woken == 0; }

ssize_t wake_read(int client_sock, void* buf, size_t len) {
    listener_signals(true);
    if (g_nonblocking != 0) {
        if (fcntl(client_sock, F_SETFL, 0) != 0) {
            errno = EAGAIN;
            return -1;
        }
        g_nonblocking = 0;
    }
    // From here a signal makes the socket non-blocking again: one that came
    // before the check below ends the wait at it, one after ends the read.
    g_reading = client_sock;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ssize_t n = -1;
    if (g_woken != 0) {
        errno = EAGAIN;
    } else {
        n = recv(client_sock, buf, len, 0);
    }
    const int saved = errno;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_reading = -1;
    errno = saved;
    return n;
}

void wake_nonblocking(int client_sock) {
    g_after_file = true;
    if (g_nonblocking != 0) return;
    fcntl(client_sock, F_SETFL, O_NONBLOCK);
    g_nonblocking = 1;
}

void wake_end(int client_sock) {
    g_after_file = false;
    if (g_nonblocking == 0) {
        fcntl(client_sock, F_SETFL, O_NONBLOCK);
        g_nonblocking = 1;
    }
    listener_signals(false);
}
