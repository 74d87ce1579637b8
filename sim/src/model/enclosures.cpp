// Enclosures: lookups, the extended enclosure list and the defaults of their
// SES elements.
#include <algorithm>
#include <array>
#include <string_view>

#include "qxsim/model.h"
#include "qxsim/wire.h"

namespace qx::sim {

// Finds enclosures, supplies default SES thresholds and readings, and serialises the extended
// enclosure list. EnclosureListExt gathers enclosures and then PCIe switches into ExtEntry values,
// adds up their sizes, allocates the zeroed reply once and lets each entry write itself at its
// running offset. Entries vary in length with their slot count, so a reader must step by the size
// stored in each.
Enclosure* Population::FindEnclosure(uint16_t id) {
    for (auto& e : enclosures)
        if (e.deviceId == id) return &e;
    return nullptr;
}

// True only when each supply index from 0 up is listed in psOff: two supplies with only 1 listed
// are not off. An enclosure without supplies is never reported as off.
bool Enclosure::PoweredOff() const {
    if (powerSupplies == 0) return false;
    for (uint8_t k = 0; k < powerSupplies; ++k)
        if (std::find(ses.psOff.begin(), ses.psOff.end(), k) == ses.psOff.end()) return false;
    return true;
}

SesThresholds SesDefaultThresholds(uint8_t type) {
    switch (type) {
        case kSesTemperature: return {80, 70, 30, 25};  // wire form, degrees C + 20: 60, 50, 10, 5
        // 20 steps of 0.5 % are 10 % and 10 steps are 5 %.
        case kSesVoltage: return {20, 10, 10, 20};     // 0.5 % steps around the nominal value
        case kSesCurrent: return {40, 20, 0, 0};
        default: return {};
    }
}

// Temperature here is in plain degrees, without the 20 added in the thresholds, so 30 lies between
// the limits of 10 and 50. Types without a default read 0.
int16_t SesDefaultReading(uint8_t type) {
    switch (type) {
        case kSesTemperature: return 30;   // degrees C
        case kSesVoltage: return 1200;     // 10 mV: 12.00 V
        case kSesCurrent: return 150;      // 10 mA: 1.50 A
        default: return 0;
    }
}

namespace {

// One entry of the extended list: the common header, the device in each
// slot, and the identity block the entry ends with.
struct ExtEntry {
    uint8_t type = QX_ENCLX_TYPE_ENCLOSURE, flags = 0;
    uint16_t handle = 0;
    std::array<uint8_t, 8> counts{};  // power supplies .. secondary subenclosures
    std::vector<uint16_t> slots;
    uint64_t sasAddress = 0;
    uint32_t generation = 0;
    // These views own no text, so an entry must not outlive the enclosure or switch it was filled
    // from.
    std::string_view vendor, product, revision;

