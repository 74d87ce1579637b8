// Pass-through commands (command type 6): each hands the caller's request
// record to a frame builder after testing its presence and size.
#pragma once

#include <cstdint>

#include "quorix/quorix.h"

namespace qx {

uint32_t QX_PassthruScsi(QX_CMD_PACKET* p);    // 0
uint32_t QX_PassthruSmp(QX_CMD_PACKET* p);     // 1
uint32_t QX_PassthruStp(QX_CMD_PACKET* p);     // 2
uint32_t QX_PassthruDcmd(QX_CMD_PACKET* p);    // 3
uint32_t QX_PassthruNvme(QX_CMD_PACKET* p);    // 4
uint32_t QX_PassthruSmpExt(QX_CMD_PACKET* p);  // 5
uint32_t QX_SendISTWIReadWritePassthru(QX_CMD_PACKET* p);  // 6

// SMP entry for topology discovery: for layouts 0 and 1 a dataSize of at
// least the 24-byte header (QX_ERR_INCORRECT_DATA_SIZE), then a non-null
// pData (QX_ERR_NULL_DATA_PTR), then a dataSize that covers the whole record
// unless it covers only the header; for any other layout only the pointer.
// Internal callers pass the record's whole size.
uint32_t QX_SMPPassthru(QX_CMD_PACKET* p, uint32_t layout);

}  // namespace qx
