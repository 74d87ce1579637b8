// Controller command 6: the record's header and controller phys, expanders
// walked with SMP through the simulator's fabric, the size protocol, and the
// answers of hostile firmware and expanders.
#include "topology/topology_fixture.h"

namespace qxtopo {
namespace {

constexpr uint64_t kExpA = 0x500A0B2C3D4E5F3Full;
constexpr uint64_t kExpB = 0x500A0B2C3D4E6F3Full;
constexpr uint64_t kExpC = 0x500A0B2C3D4E7F3Full;

class Topology : public TopologyTest {
protected:
    // Controller phys 0..3 as one wide port (port 0) to phys 0..3 of
    // expander A, whose phys 4..11 hold drives 10..17.
    void WidePortFabric() {
        AddExpander(kExpA, 12);
        std::vector<PhyEntry> cfg(24, Nothing());
        for (uint8_t i = 0; i < 4; ++i) {
            Link(CtrlEnd(i), ExpEnd(kExpA, i));
            // Four entries with the same address and port make one wide port; attachedPhy names
            // the expander phy at the far end of the cable. The device information word is 2 + 8 +
            // 64 = 0x4A.
            cfg[i] = PhyEntry{kExpA, i, 0, 0, DevInfo(2, 0, (1u << 3) | (1u << 6))};
        }
        for (uint8_t k = 0; k < 8; ++k) {
            AddDrive(uint16_t(10 + k));
            Link(ExpEnd(kExpA, uint8_t(4 + k)), DriveEnd(uint16_t(10 + k)));
        }
        SetPhyConfig(cfg);
    }

    std::vector<SmpSent> Smp() const { return SmpFrames(sim_->Frames()); }
    // Counts the frames of one SMP function, over all expanders when sas is 0.
    static size_t CountFn(const std::vector<SmpSent>& v, uint8_t fn, uint64_t sas = 0) {
        size_t n = 0;
        for (const auto& s : v) n += s.function == fn && (sas == 0 || s.sas == sas);
        return n;
    }
};

TEST_F(Topology, NothingAttachedIsTheHeaderAlone) {
    std::vector<PhyEntry> cfg(24, Nothing());
    cfg[5] = PhyEntry{0, 0, 0, 0x00, 0};  // no address, but not marked as nothing either
    SetPhyConfig(cfg);
    Start();
    const auto r = Topo(4096);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.dataSize, 200u);
    EXPECT_EQ(r.bytes[0], 1u);
    EXPECT_EQ(Rd16(r.bytes, 2), 200u);
    EXPECT_EQ(r.bytes[7], 24u);
    for (size_t i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.bytes[8 + 8 * i + 4], i == 5 ? 0u : 1u) << "flag bit 0: nothing attached";
        EXPECT_EQ(Rd16(r.bytes, 8 + 8 * i + 2), 0u);
    }
    EXPECT_EQ(r.bytes[200], 0xA5) << "nothing written past totalSize";
}

