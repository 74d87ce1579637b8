// POSIX backend: last error, threads (detached and joinable), emulated priorities, the processor
// architecture, time and emulated COM start-up.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>

#include "qxplat/os_backend.h"

namespace qx::plat::os {

namespace {
thread_local uint32_t t_lastError = 0;
}  // namespace

uint32_t LastError() { return t_lastError; }
void SetLastError(uint32_t err) { t_lastError = err; }

// ---- Threads ----------------------------------------------------------------------

namespace {

struct ThreadStartRecord {
    ThreadFn fn;
    void* arg;
};

void* ThreadMain(void* p) {
    ThreadStartRecord start = *static_cast<ThreadStartRecord*>(p);
    delete static_cast<ThreadStartRecord*>(p);
    start.fn(start.arg);
    return nullptr;
}

}  // namespace

// A detached thread with the default attributes, stack size included.
uint32_t ThreadStart(ThreadFn fn, void* arg) {
    auto* start = new (std::nothrow) ThreadStartRecord{fn, arg};
    if (start == nullptr) return ENOMEM;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (rc == 0) rc = pthread_create(&thread, &attr, ThreadMain, start);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) delete start;
    return static_cast<uint32_t>(rc);
}

// ---- Joinable threads ---------------------------------------------------------------
// The thread reports the end of fn under `mu`; a waiter that sees it then
// joins, so that a successful wait also covers the thread's exit (its
// thread-local clean-up, mutex abandonment included), as a signalled Windows
// thread handle does. The record is shared by the thread and its handle and
// freed by whichever lets go of it last.

namespace {

struct JoinableThread {
    enum class Gate { Held, Run, Skip };

    JoinableThread(ThreadFn f, void* a) : fn(f), arg(a) {}

    ThreadFn fn;
    void* arg;
    pthread_t thread{};
    std::mutex mu;
    std::condition_variable cv;
    Gate gate = Gate::Held;
    bool returned = false;   // fn has returned (or was skipped)
    bool joined = false;     // pthread_join done; under mu
    std::atomic<int> refs{2};

    void Unref() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
};

void* JoinableMain(void* p) {
    auto* t = static_cast<JoinableThread*>(p);
    bool run = false;
    {
        std::unique_lock lock(t->mu);
        t->cv.wait(lock, [t] { return t->gate != JoinableThread::Gate::Held; });
        run = t->gate == JoinableThread::Gate::Run;
    }
    if (run) t->fn(t->arg);
    {
        std::lock_guard lock(t->mu);
        t->returned = true;
    }
    t->cv.notify_all();
    t->Unref();
    return nullptr;
}

}  // namespace

void* JoinableThreadCreate(ThreadFn fn, void* arg, uint32_t* err) {
    auto* t = new (std::nothrow) JoinableThread(fn, arg);
    if (t == nullptr) {
        *err = ENOMEM;
        return nullptr;
    }
    const int rc = pthread_create(&t->thread, nullptr, JoinableMain, t);
    if (rc != 0) {
        delete t;
        *err = static_cast<uint32_t>(rc);
        return nullptr;
    }
    return t;
}

void JoinableThreadRelease(void* p, bool run) {
    auto* t = static_cast<JoinableThread*>(p);
    {
        std::lock_guard lock(t->mu);
        t->gate = run ? JoinableThread::Gate::Run : JoinableThread::Gate::Skip;
    }
    t->cv.notify_all();
}

bool JoinableThreadWait(void* p, uint32_t timeoutMs) {
    auto* t = static_cast<JoinableThread*>(p);
    std::unique_lock lock(t->mu);
    auto ended = [t] { return t->returned; };
    if (timeoutMs == kInfinite) {
        t->cv.wait(lock, ended);
    } else if (!t->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended)) {
        return false;
    }
    // Only its own exit is left for the thread; concurrent waiters queue on mu.
    if (!t->joined) {
        pthread_join(t->thread, nullptr);
        t->joined = true;
    }
    return true;
}

