// Cost of the road of one command: a controller-information read through
// ProcessLibCommand against the simulator answering the same ready IOCTL
// buffer directly, and against the floor of any such read (one allocation,
// zeroing and copy of the buffer); how reads scale with T threads on T
// controllers and with T threads on one controller, with the firmware
// answering at once and with a firmware latency; what start-up costs with 1,
// 8 and 32 controllers; and what a controller lookup and a filtered-out log
// call cost.
//
// docs/performance.md explains the cases and how to read them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "diag/debug.h"
#include "entry/system_commands.h"
#include "registry/system.h"
#include "quorix/quorix.h"
#include "qxplat/device_backend.h"
#include "qxplat/platform.h"
#include "qxsim/system.h"
#include "qxsim/wire.h"

namespace {

namespace ws = qx::sim;

constexpr uint32_t kControllers = 8;  // the world of the command cases
constexpr uint32_t kInfoSize = QX_CTRL_INFO_SIZE;
constexpr uint32_t kIoctlSize = ws::kDataOffset + kInfoSize;

// ---- The library against one simulated system at a time ----------------------------

uint32_t Command(uint32_t type, uint32_t cmd, uint32_t ctrlId, void* data, uint32_t size) {
    QX_CMD_PACKET p{};
    p.cmdType = type;
    p.cmd = cmd;
    p.ctrlId = ctrlId;
    p.pData = data;
    p.dataSize = size;
    return ProcessLibCommand(&p);
}

std::shared_ptr<ws::System> MakeSystem(uint32_t controllers) {
    auto sys = std::make_shared<ws::System>();
    sys->SetRecording(false);  // measure the road, not the test recorder
    for (uint32_t port = 0; port < controllers; ++port) sys->AddHardwareRaid(port).Pci(port + 1, 0, 0);
    return sys;
}

ws::System* g_current = nullptr;  // the system the library was initialised on

void CleanUp() {
    if (g_current == nullptr) return;
    Command(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP, 0, nullptr, 0);
    g_current = nullptr;
}

// Initialises the library on `sys` unless it already runs on it.
bool Use(ws::System* sys, uint32_t controllers) {
    if (g_current == sys) return true;
    CleanUp();
    qx::plat::InstallDeviceBackend(sys);
    QX_CTRL_LIST list{};
    if (Command(QX_SYSTEM_CMD_TYPE, QX_SYS_INIT_LIB, 0, &list, sizeof list) != 0 || list.count != controllers)
        return false;
    g_current = sys;
    return true;
}

ws::System& CommandWorld() {
    static std::shared_ptr<ws::System> sys = MakeSystem(kControllers);
    return *sys;
}

// Every port of the command world answers after `latency` (0: at once).
void SetLatency(std::chrono::microseconds latency) {
    for (uint32_t port = 0; port < kControllers; ++port) CommandWorld().SetFrameDelay(port, latency);
}

// Thread counts 1, 2, 4, 8, as far as the machine has cores.
void UpToCores(benchmark::internal::Benchmark* b) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (int t : {1, 2, 4, 8})
        if (static_cast<unsigned>(t) <= cores) b->Threads(t);
    b->UseRealTime();
}

// Reads per second of all threads together, over the wall time from the
// first read to the last ("reads_per_s"). The framework's own time averages
// each thread's, which overstates throughput when the threads of a case end
// at different times, as they do when one controller's lock favours one of
// them; every thread waits for the last one when its loop ends.
class GroupRate {
public:
    explicit GroupRate(benchmark::State& state)
        : state_(state), start_(std::chrono::steady_clock::now()) {}
    ~GroupRate() {
        if (state_.thread_index() != 0) return;
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start_;
        const double reads = static_cast<double>(state_.iterations()) * state_.threads();
        if (wall.count() > 0) state_.counters["reads_per_s"] = reads / wall.count();
    }
    GroupRate(const GroupRate&) = delete;
    GroupRate& operator=(const GroupRate&) = delete;

private:
    benchmark::State& state_;
    std::chrono::steady_clock::time_point start_;
};