TEST_F(Topology, WidePortIsOneExpanderWithItsDrives) {
    WidePortFabric();
    Start();
    // Drops the frames of the library's start, so the SMP counts below cover this command alone.
    sim_->ClearFrames();
    const auto r = Topo();
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.rec.error, "");
    EXPECT_EQ(r.dataSize, r.rec.totalSize);
    // The three parts are 200 for the header, 112 for the expander and 352 for the drives, 664
    // bytes together.
    EXPECT_EQ(r.rec.totalSize, 200u + (12 + 2) * 8 + 8 * 44);
    const Element* x = r.rec.Expander(kExpA);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->offset, 200u) << "the first element follows the header";
    EXPECT_EQ(x->type, 2u);
    EXPECT_EQ(x->numPhy, 12u);
    EXPECT_EQ(x->proto, 0x81u) << "device information bits 3 and 6 are protocol bits 7 and 0";
    EXPECT_EQ(r.rec.OfType({2, 3}).size(), 1u) << "four phys of one port lead to one element";
    for (uint8_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(int(i));
        EXPECT_EQ(r.rec.ctrl[i].type, 2u);
        EXPECT_EQ(r.rec.ctrl[i].elem, 200u);
        EXPECT_EQ(r.rec.ctrl[i].phyId, i);
        EXPECT_EQ(x->phys[i].type, 1u) << "the phy facing the controller";
        EXPECT_EQ(x->phys[i].phyId, i);
        EXPECT_EQ(x->phys[i].elem, 0u);
    }
    for (uint8_t k = 0; k < 8; ++k) {
        SCOPED_TRACE(int(k));
        // Expander phy 4 + k holds drive 10 + k. The link is followed by offset, so this checks
        // the phy's entry and the drive's element together.
        const PhyLink& ph = x->phys[4 + k];
        EXPECT_EQ(ph.type, 4u);
        const Element* d = r.rec.At(ph.elem);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->type, 4u);
        EXPECT_EQ(d->deviceId, 10 + k);
        EXPECT_EQ(d->addrCount, 1u);
        EXPECT_EQ(d->addr[0], DriveSas(uint16_t(10 + k)));
        EXPECT_EQ(d->proto, 0x10u) << "SSP target";
    }
    const auto smp = Smp();
    EXPECT_EQ(CountFn(smp, 0x00), 1u) << "one REPORT GENERAL";
    // 12 phys less the 4 that the controller's own entries already describe leave 8 DISCOVER
    // requests. The skipped phys still appear in the record, as checked above.
    EXPECT_EQ(CountFn(smp, 0x10), 8u) << "phys 0..3 were marked visited by the controller pass";
    for (const auto& s : smp) {
        EXPECT_EQ(s.portByte, 1u) << "port 0 as phy identifier: 0 * 2 + 1";
        EXPECT_EQ(s.responseLen, 1032u);
        EXPECT_EQ(s.requestLen, s.function == 0x10 ? 12u : 4u);
    }
}

TEST_F(Topology, SizeProtocolCopiesThePrefix) {
    WidePortFabric();
    Start();
    const auto whole = Topo();
    ASSERT_EQ(whole.status, 0u);
    const uint32_t total = whole.rec.totalSize;
    // With this fabric total is 664, so the sizes are 100, 663, 664 and 665. A short buffer fails
    // with 0x800C but still receives its prefix, and dataSize reports the full size in all four
    // cases.
    struct Case {
        uint32_t size;
        uint32_t status;
    } cases[] = {{100, 0x800C}, {total - 1, 0x800C}, {total, 0}, {total + 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto r = Topo(c.size);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.dataSize, total);
        const size_t copied = std::min<size_t>(c.size, total);
        // The prefix is compared with an earlier call's record, so the same fabric has to give the
        // same bytes from one call to the next.
        EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.begin() + long(copied), whole.bytes.begin()));
        if (c.size > total) {
            EXPECT_EQ(r.bytes[total], 0xA5) << "nothing past totalSize";
        }
    }
}

TEST_F(Topology, NullDataAsksTheSizeOrIsRefused) {
    WidePortFabric();
    Start();
    const uint32_t total = Topo().rec.totalSize;
    sim_->ClearFrames();
    // A null pointer with a nonzero size is an error, and dataSize keeps its 512. With size 0,
    // below, the same pointer is a size query: the status is that of a short buffer and dataSize
    // becomes the total.
    QX_CMD_PACKET refused = qxtest::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_TOPOLOGY, id_, nullptr, 512);
    EXPECT_EQ(ProcessLibCommand(&refused), 0x800Bu);
    EXPECT_EQ(refused.dataSize, 512u);
    EXPECT_TRUE(sim_->Frames().empty()) << "refused before any firmware command";
    QX_CMD_PACKET query = qxtest::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_TOPOLOGY, id_, nullptr, 0);
    EXPECT_EQ(ProcessLibCommand(&query), 0x800Cu);
    EXPECT_EQ(query.dataSize, total);
}

