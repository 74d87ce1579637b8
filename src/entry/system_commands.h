// Library start-up, clean-up and the other system commands.
#pragma once

#include <cstdint>

#include "quorix/quorix.h"

namespace qx {

uint32_t QX_InitLib(QX_CMD_PACKET* p);          // system command 0
uint32_t QX_GetVersionShort(QX_CMD_PACKET* p);  // system command 4
uint32_t QX_GetLibParams(QX_CMD_PACKET* p);     // system command 6
uint32_t QX_SetLibParams(QX_CMD_PACKET* p);     // system command 7
uint32_t QX_CleanUpLib(QX_CMD_PACKET* p);       // system command 9
uint32_t QX_GetLibVersion(QX_CMD_PACKET* p);    // system command 12
uint32_t QX_PrintVersions();

// Returns every library-wide object to its load-time state. Tests use it
// between cases; the library never does.
void QX_ResetLibraryStateForTests();

}  // namespace qx
