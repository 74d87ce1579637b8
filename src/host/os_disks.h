// The host's disks as the library asks them: "\\.\PhysicalDriveN" opened
// through the platform seam, its SCSI address, its identification page, and
// reads at a block position. The byte layouts of the two OS requests are
// those of qxplat/disk_ioctl.h, checked against the SDK in the Windows build.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorix/quorix.h"
#include "qxplat/disk_ioctl.h"
#include "qxplat/platform.h"
#include "quorix/quorix_records.h"

namespace qx {

inline constexpr uint32_t kOsDiskMax = 300;            // disk numbers 0..299
// Where the library places the sense area and the data behind the direct
// pass-through request (layout: qxplat/disk_ioctl.h).
inline constexpr uint32_t kSptdSenseAt = 60;
inline constexpr uint32_t kSptdSenseLen = 32;
inline constexpr uint32_t kSptdDataAt = kSptdSenseAt + kSptdSenseLen;  // 92
inline constexpr uint32_t kSptdTimeoutS = 10;

// "\\.\PhysicalDriveN" into buf (at least 32 bytes).
void OsDiskPath(uint32_t diskNumber, char* buf, size_t size);

struct ScsiAddress {
    uint8_t port = 0, path = 0, target = 0, lun = 0;
};

// Zeroes the address, opens disk N for reading and asks its SCSI address;
// the name ("Disk N") is written once the disk opened. 0 or
// QX_ERR_OS_IOCTL_FAILED.
uint32_t QX_GetDeviceSCSIAddress(uint32_t diskNumber, ScsiAddress* address, char name[QX_OS_DEV_NAME_LEN]);
// INQUIRY (EVPD when page is not 0) of `length` bytes (1..255) through the
// disk's direct pass-through; `out` receives `length` bytes.
uint32_t QX_FireScsiInquiryByDevNum(uint32_t diskNumber, uint8_t page, uint32_t length, uint8_t* out);

// One disk as a matcher sees it.
struct OsDisk {
    ScsiAddress address;
    char name[QX_OS_DEV_NAME_LEN] = {};
    uint8_t vpd83[QX_VPD83_LEN] = {};  // zero past the compared bytes
};
// Address, name and identifier of disk N. A page whose code is not 0x83, or
// (naaOnly) whose first designator is not an NAA name, fails the probe with
// QX_ERR_OS_IOCTL_FAILED.
uint32_t ProbeOsDisk(uint32_t diskNumber, bool naaOnly, OsDisk* disk);

// Reads `len` bytes at byte `offset` of an open disk; false when the read
// failed or came back short.
bool ReadDiskAt(plat::Handle disk, uint64_t offset, void* buf, uint32_t len);

}  // namespace qx