TEST_F(Topology, ConfigurationCountIsClampedOrRefused) {
    // A count a little over 24 is clamped, a count of 300 fails the command, and a smaller one is
    // reported as it stands.
    struct Case {
        uint32_t count;
        uint32_t status;
        uint8_t numCtrlPhy;
        const char* log;
    } cases[] = {
        {30, 0, 24, "iocConfig.count 30 exceeds MAX_PHYS_PER_CONTROLLER (24); clamping"},
        {300, 0x8037, 0, "invalid iocConfig.count 300"},
        {4, 0, 4, nullptr},
    };
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // The table has 24 entries in each case; the count alone changes. The handler is replaced
        // while the library runs, so one Start serves all cases.
        SetPhyConfig(std::vector<PhyEntry>(24, Nothing()), c.count);
        const auto r = Topo(4096);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(r.bytes[7], c.numCtrlPhy);
        }
        if (c.log) {
            EXPECT_NE(Log().find(c.log), std::string::npos);
        }
    }
}

TEST_F(Topology, FirmwareReadFailuresEndTheCommand) {
    // One read fails per case while the others answer normally, so the log text tells which read
    // stopped the command.
    struct Case {
        uint32_t opcode;
        const char* log;
    } cases[] = {
        {0x02010000, "Get PD List failed! rval 0x4"},
        {0x01010000, "QX_GetCtrlInfoFunc failed rval 0x4"},
        {0x07010000, "Send Dcmd IOC FAILED! rval 4"},
        {0x0C010000, "GetPCIeLaneConnection Failed :  rval 0x4"},
    };
    SetPhyConfig(std::vector<PhyEntry>(24, Nothing()));
    // The last case faults the PCIe lane read, so lanes are set up too.
    SetLanes(std::vector<PhyEntry>(24));
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        sim_->InjectFault(0, qx::sim::Fault::FirmwareStatus(0x04).ForOpcode(c.opcode));
        const auto r = Topo(4096);
        EXPECT_EQ(r.status, 4u);
        EXPECT_EQ(r.bytes[0], 0xA5) << "nothing copied";
        EXPECT_NE(Log().find(c.log), std::string::npos);
        // Removes the fault so that the next case meets its own alone.
        sim_->ClearFaults();
    }
}

