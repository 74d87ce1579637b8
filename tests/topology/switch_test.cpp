// Managed PCIe switches: the controller's lanes to them, their slots from the
// extended enclosure list (written here at its literal offsets), the drives
// in the slots, and entries that do not hold what they claim.
#include "topology/topology_fixture.h"

namespace qxtopo {
namespace {

constexpr uint64_t kSwA = 0x500A0B2C5A000001ull;
constexpr uint64_t kSwB = 0x500A0B2C5B000001ull;
constexpr uint16_t kHandleA = 0x01F0, kHandleB = 0x01F1;

// One entry of the extended enclosure list.
struct ExtEntry {
    uint32_t size = 0;  // 0: 30 + 2 per slot id given
    uint16_t handle = 0;
    uint16_t slotCount = 0;
    uint8_t type = 7;
    std::vector<uint16_t> ids;
};

// Builds an 8-byte header, with the total length at 0 and the entry count at 4, and then the
// entries back to back. A countOverride of 0 means the real count, so this helper cannot claim an
// empty list for entries it holds.
std::vector<uint8_t> ExtList(const std::vector<ExtEntry>& entries, uint32_t countOverride = 0) {
    std::vector<uint8_t> b(8, 0);
    for (const auto& e : entries) {
        const size_t at = b.size();
        // One id gives 30 + 2 = 32 bytes and four give 38; no ids would give 30 and is raised to
        // 32. A size set by the test is written unchanged, even a false one such as 16.
        const uint32_t size = e.size ? e.size : std::max<uint32_t>(32, uint32_t(30 + 2 * e.ids.size()));
        // Room for 32 bytes is made even when a smaller size is claimed; otherwise the write at
        // byte 21 would land outside the vector.
        b.resize(at + std::max<size_t>(size, 32), 0);
        Wr32(b, at, size);
        Wr16(b, at + 6, e.handle);
        Wr16(b, at + 8, e.slotCount);
        b[at + 21] = e.type;
        // The vector ends where this entry ends, so ids that do not fit are dropped: a 32-byte
        // entry keeps its first id at bytes 30 and 31, and a second would need bytes 32 and 33.
        for (size_t k = 0; k < e.ids.size() && at + 30 + 2 * k + 2 <= b.size(); ++k) Wr16(b, at + 30 + 2 * k, e.ids[k]);
    }
    Wr32(b, 0, uint32_t(b.size()));
    Wr32(b, 4, countOverride ? countOverride : uint32_t(entries.size()));
    return b;
}

class Switches : public TopologyTest {
protected:
    void AddNvme(uint16_t id) { AddDrive(id, false, QX_PD_INTF_NVME); }
    // The extended list answered with `list`; drive information of the
    // switch handles carries the switch addresses, of `failIds` fails.
    void Serve(std::vector<uint8_t> list, std::set<uint16_t> failIds = {}) {
        // Mailbox byte 0 selects the list: 1 gets the test's bytes, other values go to the
        // simulator's own handler. The lambda holds a copy of the list, because it runs after
        // Serve has returned.
        ctrl_->OnDcmd(0x09010000, [list](qx::sim::DcmdCall& c) {
            if (c.mbox[0] == 1) return qx::sim::AnswerRead(c, list);
            return (*qx::sim::Registry::Global().FindDcmd(0x09010000))(c);
        });
        ctrl_->OnDcmd(0x02020000, [failIds](qx::sim::DcmdCall& c) {
            const uint16_t id = uint16_t(c.mbox[0] | (c.mbox[1] << 8));
            // Tested before the switch handles, so that a test can make the read of a switch fail
            // as well as that of a drive.
            if (failIds.count(id)) return qx::sim::DcmdResult{0x0C, 0};
            if (id == kHandleA || id == kHandleB) {
                std::vector<uint8_t> info(512, 0);
                Wr16(info, 0, id);
                Wr64(info, 200, id == kHandleA ? kSwA : kSwB);
                return qx::sim::AnswerRead(c, info);
            }
            return (*qx::sim::Registry::Global().FindDcmd(0x02020000))(c);
        });
    }
    // Controller phy i as a PCIe lane to `address` of PCIe device type
    // `pcieType` (1 switch, 3 end device), in port `port`.
    void Lanes(const std::vector<std::tuple<uint8_t, uint64_t, uint8_t, uint8_t>>& lanes) {
        std::vector<PhyEntry> cfg(24, Nothing()), pcie(24);
        for (const auto& [i, address, pcieType, port] : lanes) {
            cfg[i] = PhyEntry{0, 0, 0, 0, DevInfo(0, port)};  // no SAS address, not "nothing attached"
            // The device type sits from bit 2 of byte 10: 1 becomes 4 and 3 becomes 12.
            pcie[i] = PhyEntry{address, uint8_t(i), uint8_t(pcieType << 2), 0, 0};
        }
        SetPhyConfig(cfg);
        SetLanes(pcie);
    }
    size_t InfoReads(uint16_t id) const {
        size_t n = 0;
        for (const auto& f : sim_->Frames())
            n += f.opcode == 0x02020000 && (f.mbox[0] | (f.mbox[1] << 8)) == id;
        return n;
    }
};

// The element has one phy per slot and none for the lane to the controller. Were the lane counted,
// numPhy would be 5 or the drives would shift by one slot.
TEST_F(Switches, UpstreamLaneSpendsNoSlot) {
    for (uint16_t id = 80; id < 84; ++id) AddNvme(id);
    Serve(ExtList({{0, kHandleA, 4, 7, {80, 81, 82, 83}}}));
    Lanes({{2, kSwA, 1, 3}});
    Start();
    const auto r = Topo();
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.rec.error, "");
    EXPECT_EQ(r.rec.ctrl[2].type, 6u);
    EXPECT_EQ(r.rec.ctrl[2].phyId, 2u);
    const Element* sw = r.rec.Expander(kSwA);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(r.rec.ctrl[2].elem, sw->offset);
    EXPECT_EQ(sw->type, 6u);
    ASSERT_EQ(sw->numPhy, 4u);
    for (uint8_t slot = 0; slot < 4; ++slot) {
        SCOPED_TRACE(int(slot));
        EXPECT_EQ(sw->phys[slot].type, 5u);
        EXPECT_EQ(sw->phys[slot].phyId, slot);
        const Element* d = r.rec.At(sw->phys[slot].elem);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->type, 4u);
        EXPECT_EQ(d->deviceId, 80 + slot);
        EXPECT_EQ(d->addr[0], DriveSas(uint16_t(80 + slot)));
        EXPECT_EQ(d->proto, 0u) << "reached over PCIe";
    }
}

