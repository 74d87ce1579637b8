// Out of memory during controller command 6: every allocation the command
// makes fails in turn, with a buffer that holds the record, one too small
// for it and the size query. A failed allocation is always 0x8015 with what
// was discovered (never a size built from an incomplete walk), nothing stays
// allocated or locked, and the next call answers as before.
#include "fuzz/harness/session.h"
#include "topology/topology_fixture.h"

namespace qxtopo {
namespace {

namespace pt = qx::plat::testing;

constexpr uint64_t kExpA = 0x500A0B2C3D4E5F3Full;
constexpr uint64_t kExpB = 0x500A0B2C3D4E6F3Full;
constexpr uint64_t kSw = 0x500A0B2C5A000001ull;
constexpr uint16_t kSwHandle = 0x01F0;
constexpr uint32_t kSmallBuffer = 300;

class TopologyAlloc : public TopologyTest {
protected:
    // One of each kind the walk meets, from the simulator's one fabric:
    // expander A on controller phys 0-1 (one wide port) with drives 60, 61
    // and expander B behind it holding drive 62; drive 63 on controller phy
    // 8; a managed switch on the lane of controller phy 12 with NVMe drives
    // 80 and 81 in slots 0 and 2; NVMe drive 82 on the lane of phy 16.
    void MixedFabric() {
        AddExpander(kExpA, 8);
        AddExpander(kExpB, 4);
        Link(CtrlEnd(0), ExpEnd(kExpA, 0));
        Link(CtrlEnd(1), ExpEnd(kExpA, 1));
        for (uint16_t k = 0; k < 2; ++k) {
            AddDrive(uint16_t(60 + k));
            Link(ExpEnd(kExpA, uint8_t(2 + k)), DriveEnd(uint16_t(60 + k)));
        }
        Link(ExpEnd(kExpA, 4), ExpEnd(kExpB, 0));
        AddDrive(62);
        Link(ExpEnd(kExpB, 1), DriveEnd(62));
        AddDrive(63);
        Link(CtrlEnd(8), DriveEnd(63));
        qx::sim::PcieSwitch sw;
        sw.sasAddress = kSw;
        sw.deviceHandle = kSwHandle;
        sw.slots = 4;
        Model().fabric.switches.push_back(sw);
        Link(CtrlEnd(12), {qx::sim::FabricEnd::Kind::SwitchUpstream, kSw, 0, 0});
        for (uint16_t id : {80, 81, 82}) AddDrive(id, false, QX_PD_INTF_NVME);
        Link({qx::sim::FabricEnd::Kind::SwitchSlot, kSw, 0, 0}, DriveEnd(80));
        Link({qx::sim::FabricEnd::Kind::SwitchSlot, kSw, 0, 2}, DriveEnd(81));
        Link(CtrlEnd(16), DriveEnd(82));
    }

