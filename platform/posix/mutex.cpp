// Mutexes with the semantics of Windows mutex objects: owned by the thread
// that waited, recursive, released only by their owner, and abandoned when the
// owner ends while holding them (the next wait acquires such a mutex and
// returns kWaitAbandoned).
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
#include <vector>

#include "qxplat/os_backend.h"

namespace qx::plat::os {

namespace {

struct HeldMutexes;

struct PosixMutex {
    std::atomic<int32_t> refs{1};        // the handle's, plus one while owned
    std::mutex mu;
    std::condition_variable freed;
    HeldMutexes* owner = nullptr;        // guarded by mu
    uint32_t count = 0;                  // recursion depth, guarded by mu
    bool abandoned = false;              // guarded by mu
};

void Unref(PosixMutex* m) {
    if (m->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete m;
}

// The mutexes the calling thread owns. Only that thread touches the list.
struct HeldMutexes {
    std::vector<PosixMutex*> list;

    ~HeldMutexes() {
        for (PosixMutex* m : list) {
            {
                std::lock_guard lock(m->mu);
                m->owner = nullptr;
                m->count = 0;
                m->abandoned = true;
            }
            m->freed.notify_one();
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

}  // namespace

void* MutexCreate() {
    auto* m = new (std::nothrow) PosixMutex;
    if (m == nullptr) SetLastError(kErrorNotEnoughMemory);
    return m;
}

uint32_t MutexWait(void* p) {
    auto* m = static_cast<PosixMutex*>(p);
    HeldMutexes& me = Held();
    bool wasAbandoned = false;
    {
        std::unique_lock lock(m->mu);
        if (m->owner == &me) {
            if (m->count == kMaxRecursion) {
                SetLastError(kErrorTooManyPosts);
                return kWaitFailed;
            }
            ++m->count;
            return kWaitObject0;
        }
        m->freed.wait(lock, [&] { return m->owner == nullptr; });
        m->owner = &me;
        m->count = 1;
        wasAbandoned = m->abandoned;
        m->abandoned = false;
        m->refs.fetch_add(1, std::memory_order_relaxed);
    }
    me.list.push_back(m);
    return wasAbandoned ? kWaitAbandoned : kWaitObject0;
}

bool MutexRelease(void* p) {
    auto* m = static_cast<PosixMutex*>(p);
    HeldMutexes& me = Held();
    {
        std::lock_guard lock(m->mu);
        if (m->owner != &me) {
            SetLastError(kErrorNotOwner);
            return false;
        }
        if (--m->count != 0) return true;
        m->owner = nullptr;
    }
    m->freed.notify_one();
    auto it = std::find(me.list.rbegin(), me.list.rend(), m);
    if (it != me.list.rend()) me.list.erase(std::next(it).base());
    Unref(m);
    return true;
}

bool MutexClose(void* p) {
    Unref(static_cast<PosixMutex*>(p));
    return true;
}

}  // namespace qx::plat::os
