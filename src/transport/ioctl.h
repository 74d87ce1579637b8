// The driver IOCTL buffer: a 28-byte header, a 160-byte frame area and the
// data, sent in place through the SCSI miniport control code.
#pragma once

#include <cstdint>

namespace qx {

inline constexpr uint32_t IOCTL_SCSI_MINIPORT = 0x4D008;
inline constexpr uint32_t IOCTL_SCSI_GET_INQUIRY_DATA = 0x4100C;

inline constexpr uint32_t kIoctlHeaderLen = 28;
inline constexpr uint32_t kIoctlFrameLen = 160;
inline constexpr uint32_t QX_TVI_IOCTL_MIN_LEN = kIoctlHeaderLen + kIoctlFrameLen;  // 188
inline constexpr uint32_t kIoctlTimeoutFloor = 180;
inline constexpr char kIoctlSignature[8] = {'K', 'O', 'R', 'V', 'A', 'N', 'E', 'X'};

// Header offsets.
inline constexpr uint32_t kHdrLength = 0;
inline constexpr uint32_t kHdrSignature = 4;
inline constexpr uint32_t kHdrTimeout = 12;
inline constexpr uint32_t kHdrControlCode = 16;
inline constexpr uint32_t kHdrReturnCode = 20;
inline constexpr uint32_t kHdrDataLength = 24;
inline constexpr uint32_t kFrameOffset = 28;
inline constexpr uint32_t kDataOffset = 188;

// Frame bytes every frame shares.
inline constexpr uint32_t kFrameCmd = 0;
inline constexpr uint32_t kFrameStatus = 2;

// Frame commands.
inline constexpr uint8_t kFrameScsiVolume = 3;  // SCSI command to a volume
inline constexpr uint8_t kFrameScsiPd = 4;      // SCSI command to a physical device
inline constexpr uint8_t kFrameDcmd = 5;
inline constexpr uint8_t kFrameSmp = 7;
inline constexpr uint8_t kFrameStp = 8;
inline constexpr uint8_t kFrameNvme = 9;
inline constexpr uint8_t kFrameToolbox = 10;

inline constexpr uint32_t kMaxIoctlRetries = 90;
inline constexpr uint32_t kBusySleepMs = 2000;
inline constexpr uint32_t kDriverBusySleepMs = 1000;

void FillIoctlHeader(uint8_t* buffer, uint32_t dataLength);

// The log lines of one frame's copy-back. `greater` takes (fn, returned,
// asked), or (fn, asked, returned) when `askedFirst`; `zero`, logged at
// `zeroLevel`, takes (fn, returned, asked), and without it a zero is an
// ordinary length.
struct ReturnedLengthLog {
    const char* greater;
    bool askedFirst;
    const char* zero;
    uint32_t zeroLevel;
};
// How much of the data area to copy back after a frame: the length the
// firmware says it returned, or what was asked when it claims more (or, with
// a `zero` line, nothing), logged.
uint32_t ReturnedLength(const char* fn, uint32_t asked, uint32_t returned, const ReturnedLengthLog& log);
// Sends the buffer in place; returns the frame status or a library code.
uint32_t SendIoctl(uint32_t ctrlId, uint8_t* buffer, uint32_t totalLength);

}  // namespace qx
