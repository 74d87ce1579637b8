/*
 * Keeps the controller information as one flat byte record and edits it in place by offset. The
 * setters return the object so that calls can be chained, and the numeric and raw ones share a
 * single bounds check that throws. Image components form a counted table in the same record, whose
 * first entry doubles as the firmware version. Readers get a copy on which the model fills in its
 * counters, so the stored bytes stay as they were set.
 */
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "qxsim/firmware.h"

namespace qx::sim {

namespace {
constexpr size_t kImageCount = QX_CI_OFF_IMAGE_COUNT;
constexpr size_t kImageTable = QX_CI_OFF_IMAGE_TABLE;
constexpr size_t kImageEntry = QX_CI_IMAGE_ENTRY_SIZE;
// The name length is also the offset of the version inside an entry, as the version follows the
// name directly.
constexpr size_t kImageName = QX_CI_IMAGE_LEN_NAME;
constexpr size_t kImageVersion = QX_CI_IMAGE_LEN_VERSION;
}  // namespace

// The table is still empty here, so setting the version creates entry 0, named APP. Components
// added later come after it.
FirmwareState::FirmwareState() : ctrlInfo_(kCtrlInfoSize, 0) {
    SetVolumesPerArray(kDefaultVolumesPerArray);
    SetFirmwareVersion("7.0.0-0001");
}

// Throws when the field does not fit in the record, so a wrong offset shows up at the setter.
FirmwareState& FirmwareState::PutField(size_t off, size_t len, const void* src) {
    if (!PutBytes(ctrlInfo_, off, src, len))
        throw std::out_of_range("controller information field at " + std::to_string(off) + " of " +
                                std::to_string(len) + " bytes");
    return *this;
}

FirmwareState& FirmwareState::SetU8(size_t off, uint8_t v) { return PutField(off, 1, &v); }

FirmwareState& FirmwareState::SetU16(size_t off, uint16_t v) {
    uint8_t b[2];
    Put16(b, 0, v);
    return PutField(off, 2, b);
}

FirmwareState& FirmwareState::SetU32(size_t off, uint32_t v) {
    uint8_t b[4];
    Put32(b, 0, v);
    return PutField(off, 4, b);
}

FirmwareState& FirmwareState::SetBytes(size_t off, std::span<const uint8_t> bytes) {
    return PutField(off, bytes.size(), bytes.data());
}

FirmwareState& FirmwareState::SetBit32(size_t off, unsigned bit, bool on) {
    if (bit > 31) throw std::out_of_range("bit number above 31");
    // The old value cannot be read from a field that does not fit, so this goes to PutField for
    // the usual out-of-range error.
    if (!Fits(ctrlInfo_.size(), off, 4)) return PutField(off, 4, nullptr);
    uint32_t v = Get32(ctrlInfo_, off);
    // With v = 5, switching bit 1 on gives 7, and switching bit 0 off gives 4.
    v = on ? (v | (1u << bit)) : (v & ~(1u << bit));
    return SetU32(off, v);
}

FirmwareState& FirmwareState::SetPcieTopology(bool on) {
    constexpr unsigned kBit = 1u << QX_CI_PCIE_TOPOLOGY_BIT;
    // Reads the byte first so that the other seven flags survive.
    uint8_t v = Get8(ctrlInfo_, QX_CI_OFF_TOPOLOGY_FLAGS);
    return SetU8(QX_CI_OFF_TOPOLOGY_FLAGS, static_cast<uint8_t>(on ? (v | kBit) : (v & ~kBit)));
}

FirmwareState& FirmwareState::SetVolumeCounters(uint16_t total, uint16_t subsetA, uint16_t subsetB) {
    return SetU16(QX_CI_OFF_LD_TOTAL, total).SetU16(QX_CI_OFF_LD_DEGRADED, subsetA).SetU16(QX_CI_OFF_LD_OFFLINE, subsetB);
}

FirmwareState& FirmwareState::SetDriveCounters(uint16_t total, uint16_t subsetA, uint16_t subsetB) {
    return SetU16(QX_CI_OFF_PD_TOTAL, total).SetU16(QX_CI_OFF_PD_CRITICAL, subsetA).SetU16(QX_CI_OFF_PD_FAILED, subsetB);
}

FirmwareState& FirmwareState::SetBatteryPresent(bool on) {
    uint16_t v = Get16(ctrlInfo_, QX_CI_OFF_BBU_PRESENT);
    // Only bit 0 changes; the other fifteen bits of the field are kept.
    return SetU16(QX_CI_OFF_BBU_PRESENT, static_cast<uint16_t>(on ? (v | 1u) : (v & ~1u)));
}

FirmwareState& FirmwareState::AddImageComponent(std::string_view name, std::string_view version) {
    uint32_t n = Get32(ctrlInfo_, kImageCount);
    if (n >= kMaxImageComponents) throw std::out_of_range("image component table full");
    // The old count is the index of the new entry: with one component present, the next starts one
    // entry size into the table.
    size_t e = kImageTable + n * kImageEntry;
    std::span<uint8_t> rec(ctrlInfo_);
    // Name and version fill their fields without a terminator when they are
    // as long as the field, as the firmware writes them.
    std::memset(rec.data() + e, 0, kImageEntry);
    PutPadded(rec, e, kImageName, name);
    PutPadded(rec, e + kImageName, kImageVersion, version);
    return SetU32(kImageCount, n + 1);
}

// Zeroes every slot as well as the count. After this FirmwareVersion is empty until a component is
// added.
FirmwareState& FirmwareState::ClearImageComponents() {
    std::memset(ctrlInfo_.data() + kImageTable, 0, kMaxImageComponents * kImageEntry);
    return SetU32(kImageCount, 0);
}

FirmwareState& FirmwareState::SetFirmwareVersion(std::string_view version) {
    if (Get32(ctrlInfo_, kImageCount) == 0) return AddImageComponent("APP", version);
    // Rewrites the version of entry 0 and leaves its name alone, whatever component was added
    // first.
    PutPadded(ctrlInfo_, kImageTable + kImageName, kImageVersion, version);
    return *this;
}

std::string FirmwareState::FirmwareVersion() const {
    if (Get32(ctrlInfo_, kImageCount) == 0) return {};
    const char* v = reinterpret_cast<const char*>(ctrlInfo_.data() + kImageTable + kImageName);
    // A version as long as its field has no terminator, so the search stops at the field's end.
    return std::string(v, strnlen(v, kImageVersion));
}

FirmwareState& FirmwareState::SetProductName(std::string_view name) {
    PutText(ctrlInfo_, QX_CI_OFF_PRODUCT_NAME, QX_CI_LEN_PRODUCT_NAME, name);
    return *this;
}

FirmwareState& FirmwareState::SetSerialNumber(std::string_view serial) {
    PutText(ctrlInfo_, QX_CI_OFF_SERIAL, QX_CI_LEN_SERIAL, serial);
    return *this;
}

FirmwareState& FirmwareState::SetPackageVersion(std::string_view version) {
    PutText(ctrlInfo_, QX_CI_OFF_PACKAGE_VERSION, QX_CI_LEN_PACKAGE_VERSION, version);
    return *this;
}

void FirmwareState::CtrlInfoRecordInto(std::span<uint8_t> out) const {
    if (out.size() < ctrlInfo_.size()) {
        // The counters the model fills lie anywhere in the record: build it whole.
        const std::vector<uint8_t> whole = CtrlInfoRecord();
        std::copy_n(whole.begin(), out.size(), out.begin());
        return;
    }
    std::copy(ctrlInfo_.begin(), ctrlInfo_.end(), out.begin());
    // The model writes after the copy, so its values win over stored ones. Bytes of out beyond the
    // record are not touched.
    model_.FillCtrlInfo(out.first(ctrlInfo_.size()));
}

std::vector<uint8_t> FirmwareState::CtrlInfoRecord() const {
    std::vector<uint8_t> r(ctrlInfo_.size());
    CtrlInfoRecordInto(r);
    return r;
}

}  // namespace qx::sim