// Reads controller information in a loop; `sameController`: every thread on
// controller 0, else each thread on its own.
void ReadThroughLibrary(benchmark::State& state, bool sameController) {
    if (state.thread_index() == 0) {
        if (!Use(&CommandWorld(), kControllers)) {
            state.SkipWithError("initialisation failed");
            return;
        }
        SetLatency(std::chrono::microseconds(state.range(0)));
    }
    std::vector<uint8_t> info(kInfoSize);
    const uint32_t ctrlId = sameController ? 0 : static_cast<uint32_t>(state.thread_index()) % kControllers;
    {
        GroupRate rate(state);
        for (auto _ : state) {
            if (Command(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, ctrlId, info.data(), kInfoSize) != 0) {
                state.SkipWithError("command failed");
                break;
            }
            benchmark::DoNotOptimize(info.data());
        }
    }
    if (state.thread_index() == 0) SetLatency(std::chrono::microseconds(0));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// T threads, each on its own controller.
void BM_CtrlInfoOwnController(benchmark::State& state) { ReadThroughLibrary(state, false); }
BENCHMARK(BM_CtrlInfoOwnController)->ArgName("latency_us")->Arg(0)->Arg(20)->Arg(200)->Apply(UpToCores);

// T threads on one controller: its lock serialises them.
void BM_CtrlInfoOneController(benchmark::State& state) { ReadThroughLibrary(state, true); }
BENCHMARK(BM_CtrlInfoOneController)->ArgName("latency_us")->Arg(0)->Arg(20)->Arg(200)->Apply(UpToCores);

// ---- The simulator alone ----------------------------------------------------------------

// The frame the library sends for a controller-information read, built once;
// each iteration re-arms the signature, as a caller resending the buffer would.
void BM_CtrlInfoSimulatorDirect(benchmark::State& state) {
    ws::System& sys = CommandWorld();
    const uint32_t port = static_cast<uint32_t>(state.thread_index()) % kControllers;
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\scsi%u:", port);
    uint32_t err = 0;
    void* h = sys.Open(name, qx::plat::kGenericRead | qx::plat::kGenericWrite, 0, &err);
    if (h == nullptr) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<uint8_t> buf(kIoctlSize);
    constexpr size_t fr = ws::kFrameOffset;
    ws::Put32(buf, ws::kHdrLength, ws::kHeaderSize);
    ws::Put32(buf, ws::kHdrTimeout, 180);
    ws::Put32(buf, ws::kHdrDataLength, kInfoSize + ws::kFrameSize);
    buf[fr + ws::kFrCommand] = ws::kFrameDcmd;
    buf[fr + ws::kFrSgCount] = 1;
    ws::Put16(buf, fr + ws::kFrFlags, ws::kFlagFromController);
    ws::Put16(buf, fr + ws::kFrTimeout, 180);
    ws::Put32(buf, fr + ws::kFrOpcode, ws::kOpCtrlInfo);
    ws::Put32(buf, fr + ws::kFrSgLength, kInfoSize);
    GroupRate rate(state);
    for (auto _ : state) {
        std::memcpy(&buf[ws::kHdrSignature], ws::kSignature.data(), ws::kSignature.size());
        ws::Put32(buf, fr + ws::kFrXferLength, kInfoSize);
        uint32_t returned = 0;
        if (!sys.Ioctl(h, ws::kIoctlScsiMiniport, buf.data(), kIoctlSize, buf.data(), kIoctlSize, &returned,
                       &err)) {
            state.SkipWithError("ioctl failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    sys.Close(h);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CtrlInfoSimulatorDirect)->Apply(UpToCores);

// ---- The floor ------------------------------------------------------------------------------

// What any read of the record costs at least: one zeroed buffer of the IOCTL's
// size, the record copied into it and out again to the caller, the buffer freed.
void BM_FloorAllocZeroCopy(benchmark::State& state) {
    std::vector<uint8_t> record(kInfoSize, 0x5A);
    std::vector<uint8_t> out(kInfoSize);
    GroupRate rate(state);
    for (auto _ : state) {
        auto* buf = static_cast<uint8_t*>(qx::plat::AllocZeroed(kIoctlSize));
        if (buf == nullptr) {
            state.SkipWithError("allocation failed");
            break;
        }
        benchmark::DoNotOptimize(buf);
        std::memcpy(buf + ws::kDataOffset, record.data(), kInfoSize);
        benchmark::ClobberMemory();
        std::memcpy(out.data(), buf + ws::kDataOffset, kInfoSize);
        qx::plat::FreeBuffer(buf);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FloorAllocZeroCopy)->Apply(UpToCores);

// What the controller-information command adds to the floor by its own
// definition: the caller's buffer zeroed, a zeroed scratch record that the
// read lands in, and its copy out to the caller.
void BM_FloorScratchRecord(benchmark::State& state) {
    std::vector<uint8_t> out(kInfoSize);
    for (auto _ : state) {
        std::memset(out.data(), 0, out.size());
        benchmark::ClobberMemory();
        auto* rec = static_cast<uint8_t*>(qx::plat::AllocZeroed(kInfoSize));
        if (rec == nullptr) {
            state.SkipWithError("allocation failed");
            break;
        }
        benchmark::DoNotOptimize(rec);
        std::memcpy(out.data(), rec, kInfoSize);
        qx::plat::FreeBuffer(rec);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FloorScratchRecord);

// One controller lookup by number, as each command makes three of: the
// system mutex taken and released around a walk of the table, with its two
// (dropped) log lines.
void BM_CtrlLookup(benchmark::State& state) {
    if (state.thread_index() == 0 && !Use(&CommandWorld(), kControllers)) {
        state.SkipWithError("initialisation failed");
        return;
    }
    const uint32_t ctrlId = static_cast<uint32_t>(state.thread_index()) % kControllers;
    GroupRate rate(state);
    for (auto _ : state) benchmark::DoNotOptimize(qx::CQXSystem_GetCtrl(&qx::g_system, ctrlId));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CtrlLookup)->Apply(UpToCores);

// ---- Start-up -----------------------------------------------------------------------------

// Initialisation (discovery of every controller) followed by clean-up.
void BM_StartUp(benchmark::State& state) {
    const auto controllers = static_cast<uint32_t>(state.range(0));
    static std::map<uint32_t, std::shared_ptr<ws::System>> systems;
    auto& sys = systems[controllers];
    if (!sys) sys = MakeSystem(controllers);
    CleanUp();
    qx::plat::InstallDeviceBackend(sys.get());
    QX_CTRL_LIST list{};
    for (auto _ : state) {
        if (Command(QX_SYSTEM_CMD_TYPE, QX_SYS_INIT_LIB, 0, &list, sizeof list) != 0 || list.count != controllers) {
            state.SkipWithError("initialisation failed");
            break;
        }
        Command(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP, 0, nullptr, 0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StartUp)->ArgName("controllers")->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

// ---- Logging ----------------------------------------------------------------------------------

// A trace line at the default debug level, where it is dropped.
void BM_DebugLogFilteredOut(benchmark::State& state) {
    if (!Use(&CommandWorld(), kControllers)) {
        state.SkipWithError("initialisation failed");
        return;
    }
    uint32_t n = 0;
    for (auto _ : state) {
        qx::DebugLog(qx::LEVEL1, "%s: Entry cmdType = 0x%X, cmd = 0x%X", "ProcessLibCommand", n, n);
        benchmark::DoNotOptimize(++n);
    }
}
BENCHMARK(BM_DebugLogFilteredOut);

}  // namespace

int main(int argc, char** argv) {
    // The log on, in a directory of its own, at the default level: as a
    // product installation runs.
    char dir[] = "/tmp/qx_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    setenv("QUORIX_SYSTEM_DIR", dir, 1);
#if defined(__linux__)
    // Sleeps of a few microseconds (the firmware latency) end when asked, not
    // 50 us later; threads started from here inherit this.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CleanUp();
    std::string log = std::string(dir) + "/quorixdebug.txt";
    std::remove(log.c_str());
    std::remove(dir);
    return 0;
}
