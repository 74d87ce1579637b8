// Controller discovery and the commands that report what it found.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorix/quorix.h"

namespace qx {

inline constexpr uint32_t kClassHardwareRaid = 0;
inline constexpr uint32_t kClassSoftwareRaid = 1;
inline constexpr uint32_t kClassNone = 0xFFFFFFFFu;

inline constexpr uint32_t kCtrlInfoExtFlagsOffset = 2024;   // bit 5: extended mailbox
inline constexpr uint32_t kCtrlInfoCapsOffset = 1508;       // bit 25: volume allowed operations
inline constexpr uint32_t kCtrlInfoLdPerArrayOffset = 1928;
inline constexpr uint32_t kPciInfoSortKeyOffset = 80;

uint32_t QX_DiscoverCtrl(QX_CTRL_LIST* list, uint32_t ctrlClass);
// 0, or QX_ERR_MEMORY_ALLOC_FAILED when the inquiry buffer cannot be had;
// any other failure leaves the class none.
uint32_t GetInquiryData(uint32_t ctrlId, uint32_t* ctrlClass);
// Class of an adapter from its adapter bus information (only `size` bytes read).
uint32_t QX_ClassifyInquiryData(const uint8_t* data, size_t size);
uint32_t GetDriverCtrlId(uint32_t ctrlId, uint32_t* pciLocation);
uint32_t QX_GetCtrlInfoFunc(uint32_t ctrlId, void* record);   // 2488 bytes
uint32_t QX_GetPCIInfoFunc(uint32_t ctrlId, void* record);    // 112 bytes
void SortCtrlListBasedOnBDF(QX_CTRL_LIST* list);
void QX_FillCtrlList(QX_CTRL_LIST* list);

// Commands.
uint32_t QX_GetCtrlList(QX_CMD_PACKET* p);     // system command 3
uint32_t QX_GetCtrlInfo(QX_CMD_PACKET* p);     // controller command 0
uint32_t QX_GetPCIInfo(QX_CMD_PACKET* p);      // controller command 11
uint32_t QX_GetDriverInfo(QX_CMD_PACKET* p);   // controller command 19

}  // namespace qx
