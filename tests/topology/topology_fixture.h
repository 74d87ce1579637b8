// Shared by the topology tests: one hardware-RAID controller whose phy
// configuration and PCIe lanes the test writes, the simulator's fabric behind
// it, controller command 6 through ProcessLibCommand, and the record decoded
// at the literal offsets of its tables (not through the library's structs).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quorix/quorix.h"
#include "qxsim/firmware.h"
#include "qxsim/model.h"
#include "qxsim/system.h"
#include "support/library_fixture.h"

namespace qxtopo {

// Little-endian read that tolerates a short buffer: past the end it yields 0xBEEF instead of
// throwing. Rd32 and Rd64 are built on it, so an Rd32 wholly past the end gives 0xBEEFBEEF.
inline uint16_t Rd16(const std::vector<uint8_t>& b, size_t o) {
    return o + 2 <= b.size() ? static_cast<uint16_t>(b[o] | (b[o + 1] << 8)) : 0xBEEF;
}
inline uint32_t Rd32(const std::vector<uint8_t>& b, size_t o) { return Rd16(b, o) | (uint32_t(Rd16(b, o + 2)) << 16); }
inline uint64_t Rd64(const std::vector<uint8_t>& b, size_t o) { return Rd32(b, o) | (uint64_t(Rd32(b, o + 4)) << 32); }
// Unlike the readers, the writers use at(), so an offset past the end throws std::out_of_range and
// stops the test.
inline void Wr16(std::vector<uint8_t>& b, size_t o, uint16_t v) {
    b.at(o) = uint8_t(v);
    b.at(o + 1) = uint8_t(v >> 8);
}
inline void Wr32(std::vector<uint8_t>& b, size_t o, uint32_t v) {
    Wr16(b, o, uint16_t(v));
    Wr16(b, o + 2, uint16_t(v >> 16));
}
inline void Wr64(std::vector<uint8_t>& b, size_t o, uint64_t v) {
    Wr32(b, o, uint32_t(v));
    Wr32(b, o + 4, uint32_t(v >> 32));
}

// ---- The record, decoded at the offsets of its tables --------------------------
struct PhyLink {
    uint8_t type = 0, phyId = 0;
    uint16_t elem = 0;
};
struct CtrlPhy : PhyLink {
    uint8_t flags = 0;
};
// One shape for both kinds of element. Decode fills numPhy, sas and phys for types 2, 3 and 6, and
// addrCount, deviceId and addr for type 4; the other group keeps its zeros. offset is the key in
// Record::elems and the value that links hold.
struct Element {
    uint16_t offset = 0;
    uint8_t type = 0;
    // expanders and switches
    uint8_t numPhy = 0;
    uint32_t proto = 0;
    uint64_t sas = 0;
    std::vector<PhyLink> phys;
    // end devices
    uint8_t addrCount = 0;
    uint16_t deviceId = 0;
    uint64_t addr[2] = {0, 0};
    bool IsExpander() const { return type == 2 || type == 3 || type == 6; }
};
struct Record {
    std::string error;  // empty when the record is well formed
    uint8_t recordType = 0;
    uint16_t totalSize = 0;
    uint8_t numCtrlPhy = 0;
    CtrlPhy ctrl[24];
    std::map<uint16_t, Element> elems;  // by offset
    std::vector<uint16_t> order;        // offsets in creation order

