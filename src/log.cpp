// The log sink's entries and its lines: time-stamped, level-named, on standard
// output, or held and handed to the ring of files (log_ring.cpp).
#include "log.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "log_ring.h"

namespace {

constexpr size_t LOG_LINE_SIZE = 1024;  // a line holds at most LOG_LINE_SIZE - 2 characters
constexpr const char* LOG_TYPE_NAMES[] = {"DEBUG", "ERROR", "WARNING", "ACCESS", "SYSTEM"};

constexpr const char* type_name(unsigned char type) {
    return type < BUTTOM ? LOG_TYPE_NAMES[type] : "UNKNOWN";
}

unsigned long g_ulLogInitFlag = 0;
// Lines kept by LOG_Hold until LOG_Release, back to back, and where each ends.
bool g_bHolding = false;
char g_ucHeld[16 * 1024];
size_t g_ulHeldLen = 0;
size_t g_ulHeldEnds[1024];
size_t g_ulHeldCount = 0;

// A line assembled from pieces, cut at LOG_LINE_SIZE - 2 characters; total
// counts what the pieces would have made uncut, as a formatter's result does.
struct CutLine {
    char* text;
    size_t at = 0;
    size_t total = 0;
    void put(const void* piece, size_t len) {
        size_t n = std::min(len, LOG_LINE_SIZE - 2 - at);
        memcpy(text + at, piece, n);
        at += n;
        total += len;
    }
};

// What snprintf(to, size, "%s", from) leaves, without its format machinery.
void copy_text(char* to, size_t size, const char* from) {
    if (size == 0) return;
    size_t n = strnlen(from, size - 1);
    memcpy(to, from, n);
    to[n] = '\0';
}

// A text cut at the size limit loses its own line break; put one back in its last
// place so the next entry starts on a line of its own.
void keep_line_break(char* text, int formatted, int limit) {
    if (formatted >= limit) text[limit - 2] = '\n';
}

}  // namespace

unsigned long g_ulPrintLogPlaceFlag = 0;

void log_diag(const char* message, int line, const char* func) {
    printf("[ERROR]  %s  [line:%d] [%s]\n", message, line, func);
    fflush(stdout);
}

void LOG_SetPrintLogPlaceFlag(unsigned long flag) { g_ulPrintLogPlaceFlag = flag; }

unsigned long LOG_Init(const unsigned char* ucLogFileName, unsigned long ulFileSize) {
    if (ucLogFileName == nullptr || ulFileSize == 0) {
        log_diag("open file failed!", LOG_LINE_AT(LogSite::log_init));
        return LOG_FAIL;
    }
    if (g_ulPrintLogPlaceFlag != 1 || g_ulLogInitFlag != 0) {
        printf("g_ulPrintLogPlaceFlag = %ld g_ulLogInitFlag = %ld\n",
               static_cast<long>(g_ulPrintLogPlaceFlag), static_cast<long>(g_ulLogInitFlag));
        fflush(stdout);
        return 0;
    }
    g_ulLogInitFlag = 1;
    ring_prepare(ucLogFileName, ulFileSize);
    return 0;
}

unsigned long LOG_LogTypeToStr(unsigned char ucType, unsigned char* pucTypeString,
                               unsigned long ulBufLen) {
    if (pucTypeString == nullptr || ulBufLen == 0) return LOG_FAIL;
    copy_text(reinterpret_cast<char*>(pucTypeString), ulBufLen, type_name(ucType));
    return 0;
}

namespace {

// The lines of one second share their stamp: it is formatted once.
time_t g_stamp_second = -1;
char g_stamp[LOG_NAME_SIZE];

// The stamp of this second, or null when the clock cannot be read as local time.
const char* current_stamp() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    if (seconds != g_stamp_second) {
        struct tm local;
        if (localtime_r(&seconds, &local) == nullptr) return nullptr;
        snprintf(g_stamp, sizeof g_stamp, "%04d-%02d-%02d %02d:%02d:%02d %s", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                 local.tm_zone);
        g_stamp_second = seconds;
    }
    return g_stamp;
}

}  // namespace

time_t log_stamp_second() { return g_stamp_second; }

unsigned long LOG_PrintLogTime(unsigned char* ucTime, unsigned long ulBufLen) {
    if (ucTime == nullptr || ulBufLen == 0) return LOG_FAIL;
    const char* stamp = current_stamp();
    if (stamp == nullptr) return LOG_FAIL;
    copy_text(reinterpret_cast<char*>(ucTime), ulBufLen - 1, stamp);
    return 0;
}

