// Adapter bus information as the port driver publishes it.
//
//   0   u8  number of buses
//   4   per bus, 8 bytes: u8 logical units, u8 initiator bus id, 2 pad,
//       u32 offset of the bus's first inquiry-data entry (0: none)
//   then inquiry-data entries, each starting on an 8-byte boundary:
//       u8 path id, u8 target id, u8 lun, u8 claimed, u32 inquiry length,
//       u32 offset of the bus's next entry (0: last), inquiry bytes
// All offsets count from the start of the buffer.
//
// IOCTL_SCSI_GET_INQUIRY_DATA on a port hands it out.
#include <stdexcept>

#include <cstring>

#include "handle.h"

namespace qx::sim {

namespace {

constexpr size_t kBusTable = 4;
constexpr size_t kBusRecord = 8;
constexpr size_t kEntryHeader = 12;

size_t Align8(size_t v) { return (v + 7) & ~size_t{7}; }

std::vector<uint8_t> DefaultInquiry(const InquiryEntry& e) {
    std::vector<uint8_t> q(36, 0);
    // RAID controllers present themselves as processor devices, everything
    // else as a disk.
    bool ctrl = (e.path == 1 && (e.target == 0x40 || e.target == 0xFE)) || (e.path == 3 && e.target == 3);
    q[0] = ctrl ? 0x03 : 0x00;
    q[2] = 0x05;  // SPC-3
    q[3] = 0x02;
    q[4] = 31;    // additional length
    PutBytes(q, 8, "QUORIXSM", 8);
    PutBytes(q, 16, ctrl ? "SIM RAID CTRL   " : "SIM DISK        ", 16);
    PutBytes(q, 32, "0001", 4);
    return q;
}

}  // namespace

std::vector<uint8_t> BuildAdapterBusInfo(const std::vector<Bus>& buses) {
    if (buses.size() > kMaxBuses) throw std::length_error("more than 255 buses");
    size_t size = Align8(kBusTable + kBusRecord * buses.size());
    std::vector<std::vector<std::vector<uint8_t>>> inq(buses.size());
    for (size_t b = 0; b < buses.size(); ++b) {
        if (buses[b].entries.size() > kMaxBusEntries) throw std::length_error("more than 255 entries on a bus");
        for (const auto& e : buses[b].entries) {
            inq[b].push_back(e.inquiry.empty() ? DefaultInquiry(e) : e.inquiry);
            size += Align8(kEntryHeader + inq[b].back().size());
        }
    }
    std::vector<uint8_t> out(size, 0);
    out[0] = static_cast<uint8_t>(buses.size());
    size_t at = Align8(kBusTable + kBusRecord * buses.size());
    for (size_t b = 0; b < buses.size(); ++b) {
        const Bus& bus = buses[b];
        size_t rec = kBusTable + kBusRecord * b;
        out[rec] = static_cast<uint8_t>(bus.entries.size());
        out[rec + 1] = bus.initiatorId;
        Put32(out, rec + 4, bus.entries.empty() ? 0u : static_cast<uint32_t>(at));
        for (size_t i = 0; i < bus.entries.size(); ++i) {
            const InquiryEntry& e = bus.entries[i];
            const auto& q = inq[b][i];
            size_t next = at + Align8(kEntryHeader + q.size());
            out[at] = e.path;
            out[at + 1] = e.target;
            out[at + 2] = e.lun;
            out[at + 3] = e.claimed ? 1 : 0;
            Put32(out, at + 4, static_cast<uint32_t>(q.size()));
            Put32(out, at + 8, i + 1 < bus.entries.size() ? static_cast<uint32_t>(next) : 0u);
            PutBytes(out, at + kEntryHeader, q.data(), q.size());
            at = next;
        }
    }
    return out;
}

std::vector<Bus> HardwareRaidBuses(uint8_t target) {
    std::vector<Bus> b(2);
    b[1].entries.push_back(InquiryEntry::At(1, target));
    return b;
}

std::vector<Bus> SoftwareRaidBuses() {
    std::vector<Bus> b(4);
    b[3].entries.push_back(InquiryEntry::At(3, 3));
    return b;
}

std::vector<Bus> ForeignBuses() {
    std::vector<Bus> b(1);
    b[0].entries.push_back(InquiryEntry::At(0, 0));
    b[0].entries.push_back(InquiryEntry::At(0, 1));
    return b;
}

bool System::Inquiry(const Handle& h, void* out, uint32_t outLen, uint32_t* bytesReturned, uint32_t* err) {
    std::shared_ptr<Controller> ctrl;
    {
        PortSlot& slot = ports_[h.index];
        std::lock_guard lock(slot.mu);
        ctrl = slot.ctrl;
        ++slot.stats.inquiryCalls;
    }
    if (!ctrl) {
        *err = kErrFileNotFound;  // the adapter went away under an open handle
        return false;
    }
    uint32_t inquiryError = 0;
    {
        std::lock_guard lock(ctrl->mu_);
        inquiryError = ctrl->inquiryError_;
    }
    if (inquiryError) {
        *err = inquiryError;
        return false;
    }
    std::vector<uint8_t> info = ctrl->AdapterBusInfo();
    // Too small a buffer is refused whole: a cut bus table would leave offsets
    // pointing past what the caller received.
    if (!out || outLen < info.size()) {
        *err = kErrInsufficientBuffer;
        return false;
    }
    // Raw bus information may be empty: no copy from a vector without data.
    if (!info.empty()) std::memcpy(out, info.data(), info.size());
    if (bytesReturned) *bytesReturned = static_cast<uint32_t>(info.size());
    return true;
}

}  // namespace qx::sim
