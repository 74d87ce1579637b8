// The test controls of qxplat/testing.h.
#include "qxplat/testing.h"

#include <algorithm>

#include "qxplat/os_backend.h"
#include "qxplat/platform.h"
#include "handles.h"
#include "state.h"

namespace qx::plat::testing {

using detail::S;

// ---- Time ------------------------------------------------------------------------

void SetVirtualTime(bool on) {
    detail::State& s = S();
    if (on) {
        // The virtual clock never runs behind a reading of the real one taken before.
        uint64_t real = os::MonotonicMs();
        uint64_t v = s.virtualNowMs.load(std::memory_order_relaxed);
        // Only ever raises the clock: 500 with a real reading of 800 becomes 800, while 900 stays.
        // A failed exchange reloads v, so an advance made meanwhile by another thread is kept.
        while (v < real && !s.virtualNowMs.compare_exchange_weak(v, real, std::memory_order_relaxed)) {
        }
    }
    // Stored last with release, so a thread that sees true through VirtualTime also sees the
    // raised clock. Switching off leaves the virtual reading in place.
    s.virtualTime.store(on, std::memory_order_release);
}

bool VirtualTime() { return S().virtualTime.load(std::memory_order_acquire); }

std::vector<SleepRecord> Sleeps() {
    std::lock_guard lock(S().sleepsMu);
    return S().sleeps;
}

void ClearSleeps() {
    std::lock_guard lock(S().sleepsMu);
    S().sleeps.clear();
}

void SetWallClock(std::optional<std::pair<int64_t, uint16_t>> t) {
    std::lock_guard lock(S().wallMu);
    S().wallClock = t;
}

// ---- Priorities ---------------------------------------------------------------------

std::vector<PriorityRecord> PriorityChanges() {
    std::lock_guard lock(S().priorityMu);
    return S().priorityChanges;
}

void ClearPriorityChanges() {
    std::lock_guard lock(S().priorityMu);
    S().priorityChanges.clear();
}

void FailThreadPrioritySets(int count) { S().failThreadPrioritySets.Arm(count); }
void FailPriorityClassSets(int count) { S().failPriorityClassSets.Arm(count); }

// ---- Allocation -----------------------------------------------------------------------

void FailAllocNth(uint64_t nth) { S().allocNth.store(nth, std::memory_order_relaxed); }

void FailAllocOfSize(size_t size, int count) {
    detail::State& s = S();
    std::lock_guard lock(s.allocMu);
    auto& rules = s.allocSizeRules;
    auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.size == size; });
    if (it != rules.end()) {
        // One rule per size: arming 64 bytes with 2 and then 5 leaves 5 failures, not 7. A count
        // of 0 disarms the size, and a negative one fails it until changed.
        it->left = count;
    } else {
        rules.push_back({size, count});
    }
    // TakeSizeRule reads this flag before it locks, so unarmed allocations skip the mutex. It
    // stays set after the counts run out, until ResetAllocFaults.
    s.allocSizeRulesArmed.store(true, std::memory_order_release);
}

void ResetAllocFaults() {
    detail::State& s = S();
    {
        std::lock_guard lock(s.allocMu);
        s.allocSizeRules.clear();
        s.allocSizeRulesArmed.store(false, std::memory_order_release);
    }
    s.allocNth.store(0, std::memory_order_relaxed);
    // Moves only the base that AllocCalls subtracts; LiveAllocations keeps counting buffers still
    // held.
    detail::ResetAllocCalls();
}

uint64_t AllocCalls() { return detail::AllocCallsSince(); }
int64_t LiveAllocations() { return detail::AllocationsLive(); }

// ---- Mutexes, threads -------------------------------------------------------------------

void FailMutexCreates(int count) { S().failMutexCreates.Arm(count); }
// Only closes of live mutex handles use up the count; a stale handle is refused before the
// countdown is asked.
void FailMutexCloses(int count) { S().failMutexCloses.Arm(count); }

void FailThreadStarts(int count, uint32_t err) {
    // Set before arming, because RefusedStart reads the error once Take has succeeded. StartThread
    // returns this value as its result, so an err of 0 would read as a successful start.
    S().threadStartError.store(err, std::memory_order_relaxed);
    S().failThreadStarts.Arm(count);
}

// Drops as soon as a handle is closed, even if its native close is still deferred.
int64_t LiveMutexes() { return S().liveMutexes.load(std::memory_order_relaxed); }
int64_t LiveThreadHandles() { return S().liveThreadHandles.load(std::memory_order_relaxed); }

// ---- Handles ----------------------------------------------------------------------------------

size_t FreeHandleSlots() { return detail::FreeHandleSlots(); }
void SetFreeHandleSlotGeneration(uint32_t generation) {
    // Reaches only slots that are free now; open handles keep their generation. With 0xFFFFFFFF,
    // the next handle from such a slot still works, but closing it wraps the generation to 0 and
    // ReturnSlot retires the slot, so FreeHandleSlots stays one lower.
    detail::SetFreeHandleSlotGeneration(generation);
}

// ---- COM ------------------------------------------------------------------------------------

void SetComInitResult(std::optional<int32_t> hr) {
    std::lock_guard lock(S().comMu);
    S().comInitResult = hr;
}

void SetComSecurityResult(std::optional<int32_t> hr) {
    std::lock_guard lock(S().comMu);
    S().comSecurityResult = hr;
}

ComCounters Com() {
    std::lock_guard lock(S().comMu);
    return S().com;
}

void ResetCom() {
    std::lock_guard lock(S().comMu);
    S().com = ComCounters{};
    S().comInitResult.reset();
    S().comSecurityResult.reset();
}

// ---- Environment ------------------------------------------------------------------------------

void SetSystemDirectory(std::optional<std::string> dir) {
    std::lock_guard lock(S().envMu);
    S().systemDirectory = std::move(dir);
}

void SetNativeArchitecture(std::optional<uint16_t> arch) {
    // The field is wider than the argument, so every 16-bit value, 0 included, can be an override
    // while -1 still means none.
    S().nativeArchitecture.store(arch ? int32_t{*arch} : -1, std::memory_order_relaxed);
}

void ResetAll() {
    SetVirtualTime(false);
    ClearSleeps();
    SetWallClock(std::nullopt);

    ClearPriorityChanges();
    FailThreadPrioritySets(0);
    FailPriorityClassSets(0);
    // The emulated priorities go back to normal too: the calling thread's and
    // the process class. Other threads keep theirs.
    os::ThreadPrioritySet(kThreadPriorityNormal);
    os::PriorityClassSet(kPriorityClassNormal);

    ResetAllocFaults();

    FailMutexCreates(0);
    FailMutexCloses(0);
    FailThreadStarts(0, 0);
    HoldThreadEnds(false);

    ResetCom();

    SetSystemDirectory(std::nullopt);
    SetNativeArchitecture(std::nullopt);
}

}  // namespace qx::plat::testing
