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

    // Allocation.
    std::atomic<uint64_t> allocCalls{0};
    std::atomic<int64_t> liveAllocations{0};
    std::atomic<uint64_t> allocNth{0};          // 0: disarmed
    std::atomic<bool> allocSizeRulesArmed{false};
    std::mutex allocMu;
    struct SizeRule {
        size_t size;
        int left;                                // negative: always
    };
    std::vector<SizeRule> allocSizeRules;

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
