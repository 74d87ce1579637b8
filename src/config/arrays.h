// Arrays and their free space, and the lookups between volumes, arrays and
// drives that the allowed operations and the host mapping build on. Every
// operation reads the configuration afresh (or takes the caller's view) and
// keeps nothing between commands.
#pragma once

#include <cstdint>

#include "config/config_model.h"
#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

namespace qx {

inline constexpr uint64_t kMinInnerGap = 2048;     // blocks; shorter inner gaps are not offered
inline constexpr uint8_t kDefaultLdsPerArray = 16;  // when the controller information says 0 or fails

// ---- Commands ------------------------------------------------------------------
// QX_GetArrayInfo, QX_GetLDOfPD and QX_GetPdsOfLd rely on their routing rows
// for the size and pointer tests: they are reached only through them.
uint32_t QX_GetArrayInfo(QX_CMD_PACKET* p);        // QX_CFG_GET_ARRAY_INFO
uint32_t ImportForeignConfig(QX_CMD_PACKET* p);    // QX_CFG_IMPORT_FOREIGN
uint32_t QX_GetLDOfPD(QX_CMD_PACKET* p);           // QX_PD_GET_LDS
uint32_t GetSpareRecordOfPd(QX_CMD_PACKET* p);     // QX_PD_GET_SPARE
uint32_t QX_GetPdsOfLd(QX_CMD_PACKET* p);          // QX_LD_GET_PDS

// ---- Operations ------------------------------------------------------------------
uint32_t GetArrayInfoFunc(uint32_t ctrlId, uint16_t arrayRef, QX_ARRAY_INFO* out);
uint32_t GetArrayFromTargetId(const config::ConfigView& cfg, uint8_t targetId, uint16_t* arrayRef);
void GetNumLdInArray(const config::ConfigView& cfg, uint16_t arrayRef, uint8_t* count);
uint16_t GetArrayRefOfPd(uint16_t deviceId, const config::ConfigView& cfg);
bool IsReconPossible(uint32_t ctrlId, uint8_t targetId, const config::ConfigView* cfg);
uint32_t IsSpaceAvailableInArrays(uint32_t ctrlId, uint32_t* flag);
uint32_t QX_GetUnconfigPds(uint32_t ctrlId, QX_PD_OF_LD_LIST* list);
uint32_t GetPDRbldList(const config::ConfigView* cfg, QX_REBUILD_LIST* list, uint32_t size);
bool IsLdRebuildActive(uint8_t targetId, const config::ConfigView* cfg, const QX_REBUILD_LIST* list);
uint32_t GetLDOfPDFunc(uint32_t ctrlId, uint16_t deviceId, QX_LD_OF_PD_LIST* list);
uint32_t GetPdsOfLd(uint32_t ctrlId, uint8_t targetId, QX_PD_OF_LD_LIST* list);
// The status of the configuration read; *yes tells whether the first volume
// record with the target id is a cache volume. Kept apart so that a failed
// read whose status happens to be 1 never reads as "yes".
uint32_t IsLdSscd(uint8_t targetId, uint32_t ctrlId, bool* yes);
// The user-data block size of the volume's first present drive. The target
// id is taken as the device id of a drive the host sees directly only when a
// wholly read configuration has no volume by that id; any other failure to
// name the volume's drives is returned.
uint32_t GetUserDataBlockSizeOfPDinLD(uint32_t ctrlId, uint8_t targetId, uint16_t* blockSize);

}  // namespace qx
