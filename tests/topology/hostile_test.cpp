// Hostile and limit answers: phy numbers beyond an element, records that
// outgrow their 16-bit offsets, a full expander list, SMP responses that
// are not successful answers, and the status that the first failure leaves.
#include "topology/topology_fixture.h"

namespace qxtopo {
namespace {

constexpr uint64_t kExpA = 0x500A0B2C3D4E5F3Full;
constexpr uint64_t kExpB = 0x500A0B2C3D4E6F3Full;


// What an override does to the simulator's answer of one SMP request.
struct Tamper {
    uint64_t sas = 0;
    uint8_t function = 0x10;
    int phy = -1;  // DISCOVER's phy; -1 any
    std::function<uint8_t(qx::sim::FrameCall&)> apply;
};

class Hostile : public TopologyTest {
protected:
    // `count` expanders of `phys` phys in a chain (phy 1 to the next one's
    // phy 0), the first on controller phy 0.
    void Cascade(size_t count, uint8_t phys) {
        for (size_t i = 0; i < count; ++i) AddExpander(ExpSas(i), phys);
        Link(CtrlEnd(0), ExpEnd(ExpSas(0), 0));
        for (size_t i = 0; i + 1 < count; ++i) Link(ExpEnd(ExpSas(i), 1), ExpEnd(ExpSas(i + 1), 0));
        std::vector<PhyEntry> cfg(24, Nothing());
        cfg[0] = PhyEntry{ExpSas(0), 0, 0, 0, DevInfo(2, 0)};
        SetPhyConfig(cfg);
    }
    // Lets the simulator's expanders answer, then lets the tampering change
    // what one request gets back.
    void TamperWith(std::vector<Tamper> t) {
        ctrl_->OnFrame(7, [t](qx::sim::FrameCall& c) -> uint8_t {
            const uint8_t st = (*qx::sim::Registry::Global().FindFrame(7))(c);
            const uint64_t sas = Rd64(std::vector<uint8_t>(c.frame.begin(), c.frame.end()), 24);
            const auto req = c.Area(1);
            for (const auto& x : t) {
                if (req.size() < 2 || x.sas != sas || req[1] != x.function) continue;
                if (x.function == 0x10 && x.phy >= 0 && (req.size() < 10 || req[9] != x.phy)) continue;
                return x.apply(c);
            }
            return st;
        });
    }