// An element is 16 bytes plus 8 per phy, so a switch with no slots takes bytes 200 to 215, the
// drive starts at 216 and its 44 bytes bring the total to 260.
TEST_F(Switches, SwitchWithNoSlotsStillTakesItsHeader) {
    AddNvme(90);
    Serve(ExtList({{0, kHandleA, 0, 7, {}}}));
    Lanes({{0, kSwA, 1, 0}, {1, DriveSas(90), 3, 1}});
    Start();
    const auto r = Topo();
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.rec.error, "");
    EXPECT_EQ(r.rec.ctrl[0].elem, 200u);
    EXPECT_EQ(r.rec.ctrl[1].elem, 216u) << "the next element follows the switch's 16 bytes";
    EXPECT_EQ(r.rec.ctrl[1].type, 5u);
    const Element* d = r.rec.At(216);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->deviceId, 90u);
    EXPECT_EQ(r.rec.totalSize, 200u + 16u + 44u);
}

TEST_F(Switches, EntryIsReadOnlyAsFarAsItReaches) {
    // A 32-byte entry holds one slot id (bytes 30..31) however many slots it
    // claims; the bytes after it are the next entry's size (32 = id 32).
    AddNvme(80);
    // Drive 32 really exists, so an overread would find a valid drive and record it instead of
    // passing unnoticed as a failed read.
    AddNvme(32);
    Serve(ExtList({{32, kHandleA, 4, 7, {80}}, {32, 0x0101, 0, 1, {}}}));
    Lanes({{0, kSwA, 1, 0}});
    Start();
    sim_->ClearFrames();
    const auto r = Topo();
    ASSERT_EQ(r.status, 0u);
    const Element* sw = r.rec.Expander(kSwA);
    ASSERT_NE(sw, nullptr);
    ASSERT_EQ(sw->numPhy, 4u);
    EXPECT_EQ(sw->phys[0].type, 5u);
    for (uint8_t slot = 1; slot < 4; ++slot) {
        EXPECT_EQ(sw->phys[slot].type, 0u) << int(slot);
        EXPECT_EQ(sw->phys[slot].elem, 0u) << int(slot);
    }
    EXPECT_EQ(r.rec.Drive(DriveSas(32)), nullptr);
    EXPECT_EQ(InfoReads(32), 0u) << "no slot id read from beyond the entry";
    EXPECT_NE(Log().find("holds 1 slot ids; slots from 1 not recorded"), std::string::npos);
}

