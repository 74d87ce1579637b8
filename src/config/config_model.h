// The firmware's configuration record, read once per operation and seen only
// through a validated view: every count is bounded by the bytes the firmware
// really returned, every per-record count by its table's size, so nothing
// built on it can walk past the record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/buffer.h"
#include "common/bytes.h"
#include "quorix/quorix_records.h"

namespace qx::config {

inline constexpr uint32_t kConfigProbeSize = 616;        // first read: enough for the header
inline constexpr uint32_t kConfigMinSize = 16;           // the counts end here
inline constexpr uint32_t kConfigMaxSize = 1024 * 1024;  // far above any real configuration
inline constexpr uint16_t kMissingDevice = 0xFFFF;
inline constexpr uint16_t kNoArray = 0xFFFF;

// A list count bounded by its table's size and by the entries of `entrySize`
// from `base` that `held` bytes contain.
inline uint32_t Bounded(uint32_t count, uint32_t tableMax, size_t held, size_t base, size_t entrySize) {
    const size_t fit = held > base ? (held - base) / entrySize : 0;
    uint32_t n = count < tableMax ? count : tableMax;
    if (n > fit) n = static_cast<uint32_t>(fit);
    return n;
}

// One array record of the view.
class ArrayRec {
public:
    ArrayRec() = default;
    explicit ArrayRec(ByteView v) : v_(v) {}
    ByteView Bytes() const { return v_; }
    uint64_t DriveSize() const { return v_.u64(QX_ARRAY_OFF_DRIVE_SIZE); }
    uint8_t RawDriveCount() const { return v_.u8(QX_ARRAY_OFF_DRIVE_COUNT); }
    // The slots in use, never more than the record has.
    uint8_t DriveCount() const {
        const uint8_t n = RawDriveCount();
        return n > QX_ARRAY_MEMBERS_MAX ? static_cast<uint8_t>(QX_ARRAY_MEMBERS_MAX) : n;
    }
    uint16_t Ref() const { return v_.u16(QX_ARRAY_OFF_REF); }
    uint16_t SlotDevice(size_t i) const { return v_.u16(Slot(i) + QX_MEMBER_OFF_DEVICE_ID); }
    uint16_t SlotSeq(size_t i) const { return v_.u16(Slot(i) + QX_MEMBER_OFF_SEQ_NUM); }
    uint16_t SlotState(size_t i) const { return v_.u16(Slot(i) + QX_MEMBER_OFF_STATE); }
    bool SlotMissing(size_t i) const { return SlotDevice(i) == kMissingDevice && SlotSeq(i) == 0; }
    bool Holds(uint16_t deviceId) const;

private:
    static size_t Slot(size_t i) { return QX_ARRAY_OFF_MEMBERS + i * QX_ARRAY_MEMBER_SIZE; }
    ByteView v_;
};

struct Span {
    uint64_t startBlock = 0;
    uint64_t numBlocks = 0;
    uint16_t arrayRef = 0;
    // End of the span on the array, saturated instead of wrapping.
    uint64_t End() const { return numBlocks > UINT64_MAX - startBlock ? UINT64_MAX : startBlock + numBlocks; }
};

// One volume record of the view.
class LdRec {
public:
    LdRec() = default;
    explicit LdRec(ByteView v) : v_(v) {}
    uint8_t TargetId() const { return v_.u8(QX_LDCFG_OFF_TARGET_ID); }
    uint8_t RaidLevel() const { return v_.u8(QX_LDCFG_OFF_RAID_LEVEL); }
    uint8_t StripeExp() const { return v_.u8(QX_LDCFG_OFF_STRIPE_EXP); }
    uint8_t RawSpanCount() const { return v_.u8(QX_LDCFG_OFF_SPAN_COUNT); }
    uint8_t SpanCount() const {
        const uint8_t n = RawSpanCount();
        return n > QX_LDCFG_SPANS_MAX ? static_cast<uint8_t>(QX_LDCFG_SPANS_MAX) : n;
    }
    bool IsSscd() const { return v_.u8(QX_LDCFG_OFF_IS_SSCD) != 0; }
    Span SpanAt(size_t i) const;

private:
    ByteView v_;
};

// The validated view. Counts are those of the header, bounded by the bytes
// held; a table the record cannot hold whole is cut to the records it does.
class ConfigView {
public:
    ConfigView() = default;
    explicit ConfigView(ByteView raw);