    // The pointer leads into elems, so it is valid while this Record lives; a copy of the Record
    // has elements of its own. Offset 0, the value of a link to nothing, gives null.
    const Element* At(uint16_t off) const {
        auto it = elems.find(off);
        return it == elems.end() ? nullptr : &it->second;
    }
    std::vector<const Element*> OfType(std::set<uint8_t> types) const {
        std::vector<const Element*> v;
        for (uint16_t o : order)
            if (types.count(elems.at(o).type)) v.push_back(&elems.at(o));
        return v;
    }
    const Element* Expander(uint64_t sas) const {
        for (uint16_t o : order)
            if (elems.at(o).IsExpander() && elems.at(o).sas == sas) return &elems.at(o);
        return nullptr;
    }
    // Matches either path of an end device. addrCount is checked first so that a slot the record
    // does not claim cannot match, for example addr[1] when one path was recorded.
    const Element* Drive(uint64_t address) const {
        for (uint16_t o : order) {
            const Element& e = elems.at(o);
            if (e.type == 4 && ((e.addrCount >= 1 && e.addr[0] == address) || (e.addrCount >= 2 && e.addr[1] == address)))
                return &e;
        }
        return nullptr;
    }
};

// Walks the elements that follow the header back to back, then checks the links. It stops at the
// first structural problem and returns what was read so far, so error has to be looked at before
// the elements mean anything.
inline Record Decode(const std::vector<uint8_t>& b) {
    Record r;
    // The header is 8 bytes plus 24 controller phy slots of 8 bytes, 200 in all. The slots are all
    // decoded, whatever numCtrlPhy says.
    if (b.size() < 200) {
        r.error = "shorter than the header";
        return r;
    }
    r.recordType = b[0];
    r.totalSize = Rd16(b, 2);
    r.numCtrlPhy = b[7];
    for (size_t i = 0; i < 24; ++i) {
        const size_t e = 8 + 8 * i;
        r.ctrl[i].phyId = b[e];
        r.ctrl[i].type = b[e + 1];
        r.ctrl[i].elem = Rd16(b, e + 2);
        r.ctrl[i].flags = b[e + 4];
    }
    if (r.totalSize < 200 || r.totalSize > b.size()) {
        r.error = "totalSize " + std::to_string(r.totalSize) + " outside the data";
        return r;
    }
    size_t at = 200;
    while (at < r.totalSize) {
        Element e;
        e.offset = static_cast<uint16_t>(at);
        e.type = b[at];
        size_t size = 0;
        if (e.type == 2 || e.type == 3 || e.type == 6) {
            e.numPhy = b[at + 1];
            // A 16-byte head and 8 bytes for each phy: 12 phys give (12 + 2) * 8 = 112 bytes, so
            // after an expander at 200 the next element starts at 312.
            size = (size_t{e.numPhy} + 2) * 8;
            if (at + size > r.totalSize) {
                r.error = "expander at " + std::to_string(at) + " runs past totalSize";
                return r;
            }
            e.proto = Rd32(b, at + 4);
            e.sas = Rd64(b, at + 8);
            for (size_t k = 0; k < e.numPhy; ++k) {
                const size_t p = at + 16 + 8 * k;
                // The order differs from the controller's slots: here type comes before phyId and
                // the link is at byte 4, there phyId comes first and the link is at byte 2.
                e.phys.push_back({b[p], b[p + 1], Rd16(b, p + 4)});
            }
        } else if (e.type == 4) {
            size = 44;
            if (at + size > r.totalSize) {
                r.error = "end device at " + std::to_string(at) + " runs past totalSize";
                return r;
            }
            e.addrCount = b[at + 1];
            e.deviceId = Rd16(b, at + 2);
            e.proto = Rd32(b, at + 4);
            e.addr[0] = Rd64(b, at + 12);
            e.addr[1] = Rd64(b, at + 28);
        } else {
            r.error = "unknown element type " + std::to_string(e.type) + " at " + std::to_string(at);
            return r;
        }
        r.elems[e.offset] = e;
        r.order.push_back(e.offset);
        at += size;
    }
    // Every link names the start of an element.
    auto linkOk = [&](uint16_t off) { return off == 0 || r.elems.count(off) != 0; };
    // Links are checked after the walk because an element may link to one created later. Offset 0
    // means no element. A later bad link overwrites the message of an earlier one.
    for (size_t i = 0; i < 24; ++i)
        if (!linkOk(r.ctrl[i].elem)) r.error = "controller phy " + std::to_string(i) + " links into no element";
    for (uint16_t o : r.order)
        for (size_t k = 0; k < r.elems[o].phys.size(); ++k)
            if (!linkOk(r.elems[o].phys[k].elem))
                r.error = "phy " + std::to_string(k) + " of element " + std::to_string(o) + " links into no element";
    return r;
}

// ---- Controller phy configuration and PCIe lanes, at their literal offsets -----
struct PhyEntry {
    uint64_t address = 0;
    uint8_t attachedPhy = 0;
    uint8_t byte10 = 0;
    uint8_t byte11 = 0;
    uint32_t devInfo = 0;
};
// Device information word: bits 0..2 the attached device type, 11..16 the port.
inline uint32_t DevInfo(uint8_t type, uint8_t port, uint32_t protocolBits = 0) {
    // For example, type 1 on port 2 with protocol bit 9 gives 1 | 0x1000 | 0x200 = 0x1201. The
    // port is shifted but not masked, so it has to fit its six bits.
    return (type & 7u) | (uint32_t(port) << 11) | protocolBits;
}
// 0xFF in byte11 is what says nothing is attached; an entry of zeros has no address but does not
// carry that mark.
inline PhyEntry Nothing() { return PhyEntry{0, 0, 0, 0xFF, 0}; }

// count is independent of the number of entries, so a test can claim more or fewer phys than the
// table holds. The size is 8 + 24 * 16 = 392 bytes, and entries after the 24th are dropped.
inline std::vector<uint8_t> PhyTable(const std::vector<PhyEntry>& entries, uint32_t count) {
    std::vector<uint8_t> b(392, 0);
    Wr32(b, 0, count);
    for (size_t i = 0; i < entries.size() && i < 24; ++i) {
        const size_t e = 8 + 16 * i;
        Wr64(b, e, entries[i].address);
        b[e + 8] = entries[i].attachedPhy;
        b[e + 10] = entries[i].byte10;
        b[e + 11] = entries[i].byte11;
        Wr32(b, e + 12, entries[i].devInfo);
    }
    return b;
}

// Frames of one kind the library sent, decoded from the IOCTL buffer.
struct SmpSent {
    uint64_t sas;
    uint8_t function;
    uint8_t phy;       // DISCOVER's phy identifier
    uint32_t requestLen;
    uint32_t responseLen;
    uint8_t portByte;  // frame byte 4
};
inline std::vector<SmpSent> SmpFrames(const std::vector<qx::sim::FrameRecord>& frames) {
    std::vector<SmpSent> v;
    for (const auto& f : frames) {
        const auto& b = f.buffer;
        if (b.size() < 188 || b[28] != 7) continue;
        SmpSent s{};
        s.sas = Rd64(b, 28 + 24);
        s.responseLen = Rd32(b, 28 + 40);
        s.requestLen = Rd32(b, 28 + 52);
        s.portByte = b[28 + 4];
        // The response area comes first, so with a 1032-byte response the request starts at 1220,
        // its function is at 1221 and its phy at 1229. 0xEE stands in when the buffer ends
        // earlier, as a 4-byte REPORT GENERAL has no byte 9.
        const size_t req = 188 + s.responseLen;
        s.function = req + 1 < b.size() ? b[req + 1] : 0xEE;
        s.phy = req + 9 < b.size() ? b[req + 9] : 0xEE;
        v.push_back(s);
    }
    return v;
}

// ---- Fabric ends and addresses the tests cable ---------------------------------
inline qx::sim::FabricEnd CtrlEnd(uint8_t phy) { return {qx::sim::FabricEnd::Kind::Controller, 0, 0, phy}; }
inline qx::sim::FabricEnd ExpEnd(uint64_t sas, uint8_t phy) { return {qx::sim::FabricEnd::Kind::Expander, sas, 0, phy}; }
inline qx::sim::FabricEnd DriveEnd(uint16_t id, uint8_t port = 0) {
    return {qx::sim::FabricEnd::Kind::Drive, 0, id, port};
}
inline uint64_t DriveSas(uint16_t id, uint8_t port = 0) {
    // The low byte is port + 1, which keeps a drive's ports apart: drive 21 ends in 1501 on port 0
    // and in 1502 on port 1.
    return 0x5000C50000000000ull | (uint64_t(id) << 8) | (port + 1u);
}
inline uint64_t ExpSas(size_t i) { return 0x500A0B2C00000000ull | (uint64_t(i + 1) << 8); }

// A test fills the model with drives, expanders and links, sets the phy table, calls Start and
// then Topo. ctrl_ points at the controller that sim_ holds.
class TopologyTest : public qxtest::LibraryTest {
protected:
    void SetUp() override {
        qxtest::LibraryTest::SetUp();
        ctrl_ = &sim_->AddHardwareRaid(0).Pci(1, 0, 0);
    }

