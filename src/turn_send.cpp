// The paced sends of a turn: buffers, iovecs and files put on a client socket
// without ever blocking, each wait bounded by the turn once another client waits.
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "turn.h"

namespace {

// The send loop shared by buffers and files. step(max) hands at most max bytes
// to the kernel without blocking and returns what send would. While another
// client waits, a send that still finds no room kTakingGraceMs after the
// turn's end gives the client up; a sliced one pauses instead once the socket
// is full or its slice is over.
template <typename Step>
int paced(Turn& turn, int client_sock, long long& len, Step step, bool sliced = false) {
    while (len > 0) {
        ssize_t n = step(len);
        if (n > 0) {
            len -= n;
            const bool slice_over = sliced && len > 0 && turn_check(turn) &&
                                    turn_clock_ms() >= turn.noticed_ms + kSliceMs;
            if (slice_over) return TURN_PAUSED;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return TURN_GONE;
        if (sliced && turn_check(turn, true)) return TURN_PAUSED;
        long long deadline = -1;
        if (turn_check(turn, true)) {
            deadline = turn.end_ms() + kTakingGraceMs;
            if (turn_clock_ms() >= deadline) return TURN_DROPPED;
        }
        pollfd room{client_sock, POLLOUT, 0};
        if (turn_poll(turn, &room, 1, deadline) < 0) return TURN_GONE;
    }
    return TURN_SENT;
}

}  // namespace

int turn_send(Turn& turn, int client_sock, const void* data, size_t len, size_t* left, int flags,
              bool sliced) {
    const char* p = static_cast<const char*>(data);
    long long rest = static_cast<long long>(len);
    int result = paced(turn, client_sock, rest, [&](long long max) {
        // MSG_NOSIGNAL: a client that has gone must not end the server.
        ssize_t n =
            send(client_sock, p, static_cast<size_t>(max), flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) p += n;
        return n;
    }, sliced);
    if (left != nullptr) *left = static_cast<size_t>(rest);
    return result;
}

int turn_sendv(Turn& turn, int client_sock, iovec* iov, int count, size_t* left, int flags,
               bool sliced) {
    long long rest = 0;
    for (int i = 0; i < count; ++i) rest += static_cast<long long>(iov[i].iov_len);
    int result = paced(turn, client_sock, rest, [&](long long) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = sendmsg(client_sock, &msg, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        // Steps past what went out, so the next call starts where this one ended.
        for (size_t done = n > 0 ? static_cast<size_t>(n) : 0; done > 0 && count > 0;) {
            const size_t step = std::min(done, iov->iov_len);
            iov->iov_base = static_cast<char*>(iov->iov_base) + step;
            iov->iov_len -= step;
            done -= step;
            if (iov->iov_len == 0) {
                ++iov;
                --count;
            }
        }
        return n;
    }, sliced);
    if (left != nullptr) *left = static_cast<size_t>(rest);
    return result;
}

int turn_sendfile(Turn& turn, int client_sock, int file_fd, off_t* offset, size_t len,
                  size_t* left, bool sliced) {
    long long rest = static_cast<long long>(len);
    auto step = [&](long long max) {
        // A socket that has gone raises no signal here: the server ignores SIGPIPE.
        return sendfile(client_sock, file_fd, offset, static_cast<size_t>(max));
    };
    int result = paced(turn, client_sock, rest, step, sliced);
    if (left != nullptr) *left = static_cast<size_t>(rest);
    return result;
}
