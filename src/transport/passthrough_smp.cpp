// SMP frame pass-through to an expander, in both record layouts.
#include <cstddef>
#include <cstring>

#include "diag/debug.h"
#include "transport/passthrough_buffer.h"

namespace qx {

namespace {

// The two layouts differ only in where the direction, status and timeout
// sit, and in the phy identifier the second one carries.
struct SmpFields {
    uint8_t direction;
    uint8_t* status;
    uint16_t timeout;
    uint8_t phyByte;  // frame byte 4
};

SmpFields FieldsOf(void* request, uint32_t layout) {
    if (layout == 0) {
        auto* r = static_cast<QX_SMP_REQUEST*>(request);
        return {r->dataDirection, &r->smpStatus, r->timeout, 0};
    }
    auto* r = static_cast<QX_SMP_REQUEST_EXT*>(request);
    const uint8_t phy =
        r->phyIdentifier != QX_SMP_PHY_NONE ? static_cast<uint8_t>(r->phyIdentifier * 2 + 1) : 0;
    return {r->dataDirection, &r->smpStatus, r->timeout, phy};
}

}  // namespace

uint64_t SmpRecordSize(const void* request) {
    const ByteView header(request, QX_SMP_REQUEST_SIZE);
    return static_cast<uint64_t>(QX_SMP_REQUEST_SIZE) + header.u32(offsetof(QX_SMP_REQUEST, responseLen)) +
           header.u32(offsetof(QX_SMP_REQUEST, requestLen));
}

uint32_t SendSMP(uint32_t ctrlId, void* request, uint32_t layout) {
    static const char* const fn = "SendSMP";
    DebugLog(LEVEL1, "%s: Entry ctrlId 0x%x, layout %u", fn, ctrlId, layout);
    // The SAS address and both lengths sit at the same offsets in both layouts.
    uint8_t* const record = static_cast<uint8_t*>(request);
    const ByteView header(record, QX_SMP_REQUEST_SIZE);
    const uint32_t responseLen = header.u32(offsetof(QX_SMP_REQUEST, responseLen));
    const uint32_t requestLen = header.u32(offsetof(QX_SMP_REQUEST, requestLen));
    // The sum alone may fit while 188 more wraps: the buffer would then be a
    // few bytes and the request copy would run past it.
    uint32_t sum = 0, total = 0;
    if (!TwoAreaTotal(fn, responseLen, requestLen, "%s: SMP requestLen+responseLen overflow (VXQX #418-#420)",
                      "%s: QX_TVI_IOCTL_MIN_LEN+dataLength overflows U32 (VXQX #418-#420)", &sum, &total))
        return QX_ERR_INCORRECT_DATA_SIZE;
    Buffer b(total);
    if (!b) {
        DebugLog(ERR, "%s: [pTviIoctl] Memory alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    const SmpFields f = FieldsOf(request, layout);

    FillPassthroughHeader(b, f.timeout, sum);
    uint8_t* const frame = FrameOf(b);
    const bool sges = responseLen != 0 && requestLen != 0;
    frame[kFrameCmd] = kFrameSmp;
    frame[kSmpPhy] = f.phyByte;
    frame[kSmpSgCount] = sges ? 2 : 0;
    PutU16(frame + kSmpFlags, static_cast<uint16_t>(f.direction << 3));
    PutU16(frame + kSmpTimeout, FrameTimeout(f.timeout));
    PutU32(frame + kSmpLength, responseLen);
    PutU64(frame + kSmpSasAddress, header.u64(offsetof(QX_SMP_REQUEST, sasAddress)));
    if (sges) {
        PutSge(b, kSmpSgeResponse, kDataOffset, responseLen);
        PutSge(b, kSmpSgeRequest, kDataOffset + responseLen, requestLen);
    }
    // The request frame always goes out, whatever the direction says.
    std::memcpy(b.bytes() + kDataOffset + responseLen, record + QX_SMP_REQUEST_SIZE + responseLen, requestLen);

    const uint32_t status = SendIoctl(ctrlId, b.bytes(), total);

    const ByteView fv = FrameView(b);
    if (f.direction & QX_PT_DIR_FROM_DEVICE) {
        static const ReturnedLengthLog kLog = {
            "%s: SMP datatransferlength is greater than specified length. pSMP->dataTransferlength 0x%x, "
            "psmp->responseLen 0x%x",
            false,
            "%s: SMP data transfer length was returned as zero!!! length returned "
            "pSMP->dataTransferlength 0x%x, length sent psmp->responseLen 0x%x",
            WARN};
        const uint32_t kept = ReturnedLength(fn, responseLen, fv.u32(kSmpLength), kLog);
        PutU32(record + offsetof(QX_SMP_REQUEST, responseLen), kept);
        std::memcpy(record + QX_SMP_REQUEST_SIZE, b.bytes() + kDataOffset, kept);
    }
    *f.status = fv.u8(kSmpStatus);
    DebugLog(LEVEL1, "%s: Exit cmdStatus 0x%X", fn, status);
    return status;
}

}  // namespace qx
