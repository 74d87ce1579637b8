// Shared state of the common platform layer: the test controls of
// qxplat/testing.h and the counters behind them. Private to platform/common.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qxplat/testing.h"

namespace qx::plat::detail {

// A "fail the next N calls" control: positive values count down, a negative
// value fails every call, 0 is disarmed.
class Countdown {
public:
    void Arm(int count) { left_.store(count, std::memory_order_relaxed); }
    // True when this call is to fail.
    bool Take() {
        int n = left_.load(std::memory_order_relaxed);
        while (n != 0) {
            if (n < 0) return true;
            if (left_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
        }
        return false;
    }

private:
    std::atomic<int> left_{0};
};

#if defined(_WIN32)
// Counters of AllocZeroed and FreeBuffer, in stripes on cache lines of their
// own, a thread's stripe picked by its id: threads mostly add to different
// lines; readers add all stripes up. Nothing is kept per thread: in a DLL, a
// thread-local object with a destructor makes the runtime pin the module and
// unpin it at the thread's exit under the loader lock, which deadlocks
// against its own thread lock and keeps FreeLibrary from unloading.
struct alignas(64) AllocStripe {
    std::atomic<uint64_t> calls{0};
    std::atomic<int64_t> live{0};
};
inline constexpr size_t kAllocStripes = 64;  // a power of two
#else
// Counters of AllocZeroed and FreeBuffer, one block per thread: each thread
// writes only its own block (on its own cache line); readers add them all up.
// A block outlives its thread and passes on to a later one, so no count is lost.
// Plain stores instead of the stripes' locked adds: a third less per
// allocation and free.
struct alignas(64) AllocCounters {
    std::atomic<uint64_t> calls{0};
    std::atomic<int64_t> live{0};
    AllocCounters* next = nullptr;               // every block, under allocCountersMu
    bool inUse = false;                          // owned by a running thread
};
#endif

// Counts one allocation call (and `live` allocations made, or freed if negative).
void CountAlloc(uint64_t calls, int64_t live);
// Sums over every block; exact once the counting threads have stopped.
uint64_t AllocCallsSince();
int64_t AllocationsLive();
// AllocCallsSince counts from here.
void ResetAllocCalls();

struct State {
    // Time.
    std::atomic<bool> virtualTime{false};
    std::atomic<uint64_t> virtualNowMs{0};
    std::mutex sleepsMu;
    std::vector<testing::SleepRecord> sleeps;
    std::mutex wallMu;
    std::optional<std::pair<int64_t, uint16_t>> wallClock;

    // Priorities.
    std::mutex priorityMu;
    std::vector<testing::PriorityRecord> priorityChanges;
    Countdown failThreadPrioritySets;
    Countdown failPriorityClassSets;

    // Allocation. The controls are read by every allocation and written only
    // by tests, so they get a cache line of their own; the counters are kept
    // per thread (AllocCounters) or striped (AllocStripe, Windows), so the hot
    // path writes no shared line, or rarely.
    alignas(64) std::atomic<uint64_t> allocNth{0};  // 0: disarmed
    std::atomic<bool> allocSizeRulesArmed{false};
    std::mutex allocMu;
    struct SizeRule {
        size_t size;
        int left;                                // negative: always
    };
    std::vector<SizeRule> allocSizeRules;
    alignas(64) std::mutex allocCountersMu;     // the block list and the reset base
    uint64_t allocCallsBase = 0;
#if defined(_WIN32)
    AllocStripe allocStripes[kAllocStripes];
#else
    AllocCounters* allocBlocks = nullptr;
    AllocCounters allocShared;                  // threads past their own block's end; atomic adds
#endif

    // Mutexes, threads.
    Countdown failMutexCreates;
    Countdown failMutexCloses;
    Countdown failThreadStarts;
    std::atomic<uint32_t> threadStartError{0};
    std::atomic<int64_t> liveMutexes{0};
    std::atomic<int64_t> liveThreadHandles{0};

    // COM.
    std::mutex comMu;
    std::optional<int32_t> comInitResult;
    std::optional<int32_t> comSecurityResult;
    testing::ComCounters com{};

    // Environment.
    std::mutex envMu;
    std::optional<std::string> systemDirectory;
    std::atomic<int32_t> nativeArchitecture{-1};  // -1: the backend's answer
};

// The one state object. Never destroyed, so that detached threads still
// running at process exit find it intact.
State& S();

}  // namespace qx::plat::detail
