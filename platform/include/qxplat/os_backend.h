// Operating-system primitives behind the platform seam. One implementation
// per OS (posix/, win32/). The common layer adds handle wrapping, virtual time,
// recording and fault injection on top, so backends stay thin.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxplat/platform.h"

namespace qx::plat::os {

void* MutexCreate();                  // native mutex, null on failure
uint32_t MutexWait(void* m);          // kWait* value
bool MutexRelease(void* m);
bool MutexClose(void* m);

uint32_t ThreadStart(ThreadFn fn, void* arg);  // 0 or error number
// A joinable thread, created held: fn runs only after JoinableThreadRelease
// with run true; with run false the thread ends without calling it. Null with
// *err set on failure.
void* JoinableThreadCreate(ThreadFn fn, void* arg, uint32_t* err);
void JoinableThreadRelease(void* t, bool run);
bool JoinableThreadWait(void* t, uint32_t timeoutMs);  // true once ended
bool JoinableThreadClose(void* t);  // frees; a thread still running goes on detached
uint32_t ThreadId();
int ThreadPriorityGet();
bool ThreadPrioritySet(int priority);
uint32_t PriorityClassGet();
bool PriorityClassSet(uint32_t cls);
uint16_t NativeArchitecture();

void Sleep(uint32_t ms);
uint64_t MonotonicMs();
// Seconds since the epoch and milliseconds, and local-time formatting.
void WallClock(int64_t* seconds, uint16_t* millis);
void FormatLocal(int64_t seconds, char out[32]);  // "Www Mmm dd hh:mm:ss yyyy"

int32_t ComInit();
int32_t ComSecurity(int32_t authnServices, uint32_t authnLevel, uint32_t impLevel,
                    uint32_t capabilities);
void ComUninit();

void* FileOpen(const char* path, FileMode mode);
void FileClose(void* f);
bool FileReadLine(void* f, char* buf, size_t size);
bool FileWrite(void* f, const char* data, size_t len);
bool FileSeekEnd(void* f);
int64_t FileTell(void* f);
bool FileDelete(const char* path);
bool FileRenameNoReplace(const char* from, const char* to);
bool DirectoryExists(const char* path);
bool SystemDirectory(char* buf, size_t size);
char PathSeparator();

uint32_t LastError();
void SetLastError(uint32_t err);

}  // namespace qx::plat::os
