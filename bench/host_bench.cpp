// Host mapping against the size of the system:
//   - controller command 12 (mode 0, every volume) and command 21 (every
//     drive) with 1, 16, 64 and 256 volumes among 300 host disks: the
//     standalone disks first, the volumes' disks last, so that every walk
//     probes all 300;
//   - system command 8 (partition discovery) of a volume's disk whose GPT
//     has 128 and 16,384 entries in its array (four partitions in use).
// Reported per call, counted at the device seam: IOCTLs (firmware and host
// disk), firmware commands, reads and bytes moved; and the time.
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "qxsim/host_disk.h"

namespace {

using namespace qxbench;

constexpr uint32_t kHostDisks = 300;

std::shared_ptr<ws::System> MapSystem(int volumes) {
    auto sys = std::make_shared<ws::System>();
    sys->SetRecording(false);
    sys->AddHardwareRaid(0).Pci(1, 0, 0).Edit([&](ws::FirmwareState& fw) { AddVolumes(fw.Model(), volumes); });
    std::vector<ws::HostDisk> disks;
    const uint32_t standalone = kHostDisks - static_cast<uint32_t>(volumes);
    for (uint32_t n = 0; n < standalone; ++n) disks.push_back(ws::HostDisk::Standalone(n));
    for (int t = 0; t < volumes; ++t)
        disks.push_back(ws::HostDisk::OfVolume(standalone + static_cast<uint32_t>(t), 0, static_cast<uint8_t>(t)));
    sys->SetHostDisks(disks);
    return sys;
}

void Map(benchmark::State& state, uint32_t cmd) {
    const int volumes = static_cast<int>(state.range(0));
    auto sys = MapSystem(volumes);
    Session s(*sys);
    if (!s.Ok()) {
        state.SkipWithError("initialisation failed");
        return;
    }
    std::vector<uint8_t> map(QX_OS_DRIVE_MAP_SIZE);
    uint32_t count = 0;
    for (auto _ : state) {
        if (Command(QX_CTRL_CMD_TYPE, cmd, s.CtrlId(), map.data(), QX_OS_DRIVE_MAP_SIZE, /*mode: all*/ 0) != 0) {
            state.SkipWithError("map failed");
            break;
        }
        std::memcpy(&count, map.data(), 4);
    }
    const SeamCounts c = s.Counter().Take();
    const double calls = static_cast<double>(state.iterations());
    Report(state, c, calls);
    state.counters["config"] = static_cast<double>(c.Opcode(QX_OP_CONFIG_GET)) / calls;
    state.counters["ld_info"] = static_cast<double>(c.Opcode(QX_OP_LD_INFO)) / calls;
    state.counters["volumes"] = volumes;
    state.counters["host_disks"] = kHostDisks;
    state.counters["entries"] = count;
}

void BM_VolumeMap(benchmark::State& state) { Map(state, QX_CTRL_GET_LD_DISTRIBUTION); }
BENCHMARK(BM_VolumeMap)->ArgName("volumes")->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_DriveMap(benchmark::State& state) { Map(state, QX_CTRL_GET_PD_DISTRIBUTION); }
BENCHMARK(BM_DriveMap)->ArgName("volumes")->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

// One volume whose disk (host disk 0) carries a GPT of `entries` slots,
// four of them used.
std::shared_ptr<ws::System> PartitionSystem(uint32_t entries) {
    auto sys = std::make_shared<ws::System>();
    sys->SetRecording(false);
    sys->AddHardwareRaid(0).Pci(1, 0, 0).Edit([&](ws::FirmwareState& fw) {
        ws::Population& m = fw.Model();
        AddVolumes(m, 1);
        ws::PartitionTable t;
        t.style = ws::PartitionTable::Style::Gpt;
        t.gptEntryCount = entries;
        const uint64_t first = 2 + (uint64_t{entries} * 128 + 511) / 512 + 64;
        for (uint64_t i = 0; i < 4; ++i) {
            ws::GptEntry e;
            e.type = *ws::ParseGuid(i == 0 ? "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
                                           : "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
            e.first = first + i * 65536;
            e.last = e.first + 65535;
            e.name = "part" + std::to_string(i);
            t.gpt.push_back(e);
        }
        m.volumes[0].hostImage = ws::WritePartitionTable(t, 512, m.volumes[0].blocksPerDrive);
    });
    return sys;
}

void BM_Partitions(benchmark::State& state) {
    const auto entries = static_cast<uint32_t>(state.range(0));
    auto sys = PartitionSystem(entries);
    Session s(*sys);
    if (!s.Ok()) {
        state.SkipWithError("initialisation failed");
        return;
    }
    std::vector<uint8_t> out(8 + QX_PARTITION_ENTRY_SIZE * QX_PARTITION_GPT_MAX);
    uint32_t count = 0;
    for (auto _ : state) {
        if (Command(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_PARTITIONS, s.CtrlId(), out.data(), static_cast<uint32_t>(out.size()),
                    /*disk*/ 0, /*target*/ 0) != 0) {
            state.SkipWithError("partition discovery failed");
            break;
        }
        std::memcpy(&count, out.data() + 4, 4);
    }
    Report(state, s.Counter().Take(), static_cast<double>(state.iterations()));
    state.counters["gpt_entries"] = entries;
    state.counters["partitions"] = count;
}
BENCHMARK(BM_Partitions)->ArgName("gpt_entries")->Arg(128)->Arg(16384)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
