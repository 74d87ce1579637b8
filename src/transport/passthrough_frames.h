// Pass-through frame builders: SCSI commands, SMP frames, SATA FIS, NVMe
// commands and two-wire transfers carried in one IOCTL buffer each.
//
// The builders trust the lengths in the record: the caller's buffer must hold
// the header and every area the header announces. The pass-through commands
// check that against the packet's dataSize before calling (RecordFits).
#pragma once

#include <cstdint>

#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

namespace qx {

// Scatter-gather entry: address low, address high, length (three u32).
inline constexpr uint32_t kSgeSize = 12;

// ---- SCSI frame (frame offsets) ----------------------------------------------
inline constexpr uint32_t kScsiSenseLen = 1;
inline constexpr uint32_t kScsiStatus = 3;
inline constexpr uint32_t kScsiTarget = 4;
inline constexpr uint32_t kScsiLun = 5;
inline constexpr uint32_t kScsiCdbLen = 6;
inline constexpr uint32_t kScsiSgCount = 7;
inline constexpr uint32_t kScsiFlags = 16;
inline constexpr uint32_t kScsiTimeout = 18;
inline constexpr uint32_t kScsiLength = 20;
inline constexpr uint32_t kScsiSenseAddrLo = 24;
inline constexpr uint32_t kScsiCdb = 32;
inline constexpr uint32_t kScsiSge = 48;
inline constexpr uint32_t kScsiSenseArea = 156;  // IOCTL buffer offset, 32 bytes

// ---- SMP frame ------------------------------------------------------------------
inline constexpr uint32_t kSmpStatus = 3;
inline constexpr uint32_t kSmpPhy = 4;
inline constexpr uint32_t kSmpSgCount = 7;
inline constexpr uint32_t kSmpFlags = 16;
inline constexpr uint32_t kSmpTimeout = 18;
inline constexpr uint32_t kSmpLength = 20;
inline constexpr uint32_t kSmpSasAddress = 24;
inline constexpr uint32_t kSmpSgeResponse = 32;
inline constexpr uint32_t kSmpSgeRequest = 44;

// ---- STP frame ------------------------------------------------------------------
inline constexpr uint32_t kStpStatus = 3;
inline constexpr uint32_t kStpTarget = 4;
inline constexpr uint32_t kStpSgCount = 7;
inline constexpr uint32_t kStpFlags = 16;
inline constexpr uint32_t kStpTimeout = 18;
inline constexpr uint32_t kStpLength = 20;
inline constexpr uint32_t kStpFis = 24;
inline constexpr uint32_t kStpFlagsWord = 44;
inline constexpr uint32_t kStpSgeResponse = 48;
inline constexpr uint32_t kStpSgeData = 60;

// ---- NVMe frame and encapsulation area ----------------------------------------------
inline constexpr uint32_t kNvmeDeviceId = 4;
inline constexpr uint32_t kNvmeSgCount = 7;
inline constexpr uint32_t kNvmeFlags = 16;
inline constexpr uint32_t kNvmeTimeout = 18;
inline constexpr uint32_t kNvmeControl = 20;
inline constexpr uint32_t kNvmeLength = 24;
inline constexpr uint32_t kNvmeSgeEncap = 28;
inline constexpr uint32_t kNvmeSgeData = 40;
inline constexpr uint32_t kNvmeEncapLen = 212;     // area at IOCTL byte 188
inline constexpr uint32_t kNvmeEncapCmdLen = 1;    // offsets inside the area
inline constexpr uint32_t kNvmeEncapErrLen = 2;
inline constexpr uint32_t kNvmeEncapReplyLen = 3;
inline constexpr uint32_t kNvmeEncapCmd = 4;
inline constexpr uint32_t kNvmeEncapErr = 132;     // IOCTL byte 320
inline constexpr uint32_t kNvmeEncapReply = 164;   // IOCTL byte 352
inline constexpr uint32_t kNvmeDataOffset = 400;   // IOCTL byte of the data

// ---- Toolbox (two-wire) frame and area --------------------------------------------------
inline constexpr uint32_t kTbSgCount = 7;
inline constexpr uint32_t kTbFlags = 16;
inline constexpr uint32_t kTbLength = 20;
inline constexpr uint32_t kTbSge0 = 24;
inline constexpr uint32_t kTbSge1 = 36;
inline constexpr uint32_t kTbSge2 = 48;
inline constexpr uint32_t kTbAreaLen = 292;        // area at IOCTL byte 188
inline constexpr uint32_t kTbMessage = 224;        // IOCTL byte, 64 bytes
inline constexpr uint32_t kTbMessageLen = 64;
inline constexpr uint32_t kTbReply = 352;          // IOCTL byte, 28 bytes
inline constexpr uint32_t kTbReplyLen = 28;
inline constexpr uint32_t kTbDataOffset = 480;     // IOCTL byte of the data

uint32_t SendDCDB(uint32_t ctrlId, QX_DCDB_REQUEST* request);
// layout 0 reads the record as QX_SMP_REQUEST, any other as QX_SMP_REQUEST_EXT.
uint32_t SendSMP(uint32_t ctrlId, void* request, uint32_t layout);
uint32_t SendSTP(uint32_t ctrlId, QX_STP_REQUEST* request);
uint32_t SendNVMEEncap(uint32_t ctrlId, QX_NVME_REQUEST* request);
uint32_t SendToolboxIstwiReadWrite(uint32_t ctrlId, QX_ISTWI_REQUEST* request);

// Whole size, in 64 bits, of a record with its announced areas.
uint64_t DcdbRecordSize(const QX_DCDB_REQUEST& r);
uint64_t SmpRecordSize(const void* request);  // both layouts share the length fields
uint64_t StpRecordSize(const QX_STP_REQUEST& r);
uint64_t NvmeRecordSize(const QX_NVME_REQUEST& r);

// A dataSize that covers only the header relies on the buffer holding the
// rest; one that covers more must cover the whole record, or the caller's
// own declaration contradicts the lengths inside it.
inline bool RecordFits(uint32_t dataSize, uint32_t headerSize, uint64_t wholeSize) {
    return dataSize <= headerSize || dataSize >= wholeSize;
}

}  // namespace qx
