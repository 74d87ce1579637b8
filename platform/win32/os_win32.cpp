// Win32 backend of the platform seam: mutexes, threads, priorities, time and
// COM start-up. The platform's numbering (wait results, priorities, error
// numbers) is the Windows numbering, so values pass through unchanged.
#include "qxplat/os_backend.h"

#include <objbase.h>
#include <windows.h>

#include <time.h>

#include <cstdio>
#include <new>

namespace qx::plat::os {

// ---- Mutexes ------------------------------------------------------------------

void* MutexCreate() {
    // Unnamed and not initially owned; Windows mutexes are recursive for their owner.
    return ::CreateMutexA(nullptr, FALSE, nullptr);
}

uint32_t MutexWait(void* m) {
    return static_cast<uint32_t>(::WaitForSingleObject(static_cast<HANDLE>(m), INFINITE));
}

bool MutexRelease(void* m) { return ::ReleaseMutex(static_cast<HANDLE>(m)) != FALSE; }

bool MutexClose(void* m) { return ::CloseHandle(static_cast<HANDLE>(m)) != FALSE; }

// ---- Threads ------------------------------------------------------------------

namespace {

struct ThreadStartBlock {
    ThreadFn fn;
    void* arg;
};

// The platform's thread function has the C calling convention of the library;
// this trampoline gives CreateThread the WINAPI signature it expects.
DWORD WINAPI ThreadTrampoline(LPVOID p) {
    ThreadStartBlock block = *static_cast<ThreadStartBlock*>(p);
    delete static_cast<ThreadStartBlock*>(p);
    return block.fn(block.arg);
}

}  // namespace

uint32_t ThreadStart(ThreadFn fn, void* arg) {
    auto* block = new (std::nothrow) ThreadStartBlock{fn, arg};
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD tid = 0;
    HANDLE h = ::CreateThread(nullptr, 0, ThreadTrampoline, block, 0, &tid);
    if (h == nullptr) {
        DWORD err = ::GetLastError();
        delete block;
        return err != 0 ? static_cast<uint32_t>(err) : static_cast<uint32_t>(ERROR_NOT_ENOUGH_MEMORY);
    }
    // Detached: nobody joins the thread, so its handle is not kept.
    ::CloseHandle(h);
    return 0;
}

// ---- Joinable threads ------------------------------------------------------------
// A thread handle is what Windows joins on: signalled once the thread has
// ended. The thread is created suspended, so that it can still be told to end
// without running fn when its platform handle cannot be had.

namespace {

struct JoinableBlock {
    ThreadFn fn;
    void* arg;
    bool run;
};

struct JoinableThread {
    HANDLE handle;
    JoinableBlock* block;   // owned by the thread once it is resumed
};

DWORD WINAPI JoinableTrampoline(LPVOID p) {
    JoinableBlock block = *static_cast<JoinableBlock*>(p);
    delete static_cast<JoinableBlock*>(p);
    return block.run ? block.fn(block.arg) : 0;
}

}  // namespace

void* JoinableThreadCreate(ThreadFn fn, void* arg, uint32_t* err) {
    auto* t = new (std::nothrow) JoinableThread{};
    auto* block = new (std::nothrow) JoinableBlock{fn, arg, false};
    if (t == nullptr || block == nullptr) {
        delete t;
        delete block;
        *err = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    DWORD tid = 0;
    t->handle = ::CreateThread(nullptr, 0, JoinableTrampoline, block, CREATE_SUSPENDED, &tid);
    if (t->handle == nullptr) {
        DWORD e = ::GetLastError();
        delete block;
        delete t;
        *err = e != 0 ? static_cast<uint32_t>(e) : static_cast<uint32_t>(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    t->block = block;
    return t;
}

void JoinableThreadRelease(void* p, bool run) {
    auto* t = static_cast<JoinableThread*>(p);
    t->block->run = run;
    t->block = nullptr;
    ::ResumeThread(t->handle);
}

bool JoinableThreadWait(void* p, uint32_t timeoutMs) {
    auto* t = static_cast<JoinableThread*>(p);
    return ::WaitForSingleObject(t->handle, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
}

bool JoinableThreadClose(void* p) {
    auto* t = static_cast<JoinableThread*>(p);
    const bool ok = ::CloseHandle(t->handle) != FALSE;
    delete t;
    return ok;
}

uint32_t ThreadId() { return static_cast<uint32_t>(::GetCurrentThreadId()); }

int ThreadPriorityGet() { return ::GetThreadPriority(::GetCurrentThread()); }

bool ThreadPrioritySet(int priority) {
    return ::SetThreadPriority(::GetCurrentThread(), priority) != FALSE;
}

uint32_t PriorityClassGet() {
    return static_cast<uint32_t>(::GetPriorityClass(::GetCurrentProcess()));
}

bool PriorityClassSet(uint32_t cls) {
    return ::SetPriorityClass(::GetCurrentProcess(), static_cast<DWORD>(cls)) != FALSE;
}

uint16_t NativeArchitecture() {
    // Looked up at run time: older systems do not have the call, and the
    // architecture then counts as unknown (0).
    using NativeSystemInfoFn = void(WINAPI*)(LPSYSTEM_INFO);
    HMODULE kernel = ::GetModuleHandleA("kernel32");
    if (kernel == nullptr) return 0;
    FARPROC proc = ::GetProcAddress(kernel, "GetNativeSystemInfo");
    if (proc == nullptr) return 0;
    auto fn = reinterpret_cast<NativeSystemInfoFn>(reinterpret_cast<void (*)()>(proc));
    SYSTEM_INFO info{};
    fn(&info);
    return static_cast<uint16_t>(info.wProcessorArchitecture);
}

// ---- Time -----------------------------------------------------------------------

void Sleep(uint32_t ms) { ::Sleep(static_cast<DWORD>(ms)); }

// The tick count moves in steps of the timer interrupt (about 16 ms), too
// coarse for measuring a sleep; the performance counter is not.
uint64_t MonotonicMs() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER f;
        return ::QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? static_cast<uint64_t>(f.QuadPart) : 0;
    }();
    LARGE_INTEGER now;
    if (frequency == 0 || !::QueryPerformanceCounter(&now)) return static_cast<uint64_t>(::GetTickCount64());
    const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
    return ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
}

void WallClock(int64_t* seconds, uint16_t* millis) {
    // FILETIME counts 100 ns intervals since 1601-01-01.
    constexpr uint64_t kEpochDelta100ns = 116444736000000000ull;
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    uint64_t ms = (t - kEpochDelta100ns) / 10000u;
    *seconds = static_cast<int64_t>(ms / 1000u);
    *millis = static_cast<uint16_t>(ms % 1000u);
}

void FormatLocal(int64_t seconds, char out[32]) {
    static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    __time64_t t = static_cast<__time64_t>(seconds);
    struct tm lt {};
    if (_localtime64_s(&lt, &t) != 0) {
        // Out of the runtime's range: fall back to the epoch rather than garbage.
        __time64_t zero = 0;
        if (_localtime64_s(&lt, &zero) != 0) lt = tm{};
    }
    unsigned wday = static_cast<unsigned>(lt.tm_wday) % 7u;
    unsigned mon = static_cast<unsigned>(lt.tm_mon) % 12u;
    unsigned mday = static_cast<unsigned>(lt.tm_mday) % 100u;
    unsigned hour = static_cast<unsigned>(lt.tm_hour) % 100u;
    unsigned min = static_cast<unsigned>(lt.tm_min) % 100u;
    unsigned sec = static_cast<unsigned>(lt.tm_sec) % 100u;
    unsigned year = static_cast<unsigned>(lt.tm_year + 1900) % 10000u;
    std::snprintf(out, 32, "%s %s %02u %02u:%02u:%02u %04u", kDays[wday], kMonths[mon], mday,
                  hour, min, sec, year);
}

// ---- COM ------------------------------------------------------------------------

int32_t ComInit() {
    return static_cast<int32_t>(::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
}

int32_t ComSecurity(int32_t authnServices, uint32_t authnLevel, uint32_t impLevel,
                    uint32_t capabilities) {
    return static_cast<int32_t>(::CoInitializeSecurity(
        nullptr, static_cast<LONG>(authnServices), nullptr, nullptr,
        static_cast<DWORD>(authnLevel), static_cast<DWORD>(impLevel), nullptr,
        static_cast<DWORD>(capabilities), nullptr));
}

void ComUninit() { ::CoUninitialize(); }

// ---- Errors -----------------------------------------------------------------------

uint32_t LastError() { return static_cast<uint32_t>(::GetLastError()); }

void SetLastError(uint32_t err) { ::SetLastError(static_cast<DWORD>(err)); }

}  // namespace qx::plat::os
