// Where the log sink's two files meet: log.cpp forms the lines and holds them,
// log_ring.cpp writes them to the ring of files. Only the sink's files use it.
#pragma once

#include <cstddef>
#include <ctime>

inline constexpr unsigned long LOG_FAIL = static_cast<unsigned long>(-1);
inline constexpr int LOG_NAME_SIZE = 128;

// The sink's own diagnostics, on standard output.
void log_diag(const char* message, int line, const char* func);
// The second of the latest time stamp formed (-1: none since the sink was
// reset): a lease asked for in vain is asked again only in a later one.
time_t log_stamp_second();

// Prepares the ring for LOG_Init: the three names "./LOG/<prefix>_%2d.log",
// the size limit, the lease's signal and what files the sink creates look like.
void ring_prepare(const unsigned char* prefix, unsigned long size);
// Writes a batch of lines (back to back in text, line i ending at ends[i]):
// the lines that go to one file in one write, the file that reaches the limit
// closed and the ring moved on. A line the current file cannot take whole is
// lost and reported; the lines after it are still tried.
void ring_write(const char* text, const size_t* ends, size_t count);
// Closes the file and the watch and forgets the names, for LOG_Reset.
void ring_reset();
