// Configuration reasoning against the number of volumes, on firmware that
// answers none of the allowed-operation opcodes, so the library generates
// the answers:
//   - controller command 23 (every volume's allowed operations) for 1, 16,
//     64 and 256 volumes, each alone on its array, without and with
//     reconstruction support (supportFlags bit 5, which asks about every
//     volume of the controller once more for each volume);
//   - configuration command 9 for 1, 16, 64, 255 and 256 volumes, each
//     filling its drive, so that no drive is unconfigured and every array
//     is looked at for free space (256 is the most a controller holds: no
//     configuration can be added, so the free space is not looked at).
// Reported per call, counted at the device seam: IOCTLs, firmware commands
// and bytes moved, with the direct commands that dominate; and the time,
// mostly the simulator's. docs/performance.md sets them beside the floor.
#include <vector>

#include "bench_util.h"

namespace {

using namespace qxbench;

constexpr uint32_t kOpLdInfo = QX_OP_LD_INFO;
constexpr uint32_t kOpLdList = QX_OP_LD_LIST;
constexpr uint32_t kOpConfig = QX_OP_CONFIG_GET;

std::shared_ptr<ws::System> MakeSystem(int volumes, bool recon, bool fill = false) {
    auto sys = std::make_shared<ws::System>();
    sys->SetRecording(false);
    auto& c = sys->AddHardwareRaid(0).Pci(1, 0, 0);
    if (recon) c.Firmware().SetCapsWord1508(1u << 5);
    c.Edit([&](ws::FirmwareState& fw) { AddVolumes(fw.Model(), volumes, fill); });
    return sys;
}

void ReportRecords(benchmark::State& state, const SeamCounts& c, double calls) {
    Report(state, c, calls);
    state.counters["ld_info"] = static_cast<double>(c.Opcode(kOpLdInfo)) / calls;
    state.counters["ld_list"] = static_cast<double>(c.Opcode(kOpLdList)) / calls;
    state.counters["config"] = static_cast<double>(c.Opcode(kOpConfig)) / calls;
}

void BM_AllLdAllowedOps(benchmark::State& state) {
    const int volumes = static_cast<int>(state.range(0));
    auto sys = MakeSystem(volumes, state.range(1) != 0);
    Session s(*sys);
    if (!s.Ok()) {
        state.SkipWithError("initialisation failed");
        return;
    }
    std::vector<uint8_t> out(QX_ALL_LD_ALLOWED_OPS_SIZE);
    for (auto _ : state) {
        if (Command(QX_CTRL_CMD_TYPE, QX_CTRL_GET_ALL_LD_ALLOWED_OPS, s.CtrlId(), out.data(),
                    QX_ALL_LD_ALLOWED_OPS_SIZE) != 0) {
            state.SkipWithError("generation failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    ReportRecords(state, s.Counter().Take(), static_cast<double>(state.iterations()));
    state.counters["volumes"] = volumes;
}
BENCHMARK(BM_AllLdAllowedOps)
    ->ArgNames({"volumes", "recon"})
    ->ArgsProduct({{1, 16, 64, 256}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_ConfigAllowedOps(benchmark::State& state) {
    const int volumes = static_cast<int>(state.range(0));
    auto sys = MakeSystem(volumes, false, /*fill*/ true);
    Session s(*sys);
    if (!s.Ok()) {
        state.SkipWithError("initialisation failed");
        return;
    }
    uint32_t word = 0;
    for (auto _ : state) {
        if (Command(QX_CONFIG_CMD_TYPE, QX_CFG_GET_ALLOWED_OPS, s.CtrlId(), &word, sizeof word) != 0) {
            state.SkipWithError("generation failed");
            break;
        }
        benchmark::DoNotOptimize(word);
    }
    ReportRecords(state, s.Counter().Take(), static_cast<double>(state.iterations()));
    state.counters["volumes"] = volumes;
    state.counters["word"] = word;
}
BENCHMARK(BM_ConfigAllowedOps)->ArgName("volumes")->Arg(1)->Arg(16)->Arg(64)->Arg(255)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
