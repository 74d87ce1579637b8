// Windows build only: the byte layouts the library writes for the host's
// disk requests, checked against the platform SDK's own declarations, so
// that a layout mistake fails the build instead of a disk request.
#if defined(_WIN32)

#include <windows.h>

#include <cstddef>
#include <ntddscsi.h>

#include "host/os_disks.h"

namespace qx {

static_assert(kIoctlScsiGetAddress == IOCTL_SCSI_GET_ADDRESS);
static_assert(kIoctlScsiPassThroughDirect == IOCTL_SCSI_PASS_THROUGH_DIRECT);
static_assert(kSptdDataInFlag == SCSI_IOCTL_DATA_IN);

static_assert(sizeof(SCSI_ADDRESS) == kScsiAddrSize);
static_assert(offsetof(SCSI_ADDRESS, Length) == kScsiAddrOffLength);
static_assert(offsetof(SCSI_ADDRESS, PortNumber) == kScsiAddrOffPort);
static_assert(offsetof(SCSI_ADDRESS, PathId) == kScsiAddrOffPath);
static_assert(offsetof(SCSI_ADDRESS, TargetId) == kScsiAddrOffTarget);
static_assert(offsetof(SCSI_ADDRESS, Lun) == kScsiAddrOffLun);

static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == kSptdSize);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Length) == kSptdOffLength);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, ScsiStatus) == kSptdOffScsiStatus);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, PathId) == kSptdOffPathId);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TargetId) == kSptdOffTargetId);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Lun) == kSptdOffLun);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, CdbLength) == kSptdOffCdbLength);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoLength) == kSptdOffSenseLength);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataIn) == kSptdOffDataIn);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) == kSptdOffTransferLength);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue) == kSptdOffTimeout);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == kSptdOffDataBuffer);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == kSptdOffSenseOffset);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == kSptdOffCdb);
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT::Cdb) == 16);
// The sense area begins behind the request, aligned as the SDK's own
// request-with-buffer records place it.
static_assert(kSptdSenseAt >= sizeof(SCSI_PASS_THROUGH_DIRECT) && kSptdDataAt == kSptdSenseAt + kSptdSenseLen);

}  // namespace qx

#endif  // _WIN32
