// Event soak: 100,000 events logged across 8 simulated controllers while
// four registrations (all controllers; the even ones; the odd ones; one
// with a class filter) receive them through the library's delivery threads.
// Each callback checks that it sees every sequence number it should, once
// and in order; the benchmark fails on the first gap or repeat. Reports
// events delivered per second (events_per_second counts the events logged).
//
//   build/default/bench/qx_events_soak [--benchmark_min_time=1x]
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "entry/system_commands.h"
#include "quorix/quorix.h"
#include "qxplat/device_backend.h"
#include "qxplat/event_backend.h"
#include "qxplat/testing.h"
#include "qxsim/system.h"

namespace {

constexpr uint32_t kControllers = 8;
constexpr uint32_t kEvents = 100000;
constexpr uint32_t kRegistrations = 4;
constexpr int8_t kFilterClass = 1;  // the fourth registration: class 1 and above

struct Expect {
    // Per registration and controller: the next sequence number expected.
    uint32_t next[kRegistrations][kControllers] = {};
    bool wants[kRegistrations][kControllers] = {};
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> faults{0};
    std::mutex mu;
};
Expect* g_expect = nullptr;
uint32_t g_first[kControllers];
// The class of the event at a given distance from the controller's first number.
int8_t ClassAt(uint32_t offset) { return static_cast<int8_t>(offset % 5) - 1; }

uint32_t Callback(QX_AEN_EVENT* ev) {
    Expect& x = *g_expect;
    uint32_t seq;
    std::memcpy(&seq, ev->event, 4);
    if (ev->status != 0 || ev->regId >= kRegistrations || ev->ctrlId >= kControllers) {
        x.faults.fetch_add(1);
        return 0;
    }
    std::lock_guard lock(x.mu);  // per-event bookkeeping only; delivery threads still overlap
    uint32_t& next = x.next[ev->regId][ev->ctrlId];
    if (ev->regId == 3) {
        // Skip what the filter excludes.
        while (next != seq && ClassAt(next - g_first[ev->ctrlId]) < kFilterClass) ++next;
    }
    if (!x.wants[ev->regId][ev->ctrlId] || seq != next) x.faults.fetch_add(1);
    next = seq + 1;
    x.delivered.fetch_add(1);
    return 0;
}

uint32_t Send(QX_CMD_PACKET p) { return ProcessLibCommand(&p); }

void BM_EventSoak(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Virtual time: the registrations' five-second pauses are recorded, not waited.
        qx::plat::testing::SetVirtualTime(true);
        auto sys = std::make_shared<qx::sim::System>();
        sys->SetRecording(false);
        for (uint32_t port = 0; port < kControllers; ++port) {
            sys->AddHardwareRaid(port).Pci(0x10 + port, 0, 0);
            sys->At(port)->Firmware().Events().Reset(0xFFFFC000u + port * 1000u, 1u << 16);  // several wrap
        }
        qx::plat::InstallDeviceBackend(sys.get());
        QX_CTRL_LIST list{};
        QX_CMD_PACKET init{};
        init.pData = &list;
        init.dataSize = sizeof list;
        if (Send(init) != 0 || list.count != kControllers) {
            state.SkipWithError("initialise failed");
            return;
        }
        Expect expect;
        g_expect = &expect;
        for (uint32_t r = 0; r < kRegistrations; ++r) {
            QX_REG_AEN_INPUT in{};
            for (uint32_t c = 0; c < kControllers; ++c) {
                const bool wanted = r == 0 || r == 3 || (r == 1 && c % 2 == 0) || (r == 2 && c % 2 == 1);
                if (!wanted) continue;
                const uint32_t first = 0xFFFFC000u + c * 1000u;
                g_first[c] = first;
                expect.wants[r][c] = true;
                expect.next[r][c] = first;
                in.regAenInfo[in.count++] = {c, QX_CLASS_LOCALE(r == 3 ? kFilterClass : -2, 0xFFFF), first};
            }
            in.pfnAenCallback = Callback;
            QX_REG_AEN_OUTPUT out{};
            QX_CMD_PACKET p{};
            p.cmd = QX_SYS_REGISTER_AEN;
            p.cmdParam.ptr = &in;
            p.pData = &out;
            p.dataSize = sizeof out;
            if (Send(p) != 0) {
                state.SkipWithError("registration failed");
                return;
            }
        }
        uint64_t expected = 0;
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> loggers;
        for (uint32_t c = 0; c < kControllers; ++c)
            loggers.emplace_back([&, c] {
                for (uint32_t i = 0; i < kEvents / kControllers; i += 50) {
                    sys->At(c)->Edit([&](qx::sim::FirmwareState& fw) {
                        for (uint32_t k = 0; k < 50; ++k) {
                            qx::sim::EventEntry e;
                            e.cls = ClassAt(i + k);
                            e.text = "soak";
                            fw.Events().Log(e);
                        }
                    });
                }
            });
        for (auto& t : loggers) t.join();
        // Every registration that includes a controller, the filtered one
        // only for the classes it admits.
        for (uint32_t c = 0; c < kControllers; ++c)
            for (uint32_t i = 0; i < kEvents / kControllers; ++i) expected += 2 + (ClassAt(i) >= kFilterClass);
        while (expect.delivered.load() < expected && expect.faults.load() == 0 &&
               std::chrono::steady_clock::now() - start < std::chrono::minutes(5)) {
            sys->Notifications().Raise();  // a lost wake-up costs a poll, never an event
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        state.counters["delivered"] = static_cast<double>(expect.delivered.load());
        state.counters["expected"] = static_cast<double>(expected);
        state.counters["events_per_second"] = kEvents / secs;
        state.counters["deliveries_per_second"] = static_cast<double>(expect.delivered.load()) / secs;
        const bool ok = expect.faults.load() == 0 && expect.delivered.load() == expected;
        QX_CMD_PACKET cleanup{};
        cleanup.cmd = QX_SYS_CLEANUP;
        Send(cleanup);
        qx::QX_ResetLibraryStateForTests();
        qx::plat::InstallDeviceBackend(nullptr);
        qx::plat::testing::ResetAll();
        g_expect = nullptr;
        if (!ok) {
            state.SkipWithError("an event was lost, repeated or out of order");
            return;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EventSoak)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
