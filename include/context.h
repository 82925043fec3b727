// One connection's context: the client socket, its turn and the answers not
// yet on the wire. The reader owns it and passes it down to every step.
#pragma once

#include <cstddef>

#include "respond.h"
#include "turn.h"

// Answers of one read are gathered here and put on the wire together, so a
// burst of pipelined requests costs one send, and a head is never sent apart
// from its body.
struct Output {
    bool batching = false;  // the reader decides when to flush
    bool broken = false;    // a send failed, the client is gone or was given up
    bool close_when_idle = false;  // an answer only the close delimits was queued
    PausedAnswer paused;    // an answer paused for the connection's next turn
    // Bytes the batch sends from where they lie (an echo, from the receive
    // buffer), each after data[0, at): the lender keeps them until the send.
    struct Lent {
        size_t at;
        const char* bytes;
        size_t len;
    };
    static constexpr size_t kLentMax = 64;  // a full table is sent before one more
    Lent lent[kLentMax];
    size_t lent_count = 0;
    size_t len = 0;
    char data[64 * 1024];
};

// What serving one connection's requests needs to know beyond the request:
// owned by the reader (or by request2respond for a request on its own) and
// passed down to every step.
struct Context {
    explicit Context(int client) : fd(client) {}
    int fd;       // the client socket, and the client number in log lines
    Turn turn;    // whether another client waits; paces every send
    Output out;   // answers not yet on the wire
};
