// The log sink: time-stamped, level-named lines on standard output or in a ring
// of three size-limited files under ./LOG, serialised by one process-wide lock.
#include "log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr unsigned long LOG_FAIL = static_cast<unsigned long>(-1);
constexpr size_t LOG_LINE_SIZE = 1024;  // a line holds at most LOG_LINE_SIZE - 2 characters
constexpr int LOG_NAME_SIZE = 128;
constexpr const char* LOG_TYPE_NAMES[] = {"DEBUG", "ERROR", "WARNING", "ACCESS", "SYSTEM"};

unsigned long g_ulLogInitFlag = 0;
unsigned char g_ucLogFileName[3][LOG_NAME_SIZE] = {};
unsigned char g_ucLogFileNo = 0;
unsigned long g_ulLogFileSize = 0;
// The current file, open between a line and the LOG_Destroy after it, and its
// size: a plain descriptor, so one line costs one open, fstat, write and close.
int pFile = -1;
unsigned long g_ulCurrentSize = 0;
// Lines kept by LOG_Hold until LOG_Release, each with its NUL.
bool g_bHolding = false;
unsigned char g_ucHeld[16 * 1024];
size_t g_ulHeldLen = 0;
pthread_mutex_t g_stSaveLogMutexLock = PTHREAD_MUTEX_INITIALIZER;

// The sink's own diagnostics, on standard output.
void log_diag(const char* message, int line, const char* func) {
    printf("[ERROR]  %s  [line:%d] [%s]\n", message, line, func);
    fflush(stdout);
}

// Writes all n bytes unless the file refuses them.
void write_all(int fd, const char* text, size_t n) {
    while (n > 0) {
        ssize_t done = write(fd, text, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        text += done;
        n -= static_cast<size_t>(done);
    }
}

// A text cut at the size limit loses its own line break; put one back in its last
// place so the next entry starts on a line of its own.
void keep_line_break(char* text, int formatted, int limit) {
    if (formatted >= limit) text[limit - 2] = '\n';
}

}  // namespace

unsigned long g_ulPrintLogPlaceFlag = 0;

void LOG_SetPrintLogPlaceFlag(unsigned long flag) { g_ulPrintLogPlaceFlag = flag; }

unsigned long LOG_Init(const unsigned char* ucLogFileName, unsigned long ulFileSize) {
    if (ucLogFileName == nullptr || ulFileSize == 0) {
        log_diag("open file failed!", __LINE__, __func__);
        return LOG_FAIL;
    }
    if (g_ulPrintLogPlaceFlag != 1 || g_ulLogInitFlag != 0) {
        printf("g_ulPrintLogPlaceFlag = %ld g_ulLogInitFlag = %ld\n",
               static_cast<long>(g_ulPrintLogPlaceFlag), static_cast<long>(g_ulLogInitFlag));
        fflush(stdout);
        return 0;
    }
    g_ulLogInitFlag = 1;
    for (int n = 0; n < 3; ++n) {
        snprintf(reinterpret_cast<char*>(g_ucLogFileName[n]), LOG_NAME_SIZE - 1, "./LOG/%s_%2d.log",
                 reinterpret_cast<const char*>(ucLogFileName), n);
    }
    g_ulLogFileSize = ulFileSize;
    pthread_mutex_init(&g_stSaveLogMutexLock, nullptr);
    return 0;
}

unsigned long LOG_LogTypeToStr(unsigned char ucType, unsigned char* pucTypeString,
                               unsigned long ulBufLen) {
    if (pucTypeString == nullptr || ulBufLen == 0) return LOG_FAIL;
    const char* name = ucType < BUTTOM ? LOG_TYPE_NAMES[ucType] : "UNKNOWN";
    snprintf(reinterpret_cast<char*>(pucTypeString), ulBufLen, "%s", name);
    return 0;
}

unsigned long LOG_PrintLogTime(unsigned char* ucTime, unsigned long ulBufLen) {
    if (ucTime == nullptr || ulBufLen == 0) return LOG_FAIL;
    // The lines of one second share their stamp: it is formatted once.
    static time_t formatted_second = -1;
    static char formatted[LOG_NAME_SIZE];
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    if (seconds != formatted_second) {
        struct tm local;
        if (localtime_r(&seconds, &local) == nullptr) return LOG_FAIL;
        snprintf(formatted, sizeof formatted, "%04d-%02d-%02d %02d:%02d:%02d %s",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                 local.tm_min, local.tm_sec, local.tm_zone);
        formatted_second = seconds;
    }
    snprintf(reinterpret_cast<char*>(ucTime), ulBufLen - 1, "%s", formatted);
    return 0;
}

