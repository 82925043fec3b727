// The output batch of a connection: answers gathered and put on the wire in as
// few sends as they fit, large bodies streamed from their file in pieces.
#include "output.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "wake.h"

namespace {

// A send's outcome for the connection: a client gone or given up breaks it;
// the one given up is named in the log with the answer's bytes left.
void sent(Context& cx, int result, long long left) {
    if (result == TURN_SENT) return;
    cx.out.broken = true;
    if (result == TURN_DROPPED) turn_log_dropped(cx.fd, left);
}

// Keeps what the iovecs still hold for the connection's next turn, in order.
void hold(Output& out, const iovec* iov, int count) {
    for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len > 0) {
            out.paused.bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        }
    }
}

// Puts the pending answers, then `extra` and `more`, on the wire in one go,
// sliced: while another client waits, what finds no room (or comes after the
// slice's end) is held in out.paused.bytes for the connection's next turn,
// and what follows is held behind it. Returns TURN_SENT or why not, with the
// bytes left unsent in *left.
int out_put(Context& cx, const char* extra, size_t extra_len, const char* more, size_t more_len,
            int flags, long long* left) {
    Output& out = cx.out;
    iovec iov[2 * Output::kLentMax + 3];
    int count = 0;
    size_t from = 0;  // the batch's own bytes before this are in iov
    for (size_t i = 0; i < out.lent_count; ++i) {
        const Output::Lent& lent = out.lent[i];
        iov[count++] = {out.data + from, lent.at - from};
        iov[count++] = {const_cast<char*>(lent.bytes), lent.len};
        from = lent.at;
    }
    iov[count++] = {out.data + from, out.len - from};
    iov[count++] = {const_cast<char*>(extra), extra_len};
    iov[count++] = {const_cast<char*>(more), more_len};
    size_t unsent = 0;
    for (int i = 0; i < count; ++i) unsent += iov[i].iov_len;
    int result = TURN_PAUSED;  // behind bytes already held, all wait in order
    if (out.broken) {
        result = TURN_GONE;
    } else if (out.paused.bytes.empty()) {
        result = turn_sendv(cx.turn, cx.fd, iov, count, &unsent, flags, true);
    }
    if (result == TURN_PAUSED) {
        hold(out, iov, count);
        if (out.paused.client < 0) out.paused.client = cx.fd;
        result = TURN_SENT;
        unsent = 0;
    }
    out.len = 0;
    out.lent_count = 0;
    *left = static_cast<long long>(unsent);
    return result;
}

}  // namespace

void out_send(Context& cx, const char* extra, size_t extra_len, const char* more, size_t more_len,
              int flags) {
    long long left = 0;
    int result = out_put(cx, extra, extra_len, more, more_len, flags, &left);
    sent(cx, result, left);
}

void out_flush(Context& cx) {
    if (cx.out.len > 0 || cx.out.lent_count > 0) out_send(cx, nullptr, 0, nullptr, 0, 0);
}

static_assert(kRespondHeadMax <= sizeof(Output::data), "any head fits an empty batch");

void out_head(Context& cx, const Respond* respond) {
    Output& out = cx.out;
    if (out.broken) return;
    size_t n = respond_head_into(respond, out.data + out.len, sizeof out.data - out.len);
    if (n == 0) {  // no room left behind the answers before it
        out_flush(cx);
        if (out.broken) return;
        n = respond_head_into(respond, out.data, sizeof out.data);
    }
    out.len += n;
}

namespace {
// A body this large goes to the kernel straight from where it lies: copying it
// into the buffer first would cost more than the send it might share.
constexpr size_t kCopyBodyMax = 4096;
// The most one sendfile is asked for; the kernel moves at most about 2 GiB a call.
constexpr long long kStreamPiece = 1LL << 30;
}  // namespace