bool JoinableThreadClose(void* p) {
    auto* t = static_cast<JoinableThread*>(p);
    {
        std::lock_guard lock(t->mu);
        if (!t->joined) {
            if (t->returned) {
                pthread_join(t->thread, nullptr);
            } else {
                pthread_detach(t->thread);
            }
            t->joined = true;   // either way nobody joins it any more
        }
    }
    t->Unref();
    return true;
}

uint32_t ThreadId() {
#if defined(__linux__)
    thread_local const uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
#else
    static std::atomic<uint32_t> next{1};
    thread_local const uint32_t id = next.fetch_add(1, std::memory_order_relaxed);
#endif
    return id;
}

// ---- Priorities -----------------------------------------------------------------------
// Emulated as state: an unprivileged process cannot raise its own scheduling
// priority, and lowering it could not be undone. Values are checked as Windows
// checks them.

namespace {

thread_local int t_threadPriority = 0;
std::atomic<uint32_t> g_priorityClass{0x20};

bool ValidThreadPriority(int p) { return (p >= -2 && p <= 2) || p == -15 || p == 15; }

bool ValidPriorityClass(uint32_t c) {
    switch (c) {
    case 0x20:      // NORMAL_PRIORITY_CLASS
    case 0x40:      // IDLE_PRIORITY_CLASS
    case 0x80:      // HIGH_PRIORITY_CLASS
    case 0x100:     // REALTIME_PRIORITY_CLASS
    case 0x4000:    // BELOW_NORMAL_PRIORITY_CLASS
    case 0x8000:    // ABOVE_NORMAL_PRIORITY_CLASS
        return true;
    default:
        return false;
    }
}

}  // namespace

int ThreadPriorityGet() { return t_threadPriority; }

bool ThreadPrioritySet(int priority) {
    if (!ValidThreadPriority(priority)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    t_threadPriority = priority;
    return true;
}

uint32_t PriorityClassGet() { return g_priorityClass.load(std::memory_order_relaxed); }

bool PriorityClassSet(uint32_t cls) {
    if (!ValidPriorityClass(cls)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    g_priorityClass.store(cls, std::memory_order_relaxed);
    return true;
}

uint16_t NativeArchitecture() {
#if defined(__x86_64__)
    return 9;   // PROCESSOR_ARCHITECTURE_AMD64
#elif defined(__aarch64__)
    return 12;  // PROCESSOR_ARCHITECTURE_ARM64
#else
    return 0;
#endif
}

// ---- Time ---------------------------------------------------------------------------------

void Sleep(uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void WallClock(int64_t* seconds, uint16_t* millis) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = ts.tv_sec;
    *millis = static_cast<uint16_t>(ts.tv_nsec / 1000000L);
}

// English names whatever the locale, and a two-digit day, as the Windows C
// library's asctime writes them; no trailing newline.
void FormatLocal(int64_t seconds, char out[32]) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(seconds);
    tm local{};
    if (localtime_r(&t, &local) == nullptr || local.tm_wday < 0 || local.tm_wday > 6 ||
        local.tm_mon < 0 || local.tm_mon > 11) {
        local = tm{};
        local.tm_mday = 1;
        local.tm_wday = 4;   // 1 January 1970 was a Thursday
        local.tm_year = 70;
    }
    std::snprintf(out, 32, "%s %s %02d %02d:%02d:%02d %04d", kDays[local.tm_wday],
                  kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, local.tm_year + 1900);
}

// ---- COM --------------------------------------------------------------------------------------
// There is no COM here. Initialisation is counted per thread as COM counts it
// (S_OK for the first, S_FALSE for every further call until the matching
// uninitialisations); security can be set once per process.

namespace {
thread_local int t_comInits = 0;
std::atomic<bool> g_comSecuritySet{false};
}  // namespace

int32_t ComInit() { return t_comInits++ == 0 ? kS_OK : kS_FALSE; }

int32_t ComSecurity(int32_t, uint32_t, uint32_t, uint32_t) {
    return g_comSecuritySet.exchange(true) ? kRpcE_TooLate : kS_OK;
}

void ComUninit() {
    if (t_comInits > 0) --t_comInits;
}

}  // namespace qx::plat::os