unsigned long LOG_OpenLogFile(void) {
    if (pFile >= 0) return 0;
    const char* name = reinterpret_cast<const char*>(g_ucLogFileName[g_ucLogFileNo]);
    // O_CLOEXEC: CGI programs started by the server never inherit a log file.
    int fd = name[0] != '\0' ? open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666) : -1;
    if (fd < 0) {
        log_diag("open file failed!", __LINE__, __func__);
        return LOG_FAIL;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        log_diag("get file size failed!", __LINE__, __func__);
        return LOG_FAIL;
    }
    if (!S_ISREG(st.st_mode)) {
        // No position to tell (a FIFO, a device): the file counts as full once
        // this line is in it, and the ring moves on.
        pFile = fd;
        g_ulCurrentSize = g_ulLogFileSize;
        return 0;
    }
    // Append to a started file below the limit; begin afresh otherwise.
    unsigned long size = static_cast<unsigned long>(st.st_size);
    if (size >= g_ulLogFileSize && ftruncate(fd, 0) != 0) {
        close(fd);
        log_diag("open file failed!", __LINE__, __func__);
        return LOG_FAIL;
    }
    pFile = fd;
    g_ulCurrentSize = size < g_ulLogFileSize ? size : 0;
    return 0;
}

namespace {

// Appends one formatted line to the current file, opening it when needed; the
// file that reaches the limit is closed and the ring moves on.
void write_line(const char* line) {
    pthread_mutex_lock(&g_stSaveLogMutexLock);
    LOG_OpenLogFile();
    if (pFile >= 0) {
        size_t len = strlen(line);
        write_all(pFile, line, len);
        g_ulCurrentSize += len;
        if (g_ulCurrentSize >= g_ulLogFileSize) {
            close(pFile);
            pFile = -1;
            g_ucLogFileNo = static_cast<unsigned char>((g_ucLogFileNo + 1) % 3);
        }
    }
    pthread_mutex_unlock(&g_stSaveLogMutexLock);
}

void hold_line(const char* line) {
    size_t len = strlen(line) + 1;
    if (g_ulHeldLen + len > sizeof g_ucHeld) {
        LOG_Release();
        g_bHolding = true;
    }
    memcpy(g_ucHeld + g_ulHeldLen, line, len);
    g_ulHeldLen += len;
}

}  // namespace

void LOG_Hold(void) { g_bHolding = g_ulPrintLogPlaceFlag == 1; }

void LOG_Release(void) {
    g_bHolding = false;
    for (size_t at = 0; at < g_ulHeldLen;) {
        const char* line = reinterpret_cast<const char*>(g_ucHeld + at);
        write_line(line);
        LOG_Destroy();
        at += strlen(line) + 1;
    }
    g_ulHeldLen = 0;
}

unsigned long LOG_PrintLog(unsigned char ucType, const unsigned char* pucLogInfo) {
    if (pucLogInfo == nullptr) return LOG_FAIL;
    unsigned char type_name[LOG_NAME_SIZE] = {};
    unsigned char stamp[LOG_NAME_SIZE] = {};
    if (LOG_LogTypeToStr(ucType, type_name, sizeof type_name) != 0) return LOG_FAIL;
    if (LOG_PrintLogTime(stamp, sizeof stamp) != 0) return LOG_FAIL;
    // "[stamp] [LEVEL] text", cut at LOG_LINE_SIZE - 2 characters.
    char line[LOG_LINE_SIZE] = {};
    size_t at = 0, total = 0;
    auto put = [&](const void* text, size_t len) {
        size_t n = std::min(len, LOG_LINE_SIZE - 2 - at);
        memcpy(line + at, text, n);
        at += n;
        total += len;
    };
    put("[", 1);
    put(stamp, strlen(reinterpret_cast<char*>(stamp)));
    put("] [", 3);
    put(type_name, strlen(reinterpret_cast<char*>(type_name)));
    put("] ", 2);
    put(pucLogInfo, strlen(reinterpret_cast<const char*>(pucLogInfo)));
    keep_line_break(line, static_cast<int>(std::min<size_t>(total, LOG_LINE_SIZE)), LOG_LINE_SIZE - 1);
    if (g_ulPrintLogPlaceFlag == 0) {
        printf("%s", line);
        fflush(stdout);
        return 0;
    }
    if (g_bHolding) {
        hold_line(line);
        return 0;
    }
    write_line(line);
    return 0;
}

void LOG_Destroy(void) {
    if (pFile >= 0) {
        close(pFile);
        pFile = -1;
    }
}

void log_report(unsigned char level, const char* fmt, ...) {
    char text[LOG_LINE_SIZE] = {};
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(text, LOG_LINE_SIZE - 1, fmt, args);
    va_end(args);
    keep_line_break(text, n, LOG_LINE_SIZE - 1);
    LOG_PrintLog(level, reinterpret_cast<const unsigned char*>(text));
    LOG_Destroy();
}
