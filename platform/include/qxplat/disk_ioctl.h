// Disk requests of the Windows storage stack that the library sends to
// "\\.\PhysicalDriveN": their control codes and the byte layout of their
// records in a 64-bit process. Offsets, not structures: the requests are
// assembled in byte buffers, and the simulated disks read them the same way.
// On Windows, win32_devices/disk_ioctl_layout.cpp checks every offset against
// the system's own definitions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx::plat::disk {

// ---- Control codes ----------------------------------------------------------------
inline constexpr uint32_t kIoctlScsiGetAddress = 0x00041018u;
inline constexpr uint32_t kIoctlScsiPassThroughDirect = 0x0004D014u;

// ---- SCSI address (IOCTL_SCSI_GET_ADDRESS output, 8 bytes) ---------------------------
inline constexpr size_t kAddressSize = 8;
inline constexpr size_t kAddressLength = 0;  // u32: 8
inline constexpr size_t kAddressPort = 4;    // u8: the SCSI port number (N of "\\.\scsiN:")
inline constexpr size_t kAddressPath = 5;    // u8: path (bus) id
inline constexpr size_t kAddressTarget = 6;  // u8: target id
inline constexpr size_t kAddressLun = 7;     // u8: logical unit

// ---- Pass-through-direct request (56 bytes; the data stays where DataBuffer points) --
inline constexpr size_t kSptdSize = 56;
inline constexpr size_t kSptdLength = 0;              // u16: 56
inline constexpr size_t kSptdScsiStatus = 2;          // u8, written by the port driver
inline constexpr size_t kSptdPathId = 3;              // u8
inline constexpr size_t kSptdTargetId = 4;            // u8
inline constexpr size_t kSptdLun = 5;                 // u8
inline constexpr size_t kSptdCdbLength = 6;           // u8, 1..16
inline constexpr size_t kSptdSenseInfoLength = 7;     // u8; on return: sense bytes written
inline constexpr size_t kSptdDataIn = 8;              // u8, kDataOut / kDataIn / kDataUnspecified
inline constexpr size_t kSptdDataTransferLength = 12; // u32; on return: bytes transferred
inline constexpr size_t kSptdTimeOutValue = 16;       // u32 seconds
inline constexpr size_t kSptdDataBuffer = 24;         // pointer (8 bytes) to the data
inline constexpr size_t kSptdSenseInfoOffset = 32;    // u32, from the start of the request
inline constexpr size_t kSptdCdb = 36;                // 16 bytes
inline constexpr size_t kSptdCdbMax = 16;

inline constexpr uint8_t kDataOut = 0;
inline constexpr uint8_t kDataIn = 1;
inline constexpr uint8_t kDataUnspecified = 2;

}  // namespace qx::plat::disk
