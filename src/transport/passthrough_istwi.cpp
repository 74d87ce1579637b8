// Two-wire (ISTWI) transfers through the controller's toolbox: a request
// message in a toolbox area, the transmit bytes and room for the received
// ones behind it.
#include <cstring>

#include "diag/debug.h"
#include "transport/passthrough_buffer.h"

namespace qx {

namespace {

// Builds one toolbox frame for a two-wire transfer, sends it and copies the outcome back into the
// caller's request. The 64-byte message is composed on its own first, then placed inside the
// 292-byte toolbox area at IOCTL byte 188, with transmit bytes from byte 480 and room for received
// ones behind them. Scatter-gather entries give the controller the address of the area and of each
// non-empty data part. Received bytes and reply words come back in the same buffer, so they must
// be copied out before the buffer is freed on return.
constexpr uint8_t kTbAreaMarker = 0x80;  // toolbox area bytes 0 and 1

// Request message bytes.
constexpr uint32_t kMsgFunction = 0;
constexpr uint32_t kMsgTag = 2;            // two bytes
constexpr uint32_t kMsgFlags = 7;
constexpr uint32_t kMsgDevice = 20;
constexpr uint32_t kMsgAction = 21;
constexpr uint32_t kMsgBusFlags = 23;
constexpr uint32_t kMsgTxLength = 24;
constexpr uint32_t kMsgRxLength = 26;
constexpr uint32_t kMsgWord24 = 28;
constexpr uint32_t kMsgWord16 = 32;
constexpr uint32_t kMsgWord20 = 36;

// Reply words (offsets within the reply area).
constexpr uint32_t kRplIocStatus = 14;
constexpr uint32_t kRplIocLogInfo = 16;
constexpr uint32_t kRplIstwiStatus = 22;
constexpr uint32_t kRplTxCount = 24;
// Bytes 26 and 27 close the 28-byte reply area, so a word placed any later would need a larger
// kTbReplyLen.
constexpr uint32_t kRplRxCount = 26;

// Writes only the bytes that carry something, so msg must arrive zeroed and hold at least 40
// bytes: the last word ends at byte 39.
void BuildMessage(const QX_ISTWI_REQUEST& r, uint8_t* msg) {
    msg[kMsgFunction] = 0x03;
    msg[kMsgTag] = 0x30;
    msg[kMsgTag + 1] = 0x17;
    msg[kMsgFlags] = r.msgFlags;
    msg[kMsgDevice] = r.deviceIndex;
    msg[kMsgAction] = r.Action;
    msg[kMsgBusFlags] = r.busFlags;
    PutU16(msg + kMsgTxLength, r.TxDataLength);
    PutU16(msg + kMsgRxLength, r.RxDataLength);
    // With msgFlags at 0 these three words stay zero, whatever the record holds in them.
    if (r.msgFlags != 0) {
        PutU32(msg + kMsgWord24, r.word24);
        PutU32(msg + kMsgWord16, r.word16);
        PutU32(msg + kMsgWord20, r.word20);
    }
}

}  // namespace

uint32_t SendToolboxIstwiReadWrite(uint32_t ctrlId, QX_ISTWI_REQUEST* istwi) {
    static const char* const fn = "SendToolboxIstwiReadWrite";
    const uint32_t rx = istwi->RxDataLength;
    const uint32_t tx = istwi->TxDataLength;
    DebugLog(LEVEL1, "%s: Entry ctrlId 0x%x, Istwi->Action 0x%x Istwi->RxDataLength 0x%x, Istwi->TxDataLength 0x%x",
             fn, ctrlId, istwi->Action, rx, tx);
    // The pass-through command refuses these first; internal callers meet the same rule.
    if ((rx != 0 && istwi->RxDataBuffer == nullptr) || (tx != 0 && istwi->TxDataBuffer == nullptr)) {
        DebugLog(ERR, "%s: data buffer pointer is NULL for a non-zero length", fn);
        return QX_ERR_NULL_DATA_PTR;
    }

    uint8_t msg[kTbMessageLen] = {};
    BuildMessage(*istwi, msg);

    // Both lengths are 16-bit: the buffer never passes 480 + 2 x 65535 bytes.
    const uint32_t total = kTbDataOffset + rx + tx;
    Buffer b(total);
    if (!b) {
        DebugLog(ERR, "%s: [pTviIoctl] Memory allocation failed.", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    DebugLog(INFO, "%s: tviIoctlLen 0x%x, totalDataLength 0x%x", fn, total, rx + tx);

    // The toolbox frame has no timeout of its own: the driver header carries it.
    FillPassthroughHeader(b, istwi->timeout, kTbAreaLen + rx + tx);
    uint8_t* const frame = FrameOf(b);
    const uint8_t sgCount = static_cast<uint8_t>(1 + (rx != 0) + (tx != 0));
    const uint16_t flags = static_cast<uint16_t>(((rx != 0 ? 2 : 0) | (tx != 0 ? 1 : 0)) << 3);
    frame[kFrameCmd] = kFrameToolbox;
    frame[kTbSgCount] = sgCount;
    PutU16(frame + kTbFlags, flags);
    PutU32(frame + kTbLength, rx + tx);
    DebugLog(INFO,
             "%s: timeOut %d seconds, flags 0x%x, pToolBoxFrame->flags.reg 0x%x, numSGE %d dataTransferLength 0x%x",
             fn, static_cast<int>(FrameTimeout(istwi->timeout)), static_cast<uint32_t>(flags),
             static_cast<uint32_t>(flags), static_cast<int>(sgCount), rx + tx);
    uint8_t* const area = b.bytes() + kDataOffset;
    area[0] = kTbAreaMarker;
    area[1] = kTbAreaMarker;
    std::memcpy(b.bytes() + kTbMessage, msg, sizeof msg);  // the reply area after it stays zero

    PutSge(b, kTbSge0, kDataOffset, kTbAreaLen);
    uint32_t rxOffset = kTbDataOffset;
    if (sgCount == 2) {
        PutSge(b, kTbSge1, kTbDataOffset, rx + tx);
    } else if (sgCount == 3) {
        PutSge(b, kTbSge1, kTbDataOffset, tx);
        PutSge(b, kTbSge2, kTbDataOffset + tx, rx);
        rxOffset = kTbDataOffset + tx;
    }
    if (tx != 0) {
        std::memcpy(b.bytes() + kTbDataOffset, istwi->TxDataBuffer, tx);
        DebugHexDump(DUMP, "Write data pTviIoctl->dataBuffer + txDataBuffer", b.bytes() + kTbDataOffset,
                     static_cast<int32_t>(tx));
    }
    DebugHexDump(DUMP, " TOOLBOX Encap request pTviIoctl->dataBuffer", area, kTbAreaLen);

    const uint32_t status = SendIoctl(ctrlId, b.bytes(), total);

    if (rx != 0) {
        DebugLog(INFO,
                 sgCount == 2 ? "%s: 1 pToolBox->dataTransferlength 0x%x, "
                                "pIstwiReadWritePassthruReq->istwiReadWriteToolBox.RxDataLength 0x%x"
                              : "%s: 2 pToolBox->dataTransferlength 0x%x, "
                                "pIstwiReadWritePassthruReq->istwiReadWriteToolBox.RxDataLength 0x%x",
                 fn, FrameView(b).u32(kTbLength), rx);
        std::memcpy(istwi->RxDataBuffer, b.bytes() + rxOffset, rx);
        DebugHexDump(DUMP, " TOOLBOX RxDataBuffer", istwi->RxDataBuffer, static_cast<int32_t>(rx));
    }
    const ByteView reply(b.bytes() + kTbReply, kTbReplyLen);
    istwi->IocStatus = reply.u16(kRplIocStatus);
    istwi->IocLogInfo = reply.u32(kRplIocLogInfo);
    istwi->IstwiStatus = reply.u8(kRplIstwiStatus);
    istwi->TxDataCount = reply.u16(kRplTxCount);
    istwi->RxDataCount = reply.u16(kRplRxCount);
    DebugLog(INFO, "%s: IocStatus 0x%x IocLogInfo 0x%x IstwiStatus 0x%x RxDataCount 0x%x TxDataCount 0x%x", fn,
             istwi->IocStatus, istwi->IocLogInfo, istwi->IstwiStatus, istwi->RxDataCount, istwi->TxDataCount);
    DebugLog(LEVEL1, "%s: Exit cmdStatus 0x%X", fn, status);
    return status;
}

}  // namespace qx
