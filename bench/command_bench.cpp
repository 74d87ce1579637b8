// Cost of the road of one command: a controller-information read through
// ProcessLibCommand, against the simulator answering the same ready IOCTL
// buffer directly; and how reads on T controllers from T threads scale.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "entry/system.h"
#include "quorix/quorix.h"
#include "qxplat/device_backend.h"
#include "qxplat/platform.h"
#include "qxplat/testing.h"
#include "qxsim/system.h"
#include "qxsim/wire.h"

namespace {

constexpr uint32_t kControllers = 16;
constexpr uint32_t kInfoSize = QX_CTRL_INFO_SIZE;

struct World {
    std::shared_ptr<qx::sim::System> sim = std::make_shared<qx::sim::System>();
    World() {
        sim->SetRecording(false);  // measure the road, not the test recorder
        for (uint32_t port = 0; port < kControllers; ++port) sim->AddHardwareRaid(port).Pci(port + 1, 0, 0);
        qx::plat::InstallDeviceBackend(sim.get());
        QX_CTRL_LIST list{};
        QX_CMD_PACKET p{};
        p.cmdType = QX_SYSTEM_CMD_TYPE;
        p.cmd = QX_SYS_INIT_LIB;
        p.pData = &list;
        p.dataSize = sizeof list;
        if (ProcessLibCommand(&p) != 0 || list.count != kControllers) std::abort();
    }
};

World& TheWorld() {
    static World w;
    return w;
}

void BM_CtrlInfoThroughLibrary(benchmark::State& state) {
    TheWorld();
    std::vector<uint8_t> info(kInfoSize);
    QX_CMD_PACKET p{};
    p.cmdType = QX_CTRL_CMD_TYPE;
    p.cmd = 0;
    p.ctrlId = static_cast<uint32_t>(state.thread_index()) % kControllers;
    p.pData = info.data();
    p.dataSize = kInfoSize;
    for (auto _ : state) {
        if (ProcessLibCommand(&p) != 0) state.SkipWithError("command failed");
        benchmark::DoNotOptimize(info.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kInfoSize);
}
BENCHMARK(BM_CtrlInfoThroughLibrary);
BENCHMARK(BM_CtrlInfoThroughLibrary)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The same frame built once; each iteration re-arms the signature, as a
// caller resending the buffer would, and lets the simulator answer it.
void BM_CtrlInfoSimulatorDirect(benchmark::State& state) {
    World& w = TheWorld();
    const uint32_t port = static_cast<uint32_t>(state.thread_index()) % kControllers;
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\scsi%u:", port);
    uint32_t err = 0;
    void* h = w.sim->Open(name, qx::plat::kGenericRead | qx::plat::kGenericWrite, 0, &err);
    if (h == nullptr) {
        state.SkipWithError("open failed");
        return;
    }
    namespace ws = qx::sim;
    const uint32_t total = ws::kDataOffset + kInfoSize;
    std::vector<uint8_t> buf(total);
    constexpr size_t fr = ws::kFrameOffset;
    ws::Put32(buf, ws::kHdrLength, ws::kHeaderSize);
    ws::Put32(buf, ws::kHdrTimeout, 180);
    ws::Put32(buf, ws::kHdrDataLength, kInfoSize + ws::kFrameSize);
    buf[fr + ws::kFrCommand] = ws::kFrameDcmd;
    buf[fr + ws::kFrSgCount] = 1;
    ws::Put16(buf, fr + ws::kFrFlags, ws::kFlagFromController);
    ws::Put16(buf, fr + ws::kFrTimeout, 180);
    ws::Put32(buf, fr + ws::kFrXferLength, kInfoSize);
    ws::Put32(buf, fr + ws::kFrOpcode, ws::kOpCtrlInfo);
    ws::Put32(buf, fr + ws::kFrSgLength, kInfoSize);
    for (auto _ : state) {
        std::memcpy(&buf[ws::kHdrSignature], ws::kSignature.data(), ws::kSignature.size());
        ws::Put32(buf, fr + ws::kFrXferLength, kInfoSize);
        uint32_t returned = 0;
        if (!w.sim->Ioctl(h, ws::kIoctlScsiMiniport, buf.data(), total, buf.data(), total, &returned, &err))
            state.SkipWithError("ioctl failed");
        benchmark::DoNotOptimize(buf.data());
    }
    w.sim->Close(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kInfoSize);
}
BENCHMARK(BM_CtrlInfoSimulatorDirect);
BENCHMARK(BM_CtrlInfoSimulatorDirect)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