TEST_F(Topology, DualPortedDriveIsOneElementAndAThirdPathIsDropped) {
    // Expander A (port 0) and expander B (port 1) both reach drive 20's two
    // ports; drive 21 hangs off A on port 0 and off B on both of its ports.
    AddExpander(kExpA, 8);
    AddExpander(kExpB, 8);
    AddDrive(20, true);
    AddDrive(21, true);
    AddDrive(22);
    Link(CtrlEnd(0), ExpEnd(kExpA, 0));
    Link(CtrlEnd(4), ExpEnd(kExpB, 0));
    Link(ExpEnd(kExpA, 1), DriveEnd(20, 0));
    Link(ExpEnd(kExpB, 1), DriveEnd(20, 1));
    Link(ExpEnd(kExpA, 2), DriveEnd(21, 0));
    Link(ExpEnd(kExpB, 2), DriveEnd(21, 1));
    // This reuses the address of the first path through another expander: drive 21, port 0 is
    // 0x5000C50000001501, with 21 as 0x15 and port + 1 as 01. The log line checked below names
    // that address, so B's phy 2 has to be recorded before its phy 3.
    Link(ExpEnd(kExpB, 3), DriveEnd(21, 0));  // a third path
    Link(CtrlEnd(8), DriveEnd(22));
    std::vector<PhyEntry> cfg(24, Nothing());
    // Ports 0, 1 and 2 have one controller phy each. Types 2 and 3 lead to expanders and type 1 to
    // an end device, which the record lists as type 4.
    cfg[0] = PhyEntry{kExpA, 0, 0, 0, DevInfo(2, 0)};
    cfg[4] = PhyEntry{kExpB, 0, 0, 0, DevInfo(3, 1)};
    cfg[8] = PhyEntry{DriveSas(22), 0, 0, 0, DevInfo(1, 2, 1u << 9)};
    SetPhyConfig(cfg);
    Start();
    const auto r = Topo();
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.rec.error, "");
    const Element* d20 = r.rec.Drive(DriveSas(20, 0));
    ASSERT_NE(d20, nullptr);
    EXPECT_EQ(d20->addrCount, 2u);
    EXPECT_EQ(d20->addr[1], DriveSas(20, 1));
    EXPECT_EQ(r.rec.Drive(DriveSas(20, 1)), d20) << "one element for both paths";
    const Element* d21 = r.rec.Drive(DriveSas(21, 0));
    ASSERT_NE(d21, nullptr);
    EXPECT_EQ(d21->addrCount, 2u) << "two paths are kept";
    EXPECT_NE(Log().find("already has 2 paths; path 0x5000C50000001501 not recorded"), std::string::npos);
    const Element* b = r.rec.Expander(kExpB);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->type, 3u);
    EXPECT_EQ(b->phys[3].elem, d21->offset) << "the third path's phy still names the drive";
    const Element* d22 = r.rec.Drive(DriveSas(22));
    ASSERT_NE(d22, nullptr);
    EXPECT_EQ(r.rec.ctrl[8].type, 4u);
    EXPECT_EQ(r.rec.ctrl[8].elem, d22->offset);
    EXPECT_EQ(d22->deviceId, 22u);
    EXPECT_EQ(d22->proto, 0x10u) << "device information bit 9 is SSP target";
    // Six cabled paths, two for drive 20, three for 21 and one for 22, end up in three elements.
    EXPECT_EQ(r.rec.OfType({4}).size(), 3u);
}

TEST_F(Topology, DriveMissingFromTheListHasNoDeviceId) {
    AddExpander(kExpA, 4);
    Link(CtrlEnd(0), ExpEnd(kExpA, 0));
    AddDrive(30);
    Link(ExpEnd(kExpA, 1), DriveEnd(30));
    std::vector<PhyEntry> cfg(24, Nothing());
    cfg[0] = PhyEntry{kExpA, 0, 0, 0, DevInfo(2, 0)};
    SetPhyConfig(cfg);
    // The list answer is all zeros, so drive 30 is absent from it, yet the expander still reports
    // the drive. Its element is created all the same, and deviceId reads 0xFFFF because no list
    // entry matches the address.
    ctrl_->OnDcmd(0x02010000, [](qx::sim::DcmdCall& c) {
        std::vector<uint8_t> empty(6152, 0);
        return qx::sim::AnswerRead(c, empty);
    });
    Start();
    const auto r = Topo();
    ASSERT_EQ(r.status, 0u);
    const Element* d = r.rec.Drive(DriveSas(30));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->deviceId, 0xFFFFu);
}

