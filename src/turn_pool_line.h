// The line's own records, shared by its files: a kept connection, the line
// itself, and what each file needs of the other (turn_pool.cpp serves and
// watches the line, turn_pool_places.cpp gives out and takes back places).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "turn_pool.h"

namespace line {

// What a kept connection waits for: a request from its client (open: taken
// from the queue, kept-alive, or given its turn away with requests unanswered),
// or the acknowledgement of its last answers (lingering, never served again).
enum class KeptKind { open, lingering };

struct Kept {
    int fd = -1;
    KeptKind kind = KeptKind::open;
    long long ready_ms = -1;     // when it had a request to answer; -1: not yet
    long long bytes_ms = -1;     // when its first unanswered bytes were seen; -1: none yet
    long long kept_ms = 0;       // the idle one kept longest ago gives its place up first
    long long close_by_ms = -1;  // lingering: closed by then at the latest
    std::string in;              // bytes read from it and not yet answered
    PausedAnswer paused;         // an answer paused at its last turn, sent before anything
    bool wants_room = false;     // its client's socket was full at its last turn
    long long taken_ms = -1;     // paused: when its client last took bytes
    int unacknowledged = 0;      // paused: the bytes on their way at that moment
};
extern std::vector<Kept> g_kept;
// The first client accepted by the current turn_wait_between while no
// descriptor has been closed since: the lowest free number then (-1: none).
extern int g_lowest_accepted;

inline bool lingering(const Kept& k) { return k.kind == KeptKind::lingering; }
inline bool ready(const Kept& k) { return k.ready_ms >= 0; }
// A program's answer paused while its program has nothing more to give.
inline bool waits_for_output(const Kept& k) {
    return k.paused.program != nullptr && !k.paused.program->wants_room && k.paused.bytes.empty();
}
// Waiting for its client to take bytes: answers' bytes held, a paused file
// answer, a program's bytes read and not yet sent, or a full socket.
inline bool waits_for_room(const Kept& k) {
    return k.paused.file_fd >= 0 || k.wants_room || !k.paused.bytes.empty() ||
           (k.paused.program != nullptr && k.paused.program->wants_room);
}
// Holding an answer paused, or waiting for room to begin one.
inline bool paused(const Kept& k) { return k.paused.held() || k.wants_room; }
// Open, nothing asked: it may give its place up without losing anything.
inline bool idle(const Kept& k) { return !lingering(k) && !paused(k) && k.in.empty(); }

// True when the bytes hold a whole request head (its empty line), or can never
// become one that fits the reader's buffer.
bool has_head(std::string_view in);
// Reads what the client has sent into k.in (see turn_pool.cpp).
bool read_sent(Kept& k);
// Closes kept connection i; the last one takes its place.
void drop_kept(size_t i);

// Keeps client_sock under a descriptor of its own as k; false when no place
// can be had.
bool keep(int client_sock, Kept k);
// Accepts the queued clients while places can be had, `spare` of them kept
// for the served connection's return. Returns 0 when the queue is empty, 1
// when a client stays queued (no place, or out of descriptors), -1 when the
// listening socket failed. lowest: the first one accepted is noted as
// g_lowest_accepted when none is yet.
int admit(int listener, int spare, bool lowest = false);

}  // namespace line
