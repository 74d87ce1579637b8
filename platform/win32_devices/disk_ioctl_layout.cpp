// The disk request layouts of qxplat/disk_ioctl.h, held against the system's
// own definitions: a wrong offset stops the Windows build here.
#include "qxplat/disk_ioctl.h"

#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include <cstddef>

namespace d = qx::plat::disk;

// These checks run entirely at compile time and emit no code. The control codes are compared by
// value, so a request built from the portable constants reaches the same driver function as one
// built from the system macros.
static_assert(d::kIoctlScsiGetAddress == IOCTL_SCSI_GET_ADDRESS);
static_assert(d::kIoctlScsiPassThroughDirect == IOCTL_SCSI_PASS_THROUGH_DIRECT);

// The four-byte Length comes first and four single-byte fields follow at 4, 5, 6 and 7, so the
// record is 8 bytes with no padding.
static_assert(d::kAddressSize == sizeof(SCSI_ADDRESS));
static_assert(d::kAddressLength == offsetof(SCSI_ADDRESS, Length));
static_assert(d::kAddressPort == offsetof(SCSI_ADDRESS, PortNumber));
static_assert(d::kAddressPath == offsetof(SCSI_ADDRESS, PathId));
static_assert(d::kAddressTarget == offsetof(SCSI_ADDRESS, TargetId));
static_assert(d::kAddressLun == offsetof(SCSI_ADDRESS, Lun));

// The size includes tail padding: on a 64-bit target Cdb ends at 36 + 16 = 52, and pointer
// alignment rounds that up to 56.
static_assert(d::kSptdSize == sizeof(SCSI_PASS_THROUGH_DIRECT));
static_assert(d::kSptdLength == offsetof(SCSI_PASS_THROUGH_DIRECT, Length));
static_assert(d::kSptdScsiStatus == offsetof(SCSI_PASS_THROUGH_DIRECT, ScsiStatus));
static_assert(d::kSptdPathId == offsetof(SCSI_PASS_THROUGH_DIRECT, PathId));
static_assert(d::kSptdTargetId == offsetof(SCSI_PASS_THROUGH_DIRECT, TargetId));
static_assert(d::kSptdLun == offsetof(SCSI_PASS_THROUGH_DIRECT, Lun));
static_assert(d::kSptdCdbLength == offsetof(SCSI_PASS_THROUGH_DIRECT, CdbLength));
static_assert(d::kSptdSenseInfoLength == offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoLength));
static_assert(d::kSptdDataIn == offsetof(SCSI_PASS_THROUGH_DIRECT, DataIn));
static_assert(d::kSptdDataTransferLength == offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength));
static_assert(d::kSptdTimeOutValue == offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue));
// DataBuffer is a pointer, so this offset and those after it depend on the target: 24 in a 64-bit
// build, 20 in a 32-bit one.
static_assert(d::kSptdDataBuffer == offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer));
// The field holds a byte offset from the start of the request, not a pointer, so it stays four
// bytes wide on either target.
static_assert(d::kSptdSenseInfoOffset == offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset));
static_assert(d::kSptdCdb == offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb));
// This is the capacity of the Cdb array, 16 bytes; CdbLength says how many of them a command uses.
static_assert(d::kSptdCdbMax == sizeof(SCSI_PASS_THROUGH_DIRECT::Cdb));
static_assert(d::kDataOut == SCSI_IOCTL_DATA_OUT && d::kDataIn == SCSI_IOCTL_DATA_IN &&
              d::kDataUnspecified == SCSI_IOCTL_DATA_UNSPECIFIED);
