// The output of one connection: answers gathered in its batch and put on the
// wire together, paced by its turn; a send that fails or is given up marks the
// connection broken, and nothing more goes out.
#pragma once

#include <cstddef>

#include "context.h"

// Puts the pending answers, then `extra` and `more`, on the wire in one send
// (flags as for send, e.g. MSG_MORE). While another client waits, what finds
// no room is held in cx.out.paused.bytes for the connection's next turn, and
// everything put after it is held behind it.
void out_send(Context& cx, const char* extra, size_t extra_len, const char* more, size_t more_len,
              int flags);
// Puts the pending answers on the wire.
void out_flush(Context& cx);
// Serialises the record's head straight into the batch, behind the answers
// before it; its body follows with out_write or out_stream.
void out_head(Context& cx, const Respond* respond);
// Queues one answer, head and body kept together; a large body, or one that
// does not fit the batch, goes out at once with everything pending.
void out_write(Context& cx, const char* head, size_t head_len, const char* body, size_t body_len);
// Queues n bytes that go out from where they lie, behind the answers before
// them: no copy is made, so the caller keeps them unchanged until the batch is
// next put on the wire (out_send, out_flush, or a full batch's own send).
void out_lend(Context& cx, const char* bytes, size_t n);
// Sends body_size bytes of body_fd from offset 0, piece by piece, after
// everything pending (the answer's head, from out_head). 0 when all went out
// or, while another client waits, the rest was paused in cx.out.paused for
// the connection's next turn; -1 when the connection broke (the client went,
// was given up, or the file ended early).
int out_stream(Context& cx, int body_fd, long long body_size);
// Sends the rest of a file answer paused at an earlier turn, which it takes
// over; the same results, a pause again included.
int out_resume(Context& cx, PausedAnswer& paused);
// Sends the answers' bytes held at an earlier turn (paused.bytes), before the
// rest of the paused answer. True once they have gone; false when the client
// is gone, or when they are held again, the rest of `paused` then moved
// behind them into cx.out.paused.
bool out_resume_bytes(Context& cx, PausedAnswer& paused);
