// Last error, mutexes, threads, priorities and the processor architecture.
#include <condition_variable>
#include <mutex>
#include <new>

#include "handles.h"
#include "qxplat/os_backend.h"
#include "qxplat/platform.h"
#include "state.h"

namespace qx::plat {

using detail::HandleKind;
using detail::HandleRef;
using detail::S;

uint32_t LastError() { return os::LastError(); }
void SetLastError(uint32_t err) { os::SetLastError(err); }

// ---- Mutexes ------------------------------------------------------------------

Handle CreateMutex() {
    if (S().failMutexCreates.Take()) {
        os::SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    void* native = os::MutexCreate();
    if (native == nullptr) return nullptr;  // the backend set LastError
    Handle h = detail::NewHandle(HandleKind::Mutex, native, nullptr);
    if (h == nullptr) {
        os::MutexClose(native);
        os::SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    S().liveMutexes.fetch_add(1, std::memory_order_relaxed);
    return h;
}

uint32_t WaitMutex(Handle mutex) {
    HandleRef ref(mutex, HandleKind::Mutex);
    if (!ref) return kWaitFailed;
    return os::MutexWait(ref->native);
}

bool ReleaseMutex(Handle mutex) {
    HandleRef ref(mutex, HandleKind::Mutex);
    if (!ref) return false;
    return os::MutexRelease(ref->native);
}

bool CloseHandle(Handle handle) { return detail::CloseLiveHandle(handle); }

// ---- Threads ------------------------------------------------------------------

namespace {

// The refusals both kinds of start make before the backend is asked: no
// function, or a start that a test asked to fail.
bool RefusedStart(ThreadFn fn, uint32_t* err) {
    if (fn == nullptr) {
        *err = kErrorInvalidParameter;
        return true;
    }
    if (S().failThreadStarts.Take()) {
        *err = S().threadStartError.load(std::memory_order_relaxed);
        return true;
    }
    return false;
}

// The hold of testing::HoldThreadEnds. Never destroyed, like the state:
// a thread may pass it while the process exits.
struct EndGate {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
};
EndGate& Ends() {
    static EndGate* gate = new EndGate;
    return *gate;
}

// What a joinable thread runs: the caller's routine, then, while a test
// holds thread ends, the wait that stands for an exit that cannot finish
// yet (a Windows thread's exit waits for the loader lock).
struct JoinableStart {
    ThreadFn fn;
    void* arg;
};
uint32_t JoinableMain(void* p) {
    const JoinableStart start = *static_cast<JoinableStart*>(p);
    delete static_cast<JoinableStart*>(p);
    const uint32_t rc = start.fn(start.arg);
    EndGate& g = Ends();
    std::unique_lock lock(g.mu);
    g.cv.wait(lock, [&g] { return !g.held; });
    return rc;
}

}  // namespace

void testing::HoldThreadEnds(bool hold) {
    EndGate& g = Ends();
    {
        std::lock_guard lock(g.mu);
        g.held = hold;
    }
    g.cv.notify_all();
}

uint32_t StartThread(ThreadFn fn, void* arg) {
    uint32_t err = 0;
    if (!RefusedStart(fn, &err)) err = os::ThreadStart(fn, arg);
    if (err != 0) os::SetLastError(err);
    return err;
}

Handle StartJoinableThread(ThreadFn fn, void* arg) {
    uint32_t err = 0;
    JoinableStart* start = nullptr;
    if (!RefusedStart(fn, &err)) {
        start = new (std::nothrow) JoinableStart{fn, arg};
        if (start == nullptr) err = kErrorNotEnoughMemory;
    }
    void* native = start == nullptr ? nullptr : os::JoinableThreadCreate(JoinableMain, start, &err);
    if (native == nullptr) {
        delete start;
        os::SetLastError(err != 0 ? err : kErrorNotEnoughMemory);
        return nullptr;
    }
    // The thread is held until its handle exists: when no handle can be had,
    // fn must not run at all, since the caller is told it never started.
    Handle h = detail::NewHandle(HandleKind::Thread, native, nullptr);
    if (h == nullptr) {
        os::JoinableThreadRelease(native, false);
        os::JoinableThreadWait(native, kInfinite);
        os::JoinableThreadClose(native);
        delete start;  // never run
        os::SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    S().liveThreadHandles.fetch_add(1, std::memory_order_relaxed);
    os::JoinableThreadRelease(native, true);
    return h;
}

bool WaitThread(Handle thread, uint32_t timeoutMs) {
    HandleRef ref(thread, HandleKind::Thread);
    if (!ref) return false;
    return os::JoinableThreadWait(ref->native, timeoutMs);
}

uint32_t CurrentThreadId() { return os::ThreadId(); }

// ---- Priorities ---------------------------------------------------------------

namespace {

// The record serves tests but is kept in the product too, where busy retries
// set priorities for as long as the process runs: it stops growing at a bound.
constexpr size_t kMaxPriorityRecords = 4096;

void RecordPriority(testing::PriorityRecord::Kind kind, uint32_t value) {
    testing::PriorityRecord r{kind, value, os::ThreadId()};
    std::lock_guard lock(S().priorityMu);
    if (S().priorityChanges.size() < kMaxPriorityRecords) S().priorityChanges.push_back(r);
}

}  // namespace

int GetThreadPriority() { return os::ThreadPriorityGet(); }

bool SetThreadPriority(int priority) {
    if (S().failThreadPrioritySets.Take()) {
        os::SetLastError(kErrorAccessDenied);
        return false;
    }
    if (!os::ThreadPrioritySet(priority)) return false;
    RecordPriority(testing::PriorityRecord::Thread, static_cast<uint32_t>(priority));
    return true;
}

uint32_t GetPriorityClass() { return os::PriorityClassGet(); }

bool SetPriorityClass(uint32_t priorityClass) {
    if (S().failPriorityClassSets.Take()) {
        os::SetLastError(kErrorAccessDenied);
        return false;
    }
    if (!os::PriorityClassSet(priorityClass)) return false;
    RecordPriority(testing::PriorityRecord::Class, priorityClass);
    return true;
}

uint16_t NativeProcessorArchitecture() {
    int32_t arch = S().nativeArchitecture.load(std::memory_order_relaxed);
    if (arch >= 0) return static_cast<uint16_t>(arch);
    return os::NativeArchitecture();
}

}  // namespace qx::plat
