// The one way the library holds a lock: for a scope, released on every path
// out of it, or earlier by Release, which gives the release's status. How the
// mutex is taken and given back is the holder's: through the library's
// wrappers with their log lines (LockMutex, os/wrappers.h), through a
// caller's own logging pair, or straight on the platform mutex (LockQuietly).
#pragma once

#include <cstdint>

#include "quorix/quorix.h"
#include "qxplat/platform.h"

namespace qx {

class ScopedLock {
public:
    // Takes or gives back the mutex: 0 or a status. `who` is the holder's
    // name, for operations that log it.
    using Op = uint32_t (*)(plat::Handle* mutex, const char* who);

    ScopedLock() = default;
    ScopedLock(plat::Handle mutex, Op acquire, Op release, const char* who = nullptr)
        : mutex_(mutex), release_(release), who_(who) {
        status_ = acquire(&mutex_, who_);
        held_ = status_ == 0;
    }
    ~ScopedLock() { (void)Release(); }
    ScopedLock(ScopedLock&& o) noexcept
        : mutex_(o.mutex_), release_(o.release_), who_(o.who_), held_(o.held_), status_(o.status_) {
        o.held_ = false;
    }
    ScopedLock& operator=(ScopedLock&& o) noexcept {
        if (this != &o) {
            (void)Release();
            mutex_ = o.mutex_;
            release_ = o.release_;
            who_ = o.who_;
            held_ = o.held_;
            status_ = o.status_;
            o.held_ = false;
        }
        return *this;
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    bool held() const { return held_; }
    explicit operator bool() const { return held_; }
    // The acquire's status: 0 when held.
    uint32_t status() const { return status_; }

    // Gives the mutex back now; 0 when nothing was held.
    uint32_t Release() {
        if (!held_) return 0;
        held_ = false;
        return release_(&mutex_, who_);
    }

private:
    plat::Handle mutex_ = nullptr;
    Op release_ = nullptr;
    const char* who_ = nullptr;
    bool held_ = false;
    uint32_t status_ = 0;
};

namespace detail {
inline uint32_t QuietAcquire(plat::Handle* mutex, const char*) {
    if (*mutex == nullptr || !plat::WaitAcquired(plat::WaitMutex(*mutex))) return QX_ERR_MUTEX_ACQUIRE_FAILED;
    return 0;
}
inline uint32_t QuietRelease(plat::Handle* mutex, const char*) {
    return plat::ReleaseMutex(*mutex) ? 0 : QX_ERR_MUTEX_RELEASE_FAILED;
}
}  // namespace detail

// Straight on the platform mutex, without a log line: for the log lock,
// whose failures cannot be logged. A null mutex is not waited for.
inline ScopedLock LockQuietly(plat::Handle mutex) {
    return ScopedLock(mutex, detail::QuietAcquire, detail::QuietRelease);
}

}  // namespace qx