TEST_F(Switches, LaterEntryDoesNotGrowTheElement) {
    // Two entries for the same switch: the element is made with the 2 slots
    // of the first; the second's 6 must not write past it into the drives.
    for (uint16_t id = 80; id < 86; ++id) AddNvme(id);
    // The element spans bytes 200 to 231: 16 bytes and two phys of 8. Slot 2 of the second entry
    // would be written at 216 + 2 * 8 = 232, which belongs to the next element.
    Serve(ExtList({{0, kHandleA, 2, 7, {80, 81}}, {0, kHandleA, 6, 7, {82, 83, 84, 85, 80, 81}}}));
    Lanes({{0, kSwA, 1, 0}});
    Start();
    const auto r = Topo();
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.rec.error, "");
    const Element* sw = r.rec.Expander(kSwA);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->numPhy, 2u) << "numPhy never grows";
    // The second entry has 82 and 83 in slots 0 and 1, so these two checks also show that it does
    // not replace links already made.
    EXPECT_EQ(r.rec.At(sw->phys[0].elem)->deviceId, 80u);
    EXPECT_EQ(r.rec.At(sw->phys[1].elem)->deviceId, 81u);
    EXPECT_EQ(r.rec.OfType({4}).size(), 2u);
    EXPECT_NE(Log().find("lists 6 slots, its element holds 2"), std::string::npos);
}

TEST_F(Switches, SlotCountAbove128IsClamped) {
    // 0xFFFF marks a slot as empty. All 200 ids are present in the entry (30 + 400 = 430 bytes),
    // so it is the limit of 128 and not the entry's length that ends the slots.
    std::vector<uint16_t> ids(200, 0xFFFF);
    AddNvme(100);
    ids[127] = 100;
    ids[150] = 100;
    Serve(ExtList({{0, kHandleA, 200, 7, ids}}));
    Lanes({{0, kSwA, 1, 0}});
    Start();
    const auto r = Topo();
    ASSERT_EQ(r.status, 0u);
    const Element* sw = r.rec.Expander(kSwA);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->numPhy, 128u);
    EXPECT_EQ(sw->phys[127].type, 5u);
    EXPECT_EQ(sw->phys[126].type, 0u) << "an empty slot keeps type 0";
    EXPECT_EQ(sw->phys[126].elem, 0u);
    const Element* d = r.rec.Drive(DriveSas(100));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->addrCount, 1u) << "slot 150 is past the 128 explored";
    EXPECT_NE(Log().find("slotCount 200 exceeds QX_TOPO_EXPANDER_MAX_PHY (128); clamping"), std::string::npos);
}

TEST_F(Switches, EachSwitchGetsItsOwnSlots) {
    for (uint16_t id = 80; id < 84; ++id) AddNvme(id);
    Serve(ExtList({{0, kHandleA, 2, 7, {80, 81}}, {0, kHandleB, 2, 7, {82, 83}}}));
    Lanes({{0, kSwA, 1, 0}, {4, kSwB, 1, 1}});
    Start();
    const auto r = Topo();
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.rec.error, "");
    const Element* a = r.rec.Expander(kSwA);
    const Element* b = r.rec.Expander(kSwB);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(r.rec.ctrl[0].elem, a->offset);
    EXPECT_EQ(r.rec.ctrl[4].elem, b->offset);
    EXPECT_EQ(r.rec.At(a->phys[0].elem)->deviceId, 80u);
    EXPECT_EQ(r.rec.At(a->phys[1].elem)->deviceId, 81u);
    EXPECT_EQ(r.rec.At(b->phys[0].elem)->deviceId, 82u);
    EXPECT_EQ(r.rec.At(b->phys[1].elem)->deviceId, 83u);
    for (const Element* d : r.rec.OfType({4})) EXPECT_EQ(d->addrCount, 1u) << d->deviceId;
}

