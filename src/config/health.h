// Health summaries: controller command 20 and system command 5.
#pragma once

#include <cstdint>

#include "quorix/quorix.h"

namespace qx {

// Fills the 2070-byte QX_CTRL_HEALTH with everything that can be read and
// answers the first failure (an allocation, a query, an enclosure list that
// cannot be used); an enclosure that does not answer is reported as unknown.
uint32_t GetCtrlHealthFunc(uint32_t ctrlId, void* record);
uint32_t QX_GetCtrlHealth(QX_CMD_PACKET* p);    // controller 20
uint32_t QX_GetSystemHealth(QX_CMD_PACKET* p);  // system 5

}  // namespace qx