// Queues one answer: its head and body stay together in the buffer, or go out
// with everything pending in a single send when they do not fit or the body is large.
void out_write(Context& cx, const char* head, size_t head_len, const char* body, size_t body_len) {
    Output& out = cx.out;
    if (out.broken) return;
    if (body_len <= kCopyBodyMax && out.len + head_len + body_len <= sizeof out.data) {
        if (head_len > 0) memcpy(out.data + out.len, head, head_len);
        if (body_len > 0) memcpy(out.data + out.len + head_len, body, body_len);
        out.len += head_len + body_len;
        return;
    }
    out_send(cx, head, head_len, body, body_len, 0);
}

void out_lend(Context& cx, const char* bytes, size_t n) {
    Output& out = cx.out;
    if (out.lent_count == Output::kLentMax) out_flush(cx);
    if (out.broken || n == 0) return;
    out.lent[out.lent_count++] = {out.len, bytes, n};
}

namespace {

// Keeps the rest of body_fd's answer, from offset, for the connection's next
// turn, under a descriptor of its own; without one it is given up.
void pause_rest(Context& cx, int body_fd, off_t offset, long long left) {
    const int own = fcntl(body_fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        sent(cx, TURN_DROPPED, left);
        return;
    }
    PausedAnswer& paused = cx.out.paused;  // behind the bytes held, if any
    paused.file_fd = own;
    paused.offset = offset;
    paused.left = left;
    paused.client = cx.fd;
}

// Sends body_size bytes of body_fd from offset, sliced: while another client
// waits, the rest may be paused where it stands.
int stream_rest(Context& cx, int body_fd, off_t offset, long long body_size) {
    if (!cx.out.broken && body_size > 0 && !cx.out.paused.bytes.empty()) {
        pause_rest(cx, body_fd, offset, body_size);  // its head waits: so does the body
        return 0;
    }
    while (!cx.out.broken && body_size > 0) {
        size_t unsent = 0;
        const size_t want = static_cast<size_t>(std::min<long long>(body_size, kStreamPiece));
        wake_nonblocking(cx.fd);  // sendfile takes no flag that keeps it from blocking
        const int result = turn_sendfile(cx.turn, cx.fd, body_fd, &offset, want, &unsent, true);
        body_size -= static_cast<long long>(want - unsent);
        if (result == TURN_PAUSED) {
            pause_rest(cx, body_fd, offset, body_size);
            break;
        }
        sent(cx, result, body_size);
    }
    return cx.out.broken ? -1 : 0;
}

}  // namespace

// Streams a body that did not fit the record: everything pending (its head
// included) goes out first, held back (MSG_MORE) so that it leaves with the
// body's first bytes, then the body straight from the file (sendfile): of the
// ways measured (bench/README.md, "Large files") this one costs the server
// least, and memory stays the same whatever the file's size.
int out_stream(Context& cx, int body_fd, long long body_size) {
    long long left = 0;
    int result = out_put(cx, nullptr, 0, nullptr, 0, MSG_MORE, &left);
    sent(cx, result, left + body_size);
    return stream_rest(cx, body_fd, 0, body_size);
}

bool out_resume_bytes(Context& cx, PausedAnswer& paused) {
    if (paused.bytes.empty()) return true;
    const std::string bytes = std::move(paused.bytes);
    paused.bytes.clear();
    out_send(cx, bytes.data(), bytes.size(), nullptr, 0, 0);
    if (cx.out.broken || cx.out.paused.bytes.empty()) return !cx.out.broken;
    // Held again: the rest of the paused answer waits behind them.
    std::string again = std::move(cx.out.paused.bytes);
    cx.out.paused = std::move(paused);
    cx.out.paused.bytes = std::move(again);
    return false;
}

int out_resume(Context& cx, PausedAnswer& paused) {
    const PausedAnswer rest = std::move(paused);
    paused = PausedAnswer{};
    const int result = stream_rest(cx, rest.file_fd, rest.offset, rest.left);
    if (cx.out.paused.file_fd >= 0) cx.out.paused.closing = rest.closing;
    close(rest.file_fd);
    return result;
}