namespace {

void hold_line(const char* line, size_t len) {
    if (g_ulHeldLen + len > sizeof g_ucHeld || g_ulHeldCount == std::size(g_ulHeldEnds)) {
        LOG_Release();
        g_bHolding = true;
    }
    memcpy(g_ucHeld + g_ulHeldLen, line, len);
    g_ulHeldLen += len;
    g_ulHeldEnds[g_ulHeldCount++] = g_ulHeldLen;
}

}  // namespace

void LOG_Hold(void) { g_bHolding = g_ulPrintLogPlaceFlag == 1; }

bool LOG_Release(void) {
    const bool held = g_bHolding;
    g_bHolding = false;
    if (g_ulHeldCount > 0) ring_write(g_ucHeld, g_ulHeldEnds, g_ulHeldCount);
    g_ulHeldLen = 0;
    g_ulHeldCount = 0;
    return held;
}

unsigned long LOG_PrintLog(unsigned char ucType, const unsigned char* pucLogInfo) {
    if (pucLogInfo == nullptr) return LOG_FAIL;
    const char* stamp = current_stamp();
    if (stamp == nullptr) return LOG_FAIL;
    const char* type = type_name(ucType);
    // "[stamp] [LEVEL] text", cut at LOG_LINE_SIZE - 2 characters.
    char line[LOG_LINE_SIZE] = {};
    CutLine out{line};
    out.put("[", 1);
    out.put(stamp, strnlen(stamp, LOG_NAME_SIZE - 2));  // as LOG_PrintLogTime would copy it
    out.put("] [", 3);
    out.put(type, strlen(type));
    out.put("] ", 2);
    out.put(pucLogInfo, strlen(reinterpret_cast<const char*>(pucLogInfo)));
    keep_line_break(line, static_cast<int>(std::min<size_t>(out.total, LOG_LINE_SIZE)),
                    LOG_LINE_SIZE - 1);
    if (g_ulPrintLogPlaceFlag == 0) {
        fputs(line, stdout);
        fflush(stdout);
        return 0;
    }
    size_t len = out.at;  // the pieces hold no NUL
    if (g_bHolding) {
        hold_line(line, len);
        return 0;
    }
    ring_write(line, &len, 1);
    return 0;
}

// The descriptor outlives the line on purpose: the next batch checks by name
// that it still names the file, which is what closing and reopening ensured.
void LOG_Destroy(void) {}

namespace {

// The text of a report whose format holds only %d, %s and %%, as vsnprintf(text,
// LOG_LINE_SIZE - 1, ...) would leave it; its full length. -1, with args partly
// taken, at anything else (a flag, a width, another conversion, a null string).
int format_plain(char* text, const char* fmt, va_list args) {
    CutLine out{text};
    for (const char* p = fmt;;) {
        const char* mark = strchrnul(p, '%');
        out.put(p, static_cast<size_t>(mark - p));
        if (*mark == '\0') break;
        if (mark[1] == 'd') {
            char digits[12];  // any int
            char* end = std::to_chars(digits, digits + sizeof digits, va_arg(args, int)).ptr;
            out.put(digits, static_cast<size_t>(end - digits));
        } else if (mark[1] == 's') {
            const char* value = va_arg(args, const char*);
            if (value == nullptr) return -1;
            out.put(value, strlen(value));
        } else if (mark[1] == '%') {
            out.put("%", 1);
        } else {
            return -1;
        }
        p = mark + 2;
    }
    text[out.at] = '\0';
    return out.total > INT_MAX ? -1 : static_cast<int>(out.total);
}

}  // namespace

void log_report(unsigned char level, const char* fmt, ...) {
    char text[LOG_LINE_SIZE] = {};
    va_list args, again;
    va_start(args, fmt);
    va_copy(again, args);
    int n = format_plain(text, fmt, args);
    if (n < 0) n = vsnprintf(text, LOG_LINE_SIZE - 1, fmt, again);
    va_end(again);
    va_end(args);
    keep_line_break(text, n, LOG_LINE_SIZE - 1);
    LOG_PrintLog(level, reinterpret_cast<const unsigned char*>(text));
    LOG_Destroy();
}

void LOG_Reset(void) {
    ring_reset();
    g_ulPrintLogPlaceFlag = 0;
    g_ulLogInitFlag = 0;
    g_bHolding = false;
    g_ulHeldLen = 0;
    g_ulHeldCount = 0;
    g_stamp_second = -1;  // the zone may have changed since
}
