// Firmware direct commands and driver-level requests.
#pragma once

#include <cstdint>

#include "common/flags.h"
#include "quorix/quorix.h"

namespace qx {

// Library-wide: the application declared the extended mailbox forms. Every
// initialise stores it, so it is read and written with LoadFlag/StoreFlag.
extern uint8_t extSupport;

// Direct-command frame offsets (relative to the frame area).
inline constexpr uint32_t kDcmdSgCount = 7;
inline constexpr uint32_t kDcmdFlags = 16;
inline constexpr uint32_t kDcmdTimeout = 18;
inline constexpr uint32_t kDcmdXferLen = 20;
inline constexpr uint32_t kDcmdOpcode = 24;
inline constexpr uint32_t kDcmdMbox = 28;
inline constexpr uint32_t kDcmdAddrLo = 40;
inline constexpr uint32_t kDcmdAddrHi = 44;
inline constexpr uint32_t kDcmdDataLen = 48;
inline constexpr uint16_t kDcmdFrameTimeout = 180;
inline constexpr uint32_t kMaxDcmdTransfer = 0xFFFFFF43u;

// Driver-level requests.
inline constexpr uint32_t kCtlDriverInfo = 0xF0010000u;
inline constexpr uint32_t kCtlDriverCtrl = 0xF0020000u;
inline constexpr uint32_t kOpDriverPciLocation = 0xF0020300u;
inline constexpr uint32_t kOpDriverPciInfo = 0xF0010200u;
inline constexpr uint32_t kOpDriverInfo = 0xF0010100u;
inline constexpr uint32_t kOpDriverAenMask = 0xF0020200u;

uint32_t SendDCMD(uint32_t ctrlId, QX_DCMD_REQUEST* dcmd);
void Fill_mbox_for_ext_support(uint32_t ctrlId, QX_DCMD_REQUEST* dcmd);

// A zeroed request for the common shapes.
QX_DCMD_REQUEST MakeDcmd(uint32_t opcode, uint8_t direction, uint32_t length, void* data);

}  // namespace qx
