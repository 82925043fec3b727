// The server's own standard output and standard error: streams that never
// block the server, dropping what cannot be written at once and saying so.
#pragma once

// Replaces stdout and stderr by streams over descriptors 1 and 2 whose writes
// never wait: what the descriptor cannot take now is dropped and counted, and
// once it takes bytes again a line "[ERROR]  output dropped: N bytes  [line:L]
// [console_write]" comes first (after a line break if a line was cut). The
// open file descriptions of 1 and 2, which a terminal or a file may share with
// other processes, are never made non-blocking: a pipe, FIFO or terminal is
// written through a private non-blocking description of its own (opened anew
// through /proc/self/fd, numbered near the top of the descriptor range), a
// socket with MSG_DONTWAIT, a file or another device directly (neither holds
// a write for a peer). Where no private description
// can be had, a write goes only as far as poll with no time-out finds room.
// Call once at start-up, before anything is written.
void console_init();
