// Thin wrappers over the platform's mutexes, handles and threads, with the
// library's status codes and log lines.
#pragma once

#include <cstdint>

#include "qxplat/platform.h"

namespace qx {

uint32_t QX_QXInitMutex(plat::Handle* mutex);
uint32_t QX_QXAcquireMutex(plat::Handle* mutex);
uint32_t QX_QXReleaseMutex(plat::Handle* mutex);
uint32_t QX_QXDestroyMutex(plat::Handle* mutex);
void QX_QXCloseHandle(plat::Handle* handle);
// Starts the event delivery thread; 0 or the error number of the failed start.
uint32_t QX_QXCreateEventThread(plat::ThreadFn fn, void* argument);
uint32_t QX_OSSpecificInitialize();

}  // namespace qx
