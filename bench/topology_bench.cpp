// Topology walk cost in SMP requests: controller command 6 against simulated
// fabrics of 8 to 128 expanders (a tree with cross-links that close loops,
// two drives per expander). Reported per walk: DISCOVER and REPORT GENERAL
// requests, expander phys in the fabric, DISCOVER per phy (at most 1: each
// reachable phy is asked once, so the walk stays linear in the phys), the
// record's size and the time of a walk.
//
// docs/performance.md explains how to run it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "entry/system_commands.h"
#include "quorix/quorix.h"
#include "qxplat/device_backend.h"
#include "qxplat/testing.h"
#include "qxsim/firmware.h"
#include "qxsim/model.h"
#include "qxsim/system.h"

namespace {

namespace ws = qx::sim;
using K = ws::FabricEnd::Kind;

constexpr uint8_t kPhys = 12;
uint64_t ExpSas(size_t i) { return 0x500A0B2C00000000ull | (uint64_t(i + 1) << 8); }

struct Counts {
    std::atomic<uint64_t> discover{0}, general{0};
};

// Expander i hangs off phy 1 + (i - 1) % 3 of expander (i - 1) / 3 through its
// phy 0; phys 10 and 11 cross-link neighbours, which closes loops; phys 4 and
// 5 hold a drive each. Controller phys 0..1 are a wide port to expander 0.
void BuildFabric(ws::Population& pop, size_t expanders) {
    auto exp = [](size_t i, uint8_t phy) { return ws::FabricEnd{K::Expander, ExpSas(i), 0, phy}; };
    for (size_t i = 0; i < expanders; ++i) {
        ws::Expander x;
        x.sasAddress = ExpSas(i);
        x.phys = kPhys;
        pop.fabric.expanders.push_back(x);
        if (i > 0) pop.fabric.links.push_back({exp((i - 1) / 3, uint8_t(1 + (i - 1) % 3)), exp(i, 0)});
        if (i + 1 < expanders) pop.fabric.links.push_back({exp(i, 11), exp(i + 1, 10)});
        for (uint8_t k = 0; k < 2; ++k) {
            ws::Drive d;
            d.deviceId = uint16_t(2 * i + k);
            d.rawSize = 1u << 30;
            d.sasAddress[0] = 0x5000C50000000000ull | (uint64_t(d.deviceId) << 4);
            pop.drives.push_back(d);
            pop.fabric.links.push_back({exp(i, uint8_t(4 + k)), ws::FabricEnd{K::Drive, 0, d.deviceId, 0}});
        }
    }
    pop.fabric.links.push_back({ws::FabricEnd{K::Controller, 0, 0, 0}, exp(0, 0)});
}

std::vector<uint8_t> PhyConfig() {
    std::vector<uint8_t> b(392, 0);
    b[0] = 24;
    for (size_t i = 0; i < 24; ++i) {
        uint8_t* e = b.data() + 8 + 16 * i;
        if (i < 1) {
            const uint64_t a = ExpSas(0);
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
    qx::QX_ResetLibraryStateForTests();
    qx::plat::testing::SetVirtualTime(true);
    auto sys = std::make_shared<ws::System>();
    sys->SetRecording(false);
    auto& c = sys->AddHardwareRaid(0).Pci(1, 0, 0);
    BuildFabric(c.Firmware().Model(), expanders);
    const auto cfg = PhyConfig();
    c.OnDcmd(0x07010000, [cfg](ws::DcmdCall& call) { return ws::AnswerRead(call, cfg); });
    auto counts = std::make_shared<Counts>();
    c.OnFrame(7, [counts](ws::FrameCall& f) -> uint8_t {
        const auto req = f.Area(1);
        if (req.size() >= 2) (req[1] == 0x10 ? counts->discover : counts->general).fetch_add(1);
        return (*ws::Registry::Global().FindFrame(7))(f);
    });
    qx::plat::InstallDeviceBackend(sys.get());
    QX_CTRL_LIST list{};
    QX_CMD_PACKET init{};
    init.pData = &list;
    init.dataSize = sizeof list;
    init.cmdParam.u8[0] = 1;  // no log file
    if (ProcessLibCommand(&init) != 0 || list.count != 1) {
        state.SkipWithError("initialisation failed");
        qx::plat::InstallDeviceBackend(nullptr);
        return;
    }
    std::vector<uint8_t> record(65536);
    uint32_t status = 0, size = 0;
    uint64_t walks = 0;
    for (auto _ : state) {
        QX_CMD_PACKET p{};
        p.cmdType = QX_CTRL_CMD_TYPE;
        p.cmd = QX_CTRL_GET_TOPOLOGY;
        p.ctrlId = list.ctrlId[0];
        p.pData = record.data();
        p.dataSize = uint32_t(record.size());
        status = ProcessLibCommand(&p);
        size = p.dataSize;
        ++walks;
    }
    const double phys = double(expanders) * kPhys;
    state.counters["expanders"] = double(expanders);
    state.counters["phys"] = phys;
    state.counters["discover_per_walk"] = double(counts->discover.load()) / double(walks);
    state.counters["report_general_per_walk"] = double(counts->general.load()) / double(walks);
    state.counters["discover_per_phy"] = double(counts->discover.load()) / double(walks) / phys;
    state.counters["record_bytes"] = size;
    if (status != 0) state.SkipWithError("the walk did not succeed");
    QX_CMD_PACKET cleanup{};
    cleanup.cmdType = QX_SYSTEM_CMD_TYPE;
    cleanup.cmd = QX_SYS_CLEANUP;
    (void)ProcessLibCommand(&cleanup);
    qx::QX_ResetLibraryStateForTests();
    qx::plat::InstallDeviceBackend(nullptr);
}
BENCHMARK(BM_TopologyWalk)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
