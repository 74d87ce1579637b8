#include "os/wrappers.h"

#include "diag/debug.h"
#include "quorix/quorix.h"

namespace qx {

uint32_t QX_QXInitMutex(plat::Handle* mutex) {
    *mutex = plat::CreateMutex();
    return *mutex != nullptr ? 0 : QX_ERR_MUTEX_INIT_FAILED;
}

uint32_t QX_QXAcquireMutex(plat::Handle* mutex) {
    uint32_t rv = plat::WaitMutex(*mutex);
    // A mutex left by a thread that ended while holding it is now ours: the
    // caller owns it and must release it, so report it as acquired.
    if (plat::WaitAcquired(rv)) return 0;
    DebugLog(ERR, "%s: WaitForSingleObject failed!! GetLastError() 0x%x", "QX_QXAcquireMutex",
             plat::LastError());
    return QX_ERR_MUTEX_ACQUIRE_FAILED;
}

uint32_t QX_QXReleaseMutex(plat::Handle* mutex) {
    if (plat::ReleaseMutex(*mutex)) return 0;
    DebugLog(INFO, "%s: ReleaseMutex failed!! GetLastError() 0x%x", "QX_QXReleaseMutex",
             plat::LastError());
    return QX_ERR_MUTEX_RELEASE_FAILED;
}

namespace {
uint32_t AcquireLogged(plat::Handle* mutex, const char*) { return QX_QXAcquireMutex(mutex); }
uint32_t ReleaseLogged(plat::Handle* mutex, const char*) { return QX_QXReleaseMutex(mutex); }
}  // namespace

ScopedLock LockMutex(plat::Handle* mutex) { return ScopedLock(*mutex, AcquireLogged, ReleaseLogged); }

uint32_t QX_QXDestroyMutex(plat::Handle* mutex) {
    if (plat::CloseHandle(*mutex)) {
        *mutex = nullptr;
        return 0;
    }
    DebugLog(INFO, "%s: CloseHandle failed!! GetLastError() 0x%x", "QX_QXDestroyMutex",
             plat::LastError());
    return QX_ERR_MUTEX_DESTROY_FAILED;
}

void QX_QXCloseHandle(plat::Handle* handle) {
    if (*handle == nullptr) return;
    if (!plat::CloseHandle(*handle)) DebugLog(ERR, "%s: CloseHandle Failed", "QX_QXCloseHandle");
    *handle = nullptr;
}

uint32_t QX_QXCreateEventThread(plat::ThreadFn fn, void* argument, plat::Handle* thread) {
    *thread = plat::StartJoinableThread(fn, argument);
    if (*thread != nullptr) return 0;
    const uint32_t err = plat::LastError();
    DebugLog(ERR, "%s: CreateThread failed, ret %d", "QX_QXCreateEventThread", static_cast<int>(err));
    return err != 0 ? err : QX_ERR_THREAD_CREATE_FAILED;
}

bool QX_QXWaitThread(plat::Handle thread, uint32_t ms) { return thread == nullptr || plat::WaitThread(thread, ms); }

bool QX_QXJoinThread(plat::Handle* thread, uint32_t ms) {
    if (*thread == nullptr) return true;
    if (!plat::WaitThread(*thread, ms)) return false;
    if (!plat::CloseHandle(*thread)) DebugLog(ERR, "%s: CloseHandle Failed", "QX_QXJoinThread");
    *thread = nullptr;
    return true;
}

uint32_t QX_OSSpecificInitialize() {
    static const char* const fn = "QX_OSSpecificInitialize";
    DebugLog(LEVEL1, "%s: Entry. mode: %s, thread: %lu", fn, "COINIT_MULTITHREADED",
             static_cast<unsigned long>(plat::CurrentThreadId()));
    int32_t hr = plat::ComInitializeMultithreaded();
    if (hr != plat::kS_OK && hr != plat::kS_FALSE) {
        DebugLog(ERR, "%s: CoInitializeEx returned: 0x%x, GetLastError() 0x%x", fn,
                 static_cast<uint32_t>(hr), plat::LastError());
        return QX_ERR_COM_INIT_FAILED;
    }
    // Default authentication services, packet privacy, impersonate, secure references.
    hr = plat::ComInitializeSecurity(-1, 6, 3, 2);
    if (hr < 0) {
        if (hr == plat::kRpcE_TooLate) {
            DebugLog(INFO,
                     "%s: Security already Initialized in this thread. Returning SUCCESS. "
                     "CoInitializeSecurity returned 0x%x",
                     fn, static_cast<uint32_t>(hr));
        } else {
            DebugLog(ERR, "%s: CoInitializeSecurity returned 0x%x, GetLastError() 0x%x", fn,
                     static_cast<uint32_t>(hr), plat::LastError());
            // The apartment joined above is left again: nothing calls clean-up
            // after a failed initialise, and each retry would add a reference.
            plat::ComUninitialize();
            return QX_ERR_COM_INIT_FAILED;
        }
    }
    DebugLog(LEVEL1, "%s: Exit", fn);
    return 0;
}

}  // namespace qx
