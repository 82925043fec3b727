// The log sink: levels, the output place, and the ring of three size-limited
// files ./LOG/<prefix>_ 0.log .. _ 2.log that every subsystem writes through.
#pragma once

enum {
    LOG_DEBUG = 0,
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_ACTION = 3,  // printed "ACCESS"
    LOG_SYSTEM = 4,
    BUTTOM = 5,      // end marker, not a level
};

// 0: lines go to standard output; 1: to the log files (prepared by LOG_Init).
extern unsigned long g_ulPrintLogPlaceFlag;

// Unsigned results: 0 for success, all bits set for failure.
void LOG_SetPrintLogPlaceFlag(unsigned long flag);
unsigned long LOG_Init(const unsigned char* ucLogFileName, unsigned long ulFileSize);
unsigned long LOG_PrintLog(unsigned char ucType, const unsigned char* pucLogInfo);
void LOG_Destroy(void);
unsigned long LOG_OpenLogFile(void);
unsigned long LOG_PrintLogTime(unsigned char* ucTime, unsigned long ulBufLen);
unsigned long LOG_LogTypeToStr(unsigned char ucType, unsigned char* pucTypeString, unsigned long ulBufLen);
