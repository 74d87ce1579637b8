// Cost of the platform's hot path on its own: mutex wait/release pairs
// through handles, alone and contended, device calls forwarded through a
// handle to a backend that does nothing, and zeroed working buffers taken and
// given back (with their counters), from 1 to 8 threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "qxplat/device_backend.h"
#include "qxplat/platform.h"

namespace plat = qx::plat;

namespace {

// Answers every call at once: what is measured is the road to the backend.
class NullBackend : public plat::DeviceBackend {
public:
    void* Open(const char*, uint32_t, uint32_t, uint32_t*) override {
        return reinterpret_cast<void*>(next_.fetch_add(1, std::memory_order_relaxed));
    }
    bool Ioctl(void*, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t* bytesReturned,
               uint32_t*) override {
        *bytesReturned = 0;
        return true;
    }
    bool Read(void*, void*, uint32_t, uint32_t* bytesRead, uint32_t*) override {
        *bytesRead = 0;
        return true;
    }
    bool ReadAt(void*, uint64_t, void*, uint32_t, uint32_t* bytesRead, uint32_t*) override {
        *bytesRead = 0;
        return true;
    }
    bool Close(void*) override { return true; }

private:
    std::atomic<uintptr_t> next_{1};
};

NullBackend& Backend() {
    static NullBackend* b = new NullBackend;
    return *b;
}

plat::Handle MustMutex() {
    plat::Handle m = plat::CreateMutex();
    if (m == nullptr) std::abort();
    return m;
}

plat::Handle MustDevice() {
    plat::Handle h = plat::DeviceOpen("\\\\.\\scsi0:", plat::kGenericRead | plat::kGenericWrite, 0);
    if (h == nullptr) std::abort();
    return h;
}

void Pair(benchmark::State& state, plat::Handle m) {
    for (auto _ : state) {
        if (plat::WaitMutex(m) != plat::kWaitObject0) state.SkipWithError("wait failed");
        if (!plat::ReleaseMutex(m)) state.SkipWithError("release failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Each thread its own mutex, as each command thread its own controller's.
void BM_MutexPairOwn(benchmark::State& state) {
    plat::Handle m = MustMutex();
    Pair(state, m);
    plat::CloseHandle(m);
}
BENCHMARK(BM_MutexPairOwn)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// One mutex for all threads, as the system mutex, with an empty critical section.
void BM_MutexPairShared(benchmark::State& state) {
    static plat::Handle m = MustMutex();
    Pair(state, m);
}
BENCHMARK(BM_MutexPairShared)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The shared mutex guarding a short lookup-sized piece of work, with work
// outside it too, so that it is contended but not saturated.
void BM_MutexSharedWithWork(benchmark::State& state) {
    static plat::Handle m = MustMutex();
    static uint64_t table[64];
    uint64_t local = static_cast<uint64_t>(state.thread_index()) + 1;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) local = local * 6364136223846793005u + 1442695040888963407u;
        benchmark::DoNotOptimize(local);
        if (plat::WaitMutex(m) != plat::kWaitObject0) state.SkipWithError("wait failed");
        for (int i = 0; i < 8; ++i) table[(local >> (i * 6)) & 63] += local;
        if (!plat::ReleaseMutex(m)) state.SkipWithError("release failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_MutexSharedWithWork)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void Ioctls(benchmark::State& state, plat::Handle h) {
    uint8_t buf[16] = {};
    for (auto _ : state) {
        uint32_t n = 0;
        if (!plat::DeviceIoControl(h, 0x4D008, buf, sizeof buf, buf, sizeof buf, &n))
            state.SkipWithError("ioctl failed");
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Each thread its own device handle.
void BM_DeviceIoctlOwn(benchmark::State& state) {
    plat::InstallDeviceBackend(&Backend());
    plat::Handle h = MustDevice();
    Ioctls(state, h);
    plat::CloseHandle(h);
}
BENCHMARK(BM_DeviceIoctlOwn)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// All threads on one device handle: validation alone, no lock below it.
void BM_DeviceIoctlShared(benchmark::State& state) {
    plat::InstallDeviceBackend(&Backend());
    static plat::Handle h = MustDevice();
    Ioctls(state, h);
}
BENCHMARK(BM_DeviceIoctlShared)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// A working buffer of a direct command's header size taken and given back:
// the allocator plus the allocation counters every call updates.
void BM_AllocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* p = plat::AllocZeroed(188);
        if (p == nullptr) state.SkipWithError("allocation failed");
        benchmark::DoNotOptimize(p);
        plat::FreeBuffer(p);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AllocFree)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

// No simulator here: the null backend is the default device component.
plat::DeviceBackend* plat::DefaultDeviceBackend() { return &Backend(); }

BENCHMARK_MAIN();
