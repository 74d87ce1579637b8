// Command catalogue: the controller, battery, drive, volume, configuration and
// enclosure commands that are one direct firmware command each, the few that
// need more than a table row, and the record reads other subsystems use.
#pragma once

#include <cstdint>

#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

namespace qx {

// Opcodes are the QX_OP_* names of quorix/quorix_records.h.
inline constexpr uint32_t kCtrl0112ScratchSize = 204800;
inline constexpr uint32_t kPd0404RecordSize = 40;

// ---- Table-driven commands -----------------------------------------------------
// Serves every command that is a plain row of the catalogue: looks the row up
// by (cmdType, cmd), applies its minimum, builds the request and sends it.
uint32_t QX_CatalogueCommand(QX_CMD_PACKET* p);

// ---- Commands with behaviour of their own ---------------------------------------
uint32_t QX_CtrlGetEnclList(QX_CMD_PACKET* p);     // QX_CTRL_GET_ENCL_LIST
uint32_t QX_CtrlGetLdList(QX_CMD_PACKET* p);       // QX_CTRL_GET_LD_LIST
uint32_t QX_CtrlRun0112(QX_CMD_PACKET* p);         // QX_CTRL_RUN_0112
uint32_t QX_PdGetInfo(QX_CMD_PACKET* p);           // QX_PD_GET_INFO
uint32_t QX_PdSetState(QX_CMD_PACKET* p);          // QX_PD_SET_STATE, _24 and _16
uint32_t QX_PdSend0404(QX_CMD_PACKET* p);          // QX_PD_SEND_0404
uint32_t QX_PdSend0404Data(QX_CMD_PACKET* p);      // QX_PD_SEND_0404_DATA
uint32_t QX_PdSend0404Raw(QX_CMD_PACKET* p);       // QX_PD_SEND_0404_RAW
uint32_t QX_LdGetInfo(QX_CMD_PACKET* p);           // QX_LD_GET_INFO
uint32_t QX_LdRun0309(QX_CMD_PACKET* p);           // QX_LD_RUN_0309
uint32_t QX_CfgSetConfig(QX_CMD_PACKET* p);        // QX_CFG_SET_CONFIG
uint32_t QX_CfgRun0403(QX_CMD_PACKET* p);          // QX_CFG_RUN_0403

// ---- Record reads for other subsystems ---------------------------------------------
// Each returns the status of SendDCMD; a null buffer gives QX_ERR_NULL_DATA_PTR
// with nothing sent. The buffers must hold the sizes named.
uint32_t GetBBUStatusFunc(uint32_t ctrlId, void* buf);                       // 64 bytes
uint32_t QX_GetEnclListFunc(uint32_t ctrlId, void* buf);                     // 4616 bytes
uint32_t GetLDListFunc(uint32_t ctrlId, void* buf);                          // 4104 bytes, zeroed first
uint32_t GetLDInfo(uint32_t ctrlId, uint8_t targetId, void* buf);            // 384 bytes, zeroed first
uint32_t QX_GetPDInfoFunc(uint32_t ctrlId, uint16_t deviceId, void* buf);    // 512 bytes, zeroed first

}  // namespace qx
