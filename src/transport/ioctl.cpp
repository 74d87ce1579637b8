#include "transport/ioctl.h"

#include <atomic>
#include <cstring>

#include "common/bytes.h"
#include "diag/debug.h"
#include "quorix/quorix.h"
#include "registry/ctrl.h"

namespace qx {

void FillIoctlHeader(uint8_t* buffer, uint32_t dataLength) {
    PutU32(buffer + kHdrLength, kIoctlHeaderLen);
    std::memcpy(buffer + kHdrSignature, kIoctlSignature, sizeof kIoctlSignature);
    PutU32(buffer + kHdrDataLength, dataLength + kIoctlFrameLen);
    uint32_t timeout = ByteView(buffer, kIoctlHeaderLen).u32(kHdrTimeout);
    if (timeout < kIoctlTimeoutFloor) PutU32(buffer + kHdrTimeout, kIoctlTimeoutFloor);
}

uint32_t ReturnedLength(const char* fn, uint32_t asked, uint32_t returned, const ReturnedLengthLog& log) {
    if (returned == 0 && log.zero != nullptr) {
        DebugLog(log.zeroLevel, log.zero, fn, returned, asked);
        return asked;
    }
    if (returned <= asked) return returned;
    if (log.askedFirst)
        DebugLog(INFO, log.greater, fn, asked, returned);
    else
        DebugLog(INFO, log.greater, fn, returned, asked);
    return asked;
}

namespace {

// The priority class belongs to the process, not to one call: sends that run
// at once share a raise, and only the last of them to finish puts back the
// class that was in force before the first raise. Restoring each call's own
// entry value would let a call that started while another had raised the
// class leave the process at high priority for good.
struct SharedClassRaise {
    std::atomic<int> holders{0};
    std::atomic<uint32_t> before{0};
};
constinit SharedClassRaise gClassRaise;

// Raises the thread, then the process priority while the driver is busy.
// Returns false when the thread priority could not be raised (the class is
// then left alone for this retry).
bool RaisePriority(const char* fn, int savedThread, uint32_t savedClass, bool* holdsClass) {
    if (savedThread == plat::kThreadPriorityNormal || savedThread == plat::kThreadPriorityAboveNormal) {
        if (!plat::SetThreadPriority(plat::kThreadPriorityHighest)) {
            DebugLog(ERR, "%s: Failed to increase thread priority to highest state GetLastError: 0x%x", fn,
                     plat::LastError());
            DebugLog(INFO, "%s: Retrying cmd with normal thread priority", fn);
            return false;
        }
    }
    if (savedClass <= plat::kPriorityClassNormal) {
        DebugLog(INFO, "%s: Attempting to set priority to Highest...", fn);
        if (!plat::SetPriorityClass(plat::kPriorityClassHigh)) {
            DebugLog(ERR, "%s: Failed to enter high priority mode 0x%x", fn, plat::LastError());
        } else if (!*holdsClass) {
            *holdsClass = true;
            if (gClassRaise.holders.fetch_add(1, std::memory_order_acq_rel) == 0)
                gClassRaise.before.store(savedClass, std::memory_order_release);
        }
    }
    return true;
}

void RestorePriority(const char* fn, int savedThread, bool holdsClass) {
    int thread = plat::GetThreadPriority();
    DebugLog(INFO, "%s: Current thread priority is 0x%x", fn, static_cast<uint32_t>(thread));
    if (thread != savedThread && !plat::SetThreadPriority(savedThread))
        DebugLog(INFO, "%s: Failed to end background mode 0x%x", fn, plat::LastError());
    uint32_t cls = plat::GetPriorityClass();
    DebugLog(INFO, "%s: Current priority class is 0x%x", fn, cls);
    if (!holdsClass || gClassRaise.holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const uint32_t before = gClassRaise.before.load(std::memory_order_acquire);
    if (cls != before) {
        DebugLog(INFO, "%s: Reverting back class priority...", fn);
        if (!plat::SetPriorityClass(before))
            DebugLog(INFO, "%s: Failed to revert back priority mode 0x%x", fn, plat::LastError());
    }
}

}  // namespace

uint32_t SendIoctl(uint32_t ctrlId, uint8_t* buffer, uint32_t totalLength) {
    static const char* const fn = "SendIoctl";
    DebugLog(LEVEL1, "%s: Entry. ctrl %d, cmd %d", fn, static_cast<int>(ctrlId),
             static_cast<int>(buffer[kFrameOffset + kFrameCmd]));

    plat::Handle h = QX_GetCtrlHandle(ctrlId);
    if (h == nullptr) {
        DebugLog(ERR, "%s: Exit: Invalid controller handle, retVal 0x%x", fn, QX_ERR_INVALID_CTRL);
        return QX_ERR_INVALID_CTRL;
    }

    const int savedThread = plat::GetThreadPriority();
    DebugLog(INFO, "%s: Current thread priority is 0x%x", fn, static_cast<uint32_t>(savedThread));
    const uint32_t savedClass = plat::GetPriorityClass();
    DebugLog(INFO, "%s: Current priority class is 0x%x", fn, savedClass);

    uint32_t result = 0;
    uint32_t retries = 0;
    uint32_t busy = 0;
    uint32_t lastError = 0;
    bool holdsClass = false;
    for (;;) {
        uint32_t returned = 0;
        bool ok = plat::DeviceIoControl(h, IOCTL_SCSI_MINIPORT, buffer, totalLength, buffer, totalLength,
                                        &returned);
        if (!ok) {
            lastError = plat::LastError();
            DebugLog(INFO, "%s: lastError: 0x%x", fn, lastError);
            if (lastError != plat::kErrorNoSystemResources && lastError != plat::kErrorBusy) {
                DebugLog(ERR, "%s: Exit: retVal 0x%x, GetLastError() 0x%x", fn, QX_ERR_OS_IOCTL_FAILED, lastError);
                result = QX_ERR_OS_IOCTL_FAILED;
                break;
            }
            plat::SleepMs(kBusySleepMs);
            ++retries;
            DebugLog(INFO, "%s: Retrying command... retry cnt %d", fn, static_cast<int>(retries));
            RaisePriority(fn, savedThread, savedClass, &holdsClass);
        } else if (std::memcmp(buffer + kHdrSignature, kIoctlSignature, sizeof kIoctlSignature) == 0) {
            // The driver returned without completing the call.
            ++retries;
            DebugLog(INFO, "%s: Retrying command... retry cnt %d", fn, static_cast<int>(retries));
        } else if (ByteView(buffer, kIoctlHeaderLen).u32(kHdrReturnCode) == 2) {
            if (busy == 2) {
                DebugLog(ERR, "%s: Exit: retVal 0x%x", fn, QX_ERR_DRIVER_BUSY);
                result = QX_ERR_DRIVER_BUSY;
                break;
            }
            ++busy;
            plat::SleepMs(kDriverBusySleepMs);
            // A busy answer came back completed: put the signature back so the
            // next answer can be told apart.
            std::memcpy(buffer + kHdrSignature, kIoctlSignature, sizeof kIoctlSignature);
            continue;
        } else {
            result = buffer[kFrameOffset + kFrameStatus];
            DebugLog(INFO, "%s: Exit: retVal 0x%x", fn, result);
            break;
        }
        if (retries >= kMaxIoctlRetries) break;
        // A retried busy call must carry the signature again.
        std::memcpy(buffer + kHdrSignature, kIoctlSignature, sizeof kIoctlSignature);
    }

    RestorePriority(fn, savedThread, holdsClass);
    if (retries == kMaxIoctlRetries) result = QX_ERR_CMD_TIMEDOUT;
    DebugLog(INFO, "%s: Exit: retVal 0x%x, GetLastError() 0x%x", fn, result, lastError);
    return result;
}

}  // namespace qx