    // Expander A (8 phys) on controller phy 0, port 0: drives 60..62 on
    // phys 1..3, expander B (4 phys) on phy 4 with drive 63 on its phy 1;
    // drive 64 on controller phy 8 (port 1).
    void TwoLevelFabric() {
        AddExpander(kExpA, 8);
        AddExpander(kExpB, 4);
        Link(CtrlEnd(0), ExpEnd(kExpA, 0));
        for (uint16_t k = 0; k < 3; ++k) {
            AddDrive(uint16_t(60 + k));
            Link(ExpEnd(kExpA, uint8_t(1 + k)), DriveEnd(uint16_t(60 + k)));
        }
        Link(ExpEnd(kExpA, 4), ExpEnd(kExpB, 0));
        AddDrive(63);
        Link(ExpEnd(kExpB, 1), DriveEnd(63));
        AddDrive(64);
        Link(CtrlEnd(8), DriveEnd(64));
        std::vector<PhyEntry> cfg(24, Nothing());
        cfg[0] = PhyEntry{kExpA, 0, 0, 0, DevInfo(2, 0)};
        cfg[8] = PhyEntry{DriveSas(64), 0, 0, 0, DevInfo(1, 1)};
        SetPhyConfig(cfg);
    }
};

// Phy numbers the devices give are written only below the numPhy an element
// was created with: on the literal reading the entry lands in the element
// created after it.
TEST_F(Hostile, PhyNumbersBeyondTheElementAreDropped) {
    struct Case {
        const char* name;
        bool viaDiscover;
    } cases[] = {{"controller configuration's attached phy", false}, {"DISCOVER's attached phy", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qx::QX_ResetLibraryStateForTests();
        Model() = qx::sim::Population{};
        AddExpander(kExpA, 4);
        AddExpander(kExpB, 2);
        AddDrive(70);
        std::vector<PhyEntry> cfg(24, Nothing());
        cfg[0] = PhyEntry{kExpA, 0, 0, 0, DevInfo(2, 0)};
        Link(CtrlEnd(0), ExpEnd(kExpA, 0));
        if (!c.viaDiscover) {
            // Phy 1: drive 70 directly (created after A); phy 2: A again,
            // claiming A's phy 4 of 4.
            Link(CtrlEnd(1), DriveEnd(70));
            cfg[1] = PhyEntry{DriveSas(70), 0, 0, 0, DevInfo(1, 1)};
            cfg[2] = PhyEntry{kExpA, 4, 0, 0, DevInfo(2, 0)};
            ctrl_->OnFrame(7, nullptr);
        } else {
            // A phy 1 to B; A phy 2 to drive 70 (created after B); A phy 3
            // to B again, its answer claiming B's phy 2 of 2.
            Link(ExpEnd(kExpA, 1), ExpEnd(kExpB, 0));
            Link(ExpEnd(kExpA, 2), DriveEnd(70));
            Link(ExpEnd(kExpA, 3), ExpEnd(kExpB, 1));
            TamperWith({{kExpA, 0x10, 3, [](qx::sim::FrameCall& f) -> uint8_t {
                             f.Area(0)[32] = 2;
                             return 0;
                         }}});
        }
        SetPhyConfig(cfg);
        Start();
        const auto r = Topo();
        EXPECT_EQ(r.status, 0u);
        ASSERT_EQ(r.rec.error, "");
        const Element* d = r.rec.Drive(DriveSas(70));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->type, 4u);
        EXPECT_EQ(d->deviceId, 70u);
        EXPECT_EQ(d->addrCount, 1u);
        EXPECT_NE(Log().find(c.viaDiscover ? "phy 2 is beyond the 2 phys" : "phy 4 is beyond the 4 phys"),
                  std::string::npos);
    }
}

// 34 expanders of 255 phys in a cascade need 34 x 2056 bytes: only those
// that fit below the 16-bit offsets are recorded.
TEST_F(Hostile, RecordThatOutgrowsItsOffsetsEndsConsistently) {
    constexpr size_t kCount = 34;
    Cascade(kCount, 255);
    Start();
    const auto r = Topo();
    EXPECT_EQ(r.status, 0x8037u);
    ASSERT_EQ(r.rec.error, "");
    EXPECT_EQ(r.dataSize, r.rec.totalSize);
    const auto xs = r.rec.OfType({2});
    ASSERT_EQ(xs.size(), (65535u - 200u) / 2056u) << "as many as fit";
    EXPECT_LE(r.rec.totalSize, 65535u);
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(xs[i]->sas, ExpSas(i));
        EXPECT_EQ(xs[i]->phys[1].elem, xs[i + 1]->offset);
    }
    EXPECT_EQ(xs.back()->phys[1].type, 2u) << "the phy keeps what it saw";
    EXPECT_EQ(xs.back()->phys[1].elem, 0u) << "but links to nothing";
    EXPECT_NE(Log().find("passes the record limit"), std::string::npos);
}

// 130 small expanders in a cascade: the list holds 128, the rest are left
// out with their log line, the walk ends and the status says it is partial.
TEST_F(Hostile, FullExpanderListEndsWithInvalidFirmwareData) {
    constexpr size_t kCount = 130;
    Cascade(kCount, 2);
    Start();
    sim_->ClearFrames();
    const auto r = Topo();
    EXPECT_EQ(r.status, 0x8037u);
    ASSERT_EQ(r.rec.error, "");
    const auto xs = r.rec.OfType({2});
    ASSERT_EQ(xs.size(), 128u);
    EXPECT_EQ(xs.back()->phys[1].type, 2u);
    EXPECT_EQ(xs.back()->phys[1].elem, 0u);
    EXPECT_NE(Log().find("expander list full (128/128); dropping SAS addr 0x500A0B2C00008100"), std::string::npos);
    // Offset 0 is never followed: nothing is asked of an address outside the
    // fabric, and no visit looks for an expander that is not listed.
    std::set<uint64_t> known;
    for (size_t i = 0; i < kCount; ++i) known.insert(ExpSas(i));
    for (const auto& s : SmpFrames(sim_->Frames())) EXPECT_TRUE(known.count(s.sas)) << std::hex << s.sas;
    EXPECT_EQ(Log().find("SetExpanderVisited: PHY NOT FOUND"), std::string::npos);
}

// SMP answers that are not successful responses count as nothing attached;
// the first failure is the command's status and the rest of the walk goes on.
TEST_F(Hostile, FailedSmpAnswersAreNothingAttachedAndTheFirstFailureSticks) {
    auto result = [](uint8_t v) {
        return [v](qx::sim::FrameCall& f) -> uint8_t {
            f.Area(0)[2] = v;
            f.SetDeviceStatus(v);
            return 0;
        };
    };
    struct Case {
        const char* name;
        Tamper tamper;
        uint32_t status;
        bool bLost;        // B has no element
        int driveLost;     // the drive (60..63) that is not recorded, -1 none
    } cases[] = {
        {"DISCOVER function failed", {kExpA, 0x10, 2, result(0x02)}, 0x8037, false, 61},
        {"DISCOVER answered by a request frame",
         {kExpA, 0x10, 2, [](qx::sim::FrameCall& f) -> uint8_t { f.Area(0)[0] = 0x40; return 0; }}, 0x8037, false, 61},
        {"DISCOVER answered for another function",
         {kExpA, 0x10, 2, [](qx::sim::FrameCall& f) -> uint8_t { f.Area(0)[1] = 0x00; return 0; }}, 0x8037, false, 61},
        {"SMP status without a failed result",
         {kExpA, 0x10, 2, [](qx::sim::FrameCall& f) -> uint8_t { f.SetDeviceStatus(0x02); return 0; }}, 0x8037, false,
         61},
        {"DISCOVER response too short",
         {kExpA, 0x10, 2, [](qx::sim::FrameCall& f) -> uint8_t { f.SetReturned(16); return 0; }}, 0x8037, false, 61},
        {"REPORT GENERAL function failed", {kExpB, 0x00, -1, result(0x02)}, 0x8037, true, 63},
        {"DISCOVER transport failure", {kExpA, 0x10, 2, [](qx::sim::FrameCall&) -> uint8_t { return 0x0C; }}, 0x0C,
         true, 61},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qx::QX_ResetLibraryStateForTests();
        Model() = qx::sim::Population{};
        TwoLevelFabric();
        TamperWith({c.tamper});
        Start();
        const auto r = Topo();
        EXPECT_EQ(r.status, c.status);
        ASSERT_EQ(r.rec.error, "");
        EXPECT_EQ(r.dataSize, r.rec.totalSize) << "the partial record is returned";
        const Element* a = r.rec.Expander(kExpA);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(r.rec.Expander(kExpB) == nullptr, c.bLost);
        for (uint16_t id = 60; id <= 64; ++id) {
            SCOPED_TRACE(id);
            // A transport failure leaves A's later phys (and so B) unexplored.
            const bool lost = id == c.driveLost || (c.status == 0x0C && id >= 61 && id <= 63) ||
                              (c.bLost && id == 63);
            EXPECT_EQ(r.rec.Drive(DriveSas(id)) == nullptr, lost);
        }
        if (c.status == 0x8037 && c.driveLost == 61) {
            EXPECT_EQ(a->phys[2].type, 0u) << "counts as nothing attached";
            EXPECT_EQ(a->phys[2].elem, 0u);
        }
        if (c.bLost && c.status == 0x8037) {
            EXPECT_EQ(a->phys[4].type, 0u) << "an expander that does not report its phys is not one";
            EXPECT_EQ(a->phys[4].elem, 0u);
        }
        EXPECT_NE(r.rec.Drive(DriveSas(64)), nullptr) << "the controller's other phys are still recorded";
    }
}

TEST_F(Hostile, SizeStatusComesBeforeAWalkFailure) {
    TwoLevelFabric();
    TamperWith({{kExpA, 0x10, 2, [](qx::sim::FrameCall& f) -> uint8_t {
                     f.Area(0)[2] = 0x02;
                     return 0;
                 }}});
    Start();
    const auto whole = Topo();
    ASSERT_EQ(whole.status, 0x8037u);
    const auto r = Topo(300);
    EXPECT_EQ(r.status, 0x800Cu);
    EXPECT_EQ(r.dataSize, whole.rec.totalSize);
    EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), whole.bytes.begin()));
}

