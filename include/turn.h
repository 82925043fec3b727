// The current connection's turn: whether another client waits to be served,
// and the waits and sends that give way to it instead of holding the server
// (the kept connections are turn_pool.h's).
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <string>

// How long a connection may hold the server in all once another client waits,
// whatever it does: its requests, its answers, its waits.
constexpr int kTurnLimitMs = 2000;
// How long past the turn's end a send may still wait for room, and a closing
// connection for its answers' acknowledgement. A client that reads as fast as
// it can still finds the socket full now and then; without this it was cut in
// the middle of an answer it was taking.
constexpr int kTakingGraceMs = 100;
// While another client waits, how long a request head may take from its first
// byte (see bench/README.md, "Head bound").
constexpr int kHeadLimitMs = 1000;

// While others wait, how many requests a turn may still begin: the wait
// behind N ready clients then grows like N short answers, not N full turns.
constexpr int kRequestsWhileOthersWait = 1;

// One connection's view of the listening socket. With listener -1 nobody ever
// waits: every wait lasts as long as the client needs.
struct Turn {
    int listener = -1;
    long long noticed_ms = -1;     // when a waiting client was first seen; -1: not yet
    long long checked_ms = -1000;  // the last look at the listening socket
    bool queue_stuck = false;      // a queued client could not be accepted: not watched again
    int begun_while_waited = 0;    // requests begun since a waiting client was seen
    bool others_wait() const { return noticed_ms >= 0; }
    // When the turn ends; meaningful once others wait.
    long long end_ms() const { return noticed_ms + kTurnLimitMs; }
    // True when the turn is over at now_ms: others wait, and it has begun its
    // share of requests since or held the server the whole bound.
    bool over(long long now_ms) const {
        return others_wait() &&
               (begun_while_waited >= kRequestsWhileOthersWait || now_ms >= end_ms());
    }
};

// The clock every turn rule reads: the monotonic clock in milliseconds, unless
// a test has set it (turn_clock_set).
long long turn_clock_ms();
// From now on the clock reads ms (a unit test lets seconds pass at once);
// a negative ms gives it back to the monotonic clock.
void turn_clock_set(long long ms);

// Looks (without waiting) whether another client waits for the server; the
// first sighting starts the clock. True once one has been seen on this
// connection. A client waits when a parked connection (turn_park) has sent
// again, or when a client in the accept queue is accepted and found alive: one
// that reset or closed its connection while queued is closed and counts for
// nothing. Those are kept for turn_take_waiting, and looked at again with each
// look after: once they have gone, nobody waits (unless another live one is
// queued). The listening socket must be non-blocking. Every cut for a waiting
// client is decided right after a look.
// Unless `now`, it looks at most every kCheckEveryMs and answers false between.
constexpr int kCheckEveryMs = 5;
bool turn_check(Turn& turn, bool now = false);

// poll(2) on the caller's fds until deadline_ms (-1: no deadline),
// also watching the listening socket until a waiting client has been seen.
// Returns the number of the caller's fds with events, 0 when the deadline has
// passed or a waiting client has just been noticed (the caller then looks at
// its deadlines again), -1 when poll failed.
int turn_poll(Turn& turn, pollfd* fds, nfds_t count, long long deadline_ms);

// The paced sends (turn_send.cpp). Results of the sends below.
enum TurnSend { TURN_SENT = 0, TURN_GONE = -1, TURN_DROPPED = -2, TURN_PAUSED = -3 };

// While others wait, how long a sliced send goes on while its client takes
// bytes, before its answer is paused for a later turn.
constexpr int kSliceMs = 20;

// A program's answer paused where it stands (the gateway's record, see
// cgi.h): what the line watches for it between turns. Destroying the record
// ends the program with its process group, as for a client that has gone.
struct PausedProgram {
    virtual ~PausedProgram() = default;
    int output_fd = -1;       // its output: it has more to give once this is readable
    int exit_fd = -1;         // shows the program's exit; -1: none, or it has exited
    long long due_ms = -1;    // it is served again by then: its time limit, or a look it owes
    bool wants_room = false;  // bytes read from it wait for room on the client's socket
    bool watch_end = true;    // its client's end of sending is still to be watched for
    long long end_seen_ms = -1;  // when its client was seen to end its side; -1: not yet
};

// The rest of an answer paused where it stands, a file's (see turn_sendfile)
// or a program's, to be resumed at its connection's next turn.
struct PausedAnswer {
    int file_fd = -1;     // its own descriptor of the file; -1: no file paused
    off_t offset = 0;     // where the rest begins
    long long left = 0;   // the bytes of the rest (a program's: those read and not yet sent)
    int client = -1;      // the client number its log lines name
    bool closing = false; // the connection ends once it has been sent
    std::unique_ptr<PausedProgram> program;  // a program's answer instead of a file's
    std::string bytes;  // answers' bytes not yet sent, which go before the file or program
    bool held() const { return file_fd >= 0 || program != nullptr || !bytes.empty(); }
};

// What a client socket's poll events, asked with POLLRDHUP, say of its client:
// still there, done sending (closed, or only half-closed: the two look the
// same until the server sends), or gone (a reset, a failed socket).
enum class ClientEnd { here, side_ended, gone };
ClientEnd client_end(int fd, short revents);

// Sends all len bytes on client_sock without ever blocking in send: it waits
// for room with poll, as long as the client needs while nobody else waits.
// While another client waits, a send that still finds no room 100 ms after
// the turn's end is given up: TURN_DROPPED. TURN_GONE when the client has gone.
// *left (may be null) receives the bytes not sent. flags go to send (MSG_MORE).
// Sliced, while another client waits it returns TURN_PAUSED instead of
// waiting for room, and once it has sent kSliceMs past the moment the waiting
// client was seen.
int turn_send(Turn& turn, int client_sock, const void* data, size_t len, size_t* left,
              int flags = 0, bool sliced = false);
// The same for the bytes of count iovecs, which it advances past what it sent.
int turn_sendv(Turn& turn, int client_sock, iovec* iov, int count, size_t* left, int flags = 0,
               bool sliced = false);
// The same for len bytes of file_fd from *offset, which it advances; a file
// that ends before them counts as TURN_GONE. Sliced, while another client
// waits it returns TURN_PAUSED instead of waiting for room, and once it has
// sent kSliceMs past the moment the waiting client was seen.
int turn_sendfile(Turn& turn, int client_sock, int file_fd, off_t* offset, size_t len,
                  size_t* left, bool sliced = false);
// The ERROR line for a client given up: its number and the answer's bytes
// that were left unsent.
void turn_log_dropped(int client_sock, long long left);

