// Gates and routing of every command packet.
#pragma once

#include <cstdint>

#include "quorix/quorix.h"

namespace qx {

using Handler = uint32_t (*)(QX_CMD_PACKET* packet);

// One row of a routing table: the handler and what the dispatcher checks
// inline before calling it.
struct Route {
    Handler handler;        // null: the code does not exist (default hit)
    uint32_t minSize;       // 0: no inline size test
    bool needData;          // a null pData gives QX_ERR_NULL_DATA_PTR (after the size test)
    uint8_t writeByte16;    // non-zero: written into packet byte 16 before the handler
};

struct RouteTable {
    const Route* rows;
    uint32_t count;
    const char* defaultHitFormat;
};

// Routing table of a command type, or null for types without one.
const RouteTable* RoutesFor(uint8_t cmdType);

// Answers QX_ERR_INVALID_CMD for codes whose subsystem is not part of this
// build yet.
uint32_t QX_HandlerNotAvailable(QX_CMD_PACKET* packet);

uint32_t QX_ValidateInput(const QX_CMD_PACKET* packet);

}  // namespace qx