// A walk that also ran out of memory gives no size to retry with, whichever
// failure came first: that one is the status, and dataSize what was copied.
TEST_F(Hostile, OutOfMemoryAfterAWalkFailureIsNoSizeAnswer) {
    TwoLevelFabric();
    TamperWith({{kExpA, 0x10, 2, [](qx::sim::FrameCall& f) -> uint8_t {
                     f.Area(0)[2] = 0x02;
                     return 0;
                 }}});
    Start(false);
    namespace pt = qx::plat::testing;
    pt::ResetAllocFaults();
    const auto whole = Topo(300);
    ASSERT_EQ(whole.status, 0x800Cu);
    const uint64_t calls = pt::AllocCalls();
    size_t afterTheFailure = 0;
    for (uint64_t nth = 1; nth <= calls; ++nth) {
        SCOPED_TRACE(nth);
        pt::ResetAllocFaults();
        pt::FailAllocNth(nth);
        const auto r = Topo(300);
        pt::ResetAllocFaults();
        EXPECT_TRUE(r.status == 0x8015u || r.status == 0x8037u) << std::hex << r.status;
        EXPECT_LE(r.dataSize, 300u);
        afterTheFailure += r.status == 0x8037u;
    }
    EXPECT_GT(afterTheFailure, 0u) << "some allocations come after the failed DISCOVER";
}

