// Zero-filled working buffers, with the allocation faults and counters of
// qxplat/testing.h.
#include <cstdlib>

#include "qxplat/os_backend.h"
#include "qxplat/platform.h"
#include "state.h"

namespace qx::plat {

using detail::S;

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
    s.allocCalls.fetch_add(1, std::memory_order_relaxed);
    // Both controls see every call, so that neither hides a call from the other.
    bool fail = TakeNth(s);
    fail = TakeSizeRule(s, size) || fail;
    void* p = fail ? nullptr : std::calloc(1, size != 0 ? size : 1);
    if (p == nullptr) {
        os::SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    s.liveAllocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void FreeBuffer(void* p) {
    if (p == nullptr) return;
    std::free(p);
    S().liveAllocations.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace qx::plat
