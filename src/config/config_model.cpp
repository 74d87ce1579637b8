#include "config/config_model.h"

#include <algorithm>
#include <utility>

#include "diag/debug.h"
#include "transport/dcmd.h"

namespace qx::config {

bool ArrayRec::Holds(uint16_t deviceId) const {
    for (size_t i = 0; i < DriveCount(); ++i)
        if (SlotDevice(i) == deviceId) return true;
    return false;
}

// The index is not checked here; loops over spans take their bound from SpanCount().
Span LdRec::SpanAt(size_t i) const {
    const size_t at = QX_LDCFG_OFF_SPANS + i * QX_SPAN_SIZE;
    Span s;
    s.startBlock = v_.u64(at + QX_SPAN_OFF_START);
    s.numBlocks = v_.u64(at + QX_SPAN_OFF_BLOCKS);
    s.arrayRef = v_.u16(at + QX_SPAN_OFF_ARRAY_REF);
    return s;
}

namespace {

// Records of `recSize` bytes from `base` that the bytes held contain, at most
// `count`.
uint16_t Fitting(size_t held, size_t base, uint16_t count, size_t recSize) {
    // Testing base first keeps held - base from wrapping. With 1000 bytes held, a base of 400 and
    // 250-byte records, two fit and the partial third is dropped.
    if (base >= held || recSize == 0) return 0;
    return static_cast<uint16_t>(std::min<size_t>(count, (held - base) / recSize));
}

}  // namespace

ConfigView::ConfigView(ByteView raw) : raw_(raw) {
    constexpr const char* fn = "ConfigView";
    const size_t held = raw.size();
    const uint16_t arrayCount = raw.u16(QX_CFG_OFF_ARRAY_COUNT);
    const uint16_t ldCount = raw.u16(QX_CFG_OFF_LD_COUNT);
    const uint16_t spareCount = raw.u16(QX_CFG_OFF_SPARE_COUNT);

    // The tables sit where the header's counts put them, whatever was cut.
    ldBase_ = arrayBase_ + size_t{arrayCount} * QX_CFG_ARRAY_SIZE;
    arrays_ = Fitting(held, arrayBase_, arrayCount, QX_CFG_ARRAY_SIZE);
    lds_ = Fitting(held, ldBase_, ldCount, QX_CFG_LD_SIZE);
    // Only the spare table follows the header's record sizes.
    spareBase_ = QX_CFG_HEADER_SIZE + size_t{arrayCount} * raw.u16(QX_CFG_OFF_ARRAY_REC_SIZE) +
                 size_t{ldCount} * raw.u16(QX_CFG_OFF_LD_REC_SIZE);
    spareBytes_ = std::min<size_t>(raw.u16(QX_CFG_OFF_SPARE_REC_SIZE), QX_CFG_SPARE_SIZE);
    spares_ = 0;
    if (spareBytes_ != 0 && spareBase_ < held) {
        // The last record needs only its meaningful bytes.
        const size_t room = held - spareBase_;
        // Records lie a full QX_CFG_SPARE_SIZE apart, but the last may end after spareBytes_. With
        // a stride of 40 and 32 meaningful bytes, 72 bytes of room give (72 - 32) / 40 + 1 = 2
        // records, and 71 give 1.
        const size_t whole = room >= spareBytes_ ? (room - spareBytes_) / QX_CFG_SPARE_SIZE + 1 : 0;
        spares_ = static_cast<uint16_t>(std::min<size_t>(spareCount, whole));
    }

    if (arrays_ != arrayCount || lds_ != ldCount || spares_ != spareCount)
        DebugLog(ERR,
                 "%s: tables cut to the %u bytes read: arrays %u of %u, volumes %u of %u, spares %u of %u",
                 fn, static_cast<unsigned>(held), arrays_, arrayCount, lds_, ldCount, spares_, spareCount);
    // These loops only log; the clamping itself is done by DriveCount() and SpanCount(). They must
    // follow the assignments above, because Array() and Ld() use the table bases.
    for (size_t i = 0; i < arrays_; ++i) {
        const ArrayRec a = Array(i);
        if (a.RawDriveCount() > QX_ARRAY_MEMBERS_MAX)
            DebugLog(ERR, "%s: array 0x%x driveCount %u clamped to %u", fn, a.Ref(), a.RawDriveCount(),
                     QX_ARRAY_MEMBERS_MAX);
    }
    for (size_t i = 0; i < lds_; ++i) {
        const LdRec l = Ld(i);
        if (l.RawSpanCount() > QX_LDCFG_SPANS_MAX)
            DebugLog(ERR, "%s: volume 0x%x spanCount %u clamped to %u", fn, l.TargetId(), l.RawSpanCount(),
                     QX_LDCFG_SPANS_MAX);
    }
}

int ConfigView::FindArray(uint16_t arrayRef) const {
    for (size_t i = 0; i < arrays_; ++i)
        if (Array(i).Ref() == arrayRef) return static_cast<int>(i);
    return -1;
}

uint32_t GetConfigSize(uint32_t ctrlId, uint32_t* size) {
    uint8_t probe[kConfigProbeSize] = {};
    QX_DCMD_REQUEST r = MakeDcmd(QX_OP_CONFIG_GET, QX_DCMD_DIR_FROM_CTRL, kConfigProbeSize, probe);
    const uint32_t rv = SendDCMD(ctrlId, &r);
    *size = rv == 0 ? ByteView(probe, r.dataTransferLength).u32(QX_CFG_OFF_SIZE) : 0;
    return rv;
}

uint32_t GetConfig(uint32_t ctrlId, uint32_t size, Config& out) {
    constexpr const char* fn = "GetConfig";
    if (size < kConfigMinSize) {
        DebugLog(ERR, "%s: config size 0x%x below %u", fn, size, kConfigMinSize);
        return QX_ERR_INCORRECT_DATA_SIZE;
    }
    if (size > kConfigMaxSize) {
        DebugLog(ERR, "%s: config size 0x%x above the 0x%x cap", fn, size, kConfigMaxSize);
        return QX_ERR_INVALID_FW_DATA;
    }
    Buffer buf(size);
    if (!buf) {
        DebugLog(ERR, "%s: [pConfig] Memory alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    QX_DCMD_REQUEST r = MakeDcmd(QX_OP_CONFIG_GET, QX_DCMD_DIR_FROM_CTRL, size, buf.get());
    const uint32_t rv = SendDCMD(ctrlId, &r);
    out.buf_ = std::move(buf);
    // Only what the firmware returned counts, however large the size field.
    out.view_ = rv == 0 ? ConfigView(ByteView(out.buf_.bytes(), std::min(size, r.dataTransferLength))) : ConfigView();
    return rv;
}

uint32_t Config::Read(uint32_t ctrlId) {
    uint32_t size = 0;
    const uint32_t rv = GetConfigSize(ctrlId, &size);
    if (rv != 0) return rv;
    return GetConfig(ctrlId, size, *this);
}

// When the caller gives no view, *out points into `own`, which must therefore live as long as *out
// is used.
uint32_t ConfigOrRead(uint32_t ctrlId, const ConfigView* given, Config& own, const ConfigView** out) {
    if (given != nullptr) {
        *out = given;
        return 0;
    }
    const uint32_t rv = own.Read(ctrlId);
    *out = &own.View();
    return rv;
}

}  // namespace qx::config