TEST_F(Topology, LoopOfExpandersIsWalkedOnceEach) {
    // A on the controller, A-B, B-C and C-A: a loop of three.
    AddExpander(kExpA, 6);
    AddExpander(kExpB, 6);
    AddExpander(kExpC, 6);
    Link(CtrlEnd(0), ExpEnd(kExpA, 0));
    Link(ExpEnd(kExpA, 1), ExpEnd(kExpB, 0));
    Link(ExpEnd(kExpB, 1), ExpEnd(kExpC, 0));
    // Closes the loop: from C the walk reaches A, which already has an element, and has to link to
    // it instead of walking it again.
    Link(ExpEnd(kExpC, 1), ExpEnd(kExpA, 2));
    AddDrive(40);
    // The drive is on C's last phy, so it is found only if the walk goes to the end of the third
    // expander.
    Link(ExpEnd(kExpC, 5), DriveEnd(40));
    std::vector<PhyEntry> cfg(24, Nothing());
    cfg[0] = PhyEntry{kExpA, 0, 0, 0, DevInfo(2, 0)};
    SetPhyConfig(cfg);
    Start();
    sim_->ClearFrames();
    const auto r = Topo();
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.rec.error, "");
    EXPECT_EQ(r.rec.OfType({2, 3}).size(), 3u);
    const auto smp = Smp();
    EXPECT_EQ(CountFn(smp, 0x00), 3u);
    std::map<std::pair<uint64_t, uint8_t>, int> asked;
    for (const auto& s : smp)
        if (s.function == 0x10) ++asked[{s.sas, s.phy}];
    for (const auto& [k, n] : asked) EXPECT_EQ(n, 1) << std::hex << k.first << " phy " << int(k.second);
    // 18 phys less A's phy 0, which the controller's entry already covers, give 17 requests.
    EXPECT_EQ(asked.size(), 5u + 6u + 6u) << "A's phy 0 faces the controller";
    // Every cable appears from both ends.
    const Element* a = r.rec.Expander(kExpA);
    const Element* b = r.rec.Expander(kExpB);
    const Element* c = r.rec.Expander(kExpC);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->phys[1].elem, b->offset);
    EXPECT_EQ(b->phys[0].elem, a->offset);
    // phyId is the phy at the other end of the cable: B's phy 0 goes to A's phy 1.
    EXPECT_EQ(b->phys[0].phyId, 1u);
    EXPECT_EQ(c->phys[1].elem, a->offset);
    EXPECT_EQ(a->phys[2].elem, c->offset);
    EXPECT_EQ(a->phys[2].phyId, 1u);
    EXPECT_EQ(c->phys[0].elem, b->offset);
    EXPECT_EQ(r.rec.At(c->phys[5].elem)->addr[0], DriveSas(40));
}

TEST_F(Topology, VacantAndMissingPhysAreNothingAttached) {
    AddExpander(kExpA, 6, {2, 3});
    Link(CtrlEnd(0), ExpEnd(kExpA, 0));
    AddDrive(50);
    Link(ExpEnd(kExpA, 4), DriveEnd(50));
    std::vector<PhyEntry> cfg(24, Nothing());
    cfg[0] = PhyEntry{kExpA, 0, 0, 0, DevInfo(2, 0)};
    SetPhyConfig(cfg);
    // REPORT GENERAL claims 8 phys: 6 and 7 answer "phy does not exist".
    ctrl_->OnFrame(7, [](qx::sim::FrameCall& c) -> uint8_t {
        auto req = c.Area(1);
        if (req.size() >= 2 && req[1] == 0x00) {
            std::vector<uint8_t> r(32, 0);
            // 0x41 marks an SMP response, and byte 9 is the number of phys. The other bytes stay
            // 0, so the function result reads as accepted.
            r[0] = 0x41;
            r[9] = 8;
            std::copy(r.begin(), r.end(), c.Area(0).begin());
            c.SetReturned(32);
            return 0;
        }
        // Other SMP functions go to the simulator's registered handler, which knows a fabric of 6
        // phys and so answers for phys 6 and 7 that they do not exist. It is fetched from the
        // global registry because this lambda has taken its place on the controller.
        return qx::sim::Registry::Global().FindFrame(7)->operator()(c);
    });
    Start();
    const auto r = Topo();
    EXPECT_EQ(r.status, 0u) << "vacant and missing phys are normal answers";
    const Element* a = r.rec.Expander(kExpA);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->numPhy, 8u);
    // Phys 1 and 5 have no cable, 2 and 3 are vacant, 6 and 7 lie beyond the real count; the
    // record shows them alike. Phy 0 faces the controller and phy 4 has the drive.
    for (uint8_t p : {1, 2, 3, 5, 6, 7}) {
        SCOPED_TRACE(int(p));
        EXPECT_EQ(a->phys[p].type, 0u);
        EXPECT_EQ(a->phys[p].elem, 0u);
    }
    EXPECT_EQ(a->phys[4].type, 4u);
}

}  // namespace
}  // namespace qxtopo