// One failed slot does not cost the record: it is still copied and decodes, while the status
// reports the failure. A failed read of the switch itself is harsher, as
// UnreadableSwitchHandleEndsTheCommand shows.
TEST_F(Switches, SlotWithoutDriveInformationHasNoElementAndFails) {
    for (uint16_t id = 80; id < 83; ++id) AddNvme(id);
    Serve(ExtList({{0, kHandleA, 3, 7, {80, 81, 82}}}), {81});
    Lanes({{0, kSwA, 1, 0}});
    Start();
    const auto r = Topo();
    EXPECT_EQ(r.status, 0x0Cu) << "the failed read's status sticks";
    ASSERT_EQ(r.rec.error, "");
    const Element* sw = r.rec.Expander(kSwA);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->phys[1].type, 5u) << "something is in the slot";
    EXPECT_EQ(sw->phys[1].phyId, 1u);
    EXPECT_EQ(sw->phys[1].elem, 0u);
    EXPECT_NE(r.rec.At(sw->phys[2].elem), nullptr) << "the other slots are still recorded";
    EXPECT_EQ(r.rec.OfType({4}).size(), 2u);
}

// Each bad entry ends the walk over the list but not the command: what was recorded from earlier
// entries stays, and the switch on phy 0 keeps its element.
TEST_F(Switches, MalformedEntriesStopTheWalk) {
    AddNvme(80);
    AddNvme(81);
    struct Case {
        const char* name;
        std::vector<uint8_t> list;
        size_t recorded;  // slots of the switch recorded
        const char* log;
    } cases[] = {
        {"an entry smaller than 32 bytes", ExtList({{16, kHandleA, 1, 7, {80}}}), 0,
         "sizeOfThisEnclInfo 16 < struct size 32 at entry 0; aborting"},
        {"more entries counted than present", ExtList({{0, kHandleA, 1, 7, {80}}}, 3), 1,
         "encl entry 1 overruns buffer; aborting"},
        {"an entry that runs past the list", [] {
             auto l = ExtList({{0, kHandleA, 1, 7, {80}}, {0, kHandleA, 2, 7, {80, 81}}});
             // The first entry takes 32 bytes after the 8-byte header, so this overwrites the size
             // of the second, which really has 34, with one far past the end of the list.
             Wr32(l, 8 + 32, 4000);
             return l;
         }(), 1, "advance past buffer end at entry 1; aborting"},
    };
    Lanes({{0, kSwA, 1, 0}});
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Serve(c.list);
        const auto r = Topo();
        ASSERT_EQ(r.rec.error, "");
        const Element* sw = r.rec.At(r.rec.ctrl[0].elem);  // address 0 when no entry could be read
        // Elements start at offset 200, so a phy left without a link (elem 0) gives null and stops
        // the test here.
        ASSERT_NE(sw, nullptr);
        EXPECT_EQ(sw->type, 6u);
        size_t n = 0;
        for (const auto& p : sw->phys) n += p.type == 5;
        EXPECT_EQ(n, c.recorded);
        EXPECT_NE(Log().find(c.log), std::string::npos);
    }
}

// The read of the switch's own information fails, so its address is not known. The status is
// 0x800B, not the 0x0C that the firmware gave, and no partial record is returned.
TEST_F(Switches, UnreadableSwitchHandleEndsTheCommand) {
    Serve(ExtList({{0, kHandleA, 1, 7, {80}}}), {kHandleA});
    Lanes({{0, kSwA, 1, 0}});
    Start();
    const auto r = Topo();
    EXPECT_EQ(r.status, 0x800Bu);
    EXPECT_EQ(r.bytes[0], 0xA5) << "nothing copied";
    EXPECT_NE(Log().find("[pTopoEx] is null"), std::string::npos);
}

}  // namespace
}  // namespace qxtopo
