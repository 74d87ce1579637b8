// The record against the simulator's own graph, on the built-in system and
// on fabrics built here: the firmware answers the phy configuration, the
// lanes, the extended enclosure list and every SMP request from the one
// fabric model, and the oracle compares what the library made of them.
#include "qxsim/scenario.h"
#include "topology/oracle.h"

namespace qxtopo {
namespace {

using qx::sim::Drive;
using qx::sim::Expander;
using qx::sim::FabricEnd;
using K = qx::sim::FabricEnd::Kind;

FabricEnd CtrlEnd(uint8_t phy) { return FabricEnd{K::Controller, 0, 0, phy}; }
FabricEnd ExpEnd(uint64_t sas, uint8_t phy) { return FabricEnd{K::Expander, sas, 0, phy}; }
FabricEnd DriveEnd(uint16_t id, uint8_t port = 0) { return FabricEnd{K::Drive, 0, id, port}; }
uint64_t ExpSas(size_t i) { return 0x500A0B2C00000000ull | (uint64_t(i + 1) << 8); }

class Oracle : public TopologyTest {
protected:
    void Check(uint32_t ctrlId, const qx::sim::Population& pop, uint32_t status = 0) {
        id_ = ctrlId;
        const auto r = Topo();
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.dataSize, r.rec.totalSize);
        const OracleReport rep = CompareWithFabric(r.rec, qx::sim::DescribeFabric(pop), r.status == 0);
        EXPECT_TRUE(rep.problems.empty()) << rep.Text();
    }
    void AddDrive(uint16_t id, bool dual = false, uint8_t intf = QX_PD_INTF_SAS) {
        Drive d;
        d.deviceId = id;
        d.interface = intf;
        d.rawSize = 1u << 30;
        d.sasAddress[0] = 0x5000C50000000000ull | (uint64_t(id) << 8) | 1;
        d.sasAddress[1] = dual ? d.sasAddress[0] + 1 : 0;
        Model().drives.push_back(d);
    }
    void AddExpander(uint64_t sas, uint8_t phys, bool fanout = false) {
        Expander x;
        x.sasAddress = sas;
        x.phys = phys;
        x.fanout = fanout;
        Model().fabric.expanders.push_back(x);
    }
    void Link(FabricEnd a, FabricEnd b) { Model().fabric.links.push_back({a, b, qx::sim::kLinkRate12G}); }
};

TEST_F(Oracle, BuiltInSystem) {
    std::string error;
    ASSERT_TRUE(qx::sim::LoadScenarioText(*sim_, qx::sim::DefaultScenarioText(), "default", &error)) << error;
    Start(true, 3);  // two hardware-RAID boards and a software-RAID one
    for (uint32_t port : {0u, 1u}) {
        SCOPED_TRACE(port);
        ASSERT_NE(sim_->At(port), nullptr);
        Check(port, sim_->At(port)->Firmware().Model());
    }
}

// Wide ports, a fanout expander, dual-ported drives on two paths, a third
// path, cascades and a loop, and an expander reached through two ports.
TEST_F(Oracle, HandBuiltFabrics) {
    const uint64_t a = ExpSas(0), b = ExpSas(1), c = ExpSas(2), d = ExpSas(3);
    AddExpander(a, 12);
    AddExpander(b, 8, true);
    AddExpander(c, 6);
    AddExpander(d, 6);
    for (uint8_t i = 0; i < 4; ++i) Link(CtrlEnd(i), ExpEnd(a, i));   // port 0, four wide
    Link(CtrlEnd(4), ExpEnd(b, 0));                                   // port 1
    Link(CtrlEnd(5), ExpEnd(b, 1));                                   // two wide
    Link(ExpEnd(a, 4), ExpEnd(c, 0));
    Link(ExpEnd(c, 1), ExpEnd(d, 0));
    Link(ExpEnd(d, 1), ExpEnd(a, 5));  // closes the loop a-c-d
    Link(ExpEnd(b, 2), ExpEnd(d, 2));  // d is also reached through port 1
    for (uint16_t id = 20; id < 26; ++id) AddDrive(id, true);
    Link(ExpEnd(a, 6), DriveEnd(20, 0));
    Link(ExpEnd(b, 3), DriveEnd(20, 1));
    Link(ExpEnd(c, 2), DriveEnd(21, 0));
    Link(ExpEnd(d, 3), DriveEnd(21, 1));
    Link(ExpEnd(b, 4), DriveEnd(22, 0));
    Link(ExpEnd(a, 7), DriveEnd(23, 0));
    Link(CtrlEnd(8), DriveEnd(24, 0));  // a drive on a controller phy
    Link(CtrlEnd(9), DriveEnd(24, 1));  // and its other port on the next one
    Link(ExpEnd(c, 3), DriveEnd(25, 0));
    Start();
    Check(0, Model());
}

// 128 expanders of 12 phys: a tree whose cross-links close loops, two drives
// on each; every phy is asked DISCOVER at most once.
TEST_F(Oracle, HundredAndTwentyEightExpanders) {
    constexpr size_t kCount = 128;
    for (size_t i = 0; i < kCount; ++i) {
        AddExpander(ExpSas(i), 12, i % 5 == 0);
        if (i > 0) Link(ExpEnd(ExpSas((i - 1) / 3), uint8_t(1 + (i - 1) % 3)), ExpEnd(ExpSas(i), 0));
        if (i + 1 < kCount) Link(ExpEnd(ExpSas(i), 11), ExpEnd(ExpSas(i + 1), 10));
        AddDrive(uint16_t(i));
        Link(ExpEnd(ExpSas(i), 4), DriveEnd(uint16_t(i)));
    }
    Link(CtrlEnd(0), ExpEnd(ExpSas(0), 0));
    Start(false);
    sim_->ClearFrames();
    Check(0, Model());
    std::map<std::pair<uint64_t, uint8_t>, int> asked;
    for (const auto& s : SmpFrames(sim_->Frames()))
        if (s.function == 0x10) ++asked[{s.sas, s.phy}];
    EXPECT_EQ(asked.size(), kCount * 12 - 1) << "every phy but the one facing the controller";
    for (const auto& [k, n] : asked) ASSERT_EQ(n, 1) << std::hex << k.first << " phy " << int(k.second);
}

}  // namespace
}  // namespace qxtopo