    qx::sim::Population& Model() { return ctrl_->Firmware().Model(); }

    void AddDrive(uint16_t id, bool dualPort = false, uint8_t intf = QX_PD_INTF_SAS) {
        qx::sim::Drive d;
        d.deviceId = id;
        d.interface = intf;
        d.rawSize = 1u << 30;
        d.sasAddress[0] = DriveSas(id, 0);
        d.sasAddress[1] = dualPort ? DriveSas(id, 1) : 0;
        Model().drives.push_back(d);
    }
    void AddExpander(uint64_t sas, uint8_t phys, std::vector<uint8_t> vacant = {}, bool fanout = false) {
        qx::sim::Expander x;
        x.sasAddress = sas;
        x.phys = phys;
        x.vacantPhys = std::move(vacant);
        x.fanout = fanout;
        Model().fabric.expanders.push_back(x);
    }
    void Link(qx::sim::FabricEnd a, qx::sim::FabricEnd b) {
        Model().fabric.links.push_back({a, b, qx::sim::kLinkRate12G});
    }

    // Starts the library once the test has set the controller up.
    void Start(bool log = true, uint32_t controllers = 1) {
        if (log) EnableFullLog();
        ASSERT_EQ(Init(0, log ? 0 : 1), 0u);
        ASSERT_EQ(list_.count, controllers);
        id_ = list_.ctrlId[0];
    }

