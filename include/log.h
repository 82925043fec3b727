// The log sink: levels, the output place, and the ring of three size-limited
// files ./LOG/<prefix>_ 0.log .. _ 2.log that every subsystem writes through.
#pragma once

#include "log_sites.h"

enum {
    LOG_DEBUG = 0,
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_ACTION = 3,  // printed "ACCESS"
    LOG_SYSTEM = 4,
    BUTTOM = 5,  // end marker, not a level
};

// 0: lines go to standard output; 1: to the log files (prepared by LOG_Init).
extern unsigned long g_ulPrintLogPlaceFlag;

// Unsigned results: 0 for success, all bits set for failure.
void LOG_SetPrintLogPlaceFlag(unsigned long flag);
// Prepares the file names "./LOG/<prefix>_%2d.log", the size limit and the lock,
// once, when the flag is exactly 1. Opens nothing and never creates ./LOG.
unsigned long LOG_Init(const unsigned char* ucLogFileName, unsigned long ulFileSize);
// Writes "[time] [LEVEL] text" (at most 1022 characters; a cut line keeps a final
// line break) to standard output or to the current file. The file stays open
// between lines; before each batch (one unheld line, or the lines of one
// LOG_Release) the sink knows whether the name still names it, unchanged in
// owner, mode and size, and otherwise opens the name again, so a file moved,
// removed, replaced, truncated or written by another process is met as a line
// opened on its own would meet it. It knows without a system call while
// nothing happens: an inotify watch on LOG/ reports names changed (then one
// stat by name), and a write lease on the open file, given up at its SIGIO,
// tells when another program opens or truncates it (then one fstat; while
// another holds it open, an fstat before every batch). The file that reaches the
// closed and the ring moves on. A line the file cannot take whole (a full disk,
// a FIFO with no room) is removed again and the loss reported on standard output
// as "[ERROR]  log line lost: <reason>  [line:N] [keep_whole_lines]".
unsigned long LOG_PrintLog(unsigned char ucType, const unsigned char* pucLogInfo);
// Kept in the reporting sequence after each line; it closes nothing, since the
// next batch knows whether the open file is still the name's (see LOG_PrintLog).
void LOG_Destroy(void);
// Holding, for a server that puts answers on the wire before their log lines:
// after LOG_Hold, file-mode lines are formatted (time stamp included) when
// LOG_PrintLog is called but kept in memory; LOG_Release writes them in order,
// in one write per file they land in (split where the ring turns), leaving the
// bytes that logging each on its own would have left, and ends holding. Console
// lines are never held. Holding belongs to the server's one thread: the held
// lines are kept without the lock. LOG_Release returns whether lines were being
// held, so a caller that must write its own lines at once can hold again after.
void LOG_Hold(void);
bool LOG_Release(void);
// Opens the current file if none is open: appended to below the limit, started
// afresh at or above it. Non-blocking, so a FIFO without a reader fails at once
// ("open file failed!") and neither a FIFO nor a device can hold a write.
unsigned long LOG_OpenLogFile(void);
// Returns the sink to its state at start-up: console output, nothing prepared,
// no file open, nothing held. For a process that runs the sink more than once
// (the unit tests, one fresh sink per test).
void LOG_Reset(void);
// The log's change watch, for the server's waits (see watch.h): its inotify
// descriptor, -1 while none is needed; LOG_TakeEvents reads what it reported.
int LOG_WatchFd(void);
void LOG_TakeEvents(void);
unsigned long LOG_PrintLogTime(unsigned char* ucTime, unsigned long ulBufLen);
unsigned long LOG_LogTypeToStr(unsigned char ucType, unsigned char* pucTypeString,
                               unsigned long ulBufLen);

// One report line from a reporting site: formats into a zeroed 1024-byte buffer
// (at most 1022 characters; a cut text keeps a final line break), then calls
// LOG_PrintLog(level, text) and LOG_Destroy(). End fmt with LOG_TRAILER and pass
// the site's LOG_AT (include/log_sites.h) as its last three arguments:
//   log_report(LOG_ERROR, " [client %d] went away" LOG_TRAILER, fd, LOG_AT(LogSite::x));
void log_report(unsigned char level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The reporter fields that end every report line: source file base name, line,
// function, as LOG_AT gives them.
#define LOG_TRAILER "  [%s] [line:%d] [%s]\n"
