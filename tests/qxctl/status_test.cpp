/*
 * Checks how status codes are turned into names, descriptions and exit codes. Two tables tie
 * symbolic constants to their spelling, one for library codes and one for firmware statuses, and a
 * third fixes raw numbers, including ones without a name. Each code goes through the lookups
 * together, so a name, its description and its exit code cannot drift apart unnoticed. A status
 * belongs to one name lookup at most; the other answers with an empty string.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "quorix/quorix.h"
#include "quorix/quorix_records.h"
#include "status.h"

namespace qxctl {
namespace {

// A new library code needs a row here, because the test cannot discover codes that are not listed.
TEST(Status, EveryLibraryCodeHasItsName) {
    struct Case {
        uint32_t code;
        const char* name;
    } cases[] = {
        {QX_ERR_NOT_INITIALIZED, "QX_ERR_NOT_INITIALIZED"},
        {QX_ERR_WMI_CONNECT_FAILED, "QX_ERR_WMI_CONNECT_FAILED"},
        {QX_ERR_EVENT_REGISTRATION_FAILED, "QX_ERR_EVENT_REGISTRATION_FAILED"},
        {QX_ERR_REGISTRATION_NOT_FOUND, "QX_ERR_REGISTRATION_NOT_FOUND"},
        {QX_ERR_COM_INIT_FAILED, "QX_ERR_COM_INIT_FAILED"},
        {QX_ERR_CMD_TIMEDOUT, "QX_ERR_CMD_TIMEDOUT"},
        {QX_ERR_INVALID_CTRL, "QX_ERR_INVALID_CTRL"},
        {QX_ERR_NULL_DATA_PTR, "QX_ERR_NULL_DATA_PTR"},
        {QX_ERR_INCORRECT_DATA_SIZE, "QX_ERR_INCORRECT_DATA_SIZE"},
        {QX_ERR_INVALID_CMD, "QX_ERR_INVALID_CMD"},
        {QX_ERR_FW_IMAGE_TOO_SMALL, "QX_ERR_FW_IMAGE_TOO_SMALL"},
        {QX_ERR_MEMORY_ALLOC_FAILED, "QX_ERR_MEMORY_ALLOC_FAILED"},
        {QX_ERR_OS_IOCTL_FAILED, "QX_ERR_OS_IOCTL_FAILED"},
        {QX_ERR_MUTEX_INIT_FAILED, "QX_ERR_MUTEX_INIT_FAILED"},
        {QX_ERR_INVALID_PARAM, "QX_ERR_INVALID_PARAM"},
        {QX_ERR_LIB_NOT_READY, "QX_ERR_LIB_NOT_READY"},
        {QX_ERR_TOO_MANY_EVENTS, "QX_ERR_TOO_MANY_EVENTS"},
        {QX_ERR_OS_DRIVE_COUNT_MISMATCH, "QX_ERR_OS_DRIVE_COUNT_MISMATCH"},
        {QX_ERR_THREAD_CREATE_FAILED, "QX_ERR_THREAD_CREATE_FAILED"},
        {QX_ERR_DEVICE_READ_FAILED, "QX_ERR_DEVICE_READ_FAILED"},
        {QX_ERR_MUTEX_DESTROY_FAILED, "QX_ERR_MUTEX_DESTROY_FAILED"},
        {QX_ERR_MUTEX_RELEASE_FAILED, "QX_ERR_MUTEX_RELEASE_FAILED"},
        {QX_ERR_MUTEX_ACQUIRE_FAILED, "QX_ERR_MUTEX_ACQUIRE_FAILED"},
        {QX_ERR_WMI_CONTEXT_FAILED, "QX_ERR_WMI_CONTEXT_FAILED"},
        {QX_ERR_ACCESS_DENIED, "QX_ERR_ACCESS_DENIED"},
        {QX_ERR_LIB_SUSPENDED, "QX_ERR_LIB_SUSPENDED"},
        {QX_ERR_LD_IS_SSCD, "QX_ERR_LD_IS_SSCD"},
        {QX_ERR_INVALID_FW_DATA, "QX_ERR_INVALID_FW_DATA"},
        {QX_ERR_DRIVER_BUSY, "QX_ERR_DRIVER_BUSY"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusName(c.code), c.name);
        EXPECT_EQ(ExitCodeFor(c.code), kExitLibrary) << c.name;
        // Only the presence of the name is checked; the exact wording, with the number in
        // brackets, is fixed in the Descriptions test.
        EXPECT_NE(DescribeStatus(c.code).find(c.name), std::string::npos);
    }
}

// These statuses lead to kExitFirmware, so a script can tell a command refused by the firmware
// from a failure in the library.
TEST(Status, EveryFirmwareStatusHasItsName) {
    struct Case {
        uint32_t code;
        const char* name;
    } cases[] = {
        {QX_FW_STATUS_INVALID_COMMAND, "QX_FW_STATUS_INVALID_COMMAND"},
        {QX_FW_STATUS_INVALID_PARAMETER, "QX_FW_STATUS_INVALID_PARAMETER"},
        {QX_FW_STATUS_NOT_FOUND, "QX_FW_STATUS_NOT_FOUND"},
        {QX_FW_STATUS_SEQ_MISMATCH, "QX_FW_STATUS_SEQ_MISMATCH"},
        {QX_FW_STATUS_DRIVE_IN_USE, "QX_FW_STATUS_DRIVE_IN_USE"},
        {QX_FW_STATUS_TARGET_IN_USE, "QX_FW_STATUS_TARGET_IN_USE"},
        {TVI_STAT_NOT_FOUND, "TVI_STAT_NOT_FOUND"},
        {QX_FW_STATUS_FLASH_NOT_OPEN, "QX_FW_STATUS_FLASH_NOT_OPEN"},
        {QX_FW_STATUS_FLASH_OFFSET, "QX_FW_STATUS_FLASH_OFFSET"},
        {QX_FW_STATUS_FLASH_SIZE, "QX_FW_STATUS_FLASH_SIZE"},
        {QX_FW_STATUS_FLASH_INCOMPLETE, "QX_FW_STATUS_FLASH_INCOMPLETE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FirmwareStatusName(c.code), c.name);
        char want[96];
        // Built from the constant itself, with at least two hexadecimal digits: 0x0C gives
        // "firmware status 0x0C (QX_FW_STATUS_NOT_FOUND)".
        std::snprintf(want, sizeof want, "firmware status 0x%02X (%s)", c.code, c.name);
        EXPECT_EQ(DescribeStatus(c.code), want);
        EXPECT_EQ(ExitCodeFor(c.code), kExitFirmware) << c.name;
        EXPECT_EQ(StatusName(c.code), "") << c.name;  // not a library code
    }
    // Library codes and success are not firmware statuses.
    EXPECT_EQ(FirmwareStatusName(QX_SUCCESS), "");
    EXPECT_EQ(FirmwareStatusName(QX_ERR_INVALID_PARAM), "");
    // The whole 32-bit value must be compared. A lookup that kept only the low byte would take
    // 0x10C for the status 0x0C.
    EXPECT_EQ(FirmwareStatusName(0x100 | QX_FW_STATUS_NOT_FOUND), "");
}

// Uses plain numbers so that a changed constant shows up too. The rows mark the ranges: 0 is
// success, the values from 0x01 to 0xFF are firmware statuses even without a name, and 0x100 and
// above count as library failures. The width of the number follows the kind: two digits for
// firmware, four for library codes and eight for anything else.
TEST(Status, Descriptions) {
    struct Case {
        uint32_t status;
        const char* text;
        int exitCode;
    } cases[] = {
        {0, "QX_SUCCESS", kExitOk},
        {0x8019, "QX_ERR_INVALID_PARAM (0x8019)", kExitLibrary},
        {0x800E, "QX_ERR_INVALID_CMD (0x800E)", kExitLibrary},
        {0x01, "firmware status 0x01 (QX_FW_STATUS_INVALID_COMMAND)", kExitFirmware},
        {0x0C, "firmware status 0x0C (QX_FW_STATUS_NOT_FOUND)", kExitFirmware},
        {0x23, "firmware status 0x23 (TVI_STAT_NOT_FOUND)", kExitFirmware},
        {0x02, "firmware status 0x02", kExitFirmware},
        {0x44, "firmware status 0x44", kExitFirmware},
        {0xFF, "firmware status 0xFF", kExitFirmware},
        {0x8002, "unknown library status 0x8002", kExitLibrary},
        {0x100, "unknown status 0x00000100", kExitLibrary},
        {0xDEADBEEF, "unknown status 0xDEADBEEF", kExitLibrary},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DescribeStatus(c.status), c.text);
        EXPECT_EQ(ExitCodeFor(c.status), c.exitCode) << c.text;
    }
    // A number in the library's range without a name gives an empty string; the words "unknown
    // library status" come from DescribeStatus alone.
    EXPECT_EQ(StatusName(0x8002), "");
    // 0x19 is the low byte of 0x8019, QX_ERR_INVALID_PARAM, so this fails if the high part is
    // ignored.
    EXPECT_EQ(StatusName(0x19), "");  // a firmware status is not a library code
}

}  // namespace
}  // namespace qxctl
