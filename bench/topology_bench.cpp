// Topology walk cost in SMP requests: controller command 6 against simulated
// fabrics of 8 to 128 expanders (a tree with cross-links that close loops,
// two drives per expander). Reported per walk, counted at the device seam:
// DISCOVER and REPORT GENERAL requests, every IOCTL and the bytes moved;
// expander phys in the fabric, DISCOVER per phy (at most 1: each reachable
// phy is asked once, so the walk stays linear in the phys), the record's
// size and the time of a walk.
//
// docs/performance.md explains how to run it.
#include <cstring>
#include <vector>

#include "bench_util.h"
#include "qxplat/testing.h"
#include "qxsim/firmware.h"

namespace {

using namespace qxbench;

std::vector<uint8_t> PhyConfig() {
    std::vector<uint8_t> b(392, 0);
    b[0] = 24;
    for (size_t i = 0; i < 24; ++i) {
        uint8_t* e = b.data() + 8 + 16 * i;
        if (i < 1) {
            const uint64_t a = ExpanderSas(0);
            std::memcpy(e, &a, 8);  // little-endian hosts only, as every target of this bench
            e[8] = 0;
            e[12] = 2;  // edge expander, port 0
        } else {
            e[11] = 0xFF;
        }
    }
    return b;
}

void BM_TopologyWalk(benchmark::State& state) {
    const size_t expanders = static_cast<size_t>(state.range(0));
    qx::plat::testing::SetVirtualTime(true);
    auto sys = std::make_shared<ws::System>();
    sys->SetRecording(false);
    auto& c = sys->AddHardwareRaid(0).Pci(1, 0, 0);
    c.Edit([&](ws::FirmwareState& fw) { BuildFabric(fw.Model(), expanders); });
    const auto cfg = PhyConfig();
    c.OnDcmd(0x07010000, [cfg](ws::DcmdCall& call) { return ws::AnswerRead(call, cfg); });
    Session s(*sys);
    if (!s.Ok()) {
        state.SkipWithError("initialisation failed");
        return;
    }
    std::vector<uint8_t> record(65536);
    uint32_t status = 0, size = 0;
    for (auto _ : state) {
        QX_CMD_PACKET p{};
        p.cmdType = QX_CTRL_CMD_TYPE;
        p.cmd = QX_CTRL_GET_TOPOLOGY;
        p.ctrlId = s.CtrlId();
        p.pData = record.data();
        p.dataSize = uint32_t(record.size());
        status = ProcessLibCommand(&p);
        size = p.dataSize;
    }
    const SeamCounts n = s.Counter().Take();
    const double walks = static_cast<double>(state.iterations());
    const double phys = double(expanders) * kExpanderPhys;
    Report(state, n, walks);
    state.counters["expanders"] = double(expanders);
    state.counters["phys"] = phys;
    state.counters["discover_per_walk"] = double(n.smpDiscover) / walks;
    state.counters["report_general_per_walk"] = double(n.smpGeneral) / walks;
    state.counters["discover_per_phy"] = double(n.smpDiscover) / walks / phys;
    state.counters["record_bytes"] = size;
    if (status != 0) state.SkipWithError("the walk did not succeed");
    qx::plat::testing::SetVirtualTime(false);
}
BENCHMARK(BM_TopologyWalk)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
