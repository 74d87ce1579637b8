// Mutexes with the semantics of Windows mutex objects: owned by the thread
// that waited, recursive, released only by their owner, and abandoned when the
// owner ends while holding them (the next wait acquires such a mutex and
// returns kWaitAbandoned).
//
// Ownership is one atomic word, so an uncontended wait or release costs a
// compare-and-swap; a waiter spins briefly before it sleeps on the condition
// variable, and a release wakes someone only when a sleeper exists. Sleeping
// at once on every contended wait made short critical sections (the
// controller table's lookups) form lock convoys.
//
// Abandonment: every thread keeps, in a thread_local list whose destructor
// runs at thread exit, the mutexes it owns. The destructor marks each of them
// abandoned, clears its owner and wakes a waiter. A held mutex is referenced
// by its owner's list, so closing its handle while another thread owns it
// leaves the object alive until that thread releases it or ends.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "qxplat/os_backend.h"

namespace qx::plat::os {

namespace {

struct HeldMutexes;

struct PosixMutex {
    std::atomic<int32_t> refs{1};               // the handle's, plus one while owned
    std::atomic<HeldMutexes*> owner{nullptr};
    uint32_t count = 0;                         // recursion depth, touched by the owner only
    std::atomic<bool> abandoned{false};
    std::atomic<int32_t> sleepers{0};
    std::mutex mu;                              // only for sleeping and waking
    std::condition_variable freed;
};

void Unref(PosixMutex* m) {
    if (m->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete m;
}

void WakeOne(PosixMutex* m) {
    if (m->sleepers.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard lock(m->mu); }  // a sleeper is either waiting or will see the free owner
    m->freed.notify_one();
}

// The mutexes the calling thread owns. Only that thread touches the list.
struct HeldMutexes {
    std::vector<PosixMutex*> list;

    ~HeldMutexes() {
        for (PosixMutex* m : list) {
            m->count = 0;
            m->abandoned.store(true, std::memory_order_relaxed);
            m->owner.store(nullptr, std::memory_order_seq_cst);
            WakeOne(m);
            Unref(m);
        }
    }
};

HeldMutexes& Held() {
    thread_local HeldMutexes held;
    return held;
}

// Windows refuses a recursion count beyond this (STATUS_MUTANT_LIMIT_EXCEEDED).
constexpr uint32_t kMaxRecursion = 0x7FFFFFFFu;
constexpr uint32_t kErrorTooManyPosts = 298;
constexpr int kSpins = 200;

bool TryTake(PosixMutex* m, HeldMutexes* me) {
    HeldMutexes* expected = nullptr;
    return m->owner.compare_exchange_strong(expected, me, std::memory_order_seq_cst);
}

}  // namespace

void* MutexCreate() {
    auto* m = new (std::nothrow) PosixMutex;
    if (m == nullptr) SetLastError(kErrorNotEnoughMemory);
    return m;
}

uint32_t MutexWait(void* p) {
    auto* m = static_cast<PosixMutex*>(p);
    HeldMutexes& me = Held();
    if (m->owner.load(std::memory_order_relaxed) == &me) {
        if (m->count == kMaxRecursion) {
            SetLastError(kErrorTooManyPosts);
            return kWaitFailed;
        }
        ++m->count;
        return kWaitObject0;
    }
    bool taken = false;
    for (int i = 0; i < kSpins && !taken; ++i) {
        taken = TryTake(m, &me);
        if (!taken && i > kSpins / 2) std::this_thread::yield();
    }
    if (!taken) {
        std::unique_lock lock(m->mu);
        m->sleepers.fetch_add(1, std::memory_order_seq_cst);
        m->freed.wait(lock, [&] { return TryTake(m, &me); });
        m->sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
    m->count = 1;
    m->refs.fetch_add(1, std::memory_order_relaxed);
    const bool wasAbandoned = m->abandoned.exchange(false, std::memory_order_acquire);
    me.list.push_back(m);
    return wasAbandoned ? kWaitAbandoned : kWaitObject0;
}

bool MutexRelease(void* p) {
    auto* m = static_cast<PosixMutex*>(p);
    HeldMutexes& me = Held();
    if (m->owner.load(std::memory_order_relaxed) != &me) {
        SetLastError(kErrorNotOwner);
        return false;
    }
    if (--m->count != 0) return true;
    auto it = std::find(me.list.rbegin(), me.list.rend(), m);
    if (it != me.list.rend()) me.list.erase(std::next(it).base());
    m->owner.store(nullptr, std::memory_order_seq_cst);
    WakeOne(m);
    Unref(m);
    return true;
}

bool MutexClose(void* p) {
    Unref(static_cast<PosixMutex*>(p));
    return true;
}

}  // namespace qx::plat::os
