/*
 * Turns a raw 32-bit status into a kind, a name, a readable text and a process exit code.
 * ClassifyStatus sorts by numeric range alone, and both DescribeStatus and ExitCodeFor branch on
 * its answer, so the text and the exit code agree on where a failure came from. The two constant
 * tables only supply names: a code missing from them keeps its kind and is shown as a number.
 * Require in session.cpp builds its error message and exit code from these functions.
 */
#include "status.h"

#include <cstdio>

#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

namespace qxctl {

namespace {

// The name views a string literal, so a view returned from a lookup stays valid for the whole run.
struct NamedStatus {
    uint32_t code;
    std::string_view name;
};

// #n takes the argument as written, before macro expansion, so the table shows the identifier even
// where the code is itself a macro.
#define QXCTL_STATUS(n) {n, #n}
constexpr NamedStatus kLibraryStatuses[] = {
    QXCTL_STATUS(QX_SUCCESS),
    QXCTL_STATUS(QX_ERR_NOT_INITIALIZED),
    QXCTL_STATUS(QX_ERR_WMI_CONNECT_FAILED),
    QXCTL_STATUS(QX_ERR_EVENT_REGISTRATION_FAILED),
    QXCTL_STATUS(QX_ERR_REGISTRATION_NOT_FOUND),
    QXCTL_STATUS(QX_ERR_COM_INIT_FAILED),
    QXCTL_STATUS(QX_ERR_CMD_TIMEDOUT),
    QXCTL_STATUS(QX_ERR_INVALID_CTRL),
    QXCTL_STATUS(QX_ERR_NULL_DATA_PTR),
    QXCTL_STATUS(QX_ERR_INCORRECT_DATA_SIZE),
    QXCTL_STATUS(QX_ERR_INVALID_CMD),
    QXCTL_STATUS(QX_ERR_FW_IMAGE_TOO_SMALL),
    QXCTL_STATUS(QX_ERR_MEMORY_ALLOC_FAILED),
    QXCTL_STATUS(QX_ERR_OS_IOCTL_FAILED),
    QXCTL_STATUS(QX_ERR_MUTEX_INIT_FAILED),
    QXCTL_STATUS(QX_ERR_INVALID_PARAM),
    QXCTL_STATUS(QX_ERR_LIB_NOT_READY),
    QXCTL_STATUS(QX_ERR_TOO_MANY_EVENTS),
    QXCTL_STATUS(QX_ERR_OS_DRIVE_COUNT_MISMATCH),
    QXCTL_STATUS(QX_ERR_THREAD_CREATE_FAILED),
    QXCTL_STATUS(QX_ERR_DEVICE_READ_FAILED),
    QXCTL_STATUS(QX_ERR_MUTEX_DESTROY_FAILED),
    QXCTL_STATUS(QX_ERR_MUTEX_RELEASE_FAILED),
    QXCTL_STATUS(QX_ERR_MUTEX_ACQUIRE_FAILED),
    QXCTL_STATUS(QX_ERR_WMI_CONTEXT_FAILED),
    QXCTL_STATUS(QX_ERR_ACCESS_DENIED),
    QXCTL_STATUS(QX_ERR_LIB_SUSPENDED),
    QXCTL_STATUS(QX_ERR_LD_IS_SSCD),
    QXCTL_STATUS(QX_ERR_INVALID_FW_DATA),
    QXCTL_STATUS(QX_ERR_DRIVER_BUSY),
};

// The firmware statuses this system's firmware defines, and the event one.
constexpr NamedStatus kFirmwareStatuses[] = {
    QXCTL_STATUS(QX_FW_STATUS_INVALID_COMMAND),
    QXCTL_STATUS(QX_FW_STATUS_INVALID_PARAMETER),
    QXCTL_STATUS(QX_FW_STATUS_NOT_FOUND),
    QXCTL_STATUS(QX_FW_STATUS_SEQ_MISMATCH),
    QXCTL_STATUS(QX_FW_STATUS_DRIVE_IN_USE),
    QXCTL_STATUS(QX_FW_STATUS_TARGET_IN_USE),
    QXCTL_STATUS(TVI_STAT_NOT_FOUND),
    QXCTL_STATUS(QX_FW_STATUS_FLASH_NOT_OPEN),
    QXCTL_STATUS(QX_FW_STATUS_FLASH_OFFSET),
    QXCTL_STATUS(QX_FW_STATUS_FLASH_SIZE),
    QXCTL_STATUS(QX_FW_STATUS_FLASH_INCOMPLETE),
};
#undef QXCTL_STATUS

// Library codes live in 0x8001..0x80FF; firmware statuses are one byte.
constexpr uint32_t kLibraryFirst = 0x8001;
constexpr uint32_t kLibraryLast = 0x80FF;

}  // namespace

// Success is tested first because 0 would also pass the one-byte test. For example, 0x0C is
// Firmware and 0x8005 is Library, while 0x0100, 0x8000 and 0x8100 fall outside both ranges and are
// Unknown.
StatusKind ClassifyStatus(uint32_t status) {
    if (status == QX_SUCCESS) return StatusKind::Success;
    if (status <= 0xFF) return StatusKind::Firmware;
    if (status >= kLibraryFirst && status <= kLibraryLast) return StatusKind::Library;
    return StatusKind::Unknown;
}

// Searches the library table only and returns an empty view when the code is not listed;
// DescribeStatus relies on that to choose its fallback text.
std::string_view StatusName(uint32_t status) {
    for (const auto& s : kLibraryStatuses)
        if (s.code == status) return s.name;
    return {};
}

std::string_view FirmwareStatusName(uint32_t status) {
    if (ClassifyStatus(status) != StatusKind::Firmware) return {};
    for (const auto& s : kFirmwareStatuses)
        if (s.code == status) return s.name;
    return {};
}

std::string DescribeStatus(uint32_t status) {
    char buf[64];
    switch (ClassifyStatus(status)) {
        case StatusKind::Success:
            return "QX_SUCCESS";
        case StatusKind::Firmware: {
            std::snprintf(buf, sizeof buf, "firmware status 0x%02X", status);
            std::string_view name = FirmwareStatusName(status);
            return name.empty() ? std::string(buf) : std::string(buf) + " (" + std::string(name) + ")";
        }
        case StatusKind::Library: {
            std::string_view name = StatusName(status);
            if (name.empty()) {
                std::snprintf(buf, sizeof buf, "unknown library status 0x%04X", status);
                return buf;
            }
            // Only the suffix goes through the fixed buffer; the name is joined as a string, so
            // its length cannot truncate the text.
            std::snprintf(buf, sizeof buf, " (0x%04X)", status);
            return std::string(name) + buf;
        }
        case StatusKind::Unknown:
            break;
    }
    std::snprintf(buf, sizeof buf, "unknown status 0x%08X", status);
    return buf;
}

int ExitCodeFor(uint32_t status) {
    switch (ClassifyStatus(status)) {
        case StatusKind::Success: return kExitOk;
        case StatusKind::Firmware: return kExitFirmware;
        case StatusKind::Library:
        // An unknown status shares the library's exit code, so 0x9000 still ends as a failure.
        case StatusKind::Unknown: break;
    }
    return kExitLibrary;
}

}  // namespace qxctl
