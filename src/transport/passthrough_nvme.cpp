// NVMe command pass-through: the command, its completion and the
// controller's error reply travel in an encapsulation area ahead of the data.
#include <algorithm>
#include <cstring>

#include "diag/debug.h"
#include "transport/passthrough_buffer.h"

namespace qx {

namespace {
// Carries one NVMe command to the controller and brings its completion, error reply and read data
// back into the same record. Lengths are checked before allocation, then the buffer is laid out as
// fixed part, 212-byte encapsulation area at IOCTL byte 188 and data from byte 400. After
// SendIoctl the area and the frame are read again, and the lengths found there are limited before
// they steer a copy. The record is both input and output, so a caller that reuses it must set
// dataSize again after a read.
constexpr uint32_t kEncapVersion = 1;
// What the write dumps show of the outgoing data at most.
constexpr uint32_t kWriteDumpMax = kNvmeEncapLen;
}  // namespace

// The widening cast comes before the addition, so a dataSize near the 32-bit limit gives its true
// size to RecordFits and does not wrap.
uint64_t NvmeRecordSize(const QX_NVME_REQUEST& r) {
    return static_cast<uint64_t>(QX_NVME_REQUEST_SIZE) + r.dataSize;
}

uint32_t SendNVMEEncap(uint32_t ctrlId, QX_NVME_REQUEST* pPCIe) {
    static const char* const fn = "SendNVMEEncap";
    DebugLog(LEVEL1, "%s: Entry", fn);
    if (pPCIe->encapsulatedCmdLength > QX_NVME_MAX_CMD_LENGTH) {
        DebugLog(ERR,
                 "%s: [pPCIe->encapsulatedCmdLength] 0x%X should be less than equal to QX_NVME_MAX_CMD_LENGTH 0x%x",
                 fn, pPCIe->encapsulatedCmdLength, QX_NVME_MAX_CMD_LENGTH);
        return QX_ERR_INCORRECT_DATA_SIZE;
    }
    if (pPCIe->errorResponseAllocationLength > QX_NVME_MAX_ERR_RSP_LENGTH) {
        DebugLog(ERR,
                 "%s: [pPCIe->errorResponseAllocationLength] 0x%X should be less than equal to "
                 "QX_NVME_MAX_ERR_RSP_LENGTH 0x%x",
                 fn, pPCIe->errorResponseAllocationLength, QX_NVME_MAX_ERR_RSP_LENGTH);
        return QX_ERR_INCORRECT_DATA_SIZE;
    }
    const uint32_t dataSize = pPCIe->dataSize;
    if (dataSize > UINT32_MAX - kNvmeEncapLen) {
        DebugLog(ERR, "%s: dataSize + encap header overflows U32 (VXQX #396)", fn);
        return QX_ERR_INCORRECT_DATA_SIZE;
    }
    const uint32_t payload = dataSize + kNvmeEncapLen;
    if (payload > UINT32_MAX - QX_TVI_IOCTL_MIN_LEN) {
        DebugLog(ERR, "%s: QX_TVI_IOCTL_MIN_LEN+dataLength overflows U32 (VXQX #396)", fn);
        return QX_ERR_INCORRECT_DATA_SIZE;
    }
    const uint32_t total = QX_TVI_IOCTL_MIN_LEN + payload;
    DebugLog(INFO, "%s: TVI IOCTL LEN : 0x%x, pQXNVMe->datasize : 0x%x   dataLength : 0x%x", fn, total, dataSize,
             payload);
    Buffer b(total);
    if (!b) {
        DebugLog(ERR, "%s: [pTviIoctl] Memory alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }

    FillPassthroughHeader(b, pPCIe->timeout, payload);
    uint8_t* const frame = FrameOf(b);
    frame[kFrameCmd] = kFrameNvme;
    PutU16(frame + kNvmeDeviceId, pPCIe->deviceId);
    frame[kNvmeSgCount] = dataSize != 0 ? 2 : 1;
    PutU16(frame + kNvmeFlags, static_cast<uint16_t>(pPCIe->dataDirection << 3));
    PutU16(frame + kNvmeTimeout, FrameTimeout(pPCIe->timeout));
    PutU16(frame + kNvmeControl, pPCIe->controlWord);
    PutU32(frame + kNvmeLength, dataSize);
    PutSge(b, kNvmeSgeEncap, kDataOffset, kNvmeEncapLen);
    if (dataSize != 0) PutSge(b, kNvmeSgeData, kNvmeDataOffset, dataSize);

    uint8_t* const encap = b.bytes() + kDataOffset;
    encap[0] = kEncapVersion;
    encap[kNvmeEncapCmdLen] = static_cast<uint8_t>(pPCIe->encapsulatedCmdLength);
    encap[kNvmeEncapErrLen] = static_cast<uint8_t>(pPCIe->errorResponseAllocationLength);
    encap[kNvmeEncapReplyLen] = QX_NVME_ERR_REPLY_SIZE;
    std::memcpy(encap + kNvmeEncapCmd, pPCIe->encapsulatedCmd, pPCIe->encapsulatedCmdLength);

    uint8_t* const data = b.bytes() + kNvmeDataOffset;
    uint8_t* const recordData = reinterpret_cast<uint8_t*>(pPCIe) + QX_NVME_REQUEST_SIZE;
    if (pPCIe->dataDirection & QX_PT_DIR_TO_DEVICE) {
        std::memcpy(data, recordData, dataSize);
        DebugHexDump(DUMP, "Write data pPCIe->data", recordData, DumpLength(kWriteDumpMax, dataSize));
        DebugHexDump(DUMP, "Write data pTviIoctl->dataBuffer + pNVMeEncapLen", data,
                     DumpLength(kWriteDumpMax, dataSize));
    }
    DebugHexDump(DUMP, "NVMe encap request pTviIoctl->dataBuffer", encap, kNvmeEncapLen);

    const uint32_t status = SendIoctl(ctrlId, b.bytes(), total);

    const ByteView area(encap, kNvmeEncapLen);
    const uint32_t errLen = std::min<uint32_t>({area.u8(kNvmeEncapErrLen), QX_NVME_MAX_ERR_RSP_LENGTH,
                                                pPCIe->errorResponseAllocationLength});
    const uint32_t replyLen = std::min<uint32_t>(area.u8(kNvmeEncapReplyLen), QX_NVME_ERR_REPLY_SIZE);
    (void)area.copy(kNvmeEncapErr, pPCIe->errorResponseData, errLen);
    (void)area.copy(kNvmeEncapReply, pPCIe->NVMeEncapErrorReply, replyLen);
    DebugHexDump(DUMP, "Completion queue entry pNVMeEncap->errorResponseData", pPCIe->errorResponseData,
                 static_cast<int32_t>(errLen));
    DebugHexDump(DUMP, "KHT reply pNVMeEncap->NVMeEncapErrorReply", pPCIe->NVMeEncapErrorReply,
                 static_cast<int32_t>(replyLen));

    if (pPCIe->dataDirection & QX_PT_DIR_FROM_DEVICE) {
        static const ReturnedLengthLog kLog = {
            "%s: datatransferlength is greater than specified length. pNVME->dataTransferLength 0x%x, "
            "pQXNVMe->dataSize 0x%x",
            false, nullptr, 0};
        const uint32_t n = FrameView(b).u32(kNvmeLength);
        pPCIe->dataSize = ReturnedLength(fn, dataSize, n, kLog);
        DebugLog(INFO, "%s: datatransferlength pNVME->dataTransferLength 0x%x, pQXNVMe->dataSize 0x%x", fn, n,
                 pPCIe->dataSize);
        const uint32_t room = static_cast<uint32_t>(b.size()) - kNvmeDataOffset;
        if (pPCIe->dataSize > room) {
            DebugLog(WARN, "%s: read copy clamped to IOCTL payload cap 0x%x (VXQX #398)", fn, room);
            pPCIe->dataSize = room;
        }
        std::memcpy(recordData, data, pPCIe->dataSize);
        DebugHexDump(DUMP, "NVMe encap response pPCIe->data", recordData,
                     DumpLength(pPCIe->dataSize, pPCIe->dataSize));
    }
    DebugLog(LEVEL1, "%s: Exit cmdStatus 0x%X", fn, status);
    return status;
}

}  // namespace qx
