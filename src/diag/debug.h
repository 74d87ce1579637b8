// Settings and the debug log: the global debug and settings object, the log
// call and the hex dump.
#pragma once

#include <atomic>
#include <cstdint>

#include "qxplat/platform.h"

namespace qx {

// Message levels (bit values).
inline constexpr uint32_t LEVEL1 = 1;   // entry and exit trace
inline constexpr uint32_t INFO = 2;
inline constexpr uint32_t WARN = 4;
inline constexpr uint32_t ERR = 8;      // ERROR in the log's vocabulary
inline constexpr uint32_t DUMP = 16;

struct DeviceIdNode {
    uint16_t id;
    DeviceIdNode* next;
};

struct CQXDebug {
    plat::File* m_pLogFile;
    plat::Handle m_logMutex;
    char m_debugDir[1024];
    char m_logFilePath[1024];
    char m_timeStamp[128];
    uint8_t m_debugLevel;
    uint8_t m_appendLog;
    uint32_t m_debugLevel2Mask;
    uint8_t m_disableLog;
    uint32_t m_rotateLogSize;
    uint8_t m_oobPollInterval;
    uint8_t m_oobMaxWriteSize;
    uint8_t m_oobMaxReadSize;
    uint8_t m_oobMaxReadWriteSize;
    char m_oobDriverName[1024];
    uint8_t m_oobAppMsgTagRetryCount;
    uint8_t m_oobSeqNoRetryCount;
    uint8_t m_oobCrcRetryCount;
    uint8_t m_oobI2cErrRetryCount;
    uint16_t m_oobCommandRetryCount;
    uint32_t m_maxDrvrBufSize;
    uint32_t m_vendorId;
    uint32_t m_deviceIdCount;
    DeviceIdNode* m_pDeviceIdList;
};

extern CQXDebug g_debug;

namespace diag {
// The log reads its level settings and lock handle without holding the log
// lock while setters may change them; these fields are accessed atomically so
// that such reads see either the old or the new value.
template <class T>
T Load(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <class T>
void Store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
}  // namespace diag

// Library-wide values of the extended settings.
extern int32_t g_recvTimeout;              // RECVTIMEOUT, default 1
extern int32_t g_recvSleep;                // RECVSLEEP, default 1
extern int32_t g_fwDownloadSize;           // FWDOWNLOADSIZE, default 32768
extern int32_t g_oobSleepInterval;         // OOBSLEEPINTERVAL, default 8
extern int32_t g_eidListCallbackInterval;  // EIDLISTCALLBACKINTERVAL, default 30

// ---- Settings ----------------------------------------------------------------
void CQXDebug_ctor(CQXDebug* d);
void CQXDebug_dtor(CQXDebug* d);
uint32_t CQXDebug_Init(CQXDebug* d);
uint32_t CQXDebug_DeInit(CQXDebug* d);
uint32_t CQXDebug_ParseSettings(CQXDebug* d);
uint8_t CQXDebug_GetDebugLevel(const CQXDebug* d);
uint32_t CQXDebug_SetDebugLevel(CQXDebug* d, uint8_t level);
uint8_t CQXDebug_GetAppendLog(const CQXDebug* d);
uint32_t CQXDebug_SetOverwrite(CQXDebug* d, uint8_t overwrite);
const char* CQXDebug_GetDebugDir(const CQXDebug* d);
uint32_t CQXDebug_SetDebugDir(CQXDebug* d, const char* dir);
void CQXDebug_SetDisableLog(CQXDebug* d, uint8_t value);
plat::File* CQXDebug_GetLogFile(const CQXDebug* d);
plat::Handle CQXDebug_GetMutex(const CQXDebug* d);
uint32_t CQXDebug_AddDeviceId(CQXDebug* d, uint16_t id);
void CQXDebug_SetOobPollInterval(CQXDebug* d, uint8_t v);
void CQXDebug_SetOobMaxWriteSize(CQXDebug* d, uint8_t v);
void CQXDebug_SetOobMaxReadSize(CQXDebug* d, uint8_t v);
void CQXDebug_SetOobMaxReadWriteSize(CQXDebug* d, uint8_t v);
uint8_t CQXDebug_GetOobPollInterval(const CQXDebug* d);
uint8_t CQXDebug_GetOobMaxWriteSize(const CQXDebug* d);
uint8_t CQXDebug_GetOobMaxReadSize(const CQXDebug* d);
uint8_t CQXDebug_GetOobMaxReadWriteSize(const CQXDebug* d);
const char* CQXDebug_GetOobDriverName(const CQXDebug* d);
uint8_t CQXDebug_GetOobAppMsgTagRetryCount(const CQXDebug* d);
uint8_t CQXDebug_GetOobSeqNoRetryCount(const CQXDebug* d);
uint8_t CQXDebug_GetOobCrcRetryCount(const CQXDebug* d);
uint8_t CQXDebug_GetOobI2cErrRetryCount(const CQXDebug* d);
uint16_t CQXDebug_GetOobCommandRetryCount(const CQXDebug* d);
void CQXDebug_SetOobAppMsgTagRetryCount(CQXDebug* d, uint8_t v);
void CQXDebug_SetOobSeqNoRetryCount(CQXDebug* d, uint8_t v);
void CQXDebug_SetOobCrcRetryCount(CQXDebug* d, uint8_t v);
void CQXDebug_SetOobI2cErrRetryCount(CQXDebug* d, uint8_t v);
void CQXDebug_SetOobCommandRetryCount(CQXDebug* d, uint16_t v);
uint32_t CQXDebug_GetDebugLevel2Mask(const CQXDebug* d);
void CQXDebug_SetDebugLevel2Mask(CQXDebug* d, uint32_t mask);
uint8_t CQXDebug_GetDisableLog(const CQXDebug* d);
uint32_t CQXDebug_GetRotateLogSize(const CQXDebug* d);
uint32_t CQXDebug_GetMaxDrvrBufSize(const CQXDebug* d);
uint32_t CQXDebug_SetMaxDrvrBufSize(CQXDebug* d, uint32_t v);
uint32_t CQXDebug_GetVendorId(const CQXDebug* d);
uint32_t CQXDebug_SetVendorId(CQXDebug* d, uint32_t v);
uint32_t CQXDebug_GetDeviceIdCount(const CQXDebug* d);
uint32_t CQXDebug_SetDeviceIdCount(CQXDebug* d, uint32_t v);
// Frees the DEVICEIDS list and zeroes its count.
void CQXDebug_FreeDeviceIds(CQXDebug* d);

// Settings numbers: the whole word must be one number, optionally surrounded
// by blanks, tabs, CR or LF, within 32 bits. Signed values are decimal;
// unsigned ones decimal, or with anyBase also 0x hex and leading-0 octal.
// A minus sign is refused for unsigned values.
bool ParseSignedValue(const char* word, int32_t* value);
bool ParseUnsignedValue(const char* word, uint32_t* value, bool anyBase);

// Tests only: frees the DEVICEIDS list, closes the log lock if one exists and
// zeroes g_debug and the extended-settings globals' defaults, as at load.
void CQXDebug_ResetForTests();
// Writes the Windows directory, or with withFile its quorixconf.ini, into buf.
// 1 on success, 0 when the directory cannot be read.
int QX_GetConfigPath(char* buf, uint32_t size, int withFile);

// ---- Log -----------------------------------------------------------------------
uint32_t CQXDebug_OpenLog(CQXDebug* d);
void CQXDebug_CloseLog(CQXDebug* d);
void CQXDebug_TimeStamp(CQXDebug* d);
void CQXDebug_WriteLine(CQXDebug* d, const char* message);
uint32_t CQXDebug_HexDump(CQXDebug* d, uint32_t level, const char* label, const void* data,
                          int32_t length);
// 0 on success, 1 when refused, 2 when the final rename failed.
uint32_t RotateLogFiles(const char* path, uint32_t count);

// The level filter of DebugLog: true when a message of `level` is written at
// the current settings.
inline bool DebugLogPasses(uint32_t level) {
    if (diag::Load(g_debug.m_disableLog) != 0) return false;
    switch (diag::Load(g_debug.m_debugLevel)) {
        case 0:
            return level != LEVEL1 && level != INFO && level != DUMP;
        case 1:
            return level == LEVEL1;
        case 2:
            return (level & diag::Load(g_debug.m_debugLevel2Mask)) == 0;
        default:
            return true;
    }
}

// Formats and writes a message that passed the filter.
void DebugLogWrite(uint32_t level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#if defined(__GNUC__) && !defined(__clang__)
// Most messages are dropped by the filter (the trace at the default level):
// it runs in the caller, so that a dropped message costs a few loads instead
// of a variadic call.
[[gnu::always_inline, gnu::format(printf, 2, 3)]] inline void DebugLog(uint32_t level, const char* format, ...) {
    if (format == nullptr || !DebugLogPasses(level)) return;
    DebugLogWrite(level, format, __builtin_va_arg_pack());
}
#else
void DebugLog(uint32_t level, const char* format, ...);
#endif
uint32_t DebugHexDump(uint32_t level, const char* label, const void* data, int32_t length);

}  // namespace qx
