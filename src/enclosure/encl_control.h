// Enclosure element control: sensor thresholds (enclosure commands 6 and 2)
// and enclosure shutdown (enclosure command 4).
#pragma once

#include <cstdint>

#include "quorix/quorix.h"

namespace qx {

uint32_t GetEnclElement(QX_CMD_PACKET* p);          // enclosure 6
uint32_t QX_SetEnclElement(QX_CMD_PACKET* p);       // enclosure 2
uint32_t QX_ShutdownEncl(QX_CMD_PACKET* p);         // enclosure 4: ShutdownEnclFunc(ctrlId, u16 at 8)
uint32_t ShutdownEnclFunc(uint32_t ctrlId, uint16_t enclDeviceId);

}  // namespace qx