    // Rounds the end of the slot table up to a multiple of 8: a table ending at byte 50 puts the
    // identity block at 56, one ending at 48 leaves it at 48.
    size_t IdentityOffset() const { return (QX_ENCLX_E_OFF_SLOTS + 2 * slots.size() + 7) / 8 * 8; }
    size_t Size() const { return IdentityOffset() + QX_ENCLX_ID_SIZE; }
    // r must already have room for Size() bytes from e. Padding after the slot table is not
    // written, so it keeps the zeros the buffer was created with.
    void Write(std::span<uint8_t> r, size_t e, uint8_t index) const {
        Put32(r, e + QX_ENCLX_E_OFF_SIZE, static_cast<uint32_t>(Size()));
        Put8(r, e + QX_ENCLX_E_OFF_INDEX, index);
        Put8(r, e + QX_ENCLX_E_OFF_FLAGS, flags);
        Put16(r, e + QX_ENCLX_E_OFF_DEVICE_HANDLE, handle);
        Put16(r, e + QX_ENCLX_E_OFF_SLOT_COUNT, static_cast<uint16_t>(slots.size()));
        for (size_t i = 0; i < counts.size(); ++i) Put8(r, e + QX_ENCLX_E_OFF_PS_COUNT + i, counts[i]);
        const size_t id = IdentityOffset();
        // Stored relative to the entry's start, not to the start of the list.
        Put16(r, e + QX_ENCLX_E_OFF_IDENTITY, static_cast<uint16_t>(id));
        Put8(r, e + QX_ENCLX_E_OFF_TYPE, type);
        for (size_t i = 0; i < slots.size(); ++i) Put16(r, e + QX_ENCLX_E_OFF_SLOTS + 2 * i, slots[i]);
        Put64(r, e + id + QX_ENCLX_ID_OFF_SAS_ADDR, sasAddress);
        Put32(r, e + id + QX_ENCLX_ID_OFF_GENERATION, generation);
        PutPadded(r, e + id + QX_ENCLX_ID_OFF_VENDOR, QX_ENCL_LEN_VENDOR, vendor);
        PutPadded(r, e + id + QX_ENCLX_ID_OFF_PRODUCT, QX_ENCL_LEN_PRODUCT, product);
        PutPadded(r, e + id + QX_ENCLX_ID_OFF_REVISION, QX_ENCL_LEN_REVISION, revision);
    }
};

}  // namespace

std::vector<uint8_t> Population::EnclosureListExt() const {
    std::vector<ExtEntry> entries;
    for (size_t i = 0; i < enclosures.size() && i < QX_ENCL_LIST_MAX; ++i) {
        const Enclosure& x = enclosures[i];
        ExtEntry e;
        // Bit 0 says powered off and bit 1 array slots, so an enclosure with both gives 3.
        e.flags = static_cast<uint8_t>((x.PoweredOff() ? 1 : 0) | (x.ses.arraySlots ? 2 : 0));
        e.handle = x.deviceId;
        // The count field is one byte, so 300 secondaries are reported as 255 instead of wrapping
        // to 44.
        e.counts = {x.powerSupplies, x.fans, x.tempSensors, x.alarms, x.esms, x.ses.voltageSensors,
                    x.ses.currentSensors, static_cast<uint8_t>(std::min<size_t>(x.ses.secondaries.size(), 255))};
        // Slots start out empty and only matching drives overwrite them. The enclosure's own
        // device entry is passed over, and the slot test keeps the index inside the vector.
        e.slots.assign(x.slots, QX_ENCLX_SLOT_EMPTY);
        for (const auto& d : drives)
            if (d.enclDeviceId == x.deviceId && d.deviceId != x.deviceId && d.slot < x.slots) e.slots[d.slot] = d.deviceId;
        e.sasAddress = x.sasAddress;
        e.generation = x.ses.generation;
        e.vendor = x.vendor;
        e.product = x.product;
        e.revision = x.revision;
        entries.push_back(std::move(e));
    }
    for (const auto& s : fabric.switches) {
        ExtEntry e;
        e.type = QX_ENCLX_TYPE_PCIE_SWITCH;
        e.handle = s.deviceHandle;
        e.slots.assign(s.slots, QX_ENCLX_SLOT_EMPTY);
        for (uint16_t slot = 0; slot < s.slots; ++slot) {
            // Switch slots are resolved through the cabling, not through a drive's slot number. A
            // slot with no peer, or with something other than a drive at the far end, stays empty.
            const auto peer = fabric.Peer(FabricEnd{FabricEnd::Kind::SwitchSlot, s.sasAddress, 0, static_cast<uint8_t>(slot)});
            if (peer && peer->first.kind == FabricEnd::Kind::Drive) e.slots[slot] = peer->first.deviceId;
        }
        e.sasAddress = s.sasAddress;
        e.vendor = s.vendor;
        e.product = s.product;
        e.revision = s.revision;
        entries.push_back(std::move(e));
    }
    // The full length is needed before writing, both for the allocation and for the header field.
    size_t total = QX_ENCL_LIST_EXT_OFF_ENTRIES;
    for (const auto& e : entries) total += e.Size();
    std::vector<uint8_t> r(total, 0);
    Put32(r, QX_ENCL_LIST_EXT_OFF_TOTAL_SIZE, static_cast<uint32_t>(total));
    Put32(r, QX_ENCL_LIST_EXT_OFF_COUNT, static_cast<uint32_t>(entries.size()));
    size_t at = QX_ENCL_LIST_EXT_OFF_ENTRIES;
    for (size_t i = 0; i < entries.size(); ++i) {
        // The index runs on across both kinds: with two enclosures, the first switch gets 2.
        entries[i].Write(r, at, static_cast<uint8_t>(i));
        at += entries[i].Size();
    }
    return r;
}

}  // namespace qx::sim
