// The fast path of the parse entry: a hand-written recogniser for the common
// request head that fills the record exactly as the scanner and grammar would,
// and declines every head it cannot prove they accept.
#pragma once

#include "parse.h"

// When buf (size bytes) begins with a whole request head, up to and including
// its blank line, that the grammar is sure to accept without a message,
// returns a new record filled as the grammar fills it (the caller owns it and
// completes its body) and sets *head_end to the index just past the blank
// line. A head is taken only when it holds no byte but the grammar's
// characters, SP, HT and the CR LF that end its lines (so nothing for the
// scanner to pass through), no white space in the request line but its two
// single SPs, no folded line, every field within its record array, no
// white-space run over 4095 bytes, at most header_max_count header lines and
// no white space before the colon of a framing header. The body's frame is
// the parse entry's to read, from the record, whichever path filled it.
//
// Otherwise, and when memory runs out, returns null having written nothing and
// changed no state: the caller then runs the grammar, which decides the head
// and is the only source of messages and passed-through bytes.
Request* fast_head_parse(const char* buf, int size, int* head_end);

// Turns the fast path off (false) or on (true, the default), so that tests and
// the differential fuzz target can run the grammar on the same bytes.
void fast_head_set_enabled(bool enabled);
