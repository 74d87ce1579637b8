// Test controls of the platform layer: virtual time, recordings and fault
// injection. Not used by library code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qx::plat::testing {

// ---- Time ------------------------------------------------------------------
// In virtual time a sleep returns at once, is recorded and advances the clock.
void SetVirtualTime(bool on);
bool VirtualTime();
struct SleepRecord {
    uint32_t ms;
    uint32_t threadId;
};
std::vector<SleepRecord> Sleeps();   // in order; the first 4096 since the last clear
void ClearSleeps();
// Fixes the wall clock (seconds since the epoch, milliseconds); nullopt: real clock.
void SetWallClock(std::optional<std::pair<int64_t, uint16_t>> t);

// ---- Priorities ---------------------------------------------------------------
struct PriorityRecord {
    enum Kind { Thread, Class } kind;
    uint32_t value;
    uint32_t threadId;
};
std::vector<PriorityRecord> PriorityChanges();   // successful set calls, in order; the first 4096
void ClearPriorityChanges();
// The next `count` set calls of that kind fail (the value is left unchanged).
void FailThreadPrioritySets(int count);
void FailPriorityClassSets(int count);

// ---- Allocation ----------------------------------------------------------------
// Fails the nth AllocZeroed call from now (1 = the next one); 0 disarms.
void FailAllocNth(uint64_t nth);
// Fails every AllocZeroed call of exactly this size, `count` times (-1: always).
void FailAllocOfSize(size_t size, int count = -1);
void ResetAllocFaults();
uint64_t AllocCalls();        // calls since the last ResetAllocFaults
int64_t LiveAllocations();    // allocated and not yet freed

// ---- Mutexes, threads ---------------------------------------------------------
void FailMutexCreates(int count);          // next `count` CreateMutex calls fail
void FailMutexCloses(int count);           // next `count` mutex CloseHandle calls fail
void FailThreadStarts(int count, uint32_t err);
int64_t LiveMutexes();
int64_t LiveThreadHandles();                 // joinable thread handles not yet closed
// While held, a joinable thread whose routine has returned does not end
// (waits on it time out), as when a Windows thread's exit waits for the
// loader lock; releasing lets those threads end.
void HoldThreadEnds(bool hold);

// ---- Handles ----------------------------------------------------------------------
// Slots a new mutex or device handle can still take; creates beyond them fail
// with kErrorNotEnoughMemory.
size_t FreeHandleSlots();
// Gives every free handle slot this generation for its next handle. A slot
// whose generation would wrap when that handle is closed is retired instead.
void SetFreeHandleSlotGeneration(uint32_t generation);

// ---- COM ------------------------------------------------------------------------
void SetComInitResult(std::optional<int32_t> hr);       // nullopt: the backend's answer
void SetComSecurityResult(std::optional<int32_t> hr);
struct ComCounters {
    int inits;
    int securityInits;
    int uninits;
    int32_t lastAuthnServices;
    uint32_t lastAuthnLevel, lastImpLevel, lastCapabilities;
};
ComCounters Com();
void ResetCom();

// ---- Environment ---------------------------------------------------------------------
// Overrides the stand-in for the Windows directory; nullopt: the backend's own.
// An empty string makes it unreadable.
void SetSystemDirectory(std::optional<std::string> dir);
void SetNativeArchitecture(std::optional<uint16_t> arch);

// Resets every control above to its default.
void ResetAll();

}  // namespace qx::plat::testing
