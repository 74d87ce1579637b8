// The platform seam. Library code reaches the operating system and the
// devices only through these functions. Semantics are those of Windows
// (owned recursive mutexes, Windows error numbers, priority values), whatever
// backend implements them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx::plat {

using Handle = void*;   // device, mutex or thread handle; null = none

// ---- Windows error numbers the library tests --------------------------------
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBusy = 170;
inline constexpr uint32_t kErrorNotOwner = 288;
inline constexpr uint32_t kErrorNoSystemResources = 1450;

// Last error of the calling thread, as GetLastError would report it.
uint32_t LastError();
void SetLastError(uint32_t err);

// ---- Mutexes -----------------------------------------------------------------
// Unnamed, not initially owned, recursive, owned by the thread that waited.
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitAbandoned = 0x80;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
// A mutex whose owner ended while holding it passes to the waiter, which then
// owns it like any other.
inline constexpr bool WaitAcquired(uint32_t wait) { return wait == kWaitObject0 || wait == kWaitAbandoned; }

Handle CreateMutex();                 // null on failure (LastError set)
uint32_t WaitMutex(Handle mutex);     // waits without limit: kWait* value
bool ReleaseMutex(Handle mutex);      // false when not owned by the caller
bool CloseHandle(Handle handle);      // mutex, thread or device handle

// ---- Threads -------------------------------------------------------------------
using ThreadFn = uint32_t (*)(void* arg);
// Starts a detached thread with the default stack size. Returns 0 or an error number.
uint32_t StartThread(ThreadFn fn, void* arg);

// Joinable threads, as Windows thread handles behave. StartJoinableThread
// starts a thread with the default stack size and returns its handle, or null
// with LastError set to the error number (fn does not run then). WaitThread
// waits up to timeoutMs (kInfinite: without limit) for the thread to end and
// says whether it has; once it has, every further wait says so at once, and
// the thread-local state of the thread (the mutexes it left owned included)
// has been cleaned up. A wait on an invalid handle returns false with LastError
// kErrorInvalidHandle. CloseHandle releases the handle; a thread still running
// then goes on detached. The wait is for a real thread, so it runs in real
// time even in virtual time; a bound that tests run in virtual time polls
// with timeout 0 between SleepMs calls. The thread-start failures of
// qxplat/testing.h apply to both kinds of start.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;
Handle StartJoinableThread(ThreadFn fn, void* arg);
bool WaitThread(Handle thread, uint32_t timeoutMs);
uint32_t CurrentThreadId();

inline constexpr int kThreadPriorityNormal = 0;
inline constexpr int kThreadPriorityAboveNormal = 1;
inline constexpr int kThreadPriorityHighest = 2;
inline constexpr uint32_t kPriorityClassNormal = 0x20;
inline constexpr uint32_t kPriorityClassHigh = 0x80;

int GetThreadPriority();                     // of the calling thread
bool SetThreadPriority(int priority);        // of the calling thread
uint32_t GetPriorityClass();                 // of the process
bool SetPriorityClass(uint32_t priorityClass);

// Native processor architecture as Windows numbers it (9 x64, 6 Itanium,
// 12 ARM64, 0 x86); 0 when the query is unavailable.
uint16_t NativeProcessorArchitecture();

// ---- Time ----------------------------------------------------------------------
void SleepMs(uint32_t ms);
uint64_t MonotonicMs();

struct LocalTime {
    char text[32];        // "Www Mmm dd hh:mm:ss yyyy", 24 characters
    uint16_t millis;
};
LocalTime NowLocal();

// ---- COM start-up ----------------------------------------------------------------
inline constexpr int32_t kS_OK = 0;
inline constexpr int32_t kS_FALSE = 1;
inline constexpr int32_t kRpcE_TooLate = static_cast<int32_t>(0x80010119u);

int32_t ComInitializeMultithreaded();
// Arguments as CoInitializeSecurity takes them after the null descriptor.
int32_t ComInitializeSecurity(int32_t authnServices, uint32_t authnLevel,
                              uint32_t impLevel, uint32_t capabilities);
void ComUninitialize();

// ---- Files -----------------------------------------------------------------------
struct File;  // opaque
enum class FileMode { ReadText, AppendText };

File* FileOpen(const char* path, FileMode mode);     // null on failure
void FileClose(File* f);
// Reads up to size-1 characters or to and including a line feed; false at end.
bool FileReadLine(File* f, char* buf, size_t size);
bool FileWrite(File* f, const char* data, size_t len);
bool FileSeekEnd(File* f);
int64_t FileTell(File* f);                           // -1 on failure

bool FileExists(const char* path);                   // can be opened for reading
bool FileDelete(const char* path);
bool FileRenameNoReplace(const char* from, const char* to);  // fails if `to` exists
bool DirectoryExists(const char* path);

// The directory that stands in for the Windows directory; false when unreadable.
bool SystemDirectory(char* buf, size_t size);
char PathSeparator();

// ---- Device I/O ----------------------------------------------------------------
inline constexpr uint32_t kGenericRead = 0x80000000u;
inline constexpr uint32_t kGenericWrite = 0x40000000u;
inline constexpr uint32_t kFileShareRead = 1;
inline constexpr uint32_t kFileShareWrite = 2;

// Opens "\\.\scsiN:" or "\\.\PhysicalDriveN". Null on failure with LastError set.
Handle DeviceOpen(const char* name, uint32_t access, uint32_t share);
// DeviceIoControl-shaped call; false on failure with LastError set.
bool DeviceIoControl(Handle device, uint32_t code, const void* in, uint32_t inLen,
                     void* out, uint32_t outLen, uint32_t* bytesReturned);
// ReadFile-shaped read at the current position.
bool DeviceRead(Handle device, void* buf, uint32_t len, uint32_t* bytesRead);
// ReadFile-shaped read at a byte offset (an OVERLAPPED offset on Windows);
// false on failure with LastError set. Disks read whole sectors only.
bool DeviceReadAt(Handle device, uint64_t offset, void* buf, uint32_t len, uint32_t* bytesRead);

// ---- Memory ----------------------------------------------------------------------
// Zero-filled working buffer; null on failure. Free with FreeBuffer.
void* AllocZeroed(size_t size);
void FreeBuffer(void* p);

// ---- Library life cycle hooks ------------------------------------------------------
// Called by initialisation before discovery, so that a backend can prepare its
// devices (the simulated backend loads its scenario here).
uint32_t PrepareDevices();

}  // namespace qx::plat
