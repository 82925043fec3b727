// The log sink: time-stamped, level-named lines on standard output or in a ring
// of three size-limited files under ./LOG, serialised by one process-wide lock.
#include "log.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

constexpr unsigned long LOG_FAIL = static_cast<unsigned long>(-1);
constexpr int LOG_LINE_SIZE = 1024;  // a line holds at most LOG_LINE_SIZE - 2 characters
constexpr int LOG_NAME_SIZE = 128;
constexpr const char* LOG_TYPE_NAMES[] = {"DEBUG", "ERROR", "WARNING", "ACCESS", "SYSTEM"};

unsigned long g_ulLogInitFlag = 0;
unsigned char g_ucLogFileName[3][LOG_NAME_SIZE] = {};
unsigned char g_ucLogFileNo = 0;
unsigned long g_ulLogFileSize = 0;
FILE* pFile = nullptr;
pthread_mutex_t g_stSaveLogMutexLock = PTHREAD_MUTEX_INITIALIZER;

// The sink's own diagnostics, on standard output.
void log_diag(const char* message, int line, const char* func) {
    printf("[ERROR]  %s  [line:%d] [%s]\n", message, line, func);
    fflush(stdout);
}

long get_file_size(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return static_cast<long>(st.st_size);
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
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    time_t seconds = now.tv_sec;
    if (localtime_r(&seconds, &local) == nullptr) return LOG_FAIL;
    snprintf(reinterpret_cast<char*>(ucTime), ulBufLen - 1, "%04d-%02d-%02d %02d:%02d:%02d %s",
             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
             local.tm_sec, local.tm_zone);
    return 0;
}

unsigned long LOG_OpenLogFile(void) {
    if (pFile != nullptr) return 0;
    const char* name = reinterpret_cast<const char*>(g_ucLogFileName[g_ucLogFileNo]);
    long size = 0;
    if (access(name, F_OK) == 0) {
        size = get_file_size(name);
        if (size == -1) {
            log_diag("get file size failed!", __LINE__, __func__);
            return LOG_FAIL;
        }
    }
    // Append to a started file below the limit; begin afresh otherwise. "e": CGI
    // programs started by the server never inherit a log file.
    bool append = size >= 1 && static_cast<unsigned long>(size) < g_ulLogFileSize;
    pFile = name[0] != '\0' ? fopen(name, append ? "ae" : "we") : nullptr;
    if (pFile == nullptr) {
        log_diag("open file failed!", __LINE__, __func__);
        return LOG_FAIL;
    }
    return 0;
}

unsigned long LOG_PrintLog(unsigned char ucType, const unsigned char* pucLogInfo) {
    if (pucLogInfo == nullptr) return LOG_FAIL;
    unsigned char type_name[LOG_NAME_SIZE] = {};
    unsigned char stamp[LOG_NAME_SIZE] = {};
    if (LOG_LogTypeToStr(ucType, type_name, sizeof type_name) != 0) return LOG_FAIL;
    if (LOG_PrintLogTime(stamp, sizeof stamp) != 0) return LOG_FAIL;
    char line[LOG_LINE_SIZE] = {};
    int n = snprintf(line, LOG_LINE_SIZE - 1, "[%s] [%s] %s", reinterpret_cast<char*>(stamp),
                     reinterpret_cast<char*>(type_name), reinterpret_cast<const char*>(pucLogInfo));
    keep_line_break(line, n, LOG_LINE_SIZE - 1);
    if (g_ulPrintLogPlaceFlag == 0) {
        printf("%s", line);
        fflush(stdout);
        return 0;
    }
    pthread_mutex_lock(&g_stSaveLogMutexLock);
    LOG_OpenLogFile();
    if (pFile != nullptr) {
        fputs(line, pFile);
        // ftell's failure value, read unsigned, is above any limit: the ring moves on.
        if (static_cast<unsigned long>(ftell(pFile)) >= g_ulLogFileSize) {
            fclose(pFile);
            pFile = nullptr;
            g_ucLogFileNo = static_cast<unsigned char>((g_ucLogFileNo + 1) % 3);
        }
    }
    pthread_mutex_unlock(&g_stSaveLogMutexLock);
    return 0;
}

void LOG_Destroy(void) {
    if (pFile != nullptr) {
        fclose(pFile);
        pFile = nullptr;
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
