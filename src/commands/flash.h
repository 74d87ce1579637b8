// Controller firmware flash: open, download in pieces, program, and close
// after a failure.
#pragma once

#include <cstdint>

#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

namespace qx {

inline constexpr uint32_t kFlashPieceSize = 0x8000;

uint32_t QX_FlashCtrlFirmware(QX_CMD_PACKET* p);   // QX_CTRL_FLASH_FW

uint32_t OpenFlash(uint32_t ctrlId, uint32_t imageSize);
// Sends the image piece by piece straight from the caller's buffer. Returns the
// status of the first failing piece, or 0.
uint32_t DownloadFlash(uint32_t ctrlId, uint32_t imageSize, const void* image);
uint32_t ActualFlash(uint32_t ctrlId, uint8_t option);
uint32_t CloseFlash(uint32_t ctrlId);

}  // namespace qx
