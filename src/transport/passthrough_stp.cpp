// SATA FIS pass-through to a SATA device.
#include <cstring>

#include "diag/debug.h"
#include "transport/passthrough_buffer.h"

namespace qx {

// Sends a SATA FIS and brings back an optional FIS response, optional data and a status byte. The
// record behind its header and the IOCTL buffer from byte 188 share one order, response area first
// and data second, so the data position depends on fisResponseLen in both. StpRecordSize measures
// that layout in 64 bits, while SendSTP takes both lengths once, checks that they fit, and works
// from those copies.
uint64_t StpRecordSize(const QX_STP_REQUEST& r) {
    return static_cast<uint64_t>(QX_STP_REQUEST_SIZE) + r.fisResponseLen + r.dataLen;
}

uint32_t SendSTP(uint32_t ctrlId, QX_STP_REQUEST* pstp) {
    static const char* const fn = "SendSTP";
    DebugLog(LEVEL1, "%s: Entry ctrlId 0x%x", fn, ctrlId);
    const uint32_t fisLen = pstp->fisResponseLen;
    const uint32_t dataLen = pstp->dataLen;
    uint32_t sum = 0, total = 0;
    if (!TwoAreaTotal(fn, fisLen, dataLen, "%s: fisResponseLen+dataLen overflows U32 (VXQX #403)",
                      "%s: QX_TVI_IOCTL_MIN_LEN+dataLength overflows U32 (VXQX #403)", &sum, &total))
        return QX_ERR_INCORRECT_DATA_SIZE;
    Buffer b(total);
    if (!b) {
        DebugLog(ERR, "%s: [pTviIoctl] Memory alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }

    FillPassthroughHeader(b, pstp->timeout, sum);
    uint8_t* const frame = FrameOf(b);
    frame[kFrameCmd] = kFrameStp;
    frame[kStpTarget] = pstp->target;
    frame[kStpSgCount] = static_cast<uint8_t>((fisLen != 0) + (dataLen != 0));
    PutU16(frame + kStpFlags, static_cast<uint16_t>(pstp->dataDirection << 3));
    PutU16(frame + kStpTimeout, FrameTimeout(pstp->timeout));
    PutU32(frame + kStpLength, dataLen);
    std::memcpy(frame + kStpFis, pstp->fis, QX_STP_FIS_SIZE);
    PutU32(frame + kStpFlagsWord, pstp->stpFlags);
    // Each area keeps its own slot: data without a FIS response still uses
    // the second one.
    if (fisLen != 0) PutSge(b, kStpSgeResponse, kDataOffset, fisLen);
    if (dataLen != 0) PutSge(b, kStpSgeData, kDataOffset + fisLen, dataLen);

    uint8_t* const record = reinterpret_cast<uint8_t*>(pstp);
    uint8_t* const data = b.bytes() + kDataOffset + fisLen;
    uint8_t* const recordData = record + QX_STP_REQUEST_SIZE + fisLen;
    if (pstp->dataDirection & QX_PT_DIR_TO_DEVICE) std::memcpy(data, recordData, dataLen);

    const uint32_t status = SendIoctl(ctrlId, b.bytes(), total);

    const ByteView fv = FrameView(b);
    if (pstp->dataDirection & QX_PT_DIR_FROM_DEVICE) {
        static const ReturnedLengthLog kLog = {
            "%s: STP datatransferlength is greater than specified length. pSTP->dataTransferlength 0x%x, "
            "pstp->dataLen 0x%x",
            false,
            "%s: STP data transfer length was returned as zero!!! length returned "
            "pSTP->dataTransferlength 0x%x, length sent pstp->dataLen 0x%x",
            WARN};
        pstp->dataLen = ReturnedLength(fn, dataLen, fv.u32(kStpLength), kLog);
        const uint32_t size = static_cast<uint32_t>(b.size());
        const uint32_t cap = size > QX_TVI_IOCTL_MIN_LEN + fisLen ? size - QX_TVI_IOCTL_MIN_LEN - fisLen : 0;
        uint32_t copy = pstp->dataLen;
        if (copy > cap) {
            DebugLog(WARN, "%s: STP read copy clamped to IOCTL payload cap 0x%x (VXQX #404)", fn, cap);
            copy = cap;
        }
        std::memcpy(recordData, data, copy);
    }
    if (fisLen != 0) std::memcpy(record + QX_STP_REQUEST_SIZE, b.bytes() + kDataOffset, fisLen);
    pstp->status = fv.u8(kStpStatus);
    DebugLog(LEVEL1, "%s: Exit cmdStatus 0x%X", fn, status);
    return status;
}

}  // namespace qx
