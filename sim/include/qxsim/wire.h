// Wire constants of the simulated driver and firmware, and the little-endian
// helpers the simulator uses on the buffers it is handed. Every helper checks
// its bounds: a buffer arriving from the library is never trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "quorix/quorix_records.h"

namespace qx::sim {

// ---- IOCTL control codes ------------------------------------------------------
inline constexpr uint32_t kIoctlScsiGetInquiryData = 0x0004100Cu;
inline constexpr uint32_t kIoctlScsiMiniport = 0x0004D008u;

// ---- Windows error numbers the simulated devices answer with ------------------
inline constexpr uint32_t kErrInvalidFunction = 1;     // request the device does not serve
inline constexpr uint32_t kErrFileNotFound = 2;        // no such device
inline constexpr uint32_t kErrAccessDenied = 5;
inline constexpr uint32_t kErrInvalidHandle = 6;
inline constexpr uint32_t kErrInvalidParameter = 87;   // malformed miniport header
inline constexpr uint32_t kErrInsufficientBuffer = 122;
inline constexpr uint32_t kErrBusy = 170;
inline constexpr uint32_t kErrNoSystemResources = 1450;
inline constexpr uint32_t kErrNotEnoughMemory = 8;
// The simulator itself failed (an exception met the device seam).
inline constexpr uint32_t kErrInternal = 1359;

// ---- Miniport IOCTL buffer --------------------------------------------------------
inline constexpr size_t kHdrLength = 0;        // u32, must be 28
inline constexpr size_t kHdrSignature = 4;     // 8 bytes
inline constexpr size_t kHdrTimeout = 12;      // u32 seconds
inline constexpr size_t kHdrControlCode = 16;  // u32
inline constexpr size_t kHdrReturnCode = 20;   // u32, written by the driver
inline constexpr size_t kHdrDataLength = 24;   // u32, frame area + data
inline constexpr size_t kHeaderSize = 28;
inline constexpr size_t kFrameOffset = 28;
inline constexpr size_t kFrameSize = 160;
inline constexpr size_t kDataOffset = 188;
inline constexpr std::string_view kSignature{"KORVANEX", 8};

inline constexpr uint32_t kCtlFirmware = 0;
inline constexpr uint32_t kCtlDriverRead = 0xF0010000u;
inline constexpr uint32_t kCtlDriverControl = 0xF0020000u;

// Driver return codes in the header.
inline constexpr uint32_t kReturnOk = 0;
inline constexpr uint32_t kReturnBusy = 2;

// ---- Firmware frames ----------------------------------------------------------------
inline constexpr uint8_t kFrameScsiVolume = 3;  // SCSI command to a volume (target id)
inline constexpr uint8_t kFrameScsiDevice = 4;  // SCSI command to a physical device (device id)
inline constexpr uint8_t kFrameDcmd = 5;
inline constexpr uint8_t kFrameSmp = 7;         // SMP frame to an expander (SAS address)
inline constexpr uint8_t kFrameStp = 8;         // ATA command FIS to a SATA drive
inline constexpr uint8_t kFrameNvme = 9;        // encapsulated NVMe command
inline constexpr uint8_t kFrameToolbox = 10;    // toolbox request (two-wire bus transfers)

// Offsets inside the frame area.
inline constexpr size_t kFrCommand = 0;
inline constexpr size_t kFrStatus = 2;
inline constexpr size_t kFrSgCount = 7;
inline constexpr size_t kFrFlags = 16;       // u16
inline constexpr size_t kFrTimeout = 18;     // u16
inline constexpr size_t kFrXferLength = 20;  // u32
inline constexpr size_t kFrOpcode = 24;      // u32
inline constexpr size_t kFrMailbox = 28;     // 12 bytes
inline constexpr size_t kFrAddrLow = 40;     // u32
inline constexpr size_t kFrAddrHigh = 44;    // u32
inline constexpr size_t kFrSgLength = 48;    // u32
inline constexpr size_t kMailboxSize = 12;

inline constexpr uint16_t kFlagToController = 0x0008;
inline constexpr uint16_t kFlagFromController = 0x0010;

// A scatter-gather entry: u32 address low, u32 address high, u32 length. The
// addresses are those of areas inside the IOCTL buffer itself.
inline constexpr size_t kSgeSize = 12;

// Pass-through frames: where each keeps its transfer length and its SGEs.
// SCSI (frames 3 and 4).
inline constexpr size_t kScsiSenseLength = 1;  // u8: room for sense in, sense bytes written out
inline constexpr size_t kScsiStatus = 3;       // u8 SCSI status
inline constexpr size_t kScsiTarget = 4;       // u8 target or device id
inline constexpr size_t kScsiLun = 5;
inline constexpr size_t kScsiCdbLength = 6;
inline constexpr size_t kScsiSenseAddr = 24;   // u32, low half of the sense area's address
inline constexpr size_t kScsiCdb = 32;         // 16 bytes
inline constexpr size_t kScsiCdbMax = 16;
inline constexpr size_t kScsiSge = 48;
inline constexpr size_t kScsiSenseArea = 156;  // buffer offset the library places sense at
inline constexpr size_t kScsiSenseSize = 32;
// SMP (frame 7).
inline constexpr size_t kSmpStatus = 3;        // u8, the SMP function result
inline constexpr size_t kSmpPhyHint = 4;       // u8, phy × 2 + 1 or 0
inline constexpr size_t kSmpSasAddress = 24;   // u64
inline constexpr size_t kSmpResponseSge = 32;
inline constexpr size_t kSmpRequestSge = 44;
// STP (frame 8).
inline constexpr size_t kStpStatus = 3;        // u8, the ATA status register
inline constexpr size_t kStpTarget = 4;
inline constexpr size_t kStpFis = 24;          // 20-byte host-to-device FIS
inline constexpr size_t kStpFisSize = 20;
inline constexpr size_t kStpFlags = 44;        // u32
inline constexpr size_t kStpResponseSge = 48;  // FIS response area
inline constexpr size_t kStpDataSge = 60;
// NVMe encapsulation (frame 9): its length is not at the direct command's place.
inline constexpr size_t kNvmeDevice = 4;       // u16 device id
inline constexpr size_t kNvmeControl = 20;     // u16 control word
inline constexpr size_t kNvmeXferLength = 24;  // u32
inline constexpr size_t kNvmeEncapSge = 28;
inline constexpr size_t kNvmeDataSge = 40;
// Toolbox (frame 10).
inline constexpr size_t kToolboxSge0 = 24;     // the toolbox area
inline constexpr size_t kToolboxSge1 = 36;
inline constexpr size_t kToolboxSge2 = 48;

// Where a frame command keeps its transfer length: the direct command's
// place except for NVMe.
inline constexpr size_t XferLengthOffset(uint8_t frameCommand) {
    return frameCommand == kFrameNvme ? kNvmeXferLength : kFrXferLength;
}

// ---- Firmware command statuses ---------------------------------------------------------
inline constexpr uint8_t kStatusOk = QX_FW_STATUS_OK;
// Opcode or frame command the firmware (or a driver-level opcode the driver)
// does not know.
inline constexpr uint8_t kStatusInvalidCommand = QX_FW_STATUS_INVALID_COMMAND;
// Known opcode with the wrong direction or too short a data buffer.
inline constexpr uint8_t kStatusInvalidParameter = QX_FW_STATUS_INVALID_PARAMETER;
// No drive, volume or enclosure with the id the mailbox names; for a
// pass-through frame, no device of the frame's kind at the id or SAS address
// the frame names.
inline constexpr uint8_t kStatusNotFound = QX_FW_STATUS_NOT_FOUND;
// The device exists, but the mailbox's sequence number is not its current one.
inline constexpr uint8_t kStatusSeqMismatch = QX_FW_STATUS_SEQ_MISMATCH;
// A configuration record names a drive that is not unconfigured good (or is
// foreign).
inline constexpr uint8_t kStatusDriveInUse = QX_FW_STATUS_DRIVE_IN_USE;
// A configuration record adds a volume with a target id already in use.
inline constexpr uint8_t kStatusTargetInUse = QX_FW_STATUS_TARGET_IN_USE;
// Event fetch from a number the log does not (or no longer) keep.
inline constexpr uint8_t kStatusEventNotFound = QX_FW_STATUS_EVT_NOT_FOUND;
// A pass-through frame whose scatter-gather entries do not lie inside the
// IOCTL buffer, or whose entry count disagrees with the entries present.
inline constexpr uint8_t kStatusInvalidSgl = QX_FW_STATUS_INVALID_SGL;
// Flash sequence: piece or program step without an open flash.
inline constexpr uint8_t kStatusFlashNotOpen = QX_FW_STATUS_FLASH_NOT_OPEN;
// Piece whose offset is not where the previous piece ended (gap or overlap).
inline constexpr uint8_t kStatusFlashOffset = QX_FW_STATUS_FLASH_OFFSET;
// Announced size 0 or beyond the firmware's limit, or a piece past the size.
inline constexpr uint8_t kStatusFlashSize = QX_FW_STATUS_FLASH_SIZE;
// Program step before every announced byte arrived.
inline constexpr uint8_t kStatusFlashIncomplete = QX_FW_STATUS_FLASH_INCOMPLETE;

// ---- Driver-level opcodes -------------------------------------------------------------
inline constexpr uint32_t kOpDriverPciLocation = 0xF0020300u;  // read 4
inline constexpr uint32_t kOpDriverPciInfo = 0xF0010200u;      // read 112
inline constexpr uint32_t kOpDriverInfo = 0xF0010100u;         // read >= 112
inline constexpr uint32_t kOpDriverAenMask = 0xF0020200u;      // write 4

inline constexpr size_t kPciInfoSize = 112;
inline constexpr size_t kPciInfoSortKey = 80;
inline constexpr size_t kDriverInfoSize = 112;
inline constexpr size_t kDrvOsName = 12;
inline constexpr size_t kDrvOsNameLen = 16;
inline constexpr size_t kDrvOsVersion = 28;
inline constexpr size_t kDrvOsVersionLen = 12;
inline constexpr size_t kDrvName = 40;
inline constexpr size_t kDrvNameLen = 20;
inline constexpr size_t kDrvVersion = 60;  // up to the end of the record
inline constexpr size_t kDrvVersionLen = kDriverInfoSize - kDrvVersion;  // in a record of kDriverInfoSize

// ---- Firmware opcodes served by the first simulator version ------------------------------
inline constexpr uint32_t kOpCtrlInfo = QX_OP_CTRL_INFO;
inline constexpr size_t kCtrlInfoSize = QX_CTRL_INFO_SIZE;

// ---- Bounds-checked little-endian access ---------------------------------------------------
inline bool Fits(size_t size, size_t off, size_t len) { return off <= size && len <= size - off; }

inline uint8_t Get8(std::span<const uint8_t> b, size_t off) { return Fits(b.size(), off, 1) ? b[off] : 0; }
inline uint16_t Get16(std::span<const uint8_t> b, size_t off) {
    if (!Fits(b.size(), off, 2)) return 0;
    return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
inline uint32_t Get32(std::span<const uint8_t> b, size_t off) {
    if (!Fits(b.size(), off, 4)) return 0;
    return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
           (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
// Two u32 halves, low first: a half that does not fit reads as 0.
inline uint64_t Get64(std::span<const uint8_t> b, size_t off) {
    return Get32(b, off) | static_cast<uint64_t>(Get32(b, off + 4)) << 32;
}
inline bool Put8(std::span<uint8_t> b, size_t off, uint8_t v) {
    if (!Fits(b.size(), off, 1)) return false;
    b[off] = v;
    return true;
}
inline bool Put16(std::span<uint8_t> b, size_t off, uint16_t v) {
    if (!Fits(b.size(), off, 2)) return false;
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
    return true;
}
inline bool Put32(std::span<uint8_t> b, size_t off, uint32_t v) {
    if (!Fits(b.size(), off, 4)) return false;
    for (size_t i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
    return true;
}
// Two u32 halves, low first; the low half is written even when the high one
// does not fit.
inline bool Put64(std::span<uint8_t> b, size_t off, uint64_t v) {
    return Put32(b, off, static_cast<uint32_t>(v)) && Put32(b, off + 4, static_cast<uint32_t>(v >> 32));
}
inline bool PutBytes(std::span<uint8_t> b, size_t off, const void* src, size_t len) {
    if (!Fits(b.size(), off, len)) return false;
    if (len) std::memcpy(b.data() + off, src, len);
    return true;
}
// Writes text into a field of `width` bytes, truncated so that a NUL always
// ends it, and zero-fills the rest of the field.
inline bool PutText(std::span<uint8_t> b, size_t off, size_t width, std::string_view text) {
    if (width == 0 || !Fits(b.size(), off, width)) return false;
    std::memset(b.data() + off, 0, width);
    size_t n = text.size() < width - 1 ? text.size() : width - 1;
    if (n) std::memcpy(b.data() + off, text.data(), n);
    return true;
}

// Writes text into a field of `width` bytes and zero-fills the rest; a text
// that fills the field is written without a terminator, as firmware does.
inline bool PutPadded(std::span<uint8_t> b, size_t off, size_t width, std::string_view text) {
    if (!Fits(b.size(), off, width)) return false;
    if (width) std::memset(b.data() + off, 0, width);
    size_t n = text.size() < width ? text.size() : width;
    if (n) std::memcpy(b.data() + off, text.data(), n);
    return true;
}

// Packed PCI location as the driver reports it.
inline constexpr uint32_t PackPci(uint32_t bus, uint32_t device, uint32_t function) {
    return (device & 0x1Fu) | ((function & 0x7u) << 5) | ((bus & 0xFFFFFFu) << 8);
}

}  // namespace qx::sim
