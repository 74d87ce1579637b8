// Device identifiers: the VPD page 0x83 image the host will see for each
// volume (from the firmware's volume information) and each drive (asked of
// the drive with an INQUIRY passed through the controller), collected into
// identifier maps that the OS disk mapping compares with the host's disks.
#pragma once

#include <cstdint>

#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

namespace qx {


// Bytes of an identifier image that take part in a comparison: the page
// header and as much of the page as its length byte announces, never more
// than the 64 bytes kept.
uint32_t Vpd83CompareLength(const uint8_t* image);
// True when `known` (a map entry or a view's identifier) names the disk whose
// identifier is `disk`: the first Vpd83CompareLength(disk) bytes agree, so
// the page length bytes agree too.
bool Vpd83Matches(const uint8_t* known, const uint8_t* disk);

// Each returns a status; none is a command of its own.
uint32_t GetLdVpd83(uint32_t ctrlId, uint32_t targetId, uint8_t* out);            // 64 bytes
uint32_t GetSpecificLdVpd83(uint32_t ctrlId, QX_VPD83_MAP* map, uint32_t targetId);
uint32_t GetAllLdVpd83(uint32_t ctrlId, QX_VPD83_MAP* map);
uint32_t GetPdVpd83(uint32_t ctrlId, uint32_t deviceId, uint8_t* out);            // 64 bytes
uint32_t GetAllPdVpd83(uint32_t ctrlId, QX_VPD83_MAP* map);

}  // namespace qx
