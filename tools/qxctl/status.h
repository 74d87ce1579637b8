// Names of the statuses ProcessLibCommand returns, and the exit codes the
// tool maps them to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qxctl {

// Exit codes scripts can rely on.
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 1,       // bad arguments, unknown command
    kExitLibrary = 2,     // the library answered with one of its own status codes
    kExitFirmware = 3,    // the controller firmware refused the command
    kExitFile = 4,        // a file could not be read or written
    kExitDeclined = 5,    // a confirmation was refused or could not be asked
    kExitDegraded = 6,    // health: something is degraded
    kExitFailed = 7,      // health: something failed or is missing
    kExitEventsGone = 8,  // events log: entries asked for are no longer in the log
};

enum class StatusKind { Success, Firmware, Library, Unknown };

StatusKind ClassifyStatus(uint32_t status);

// The library code's name ("QX_ERR_INVALID_PARAM"), or empty for a code the
// library does not define.
std::string_view StatusName(uint32_t status);

// The firmware status's name ("QX_FW_STATUS_NOT_FOUND"), or empty for one
// the headers do not define.
std::string_view FirmwareStatusName(uint32_t status);

// One phrase a person can read: "QX_ERR_INVALID_PARAM (0x8019)",
// "firmware status 0x0C (QX_FW_STATUS_NOT_FOUND)", "firmware status 0x99",
// "unknown status 0x00012345".
std::string DescribeStatus(uint32_t status);

int ExitCodeFor(uint32_t status);

}  // namespace qxctl
