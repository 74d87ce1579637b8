// Sleeps, the monotonic clock and the local time, with the virtual time and
// the fixed wall clock of qxplat/testing.h.
#include <thread>

#include "qxplat/os_backend.h"
#include "qxplat/platform.h"
#include "state.h"

namespace qx::plat {

using detail::S;

namespace {

// Like the priority record: long runs in virtual time (stress tests, fuzzing)
// sleep for as long as they run, so the record stops growing at a bound; the
// virtual clock still advances.
constexpr size_t kMaxSleepRecords = 4096;

}  // namespace

void SleepMs(uint32_t ms) {
    detail::State& s = S();
    if (!s.virtualTime.load(std::memory_order_acquire)) {
        os::Sleep(ms);
        return;
    }
    {
        std::lock_guard lock(s.sleepsMu);
        if (s.sleeps.size() < kMaxSleepRecords) s.sleeps.push_back({ms, os::ThreadId()});
        s.virtualNowMs.fetch_add(ms, std::memory_order_relaxed);
    }
    // A virtual sleep still lets other threads run, as Sleep(0) would, so that
    // polling loops make progress.
    std::this_thread::yield();
}

uint64_t MonotonicMs() {
    detail::State& s = S();
    if (s.virtualTime.load(std::memory_order_acquire))
        return s.virtualNowMs.load(std::memory_order_relaxed);
    return os::MonotonicMs();
}

LocalTime NowLocal() {
    int64_t seconds = 0;
    uint16_t millis = 0;
    bool fixed = false;
    {
        std::lock_guard lock(S().wallMu);
        if (S().wallClock) {
            seconds = S().wallClock->first;
            millis = S().wallClock->second;
            fixed = true;
        }
    }
    if (!fixed) os::WallClock(&seconds, &millis);
    LocalTime t{};
    os::FormatLocal(seconds, t.text);
    t.millis = millis;
    return t;
}

}  // namespace qx::plat
