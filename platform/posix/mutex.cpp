// Mutexes with the semantics of Windows mutex objects: owned by the thread
// that waited, recursive, released only by their owner, and abandoned when the
// owner ends while holding them (the next wait acquires such a mutex and
// returns kWaitAbandoned).
//
// Everything shared lives in one 32-bit word: the owner's thread number and
// the flags below. An uncontended wait is one compare-and-swap and a release
// one exchange; the recursion count and the list of mutexes a thread owns are
// touched by the owner only. A contended waiter spins a bounded number of
// times on loads (so as not to steal the line from the owner) and then sleeps
// on the word itself (a futex on Linux). Short critical sections such as the
// controller table's lookups are usually over within the spin.
//
// Abandonment: each thread keeps an intrusive list of the mutexes it owns; a
// thread_local destructor at thread exit marks them abandoned and wakes a
// sleeper. Closing a mutex owned by a thread defers its deletion to that
// owner's exit, since no release can reach it through a closed handle.
//
// ThreadSanitizer sees the word's atomics but not that they make a mutex; in
// TSan builds the outermost wait and the last release are announced to it, so
// that it checks lock order (potential deadlocks) across the platform's
// mutexes as it does for its own. Recursive waits and releases change no
// order and are not announced.
#include <atomic>
#include <cstdint>
#include <new>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "qxplat/os_backend.h"

#if defined(__SANITIZE_THREAD__)
#define QX_TSAN_MUTEX 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QX_TSAN_MUTEX 1
#endif
#endif
#if defined(QX_TSAN_MUTEX)
#include <sanitizer/tsan_interface.h>
#endif

namespace qx::plat::os {

namespace {

#if defined(QX_TSAN_MUTEX)
inline void TsanCreated(void* m) { __tsan_mutex_create(m, __tsan_mutex_not_static); }
inline void TsanDestroyed(void* m) { __tsan_mutex_destroy(m, 0); }
inline void TsanPreLock(void* m) { __tsan_mutex_pre_lock(m, 0); }
inline void TsanLocked(void* m) { __tsan_mutex_post_lock(m, 0, 0); }
inline void TsanPreUnlock(void* m) { (void)__tsan_mutex_pre_unlock(m, 0); }
inline void TsanUnlocked(void* m) { __tsan_mutex_post_unlock(m, 0); }
#else
inline void TsanCreated(void*) {}
inline void TsanDestroyed(void*) {}
inline void TsanPreLock(void*) {}
inline void TsanLocked(void*) {}
inline void TsanPreUnlock(void*) {}
inline void TsanUnlocked(void*) {}
#endif

// Flags of the word; the owner's thread number (never 0) is above them.
constexpr uint32_t kSleepers = 1;   // someone may sleep on the word: a release wakes one
constexpr uint32_t kAbandoned = 2;  // free, and the last owner ended holding it
constexpr uint32_t kClosed = 4;     // the handle is gone: whoever frees it last deletes it
constexpr int kOwnerShift = 3;

struct PosixMutex {
    std::atomic<uint32_t> word{0};
    uint32_t count = 0;                 // recursion depth; owner only
    PosixMutex* heldPrev = nullptr;     // the owner's list; owner only
    PosixMutex* heldNext = nullptr;
};

uint32_t OwnerOf(uint32_t word) { return word >> kOwnerShift; }

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Sleeps while the word still holds `seen`; may return early.
void SleepOn(std::atomic<uint32_t>& word, uint32_t seen) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
            nullptr, 0);
#else
    word.wait(seen, std::memory_order_relaxed);
#endif
}

void WakeOne(std::atomic<uint32_t>& word) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
#else
    word.notify_one();
#endif
}

// The calling thread as an owner: its number and the mutexes it owns.
struct Owner {
    uint32_t self = 0;                  // owner bits in the word, 0 until first used
    PosixMutex* head = nullptr;

    void Link(PosixMutex* m) {
        m->heldPrev = nullptr;
        m->heldNext = head;
        if (head != nullptr) head->heldPrev = m;
        head = m;
    }
    void Unlink(PosixMutex* m) {
        if (m->heldPrev != nullptr) m->heldPrev->heldNext = m->heldNext;
        else head = m->heldNext;
        if (m->heldNext != nullptr) m->heldNext->heldPrev = m->heldPrev;
    }