    // Command 6 with `size` bytes, or with no buffer and size 0 (the size
    // query).
    Result Call(uint32_t size, bool query) {
        if (!query) return Topo(size);
        Result r;
        QX_CMD_PACKET p = qxtest::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_TOPOLOGY, id_, nullptr, 0);
        r.status = ProcessLibCommand(&p);
        r.dataSize = p.dataSize;
        return r;
    }
};

// Every element of `part` is in `whole`: a failed allocation drops, never
// invents.
void ExpectSubset(const Record& part, const Record& whole) {
    for (uint16_t o : part.order) {
        const Element& e = part.elems.at(o);
        if (e.IsExpander()) {
            const Element* w = whole.Expander(e.sas);
            ASSERT_NE(w, nullptr) << "expander 0x" << std::hex << e.sas;
            EXPECT_EQ(e.type, w->type);
            EXPECT_EQ(e.numPhy, w->numPhy);
        } else {
            const Element* w = whole.Drive(e.addr[0]);
            ASSERT_NE(w, nullptr) << "drive 0x" << std::hex << e.addr[0];
            EXPECT_EQ(e.deviceId, w->deviceId);
        }
    }
}

TEST_F(TopologyAlloc, EveryAllocationFailsWithWhatWasFound) {
    MixedFabric();
    Start(false);
    struct Case {
        const char* name;
        uint32_t size;
        bool query;
        uint32_t status;  // without a failure
    } cases[] = {
        {"buffer large enough", 65536, false, 0},
        {"buffer too small", kSmallBuffer, false, 0x800C},
        {"size query", 0, true, 0x800C},
    };
    const Record full = Topo().rec;
    ASSERT_EQ(full.error, "");
    ASSERT_NE(full.Expander(kSw), nullptr) << "the fabric has its switch";
    ASSERT_NE(full.Drive(DriveSas(81)), nullptr) << "and the drives in its slots";
    ASSERT_GT(full.totalSize, kSmallBuffer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pt::ResetAllocFaults();
        const Result whole = Call(c.size, c.query);
        ASSERT_EQ(whole.status, c.status);
        ASSERT_EQ(whole.dataSize, full.totalSize);
        const uint64_t calls = pt::AllocCalls();
        ASSERT_EQ(pt::LiveAllocations(), 0);
        ASSERT_GT(calls, 20u);
        size_t partial = 0;
        for (uint64_t nth = 1; nth <= calls; ++nth) {
            SCOPED_TRACE(testing::Message() << "allocation " << nth << " of " << calls);
            pt::ResetAllocFaults();
            pt::FailAllocNth(nth);
            const Result r = Call(c.size, c.query);
            pt::ResetAllocFaults();
            EXPECT_EQ(r.status, QX_ERR_MEMORY_ALLOC_FAILED);
            EXPECT_EQ(pt::LiveAllocations(), 0);
            ASSERT_TRUE(qx::fuzz::LibraryLocksFree()) << "a lock is still held";
            if (!c.query && r.bytes[0] == 1) {  // the record type: something was copied
                ++partial;
                EXPECT_LE(r.rec.totalSize, full.totalSize);
                if (c.size >= full.totalSize) {
                    EXPECT_EQ(r.rec.error, "");
                    EXPECT_EQ(r.dataSize, r.rec.totalSize) << "the bytes of the partial record";
                    ExpectSubset(r.rec, full);
                } else {
                    // What the buffer holds, not a size: the walk was not complete.
                    EXPECT_EQ(r.dataSize, std::min<uint32_t>(c.size, r.rec.totalSize));
                }
            } else {
                EXPECT_EQ(r.dataSize, c.query ? 0u : c.size) << "nothing copied";
            }
            const Result again = Call(c.size, c.query);
            EXPECT_EQ(again.status, whole.status) << "the same command afterwards";
            EXPECT_EQ(again.dataSize, whole.dataSize);
            EXPECT_EQ(again.bytes, whole.bytes);
        }
        if (!c.query) {
            EXPECT_GT(partial, calls / 2) << "most allocations are made along the walk";
        }
    }
}

// The managed-switch lookup out of memory (its first read of the extended
// enclosure list, 40 bytes): the lane's switch cannot be described, all the
// rest is.
TEST_F(TopologyAlloc, SwitchLookupOutOfMemoryKeepsTheRest) {
    MixedFabric();
    Start();
    const auto whole = Topo();
    ASSERT_EQ(whole.status, 0u);
    ASSERT_EQ(whole.rec.ctrl[12].type, 6u);
    pt::FailAllocOfSize(40, 1);
    const auto r = Topo();
    pt::ResetAllocFaults();
    EXPECT_EQ(r.status, QX_ERR_MEMORY_ALLOC_FAILED);
    ASSERT_EQ(r.rec.error, "");
    EXPECT_EQ(r.dataSize, r.rec.totalSize);
    EXPECT_EQ(r.rec.ctrl[12].type, 6u) << "the lane still leads to a switch";
    EXPECT_EQ(r.rec.ctrl[12].elem, 0u) << "which the record cannot describe";
    EXPECT_EQ(r.rec.Expander(kSw), nullptr);
    EXPECT_EQ(r.rec.Drive(DriveSas(80)), nullptr);
    EXPECT_EQ(r.rec.Drive(DriveSas(81)), nullptr);
    // Before the lane: the expanders walked and the drive on phy 8.
    const Element* a = r.rec.Expander(kExpA);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(r.rec.ctrl[0].elem, a->offset);
    EXPECT_EQ(r.rec.ctrl[1].elem, a->offset);
    ASSERT_NE(r.rec.Expander(kExpB), nullptr);
    for (uint16_t id : {60, 61, 62, 63}) EXPECT_NE(r.rec.Drive(DriveSas(id)), nullptr) << id;
    EXPECT_EQ(r.rec.ctrl[8].elem, r.rec.Drive(DriveSas(63))->offset);
    // After it: the NVMe drive on its own lane.
    const Element* nvme = r.rec.Drive(DriveSas(82));
    ASSERT_NE(nvme, nullptr);
    EXPECT_EQ(r.rec.ctrl[16].elem, nvme->offset);
    EXPECT_EQ(r.rec.OfType({4}).size(), whole.rec.OfType({4}).size() - 2);
    EXPECT_NE(Log().find("QX_GetManagedSwitch: Memory allocation failed"), std::string::npos);
    EXPECT_EQ(Topo().bytes, whole.bytes) << "and the next call answers as before";
}

}  // namespace
}  // namespace qxtopo
