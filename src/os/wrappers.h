// Thin wrappers over the platform's mutexes, handles and threads, with the
// library's status codes and log lines.
#pragma once

#include <cstdint>

#include "common/lock.h"
#include "qxplat/platform.h"

namespace qx {

uint32_t QX_QXInitMutex(plat::Handle* mutex);
uint32_t QX_QXAcquireMutex(plat::Handle* mutex);
uint32_t QX_QXReleaseMutex(plat::Handle* mutex);
uint32_t QX_QXDestroyMutex(plat::Handle* mutex);
// Holds the mutex for the scope, taken and given back through the two
// wrappers above (and their log lines); status() is the acquire's.
ScopedLock LockMutex(plat::Handle* mutex);
void QX_QXCloseHandle(plat::Handle* handle);
// Starts an event delivery thread whose handle goes to *thread; 0 or the
// error number of the failed start.
uint32_t QX_QXCreateEventThread(plat::ThreadFn fn, void* argument, plat::Handle* thread);
inline constexpr uint32_t kWaitForever = plat::kInfinite;
// True when the thread has ended within `ms` (real time).
bool QX_QXWaitThread(plat::Handle thread, uint32_t ms);
// Waits like QX_QXWaitThread; once the thread has ended its handle is closed
// and *thread set to null. True when that happened.
bool QX_QXJoinThread(plat::Handle* thread, uint32_t ms);
uint32_t QX_OSSpecificInitialize();

}  // namespace qx
