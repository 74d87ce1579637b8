// Enclosure configuration and status: enclosure commands 0, 1 and 5, and the
// compact status operation the health summary uses.
#pragma once

#include <cstdint>

#include "quorix/quorix.h"

namespace qx {

inline constexpr uint32_t kEnclConfigHdrLen = 16;

uint32_t QX_GetEnclConfig(QX_CMD_PACKET* p);    // enclosure 0
uint32_t QX_GetEnclStatus(QX_CMD_PACKET* p);    // enclosure 1
uint32_t QX_GetEnclStatusEx(QX_CMD_PACKET* p);  // enclosure 5

// `record` holds `bufferSize` writable bytes. On status 0 the header is
// filled; the entries only when `bufferSize` reaches the size field, and then
// every byte up to that size is written (zero where no element was found).
// A status page whose generation code differs from the configuration's is
// read again with its configuration once; a second mismatch fails with
// QX_ERR_INVALID_FW_DATA.
uint32_t QX_GetEnclStatusFunc(uint32_t ctrlId, uint16_t enclDeviceId, uint32_t bufferSize, void* record);
uint32_t QX_GetEnclStatusExFunc(uint32_t ctrlId, uint16_t enclDeviceId, uint32_t bufferSize, void* record);

// Fill the entries from a page 2 already read; `pageLimit` is the usable part
// of the page (PageLimit). Elements outside it count as missing.
uint32_t QX_FillEnclStatus(const void* config, void* record, const uint8_t* page2, uint32_t pageLimit);
uint32_t QX_FillEnclStatusEx(const void* config, void* record, const uint8_t* page2, uint32_t pageLimit);

}  // namespace qx
