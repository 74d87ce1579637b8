// Gates and routing of every command packet.
#pragma once

#include <cstdint>

#include "entry/routes.h"
#include "quorix/quorix.h"

namespace qx {

// Answers QX_ERR_INVALID_CMD for codes whose subsystem is not part of this
// build yet.
uint32_t QX_HandlerNotAvailable(QX_CMD_PACKET* packet);

uint32_t QX_ValidateInput(const QX_CMD_PACKET* packet);

}  // namespace qx
