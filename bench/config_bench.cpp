// Cost of the all-volume allowed-operations generation (controller command
// 23 on firmware that cannot answer it) against the number of volumes: 1, 16,
// 64 and 256 volumes, each alone on its array, without and with generated
// reconstruction (supportFlags bit 5, which asks about every volume of the
// controller once more for each volume). Reported per call: time and the
// firmware commands sent ("fw_cmds"), so that the growth shows.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "entry/system_commands.h"
#include "quorix/quorix.h"
#include "qxplat/device_backend.h"
#include "qxsim/system.h"

namespace {

namespace ws = qx::sim;

uint32_t Command(uint32_t type, uint32_t cmd, uint32_t ctrlId, void* data, uint32_t size) {
    QX_CMD_PACKET p{};
    p.cmdType = type;
    p.cmd = cmd;
    p.ctrlId = ctrlId;
    p.pData = data;
    p.dataSize = size;
    return ProcessLibCommand(&p);
}

// One controller with `volumes` RAID 0 volumes, one drive each.
std::shared_ptr<ws::System> MakeSystem(int volumes, bool recon) {
    auto sys = std::make_shared<ws::System>();
    sys->SetRecording(false);
    auto& c = sys->AddHardwareRaid(0).Pci(1, 0, 0);
    if (recon) c.Firmware().SetCapsWord1508(1u << 5);
    ws::Population& m = c.Firmware().Model();
    for (int i = 0; i < volumes; ++i) {
        ws::Drive d;
        d.deviceId = static_cast<uint16_t>(i);
        d.state = QX_PD_STATE_ONLINE;
        d.rawSize = uint64_t{1} << 30;
        m.drives.push_back(d);
        ws::Volume v;
        v.targetId = static_cast<uint8_t>(i);
        v.raidLevel = 0;
        v.drives = {d.deviceId};
        v.blocksPerDrive = 1u << 20;
        m.volumes.push_back(v);
    }
    return sys;
}

void AllVolumesGenerated(benchmark::State& state) {
    const int volumes = static_cast<int>(state.range(0));
    const bool recon = state.range(1) != 0;
    auto sys = MakeSystem(volumes, recon);
    qx::QX_ResetLibraryStateForTests();
    qx::plat::InstallDeviceBackend(sys.get());
    QX_CTRL_LIST list{};
    if (Command(QX_SYSTEM_CMD_TYPE, QX_SYS_INIT_LIB, 0, &list, sizeof list) != 0 || list.count != 1) {
        state.SkipWithError("initialisation failed");
        qx::plat::InstallDeviceBackend(nullptr);
        return;
    }
    std::vector<uint8_t> out(QX_ALL_LD_ALLOWED_OPS_SIZE);
    const uint64_t before = sys->Stats(0).frames;
    for (auto _ : state) {
        if (Command(QX_CTRL_CMD_TYPE, QX_CTRL_GET_ALL_LD_ALLOWED_OPS, list.ctrlId[0], out.data(), QX_ALL_LD_ALLOWED_OPS_SIZE) != 0) {
            state.SkipWithError("generation failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    const double frames = static_cast<double>(sys->Stats(0).frames - before);
    state.counters["fw_cmds"] = benchmark::Counter(frames / static_cast<double>(state.iterations()));
    state.counters["volumes"] = volumes;
    Command(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP, 0, nullptr, 0);
    qx::plat::InstallDeviceBackend(nullptr);
}

BENCHMARK(AllVolumesGenerated)
    ->ArgNames({"volumes", "recon"})
    ->ArgsProduct({{1, 16, 64, 256}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
