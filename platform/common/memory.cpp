// Zero-filled working buffers, with the allocation faults and counters of
// qxplat/testing.h. Unarmed, the faults cost two loads of a line nothing
// writes, and the counters a plain add to the calling thread's own block
// (Windows: a relaxed add to the calling thread's stripe).
#include <bit>
#include <cstdlib>
#include <new>

#include "qxplat/os_backend.h"
#include "qxplat/platform.h"
#include "state.h"

namespace qx::plat {

using detail::S;

namespace detail {

#if defined(_WIN32)

namespace {

// Fibonacci hashing of the thread id: Windows ids are multiples of 4; they
// spread over all stripes.
AllocStripe& StripeOfThisThread() {
    static_assert((kAllocStripes & (kAllocStripes - 1)) == 0);
    constexpr unsigned kShift = 32 - std::countr_zero(kAllocStripes);
    return S().allocStripes[(os::ThreadId() * 0x9E3779B1u) >> kShift];
}

using Counters = AllocStripe;

template <class T>
T Sum(std::atomic<T> Counters::*field) {
    T total = 0;
    for (Counters& st : S().allocStripes) total += (st.*field).load(std::memory_order_relaxed);
    return total;
}

}  // namespace

void CountAlloc(uint64_t calls, int64_t live) {
    AllocStripe& st = StripeOfThisThread();
    if (calls != 0) st.calls.fetch_add(calls, std::memory_order_relaxed);
    if (live != 0) st.live.fetch_add(live, std::memory_order_relaxed);
}

#else

namespace {

// The calling thread's block; null until its first count, and again once the
// thread's exit has handed the block back.
thread_local AllocCounters* t_counters = nullptr;
thread_local bool t_countersGone = false;

// Gives the block back when the thread ends; its counts stay in it.
struct CountersReturn {
    ~CountersReturn() {
        AllocCounters* b = t_counters;
        t_counters = nullptr;
        t_countersGone = true;
        if (b == nullptr) return;
        std::lock_guard lock(S().allocCountersMu);
        b->inUse = false;
    }
};

AllocCounters* ClaimCounters() {
    State& s = S();
    if (t_countersGone) return &s.allocShared;  // counted from a thread-exit destructor
    thread_local CountersReturn giveBack;
    (void)giveBack;
    std::lock_guard lock(s.allocCountersMu);
    AllocCounters* b = s.allocBlocks;
    while (b != nullptr && b->inUse) b = b->next;
    if (b == nullptr) {
        b = new (std::nothrow) AllocCounters;
        if (b == nullptr) return &s.allocShared;
        b->next = s.allocBlocks;
        s.allocBlocks = b;
    }
    b->inUse = true;
    t_counters = b;
    return b;
}

template <class T>
void Add(std::atomic<T>& a, T delta, bool own) {
    // Only the owning thread writes its block: a load and a store, no locked add.
    if (own) {
        a.store(a.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    } else {
        a.fetch_add(delta, std::memory_order_relaxed);
    }
}

}  // namespace

void CountAlloc(uint64_t calls, int64_t live) {
    AllocCounters* b = t_counters;
    if (b == nullptr) b = ClaimCounters();
    const bool own = b != &S().allocShared;
    if (calls != 0) Add(b->calls, calls, own);
    if (live != 0) Add(b->live, live, own);
}

namespace {

using Counters = AllocCounters;

// Under allocCountersMu: the block list.
template <class T>
T Sum(std::atomic<T> Counters::*field) {
    State& s = S();
    T total = (s.allocShared.*field).load(std::memory_order_relaxed);
    for (Counters* b = s.allocBlocks; b != nullptr; b = b->next) total += (b->*field).load(std::memory_order_relaxed);
    return total;
}

}  // namespace

#endif

uint64_t AllocCallsSince() {
    std::lock_guard lock(S().allocCountersMu);
    return Sum(&Counters::calls) - S().allocCallsBase;
}

int64_t AllocationsLive() {
    std::lock_guard lock(S().allocCountersMu);
    return Sum(&Counters::live);
}

void ResetAllocCalls() {
    std::lock_guard lock(S().allocCountersMu);
    S().allocCallsBase = Sum(&Counters::calls);
}

}  // namespace detail

namespace {

// True when this call is the armed nth one.
bool TakeNth(detail::State& s) {
    uint64_t n = s.allocNth.load(std::memory_order_relaxed);
    while (n != 0) {
        if (s.allocNth.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
    }
    return false;
}

bool TakeSizeRule(detail::State& s, size_t size) {
    if (!s.allocSizeRulesArmed.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(s.allocMu);
    for (auto& rule : s.allocSizeRules) {
        if (rule.size != size || rule.left == 0) continue;
        if (rule.left > 0) --rule.left;
        return true;
    }
    return false;
}

}  // namespace

void* AllocZeroed(size_t size) {
    detail::State& s = S();
    // Both controls see every call, so that neither hides a call from the other.
    bool fail = TakeNth(s);
    fail = TakeSizeRule(s, size) || fail;
    void* p = fail ? nullptr : std::calloc(1, size != 0 ? size : 1);
    detail::CountAlloc(1, p != nullptr ? 1 : 0);
    if (p == nullptr) {
        os::SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    return p;
}

void FreeBuffer(void* p) {
    if (p == nullptr) return;
    std::free(p);
    detail::CountAlloc(0, -1);
}

}  // namespace qx::plat
