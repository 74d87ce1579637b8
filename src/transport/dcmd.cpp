#include "transport/dcmd.h"

#include <cstring>

#include "common/buffer.h"
#include "common/bytes.h"
#include "diag/debug.h"
#include "quorix/quorix_records.h"
#include "registry/system.h"
#include "transport/ioctl.h"

namespace qx {

uint8_t extSupport = 0;

namespace {

// Mailbox byte that the extended forms of these opcodes set to 1. Opcodes
// without a name are not sent by the library itself: they come from
// applications through the direct-command pass-through.
int ExtMailboxByte(uint32_t opcode) {
    switch (opcode) {
        case QX_OP_CTRL_INFO: case QX_OP_CTRL_GET_0107_2: case QX_OP_CTRL_SET_0107_3: case 0x01140200:
        case 0x01140300: case 0x01170200: case QX_OP_LD_LIST: case 0x03010200: case 0x030D0000: case 0x03150200:
        case 0x03150400: case QX_OP_CONFIG_GET: case QX_OP_CONFIG_SET: case QX_OP_CONFIG_ALLOWED_OPS:
            return 0;
        case 0x03010100: case 0x030D0100:
            return 2;
        case 0x03040010: case QX_OP_LD_SET_0307: case 0x03100200: case 0x03100300:
            return 4;
        case QX_OP_LD_RUN_0309:
            return 5;
        case QX_OP_CONFIG_CLEAR: case QX_OP_FOREIGN_CONFIG: case QX_OP_FOREIGN_DRIVES: case QX_OP_CONFIG_IMPORT:
        case QX_OP_FOREIGN_CLEAR:
            return 1;
        default:
            return -1;
    }
}

}  // namespace

// The request holds only the pointer, so data must stay alive until the send returns. controlCode
// and the mailbox start at zero.
QX_DCMD_REQUEST MakeDcmd(uint32_t opcode, uint8_t direction, uint32_t length, void* data) {
    QX_DCMD_REQUEST r;
    std::memset(&r, 0, sizeof r);
    r.opcode = opcode;
    r.dataDirection = direction;
    r.dataTransferLength = length;
    r.pData = data;
    return r;
}

// SendDCMD tests the library-wide flag first; this adds the controller's own extMboxSupport, which
// discovery stores only after its controller info request has succeeded.
void Fill_mbox_for_ext_support(uint32_t ctrlId, QX_DCMD_REQUEST* dcmd) {
    CQXCtrl* c = CQXSystem_GetCtrl(&g_system, ctrlId);
    if (c == nullptr || c->extMboxSupport == 0) return;
    int byte = ExtMailboxByte(dcmd->opcode);
    if (byte >= 0) dcmd->mbox[byte] = 1;
    DebugLog(LEVEL1, "%s: Exit retVal 0x%x", "Fill_mbox_for_ext_support", 0u);
}

uint32_t SendDCMD(uint32_t ctrlId, QX_DCMD_REQUEST* dcmd) {
    static const char* const fn = "SendDCMD";
    DebugLog(LEVEL1, "%s: Entry ctrlId 0x%x, dcmd->opcode 0x%X", fn, ctrlId, dcmd->opcode);

    if (dcmd->dataDirection != 0 && dcmd->dataTransferLength == 0) {
        DebugLog(ERR, "%s: Incorrect data size", fn);
        return QX_ERR_INCORRECT_DATA_SIZE;
    }
    if ((dcmd->dataDirection != 0 || dcmd->dataTransferLength != 0) && dcmd->pData == nullptr) {
        DebugLog(ERR, "%s: Data pointer is NULL", fn);
        return QX_ERR_NULL_DATA_PTR;
    }
    if (LoadFlag(extSupport) != 0) Fill_mbox_for_ext_support(ctrlId, dcmd);
    if (dcmd->dataTransferLength > kMaxDcmdTransfer) {
        DebugLog(ERR, "%s: dataTransferLength too large for IOCTL buffer (VXQX #415-#417)", fn);
        return QX_ERR_INCORRECT_DATA_SIZE;
    }

    const uint32_t length = dcmd->dataTransferLength;
    const uint32_t total = length + QX_TVI_IOCTL_MIN_LEN;
    Buffer ioctl(total);
    if (!ioctl) {
        DebugLog(ERR, "%s: [pTviIoctl] Memory alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    uint8_t* const buf = ioctl.bytes();

    PutU32(buf + kHdrControlCode, dcmd->controlCode);
    FillIoctlHeader(buf, length);
    uint8_t* frame = buf + kFrameOffset;
    uint8_t* data = buf + kDataOffset;
    frame[kFrameCmd] = kFrameDcmd;
    frame[kDcmdSgCount] = length != 0 ? 1 : 0;
    PutU16(frame + kDcmdFlags, static_cast<uint16_t>(dcmd->dataDirection << 3));
    PutU16(frame + kDcmdTimeout, kDcmdFrameTimeout);
    PutU32(frame + kDcmdXferLen, length);
    PutU32(frame + kDcmdOpcode, dcmd->opcode);
    std::memcpy(frame + kDcmdMbox, dcmd->mbox, QX_DCMD_MBOX_SIZE);
    if (length != 0) {
        const uint64_t addr = reinterpret_cast<uintptr_t>(data);
        PutU32(frame + kDcmdAddrLo, static_cast<uint32_t>(addr));
        PutU32(frame + kDcmdAddrHi, static_cast<uint32_t>(addr >> 32));
        PutU32(frame + kDcmdDataLen, length);
    }
    DebugLog(INFO, "%s: Address of data buffer = %p", fn, static_cast<void*>(data));

    if (dcmd->dataDirection & QX_DCMD_DIR_TO_CTRL) std::memcpy(data, dcmd->pData, length);

    uint32_t status = SendIoctl(ctrlId, buf, total);

    if (dcmd->dataDirection & QX_DCMD_DIR_FROM_CTRL) {
        static const ReturnedLengthLog kLog = {
            "%s: DCMD datatransferlength is greater than specified length. "
            "pDcmd->dataTransferlength 0x%x, pdi->dataTransferlength 0x%x",
            true, nullptr, 0};
        const uint32_t returned = ByteView(frame, kIoctlFrameLen).u32(kDcmdXferLen);
        dcmd->dataTransferLength = ReturnedLength(fn, dcmd->dataTransferLength, returned, kLog);
        std::memcpy(dcmd->pData, data, dcmd->dataTransferLength);
    }

    DebugLog(LEVEL1, "%s: Exit cmdStatus 0x%X", fn, status);
    return status;
}

}  // namespace qx