// Whichever failure comes first stays the status: a transport status, or
// the function failure before it.
TEST_F(Hostile, FirstFailureStaysWhateverItsKind) {
    constexpr uint64_t kExpC = 0x500A0B2C3D4E8F3Full;
    TwoLevelFabric();
    AddExpander(kExpC, 4);
    AddDrive(65);
    Link(CtrlEnd(12), ExpEnd(kExpC, 0));
    Link(ExpEnd(kExpC, 1), DriveEnd(65));
    std::vector<PhyEntry> cfg(24, Nothing());
    cfg[0] = PhyEntry{kExpA, 0, 0, 0, DevInfo(2, 0)};
    cfg[8] = PhyEntry{DriveSas(64), 0, 0, 0, DevInfo(1, 1)};
    cfg[12] = PhyEntry{kExpC, 0, 0, 0, DevInfo(2, 2)};
    SetPhyConfig(cfg);
    auto transport = [](qx::sim::FrameCall&) -> uint8_t { return 0x0C; };
    auto failed = [](qx::sim::FrameCall& f) -> uint8_t {
        f.Area(0)[2] = 0x02;
        return 0;
    };
    Start();
    struct Case {
        const char* name;
        std::vector<Tamper> t;
        uint32_t status;
    } cases[] = {
        {"transport, then function", {{kExpA, 0x10, 2, transport}, {kExpC, 0x10, 1, failed}}, 0x0C},
        {"function, then transport", {{kExpA, 0x10, 2, failed}, {kExpC, 0x10, 1, transport}}, 0x8037},
        {"function failure last", {{kExpC, 0x10, 1, failed}}, 0x8037},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TamperWith(c.t);
        const auto r = Topo();
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.rec.Expander(kExpC), nullptr) << "the walk went on to the later expander";
    }
}

// A drive list that claims more entries than it holds is read as 256.
TEST_F(Hostile, DriveListCountIsClamped) {
    TwoLevelFabric();
    ctrl_->OnDcmd(0x02010000, [](qx::sim::DcmdCall& c) {
        const qx::sim::DcmdHandler* own = qx::sim::Registry::Global().FindDcmd(0x02010000);
        qx::sim::DcmdResult res = (*own)(c);
        if (c.data.size() >= 8) {
            c.data[4] = 0x2C;  // 300
            c.data[5] = 0x01;
        }
        return res;
    });
    Start();
    const auto r = Topo();
    EXPECT_EQ(r.status, 0u);
    EXPECT_NE(Log().find("pd count 300 exceeds the 256 entries of the list; clamping"), std::string::npos);
    const Element* d = r.rec.Drive(DriveSas(62));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->deviceId, 62u);
}

}  // namespace
}  // namespace qxtopo
