// Command catalogue: the controller, battery, drive, volume, configuration and
// enclosure commands that are one direct firmware command each, the few that
// need more than a table row, and the record reads other subsystems use.
#pragma once

#include <cstdint>

#include "quorix/quorix.h"

namespace qx {

// ---- Opcodes other subsystems refer to ---------------------------------------
inline constexpr uint32_t kOpPdList = 0x02010000u;
inline constexpr uint32_t kOpPdInfo = 0x02020000u;
inline constexpr uint32_t kOpLdList = 0x03010000u;
inline constexpr uint32_t kOpLdInfo = 0x03020000u;
inline constexpr uint32_t kOpBbuStatus = 0x05010000u;
inline constexpr uint32_t kOpEnclList = 0x09010000u;
inline constexpr uint32_t kOpPd0404 = 0x04040000u;
inline constexpr uint32_t kOpCtrl0112 = 0x01120100u;

inline constexpr uint32_t kCtrl0112ScratchSize = 204800;
inline constexpr uint32_t kPd0404RecordSize = 40;

// ---- Table-driven commands -----------------------------------------------------
// Serves every command that is a plain row of the catalogue: looks the row up
// by (cmdType, cmd), applies its minimum, builds the request and sends it.
uint32_t QX_CatalogueCommand(QX_CMD_PACKET* p);

// ---- Commands with behaviour of their own ---------------------------------------
uint32_t QX_CtrlGetEnclList(QX_CMD_PACKET* p);     // controller 5
uint32_t QX_CtrlGetLdList(QX_CMD_PACKET* p);       // controller 13
uint32_t QX_CtrlRun0112(QX_CMD_PACKET* p);         // controller 22
uint32_t QX_PdGetInfo(QX_CMD_PACKET* p);           // drive 0
uint32_t QX_PdSetState(QX_CMD_PACKET* p);          // drive 1, 2 and 19
uint32_t QX_PdSend0404(QX_CMD_PACKET* p);          // drive 10
uint32_t QX_PdSend0404Data(QX_CMD_PACKET* p);      // drive 11
uint32_t QX_PdSend0404Raw(QX_CMD_PACKET* p);       // drive 21
uint32_t QX_LdGetInfo(QX_CMD_PACKET* p);           // volume 0
uint32_t QX_LdRun0309(QX_CMD_PACKET* p);           // volume 3
uint32_t QX_CfgSetConfig(QX_CMD_PACKET* p);        // configuration 1
uint32_t QX_CfgRun0403(QX_CMD_PACKET* p);          // configuration 2

// ---- Record reads for other subsystems ---------------------------------------------
// Each returns the status of SendDCMD; a null buffer gives QX_ERR_NULL_DATA_PTR
// with nothing sent. The buffers must hold the sizes named.
uint32_t GetBBUStatusFunc(uint32_t ctrlId, void* buf);                       // 64 bytes
uint32_t QX_GetEnclListFunc(uint32_t ctrlId, void* buf);                     // 4616 bytes
uint32_t GetLDListFunc(uint32_t ctrlId, void* buf);                          // 4104 bytes, zeroed first
uint32_t GetLDInfo(uint32_t ctrlId, uint8_t targetId, void* buf);            // 384 bytes, zeroed first
uint32_t QX_GetPDInfoFunc(uint32_t ctrlId, uint16_t deviceId, void* buf);    // 512 bytes, zeroed first

}  // namespace qx