    ~Owner() {
        for (PosixMutex* m = head; m != nullptr;) {
            PosixMutex* next = m->heldNext;
            m->count = 0;
            TsanPreUnlock(m);
            const uint32_t old = m->word.exchange(kAbandoned, std::memory_order_acq_rel);
            TsanUnlocked(m);
            if ((old & kClosed) != 0) {
                TsanDestroyed(m);
                delete m;
            } else if ((old & kSleepers) != 0) {
                WakeOne(m->word);  // a sleeper holds the handle open, so m is still there
            }
            m = next;
        }
        head = nullptr;
    }
};

Owner& Me() {
    thread_local Owner owner;
    // Thread numbers are unique among running threads and fit above the flags.
    if (owner.self == 0) owner.self = ThreadId() << kOwnerShift;
    return owner;
}

// Windows refuses a recursion count beyond this (STATUS_MUTANT_LIMIT_EXCEEDED).
constexpr uint32_t kMaxRecursion = 0x7FFFFFFFu;
constexpr uint32_t kErrorTooManyPosts = 298;
constexpr int kSpins = 100;

// Takes the mutex if `seen` (refreshed on failure) shows it free. `sleepers`
// keeps the flag set for others asleep once this thread has slept itself.
bool TryTake(PosixMutex* m, uint32_t& seen, uint32_t self, uint32_t sleepers) {
    while (OwnerOf(seen) == 0) {
        const uint32_t next = self | (seen & kSleepers) | sleepers;
        if (m->word.compare_exchange_weak(seen, next, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void* MutexCreate() {
    auto* m = new (std::nothrow) PosixMutex;
    if (m == nullptr) SetLastError(kErrorNotEnoughMemory);
    else TsanCreated(m);
    return m;
}

uint32_t MutexWait(void* p) {
    auto* m = static_cast<PosixMutex*>(p);
    Owner& me = Me();
    uint32_t seen = m->word.load(std::memory_order_relaxed);
    if ((seen & ~((1u << kOwnerShift) - 1)) == me.self) {
        if (m->count == kMaxRecursion) {
            SetLastError(kErrorTooManyPosts);
            return kWaitFailed;
        }
        ++m->count;
        return kWaitObject0;
    }
    TsanPreLock(m);
    bool taken = TryTake(m, seen, me.self, 0);
    for (int i = 0; i < kSpins && !taken; ++i) {
        CpuRelax();
        seen = m->word.load(std::memory_order_relaxed);
        taken = TryTake(m, seen, me.self, 0);
    }
    while (!taken) {
        if ((seen & kSleepers) == 0 &&
            !m->word.compare_exchange_weak(seen, seen | kSleepers, std::memory_order_relaxed)) {
            taken = TryTake(m, seen, me.self, kSleepers);
            continue;
        }
        SleepOn(m->word, seen | kSleepers);
        seen = m->word.load(std::memory_order_relaxed);
        taken = TryTake(m, seen, me.self, kSleepers);
    }
    m->count = 1;
    me.Link(m);
    TsanLocked(m);
    return (seen & kAbandoned) != 0 ? kWaitAbandoned : kWaitObject0;
}

bool MutexRelease(void* p) {
    auto* m = static_cast<PosixMutex*>(p);
    Owner& me = Me();
    if ((m->word.load(std::memory_order_relaxed) & ~((1u << kOwnerShift) - 1)) != me.self) {
        SetLastError(kErrorNotOwner);
        return false;
    }
    if (--m->count != 0) return true;
    me.Unlink(m);
    TsanPreUnlock(m);
    // The handle is open (this call came through it), so the word has no
    // closed flag to keep.
    const uint32_t old = m->word.exchange(0, std::memory_order_release);
    TsanUnlocked(m);
    if ((old & kSleepers) != 0) WakeOne(m->word);
    return true;
}

bool MutexClose(void* p) {
    auto* m = static_cast<PosixMutex*>(p);
    // No operation is in flight on a handle being closed; only an owner's
    // exit can race with this, and exactly one of the two sees the other.
    if (OwnerOf(m->word.fetch_or(kClosed, std::memory_order_acq_rel)) == 0) {
        TsanDestroyed(m);
        delete m;
    }
    return true;
}

}  // namespace qx::plat::os
