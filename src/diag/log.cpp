// The debug log: level filter, line writer, size-based rotation and hex dumps.
//
// The log lock is the innermost lock of the library and is taken directly on
// the platform mutex: the library's mutex wrappers log their own failures and
// would recurse into here.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/buffer.h"
#include "common/lock.h"
#include "diag/debug.h"
#include "quorix/quorix.h"

namespace qx {

namespace {

constexpr uint64_t kDefaultLimitVerbose = 104857600;  // 100 MiB at debug level 1 or 2
constexpr uint64_t kDefaultLimitQuiet = 500;          // bytes, at debug level 0

// Holds the log lock for one message. A null or failing lock means the
// message is dropped.
ScopedLock LockLog(CQXDebug* d) { return LockQuietly(CQXDebug_GetMutex(d)); }

void Write(CQXDebug* d, const char* text, size_t len) {
    if (d->m_pLogFile != nullptr && len > 0) (void)plat::FileWrite(d->m_pLogFile, text, len);
}

void WriteText(CQXDebug* d, const char* text) { Write(d, text, std::strlen(text)); }

// snprintf into buf and write what fits.
void WriteFormatted(CQXDebug* d, char* buf, size_t size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;
void WriteFormatted(CQXDebug* d, char* buf, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, size, format, ap);
    va_end(ap);
    if (n <= 0) return;
    size_t len = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
    Write(d, buf, len);
}

unsigned long ThreadIdForLog() { return static_cast<unsigned long>(plat::CurrentThreadId()); }

}  // namespace

// ---- Opening, closing, rotation ----------------------------------------------------

uint32_t RotateLogFiles(const char* path, uint32_t count) {
    if (path == nullptr || count == 0 || count > 99) return 1;
    // Room for the path, a point, two digits and the terminator.
    const size_t size = std::strlen(path) + 4;
    Buffer fromBuf(size);
    Buffer toBuf(size);
    if (!fromBuf || !toBuf) return 1;
    char* const from = fromBuf.As<char>();
    char* const to = toBuf.As<char>();
    for (uint32_t k = count; k >= 2; --k) {
        std::snprintf(from, size, "%s.%u", path, k - 1);
        if (!plat::FileExists(from)) continue;
        if (k == count) {
            (void)plat::FileDelete(from);
        } else {
            std::snprintf(to, size, "%s.%u", path, k);
            (void)plat::FileRenameNoReplace(from, to);
        }
    }
    std::snprintf(to, size, "%s.%u", path, 1u);
    // With a single copy there is nothing to shift: the old copy gives way,
    // otherwise the rename below could never succeed again and the log would
    // grow past its limit for good.
    if (count == 1 && plat::FileExists(to)) (void)plat::FileDelete(to);
    return plat::FileRenameNoReplace(path, to) ? 0 : 2;
}

uint32_t CQXDebug_OpenLog(CQXDebug* d) {
    if (CQXDebug_GetDisableLog(d) == 1) return 0;
    if (d->m_pLogFile == nullptr) {
        d->m_pLogFile = plat::FileOpen(d->m_logFilePath, plat::FileMode::AppendText);
        if (d->m_pLogFile == nullptr) return QX_ERR_NULL_DATA_PTR;
    }
    const uint8_t level = CQXDebug_GetDebugLevel(d);
    const uint32_t kib = CQXDebug_GetRotateLogSize(d);
    // In 64 bits, so that limits of 4 GiB and more do not wrap.
    const uint64_t limit = kib != 0 ? static_cast<uint64_t>(kib) * 1024u
                                    : (level != 0 ? kDefaultLimitVerbose : kDefaultLimitQuiet);
    int64_t size = plat::FileSeekEnd(d->m_pLogFile) ? plat::FileTell(d->m_pLogFile) : 0;
    if (size < 0) size = 0;
    if (static_cast<uint64_t>(size) > limit) {
        CQXDebug_CloseLog(d);
        (void)RotateLogFiles(d->m_logFilePath, level != 0 ? 8u : 1u);
        d->m_pLogFile = plat::FileOpen(d->m_logFilePath, plat::FileMode::AppendText);
        if (d->m_pLogFile == nullptr) return QX_ERR_NULL_DATA_PTR;
    }
    return 0;
}

void CQXDebug_CloseLog(CQXDebug* d) {
    if (d->m_pLogFile != nullptr) plat::FileClose(d->m_pLogFile);
    d->m_pLogFile = nullptr;
}

void CQXDebug_TimeStamp(CQXDebug* d) {
    plat::LocalTime now = plat::NowLocal();
    char text[sizeof now.text + 1];
    std::memcpy(text, now.text, sizeof now.text);
    text[sizeof now.text] = '\0';
    const char* year = std::strlen(text) > 20 ? text + 20 : "";
    std::snprintf(d->m_timeStamp, sizeof d->m_timeStamp, "%.19s.%hu %s ", text,
                  static_cast<unsigned short>(now.millis), year);
}

// ---- Lines ---------------------------------------------------------------------------

void CQXDebug_WriteLine(CQXDebug* d, const char* message) {
    if (message == nullptr || CQXDebug_GetDisableLog(d) == 1) return;
    ScopedLock lock = LockLog(d);
    if (!lock.held()) return;
    if (CQXDebug_OpenLog(d) != 0) return;
    if (d->m_pLogFile == nullptr) return;   // disabled meanwhile
    CQXDebug_TimeStamp(d);
    // Time stamp (< 128), thread id, message (< 1024) and the separators.
    char line[128 + 32 + 1024 + 8];
    WriteFormatted(d, line, sizeof line, "%30s: %lu: %s\n", d->m_timeStamp, ThreadIdForLog(),
                   message);
    CQXDebug_CloseLog(d);
}

namespace {

void WriteMessage(const char* format, va_list ap) {
    char message[1024];
    int n = std::vsnprintf(message, sizeof message, format, ap);
    if (n < 0) message[0] = '\0';
    message[sizeof message - 1] = '\0';
    CQXDebug_WriteLine(&g_debug, message);
}

}  // namespace

void DebugLogWrite(uint32_t /*level*/, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    WriteMessage(format, ap);
    va_end(ap);
}

#if !(defined(__GNUC__) && !defined(__clang__))
void DebugLog(uint32_t level, const char* format, ...) {
    if (format == nullptr || !DebugLogPasses(level)) return;
    va_list ap;
    va_start(ap, format);
    WriteMessage(format, ap);
    va_end(ap);
}
#endif

// ---- Hex dumps -------------------------------------------------------------------------

uint32_t CQXDebug_HexDump(CQXDebug* d, uint32_t level, const char* label, const void* data,
                          int32_t length) {
    if (CQXDebug_GetDisableLog(d) == 1) return 0;
    const uint8_t debugLevel = CQXDebug_GetDebugLevel(d);
    if (debugLevel < 2) return 0;
    if (debugLevel == 2 && (level & CQXDebug_GetDebugLevel2Mask(d)) != 0) return 0;

    ScopedLock lock = LockLog(d);
    if (!lock.held()) return lock.status();
    const uint32_t opened = CQXDebug_OpenLog(d);
    if (opened != 0 || d->m_pLogFile == nullptr) return opened;
    CQXDebug_TimeStamp(d);
    const unsigned long tid = ThreadIdForLog();

    char buf[128 + 32 + 32];
    WriteText(d, "\n");
    WriteFormatted(d, buf, sizeof buf, "%30s: %lu: ", d->m_timeStamp, tid);
    WriteText(d, label != nullptr ? label : "");
    WriteFormatted(d, buf, sizeof buf, "; Length: %d\n", static_cast<int>(length));

    // A null buffer has no bytes to show, whatever length it claims.
    const auto* bytes = static_cast<const uint8_t*>(data);
    const int32_t count = bytes != nullptr ? length : 0;
    // One row: "\n", the offset (at least four digits) and 16 bytes of three characters.
    char row[1 + 16 + 16 * 3 + 1];
    size_t used = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (i % 16 == 0) {
            Write(d, row, used);
            used = 0;
            int n = std::snprintf(row, sizeof row, "\n%04X: ", static_cast<unsigned>(i));
            used = n > 0 ? static_cast<size_t>(n) : 0;
        }
        int n = std::snprintf(row + used, sizeof row - used, "%.2X ", static_cast<unsigned>(bytes[i]));
        if (n > 0) used += static_cast<size_t>(n);
    }
    Write(d, row, used);
    WriteText(d, "\n\n");
    CQXDebug_CloseLog(d);
    return 0;
}

uint32_t DebugHexDump(uint32_t level, const char* label, const void* data, int32_t length) {
    return CQXDebug_HexDump(&g_debug, level, label, data, length);
}

}  // namespace qx
