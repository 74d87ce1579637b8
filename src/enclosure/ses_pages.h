// SES page access: RECEIVE and SEND DIAGNOSTIC through the SCSI pass-through,
// the enclosure configuration record built from page 1, element location in
// the pages that share the element layout (2 and 5), and the controller's
// extended enclosure list.
//
// Pages come from the device and are hostile: every use of a page is bounded
// by the bytes received, the page's own length and 2048 (PageLimit).
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

namespace qx {

inline constexpr uint8_t kSesPageSupported = 0;
inline constexpr uint8_t kSesPageConfig = 1;
inline constexpr uint8_t kSesPageEnclosure = 2;  // status in, control out
inline constexpr uint8_t kSesPageThreshold = 5;  // threshold in and out
inline constexpr uint32_t kSesPageHeader = 8;
inline constexpr uint32_t kSesElementSize = 4;

// Bytes of a received page that may be used: the bytes received, cut to the
// page's own length (bytes 2..3 + 4) and to 2048.
uint32_t PageLimit(const uint8_t* page, uint32_t received);
// True when the 4-byte element at `offset` lies inside the usable page and
// behind its header.
inline bool ElementFits(uint32_t offset, uint32_t limit) {
    return offset >= kSesPageHeader && offset + kSesElementSize <= limit;
}
inline uint32_t GenerationCode(ByteView page) { return page.be32(4); }

// Reads page `pageCode` into `buffer` (`length` is cut to 2048). Fails with
// QX_ERR_OS_IOCTL_FAILED when the device answers with a SCSI status other
// than GOOD or with another page than the one asked for. On success `*limit`
// (when given) is PageLimit of what arrived.
uint32_t ReadSesPage(uint32_t ctrlId, uint16_t enclDeviceId, uint8_t pageCode, uint16_t length, void* buffer,
                     uint32_t* limit);

uint32_t QX_GetEnclosurePages(uint32_t ctrlId, uint16_t enclDeviceId, uint8_t pageCode, uint16_t length,
                              void* buffer);
// Writes the first `length` bytes of `buffer` (at most 2048); a SCSI status
// other than GOOD fails with QX_ERR_OS_IOCTL_FAILED.
uint32_t QX_SetEnclosurePages(uint32_t ctrlId, uint16_t enclDeviceId, uint16_t length, const void* buffer);

// Fills the caller's 2048-byte QX_ENCL_CONFIG from page 1. A page whose
// descriptors or type headers run past the usable page, or whose primary
// descriptor is shorter than 36 bytes, is refused with QX_ERR_INVALID_FW_DATA.
uint32_t QX_FireEnclConfig(uint32_t ctrlId, uint16_t enclDeviceId, void* record);

// Byte offset of individual element `elementIndex` of `elementType` in the
// element layout, counted over the primary's type headers of that type in
// order (each element located in its own header); 0 when there is none.
uint16_t QX_SESEnclGetElemOffset(const void* record, uint8_t elementType, uint8_t elementIndex);
// Wide form for callers counting past 255 elements.
uint16_t SesElemOffset(const void* record, uint8_t elementType, uint32_t elementIndex);
// Possible elements of `elementType` over all of the primary's headers of it.
uint32_t SesElemCount(const void* record, uint8_t elementType);
// Generation code of the page 1 the record was built from.
uint32_t SesConfigGeneration(const void* record);
// The primary's type headers as the record holds them.
struct SesTypeHeaders {
    ByteView headers;  // 4 bytes each: type, possible elements, subenclosure id, text length
    uint32_t count = 0;
};
SesTypeHeaders SesPrimaryHeaders(const void* record);

uint8_t QX_IsEnclHavingMultipleScdnrySubEncl(uint32_t ctrlId, uint16_t enclDeviceId);

// Controller command 5 with cmdParam 1.
uint32_t GetEnclListExtFunc(QX_CMD_PACKET* packet, void* out);

}  // namespace qx