    ByteView Raw() const { return raw_; }
    uint32_t SizeField() const { return raw_.u32(QX_CFG_OFF_SIZE); }
    uint16_t ArrayCount() const { return arrays_; }
    uint16_t LdCount() const { return lds_; }
    uint16_t SpareCount() const { return spares_; }
    uint16_t HeaderLdCount() const { return raw_.u16(QX_CFG_OFF_LD_COUNT); }
    uint16_t SpareRecordSize() const { return raw_.u16(QX_CFG_OFF_SPARE_REC_SIZE); }
    ArrayRec Array(size_t i) const { return ArrayRec(raw_.sub(arrayBase_ + i * QX_CFG_ARRAY_SIZE, QX_CFG_ARRAY_SIZE)); }
    LdRec Ld(size_t i) const { return LdRec(raw_.sub(ldBase_ + i * QX_CFG_LD_SIZE, QX_CFG_LD_SIZE)); }
    // The meaningful bytes of spare i (at most 40).
    ByteView Spare(size_t i) const { return raw_.sub(spareBase_ + i * QX_CFG_SPARE_SIZE, spareBytes_); }
    // First array record whose reference field matches, or -1.
    int FindArray(uint16_t arrayRef) const;

private:
    ByteView raw_;
    uint16_t arrays_ = 0, lds_ = 0, spares_ = 0;
    size_t arrayBase_ = QX_CFG_HEADER_SIZE, ldBase_ = 0, spareBase_ = 0, spareBytes_ = 0;
};

// The controller's volume and drive lists as received. Count() is the count
// field bounded by the table's size and by the entries the bytes hold;
// RawCount() is the field as the firmware wrote it, for readers that log
// the clamp or test the field itself.
class LdListView {
public:
    LdListView() = default;
    explicit LdListView(ByteView raw) : raw_(raw) {}
    uint32_t RawCount() const { return raw_.u32(QX_LD_LIST_OFF_COUNT); }
    uint32_t Count() const {
        return Bounded(RawCount(), QX_LD_LIST_MAX, raw_.size(), QX_LD_LIST_OFF_ENTRIES, QX_LD_LIST_ENTRY_SIZE);
    }
    uint8_t TargetId(size_t i) const { return raw_.u8(Entry(i) + QX_LD_LIST_E_OFF_TARGET_ID); }

private:
    static size_t Entry(size_t i) { return QX_LD_LIST_OFF_ENTRIES + i * QX_LD_LIST_ENTRY_SIZE; }
    ByteView raw_;
};

class PdListView {
public:
    PdListView() = default;
    explicit PdListView(ByteView raw) : raw_(raw) {}
    uint32_t RawCount() const { return raw_.u32(QX_PD_LIST_OFF_COUNT); }
    uint32_t Count() const {
        return Bounded(RawCount(), QX_PD_LIST_MAX, raw_.size(), QX_PD_LIST_OFF_ENTRIES, QX_PD_LIST_ENTRY_SIZE);
    }
    uint16_t DeviceId(size_t i) const { return raw_.u16(Entry(i) + QX_PD_LIST_E_OFF_DEVICE_ID); }
    // The SAS addresses of the drive's two ports.
    uint64_t SasAddress0(size_t i) const { return raw_.u64(Entry(i) + QX_PD_LIST_E_OFF_SAS_ADDR0); }
    uint64_t SasAddress1(size_t i) const { return raw_.u64(Entry(i) + QX_PD_LIST_E_OFF_SAS_ADDR1); }

private:
    static size_t Entry(size_t i) { return QX_PD_LIST_OFF_ENTRIES + i * QX_PD_LIST_ENTRY_SIZE; }
    ByteView raw_;
};

// A configuration read from the firmware; frees its buffer when it goes.
class Config {
public:
    Config() = default;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    const ConfigView& View() const { return view_; }
    // Reads the header, then the whole record by its size field.
    uint32_t Read(uint32_t ctrlId);

private:
    friend uint32_t GetConfig(uint32_t ctrlId, uint32_t size, Config& out);
    Buffer buf_;
    ConfigView view_;
};

// The size field of the configuration (its first 616 bytes read).
uint32_t GetConfigSize(uint32_t ctrlId, uint32_t* size);
// The whole configuration of `size` bytes. Below 16 gives
// QX_ERR_INCORRECT_DATA_SIZE and above the cap QX_ERR_INVALID_FW_DATA, both
// before anything is allocated or sent.
uint32_t GetConfig(uint32_t ctrlId, uint32_t size, Config& out);

// The configuration given by a caller, or one read here into `own`.
uint32_t ConfigOrRead(uint32_t ctrlId, const ConfigView* given, Config& own, const ConfigView** out);

}  // namespace qx::config
