// Allowed operations of a volume, of all volumes, of a drive and of the
// configuration: asked of the firmware first, generated here when the
// firmware cannot answer.
#pragma once

#include <cstdint>

#include "config/config_model.h"
#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

namespace qx {

inline constexpr uint32_t kFwStatusNotFound = 0x0C;  // passed on, never replaced by a generated answer

// ---- Commands ------------------------------------------------------------------
uint32_t GetLDAllowedOperation(QX_CMD_PACKET* p);      // volume 14
uint32_t GetAllLDsAllowedOperation(QX_CMD_PACKET* p);  // controller 23
uint32_t QX_GetPDAllowedOperation(QX_CMD_PACKET* p);   // drive 20
uint32_t GetConfigAllowedOperation(QX_CMD_PACKET* p);  // configuration 9

// ---- Generators ------------------------------------------------------------------
// `word` is 4 bytes, little-endian, of any alignment. The configuration, the
// rebuild list and the controller information (2488 bytes) are read here
// when not given.
uint32_t GetLDAllowedOperFunc(uint32_t ctrlId, uint8_t targetId, void* word, const config::ConfigView* cfg,
                              const QX_REBUILD_LIST* rebuild, const uint8_t* ctrlInfo);
uint32_t GetAllLDsAllowedOpFunc(QX_CMD_PACKET* p);
uint32_t GetPDAllowedOpFunc(QX_CMD_PACKET* p);
// `ldList`: a 4104-byte volume list, or null to read one. *active tells
// whether some volume reconstructs; a read that fails is the status (and
// *active is false), never an answer.
uint32_t IsAnyLdReconActive(uint32_t ctrlId, const uint8_t* ldList, bool* active);

}  // namespace qx