    void SetPhyConfig(const std::vector<PhyEntry>& entries, uint32_t count = 24) {
        auto bytes = PhyTable(entries, count);
        // bytes is captured by value because the handler runs after this call has returned.
        // Calling again after Start replaces the answer, which lets one test go through several
        // tables.
        ctrl_->OnDcmd(0x07010000, [bytes](qx::sim::DcmdCall& c) { return qx::sim::AnswerRead(c, bytes); });
    }
    void SetLanes(const std::vector<PhyEntry>& entries) {
        auto bytes = PhyTable(entries, 24);
        ctrl_->Firmware().SetPcieTopology(true);
        ctrl_->OnDcmd(0x0C010000, [bytes](qx::sim::DcmdCall& c) { return qx::sim::AnswerRead(c, bytes); });
    }

    struct Result {
        uint32_t status = 0;
        uint32_t dataSize = 0;
        std::vector<uint8_t> bytes;
        Record rec;
    };
    // The 0xA5 fill shows what the command left untouched. The default size holds the largest
    // record, as totalSize has 16 bits. If nothing was copied, totalSize decodes as 0xA5A5 and
    // rec.error is set, so rec has meaning on success alone.
    Result Topo(uint32_t size = 65536) {
        Result r;
        r.bytes.assign(size, 0xA5);
        QX_CMD_PACKET p = qxtest::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_TOPOLOGY, id_, r.bytes.data(), size);
        r.status = ProcessLibCommand(&p);
        r.dataSize = p.dataSize;
        r.rec = Decode(r.bytes);
        return r;
    }

    qx::sim::Controller* ctrl_ = nullptr;
    uint32_t id_ = 0;
};

}  // namespace qxtopo
