// The record against the simulator's own graph, on the built-in system and
// on fabrics built here: the firmware answers the phy configuration, the
// lanes, the extended enclosure list and every SMP request from the one
// fabric model, and the oracle compares what the library made of them.
#include <random>

#include "qxsim/fabric_gen.h"
#include "qxsim/scenario.h"
#include "topology/oracle.h"

namespace qxtopo {
namespace {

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
    AddExpander(b, 8, {}, true);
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
        AddExpander(ExpSas(i), 12, {}, i % 5 == 0);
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

namespace qxtopo {
namespace {

struct Shape {
    const char* name;
    qx::sim::FabricShape shape;
    bool mayOverflow;  // beyond what the record or the expander list holds
};

qx::sim::FabricShape MakeShape(size_t expanders, uint8_t minPhys, uint8_t maxPhys, size_t drives, bool wide,
                               bool loops, bool dual, size_t switches = 0, size_t nvme = 0, unsigned vacant = 0) {
    qx::sim::FabricShape s;
    s.expanders = expanders;
    s.minPhys = minPhys;
    s.maxPhys = maxPhys;
    s.drives = drives;
    s.widePorts = wide;
    s.loops = loops;
    s.dualPaths = dual;
    s.switches = switches;
    s.nvmeDrives = nvme;
    s.vacantPercent = vacant;
    return s;
}

const Shape kShapes[] = {
    {"tree", MakeShape(6, 8, 16, 20, false, false, false), false},
    {"wide ports and loops", MakeShape(10, 8, 24, 30, true, true, false), false},
    {"dual paths", MakeShape(8, 12, 24, 40, true, false, true), false},
    {"dual paths in loops with vacant phys", MakeShape(12, 8, 24, 48, true, true, true, 0, 0, 15), false},
    {"switches with NVMe drives", MakeShape(3, 8, 12, 10, true, false, false, 3, 14), false},
    {"128 expanders", MakeShape(128, 8, 12, 96, true, true, true), true},
    {"expanders of 255 phys past the record", MakeShape(40, 255, 255, 32, false, false, false), true},
};

class GeneratedOracle : public Oracle, public ::testing::WithParamInterface<std::tuple<size_t, uint64_t>> {};

TEST_P(GeneratedOracle, RecordIsTheFabric) {
    const Shape& s = kShapes[std::get<0>(GetParam())];
    qx::sim::FabricShape shape = s.shape;
    shape.seed = std::get<1>(GetParam());
    SCOPED_TRACE(std::string(s.name) + ", seed " + std::to_string(shape.seed));
    ASSERT_GT(qx::sim::GenerateFabric(Model(), shape), 0u);
    Start(false);
    const auto r = Topo();
    ASSERT_TRUE(r.status == 0 || (s.mayOverflow && r.status == 0x8037)) << std::hex << r.status;
    EXPECT_EQ(r.dataSize, r.rec.totalSize);
    EXPECT_LE(r.rec.totalSize, 65535u);
    const OracleReport rep = CompareWithFabric(r.rec, qx::sim::DescribeFabric(Model()), r.status == 0);
    EXPECT_TRUE(rep.problems.empty()) << rep.Text();
}

INSTANTIATE_TEST_SUITE_P(Shapes, GeneratedOracle,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kShapes)),
                                            ::testing::Values<uint64_t>(1, 7, 2024)));

// Expanders that answer with damaged responses (a seeded share of DISCOVER
// and REPORT GENERAL answers with a type, address, phy or count byte
// changed): the walk ends, and the record stays one that decodes, whose
// every link names an element and whose every element is reached.
TEST_F(Oracle, DamagedAnswersLeaveAConsistentRecord) {
    for (uint64_t seed : {3u, 11u, 29u, 101u}) {
        SCOPED_TRACE(seed);
        qx::QX_ResetLibraryStateForTests();
        Model() = qx::sim::Population{};
        qx::sim::FabricShape shape = MakeShape(16, 8, 24, 40, true, true, true);
        shape.seed = seed;
        ASSERT_GT(qx::sim::GenerateFabric(Model(), shape), 0u);
        auto rng = std::make_shared<std::mt19937_64>(seed);
        ctrl_->OnFrame(7, [rng](qx::sim::FrameCall& f) -> uint8_t {
            const uint8_t st = (*qx::sim::Registry::Global().FindFrame(7))(f);
            auto resp = f.Area(0);
            if (resp.size() < 40 || (*rng)() % 4 != 0) return st;
            static constexpr size_t kBytes[] = {9, 12, 24, 28, 31, 32, 2};
            const size_t at = kBytes[(*rng)() % std::size(kBytes)];
            resp[at] = static_cast<uint8_t>((*rng)());
            return st;
        });
        Start(false);
        const auto r = Topo();
        EXPECT_EQ(r.rec.error, "");
        EXPECT_EQ(r.dataSize, r.rec.totalSize);
        const OracleReport rep = CompareWithFabric(r.rec, qx::sim::FabricView{}, false);
        for (const auto& p : rep.problems)
            EXPECT_EQ(p.find("reached by no link"), std::string::npos) << p;
        ctrl_->OnFrame(7, nullptr);
    }
}

}  // namespace
}  // namespace qxtopo
