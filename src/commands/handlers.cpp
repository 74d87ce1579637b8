// Catalogue commands that need more than a table row, and the record reads
// that other subsystems call with a controller number and a buffer.
#include <cstring>

#include "commands/catalogue.h"
#include "commands/catalogue_rows.h"
#include "commands/os_notify.h"
#include "common/buffer.h"
#include "common/bytes.h"
#include "diag/debug.h"
#include "enclosure/ses_pages.h"
#include "qxplat/platform.h"
#include "transport/dcmd.h"

namespace qx {

namespace {

constexpr uint32_t kPd0404DataMin = 33;  // length byte plus 32 data bytes
constexpr uint8_t kPd0404MaxLength = 16;
constexpr uint8_t kPd0404FlagData = 0x01;

// Reads a fixed-size record. Zeroing first means a short firmware answer
// leaves zeros, not stale caller data, behind it; a null buffer is left to
// SendDCMD to refuse.
uint32_t ReadRecord(uint32_t ctrlId, uint32_t opcode, void* buf, uint32_t size, bool zeroFirst,
                    const uint8_t* mbox, size_t mboxLen) {
    if (zeroFirst && buf != nullptr) std::memset(buf, 0, size);
    QX_DCMD_REQUEST r = MakeDcmd(opcode, QX_DCMD_DIR_FROM_CTRL, size, buf);
    if (mboxLen != 0) std::memcpy(r.mbox, mbox, mboxLen);
    return SendDCMD(ctrlId, &r);
}

uint32_t SendPd0404(uint32_t ctrlId, const QX_PD_0404_RECORD& rec) {
    QX_PD_0404_RECORD copy = rec;
    QX_DCMD_REQUEST r = MakeDcmd(QX_OP_PD_SEND_0404, QX_DCMD_DIR_TO_CTRL, kPd0404RecordSize, &copy);
    return SendDCMD(ctrlId, &r);
}

QX_PD_0404_RECORD DriveRecord(const QX_CMD_PACKET& p) {
    QX_PD_0404_RECORD rec;
    std::memset(&rec, 0, sizeof rec);
    rec.deviceId = p.ref.pd.deviceId;
    rec.seqNum = p.ref.pd.seqNum;
    return rec;
}

}  // namespace

// ---- Record reads ---------------------------------------------------------------

uint32_t GetBBUStatusFunc(uint32_t ctrlId, void* buf) {
    return ReadRecord(ctrlId, QX_OP_BBU_STATUS, buf, QX_BBU_STATUS_SIZE, false, nullptr, 0);
}

uint32_t QX_GetEnclListFunc(uint32_t ctrlId, void* buf) {
    return ReadRecord(ctrlId, QX_OP_ENCL_LIST, buf, QX_ENCL_LIST_SIZE, false, nullptr, 0);
}

uint32_t GetLDListFunc(uint32_t ctrlId, void* buf) {
    return ReadRecord(ctrlId, QX_OP_LD_LIST, buf, QX_LD_LIST_SIZE, true, nullptr, 0);
}

uint32_t GetLDInfo(uint32_t ctrlId, uint8_t targetId, void* buf) {
    const uint8_t mbox[1] = {targetId};
    return ReadRecord(ctrlId, QX_OP_LD_INFO, buf, QX_LD_INFO_SIZE, true, mbox, sizeof mbox);
}

uint32_t QX_GetPDInfoFunc(uint32_t ctrlId, uint16_t deviceId, void* buf) {
    uint8_t mbox[2];
    PutU16(mbox, deviceId);
    DebugLog(INFO, "%s: mbox Device Id 0x%x", "QX_GetPDInfoFunc", deviceId);
    return ReadRecord(ctrlId, QX_OP_PD_INFO, buf, QX_PD_INFO_SIZE, true, mbox, sizeof mbox);
}

// ---- Controller commands ---------------------------------------------------------------

uint32_t QX_CtrlGetEnclList(QX_CMD_PACKET* p) {
    if (p->cmdParam.u8[0] == 1) return GetEnclListExtFunc(p, p->pData);  // checks its own sizes
    return catalogue::RunRowOf(QX_CTRL_CMD_TYPE, QX_CTRL_GET_ENCL_LIST, p);
}

uint32_t QX_CtrlGetLdList(QX_CMD_PACKET* p) { return GetLDListFunc(p->ctrlId, p->pData); }

uint32_t QX_CtrlRun0112(QX_CMD_PACKET* p) {
    // The firmware wants a large transfer area but moves nothing through it;
    // the caller's buffer is never involved and the caller sees only the status.
    p->dataSize = kCtrl0112ScratchSize;
    p->pData = nullptr;
    Buffer scratch(kCtrl0112ScratchSize);
    if (!scratch) {
        DebugLog(ERR, "%s: Memory allocation failed", "QX_CtrlRun0112");
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    p->pData = scratch.get();
    const uint32_t rv = catalogue::RunRowOf(QX_CTRL_CMD_TYPE, QX_CTRL_RUN_0112, p);
    p->pData = nullptr;
    return rv;
}

// ---- Drive commands ----------------------------------------------------------------------

uint32_t QX_PdGetInfo(QX_CMD_PACKET* p) { return QX_GetPDInfoFunc(p->ctrlId, p->ref.pd.deviceId, p->pData); }

uint32_t QX_PdSetState(QX_CMD_PACKET* p) { return catalogue::RunRowOf(QX_PD_CMD_TYPE, QX_PD_SET_STATE, p); }

uint32_t QX_PdSend0404(QX_CMD_PACKET* p) { return SendPd0404(p->ctrlId, DriveRecord(*p)); }

uint32_t QX_PdSend0404Data(QX_CMD_PACKET* p) {
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    if (p->dataSize < kPd0404DataMin) return QX_ERR_INCORRECT_DATA_SIZE;
    const ByteView in(p->pData, p->dataSize);
    QX_PD_0404_RECORD rec = DriveRecord(*p);
    rec.flags = kPd0404FlagData;
    const uint8_t length = in.u8(0);
    rec.length = length < kPd0404MaxLength ? length : kPd0404MaxLength;
    // The firmware takes the whole data field; the length tells it how much counts.
    (void)in.copy(1, rec.data, sizeof rec.data);
    return SendPd0404(p->ctrlId, rec);
}

uint32_t QX_PdSend0404Raw(QX_CMD_PACKET* p) {
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    if (p->dataSize < kPd0404RecordSize) return QX_ERR_INCORRECT_DATA_SIZE;
    QX_DCMD_REQUEST r = MakeDcmd(QX_OP_PD_SEND_0404, QX_DCMD_DIR_TO_CTRL, kPd0404RecordSize, p->pData);
    return SendDCMD(p->ctrlId, &r);
}

// ---- Volume commands -----------------------------------------------------------------------

uint32_t QX_LdGetInfo(QX_CMD_PACKET* p) { return GetLDInfo(p->ctrlId, p->ref.ld.targetId, p->pData); }

uint32_t QX_LdRun0309(QX_CMD_PACKET* p) {
    (void)OSNotifyConfigChange(p->ctrlId, p->ref.ld.targetId, kOsNotifyVolumeRemoval);
    return catalogue::RunRowOf(QX_LD_CMD_TYPE, QX_LD_RUN_0309, p);
}

// ---- Configuration commands ------------------------------------------------------------------

uint32_t QX_CfgSetConfig(QX_CMD_PACKET* p) {
    const uint32_t rv = catalogue::RunRowOf(QX_CONFIG_CMD_TYPE, QX_CFG_SET_CONFIG, p);
    if (rv != 0) return rv;
    return OSNotifyConfigChange(p->ctrlId, 0, kOsNotifyConfigChanged);
}

uint32_t QX_CfgRun0403(QX_CMD_PACKET* p) {
    (void)OSNotifyConfigChange(p->ctrlId, 0, kOsNotifyConfigRun0403);
    return catalogue::RunRowOf(QX_CONFIG_CMD_TYPE, QX_CFG_RUN_0403, p);
}

}  // namespace qx
