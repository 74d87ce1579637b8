#include "transport/dcmd.h"

#include <cstring>

#include "common/buffer.h"
#include "common/bytes.h"
#include "diag/debug.h"
#include "registry/system.h"
#include "transport/ioctl.h"

namespace qx {

uint8_t extSupport = 0;

namespace {

// Mailbox byte that the extended forms of these opcodes set to 1.
int ExtMailboxByte(uint32_t opcode) {
    switch (opcode) {
        case 0x01010000: case 0x01070200: case 0x01070300: case 0x01140200: case 0x01140300:
        case 0x01170200: case 0x03010000: case 0x03010200: case 0x030D0000: case 0x03150200:
        case 0x03150400: case 0x04010000: case 0x04020000: case 0x04070000:
            return 0;
        case 0x03010100: case 0x030D0100:
            return 2;
        case 0x03040010: case 0x03070100: case 0x03100200: case 0x03100300:
            return 4;
        case 0x03090000:
            return 5;
        case 0x04030000: case 0x04060200: case 0x04060300: case 0x04060400: case 0x04060500:
            return 1;
        default:
            return -1;
    }
}

}  // namespace

QX_DCMD_REQUEST MakeDcmd(uint32_t opcode, uint8_t direction, uint32_t length, void* data) {
    QX_DCMD_REQUEST r;
    std::memset(&r, 0, sizeof r);
    r.opcode = opcode;
    r.dataDirection = direction;
    r.dataTransferLength = length;
    r.pData = data;
    return r;
}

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
