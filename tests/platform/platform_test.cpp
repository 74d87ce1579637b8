// The platform layer on one thread: handles, mutex recursion, fault
// injection, priorities, virtual time, local time, COM, files, the system
// directory and device forwarding.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "fixture.h"
#include "qxplat/event_backend.h"

namespace plat = qx::plat;
namespace pt = qx::plat::testing;
namespace fs = std::filesystem;

namespace {

using qxtest::FakeBackend;

// Drives the platform calls the way a program would and checks each outcome from two sides: what
// the call returns together with LastError, and what the testing hooks or a FakeBackend recorded.
// Most failure checks store 0 in LastError first, so that a code left by an earlier call cannot
// pass for the expected one. Injected faults, overrides, records and the installed backend are
// shared state behind the plat functions, and the tests count on starting with real time, normal
// priorities, empty records and the default fake. A test that needs devices installs its fake
// before DeviceOpen and closes the handle while that fake still exists.
class PlatformSingle : public qxtest::PlatformTest {};

// ---- Handles ------------------------------------------------------------------

TEST_F(PlatformSingle, CloseHandleRefusesNullBogusAndClosedHandles) {
    plat::SetLastError(0);
    EXPECT_FALSE(plat::CloseHandle(nullptr));
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);

    // Something that looks like a handle object but was never handed out.
    alignas(16) unsigned char fake[64] = {};
    plat::SetLastError(0);
    EXPECT_FALSE(plat::CloseHandle(fake));
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    plat::SetLastError(0);
    // An address that is normally not mapped, so the handle must be refused without reading
    // through the pointer.
    EXPECT_FALSE(plat::CloseHandle(reinterpret_cast<plat::Handle>(uintptr_t{0x1234})));
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);

    plat::Handle m = plat::CreateMutex();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(plat::CloseHandle(m));
    plat::SetLastError(0);
    // No handle is created after the first close, so this value cannot have been given out again
    // for a new object. The second close and the wait therefore really meet a dead handle.
    EXPECT_FALSE(plat::CloseHandle(m));
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    EXPECT_EQ(plat::WaitMutex(m), plat::kWaitFailed);
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
}

// Both kinds share the type Handle, so the compiler cannot catch a mix-up. The calls must tell the
// kinds apart at run time and answer as they do for a handle that does not exist.
TEST_F(PlatformSingle, MutexAndDeviceHandlesAreNotInterchangeable) {
    FakeBackend fake;
    plat::InstallDeviceBackend(&fake);
    plat::Handle dev = plat::DeviceOpen("\\\\.\\scsi0:", plat::kGenericRead, plat::kFileShareRead);
    ASSERT_NE(dev, nullptr);
    plat::Handle m = plat::CreateMutex();
    ASSERT_NE(m, nullptr);

    plat::SetLastError(0);
    EXPECT_EQ(plat::WaitMutex(dev), plat::kWaitFailed);
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    plat::SetLastError(0);
    EXPECT_FALSE(plat::ReleaseMutex(dev));
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    uint8_t buf[4] = {};
    uint32_t n = 99;
    plat::SetLastError(0);
    EXPECT_FALSE(plat::DeviceIoControl(m, 1, buf, 4, buf, 4, &n));
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    EXPECT_FALSE(plat::DeviceRead(m, buf, 4, &n));
    // The wrong kind is refused before the backend is asked, so neither the control call nor the
    // read leaves a record.
    EXPECT_TRUE(fake.ioctls().empty());
    EXPECT_TRUE(fake.reads().empty());

    EXPECT_TRUE(plat::CloseHandle(m));
    EXPECT_TRUE(plat::CloseHandle(dev));
    // One close for two closed handles: closing the mutex does not reach the device backend,
    // closing the device does.
    EXPECT_EQ(fake.closes().size(), 1u);
}

// ---- Mutexes on one thread ----------------------------------------------------------

TEST_F(PlatformSingle, MutexIsRecursiveForItsOwner) {
    plat::Handle m = plat::CreateMutex();
    ASSERT_NE(m, nullptr);
    plat::SetLastError(0);
    EXPECT_FALSE(plat::ReleaseMutex(m));  // not owned yet
    EXPECT_EQ(plat::LastError(), plat::kErrorNotOwner);

    // Ownership is counted. Three waits by the same thread need three releases, and the fourth
    // release fails just like the one before the first wait.
    EXPECT_EQ(plat::WaitMutex(m), plat::kWaitObject0);
    EXPECT_EQ(plat::WaitMutex(m), plat::kWaitObject0);
    EXPECT_EQ(plat::WaitMutex(m), plat::kWaitObject0);
    EXPECT_TRUE(plat::ReleaseMutex(m));
    EXPECT_TRUE(plat::ReleaseMutex(m));
    EXPECT_TRUE(plat::ReleaseMutex(m));
    plat::SetLastError(0);
    EXPECT_FALSE(plat::ReleaseMutex(m));
    EXPECT_EQ(plat::LastError(), plat::kErrorNotOwner);
    EXPECT_TRUE(plat::CloseHandle(m));
}

TEST_F(PlatformSingle, MutexCreateFailuresAndLiveCount) {
    // Mutexes made elsewhere in the process may be alive, so the test compares with this starting
    // count and not with zero.
    const int64_t live = pt::LiveMutexes();
    // Arms exactly two failures: both creates below return null and leave the live count alone,
    // and the third create succeeds without any call to disarm the fault.
    pt::FailMutexCreates(2);
    plat::SetLastError(0);
    EXPECT_EQ(plat::CreateMutex(), nullptr);
    EXPECT_EQ(plat::LastError(), plat::kErrorNotEnoughMemory);
    EXPECT_EQ(plat::CreateMutex(), nullptr);
    EXPECT_EQ(pt::LiveMutexes(), live);

    plat::Handle a = plat::CreateMutex();
    plat::Handle b = plat::CreateMutex();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(pt::LiveMutexes(), live + 2);
    EXPECT_TRUE(plat::CloseHandle(a));
    EXPECT_EQ(pt::LiveMutexes(), live + 1);
    EXPECT_TRUE(plat::CloseHandle(b));
    EXPECT_EQ(pt::LiveMutexes(), live);
}

TEST_F(PlatformSingle, MutexCloseFailureLeavesTheHandleOpen) {
    plat::Handle m = plat::CreateMutex();
    ASSERT_NE(m, nullptr);
    // Read after the create, so this count includes m. A failed close must keep it, and the final
    // successful close brings it to live - 1.
    const int64_t live = pt::LiveMutexes();
    pt::FailMutexCloses(1);
    EXPECT_FALSE(plat::CloseHandle(m));
    EXPECT_EQ(pt::LiveMutexes(), live);
    EXPECT_EQ(plat::WaitMutex(m), plat::kWaitObject0);  // still usable
    EXPECT_TRUE(plat::ReleaseMutex(m));
    EXPECT_TRUE(plat::CloseHandle(m));
    EXPECT_EQ(pt::LiveMutexes(), live - 1);
}

TEST_F(PlatformSingle, MutexCloseFailuresOnlyCountMutexCloses) {
    FakeBackend fake;
    plat::InstallDeviceBackend(&fake);
    plat::Handle dev = plat::DeviceOpen("\\\\.\\scsi0:", 0, 0);
    ASSERT_NE(dev, nullptr);
    // One failure is armed and must survive the next two closes. If the null handle or the device
    // used it up, the first close of the mutex would succeed and the test would fail.
    pt::FailMutexCloses(1);
    EXPECT_FALSE(plat::CloseHandle(nullptr));  // invalid: does not use up the failure
    EXPECT_TRUE(plat::CloseHandle(dev));       // a device: not affected
    plat::Handle m = plat::CreateMutex();
    // This close takes the armed failure. The handle stays open, which is why the same handle can
    // be closed on the next line.
    EXPECT_FALSE(plat::CloseHandle(m));
    EXPECT_TRUE(plat::CloseHandle(m));
}

// ---- Threads ----------------------------------------------------------------------------

TEST_F(PlatformSingle, ThreadStartFailureInjection) {
    // The thread function is a lambda without captures, so it has to reach the counter through
    // static storage. The counter is set back to 0 because a static keeps its value when the test
    // is repeated in one process.
    static std::atomic<int> runs{0};
    runs = 0;
    auto fn = [](void*) -> uint32_t {
        runs.fetch_add(1);
        return 0;
    };
    // StartThread reports a failure in two ways, as its return value and in LastError, and both
    // must carry the injected code.
    pt::FailThreadStarts(2, plat::kErrorNotEnoughMemory);
    plat::SetLastError(0);
    EXPECT_EQ(plat::StartThread(fn, nullptr), plat::kErrorNotEnoughMemory);
    EXPECT_EQ(plat::LastError(), plat::kErrorNotEnoughMemory);
    // One of the two failures armed above is still unused here. The next start answers 1450 and
    // not the earlier code, so the newer arming takes precedence over what was left.
    pt::FailThreadStarts(1, 1450);
    EXPECT_EQ(plat::StartThread(fn, nullptr), 1450u);
    // A start that fails must not run the function at all, not even late.
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(PlatformSingle, WaitThreadRefusesHandlesThatAreNoThreads) {
    plat::Handle m = plat::CreateMutex();
    ASSERT_NE(m, nullptr);
    // The null is spelled as a Handle because a braced list in a range-for needs elements of one
    // type; a bare nullptr beside m would not compile.
    for (plat::Handle h : {plat::Handle{nullptr}, m}) {
        plat::SetLastError(0);
        EXPECT_FALSE(plat::WaitThread(h, 0));
        EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    }
    EXPECT_TRUE(plat::CloseHandle(m));
}

// ---- Event source --------------------------------------------------------------------------

TEST_F(PlatformSingle, EventSourceIsTheInstalledOneElseTheDeviceBackends) {
    // The least an event source must implement. Subscribe hands out no subscription and reports a
    // failed step. The test compares addresses of sources and does not subscribe, so these bodies
    // only make the type complete.
    struct NoSource : qx::plat::EventSource {
        Result Subscribe(const Request&, Subscription** out) override {
            *out = nullptr;
            return {Step::Query, -1, 0};
        }
        int32_t Cancel(Subscription*) override { return 0; }
    } first, second;
    // A fake backend whose event source can be chosen by the test, so that the fallback to the
    // backend's Events() can be told apart from an explicitly installed source.
    struct Devices : FakeBackend {
        qx::plat::EventSource* source = nullptr;
        qx::plat::EventSource* Events() override { return source; }
    } devices;

    // Null removes an explicit source. The lookup then falls through to the device backend, here
    // the default fake, which offers none.
    plat::InstallEventSource(nullptr);
    EXPECT_EQ(plat::InstalledEventSource(), nullptr) << "the default fake raises no events";
    devices.source = &first;
    plat::InstallDeviceBackend(&devices);
    EXPECT_EQ(plat::InstalledEventSource(), &first);
    // Both sources are present now, and the explicit one wins. Removing it below uncovers the
    // backend's source again, so installing it has not replaced that one.
    plat::InstallEventSource(&second);
    EXPECT_EQ(plat::InstalledEventSource(), &second);
    plat::InstallEventSource(nullptr);
    EXPECT_EQ(plat::InstalledEventSource(), &first);
    // Takes the local backend out of use. With no explicit source left either, the answer is null
    // again.
    plat::InstallDeviceBackend(nullptr);
    EXPECT_EQ(plat::InstalledEventSource(), nullptr);
}

TEST_F(PlatformSingle, CurrentThreadIdIsStableAndNonZero) {
    EXPECT_NE(plat::CurrentThreadId(), 0u);
    EXPECT_EQ(plat::CurrentThreadId(), plat::CurrentThreadId());
}

// ---- Priorities --------------------------------------------------------------------------

TEST_F(PlatformSingle, PrioritiesStartNormalAndSetsAreRecorded) {
    EXPECT_EQ(plat::GetThreadPriority(), plat::kThreadPriorityNormal);
    EXPECT_EQ(plat::GetPriorityClass(), plat::kPriorityClassNormal);

    EXPECT_TRUE(plat::SetThreadPriority(plat::kThreadPriorityHighest));
    EXPECT_EQ(plat::GetThreadPriority(), plat::kThreadPriorityHighest);
    EXPECT_TRUE(plat::SetPriorityClass(plat::kPriorityClassHigh));
    EXPECT_EQ(plat::GetPriorityClass(), plat::kPriorityClassHigh);
    EXPECT_TRUE(plat::SetThreadPriority(plat::kThreadPriorityNormal));
    EXPECT_TRUE(plat::SetPriorityClass(plat::kPriorityClassNormal));

    // Setting a value back to normal is recorded like any other change, so four successful sets
    // give four records in call order.
    auto changes = pt::PriorityChanges();
    ASSERT_EQ(changes.size(), 4u);
    const uint32_t me = plat::CurrentThreadId();
    EXPECT_EQ(changes[0].kind, pt::PriorityRecord::Thread);
    // The records are compared with plain numbers and not with the constants used above, which
    // pins the numeric values of those constants as well: highest is 2, the high class is 0x80 and
    // the normal class is 0x20.
    EXPECT_EQ(changes[0].value, 2u);
    EXPECT_EQ(changes[1].kind, pt::PriorityRecord::Class);
    EXPECT_EQ(changes[1].value, 0x80u);
    EXPECT_EQ(changes[2].kind, pt::PriorityRecord::Thread);
    EXPECT_EQ(changes[2].value, 0u);
    EXPECT_EQ(changes[3].kind, pt::PriorityRecord::Class);
    EXPECT_EQ(changes[3].value, 0x20u);
    for (const auto& c : changes) EXPECT_EQ(c.threadId, me);

    pt::ClearPriorityChanges();
    EXPECT_TRUE(pt::PriorityChanges().empty());

    // A long-running process keeps setting priorities: the record is bounded
    // and keeps the first changes.
    for (int i = 0; i < 5000; ++i) EXPECT_TRUE(plat::SetPriorityClass(i % 2 ? 0x20u : 0x80u));
    changes = pt::PriorityChanges();
    EXPECT_EQ(changes.size(), 4096u);
    EXPECT_EQ(changes.front().value, 0x80u);
    EXPECT_EQ(plat::GetPriorityClass(), plat::kPriorityClassNormal);
}

TEST_F(PlatformSingle, PrioritySetFailuresLeaveTheValueAndAreNotRecorded) {
    // The two fault counters are separate: one failing thread set and two failing class sets. A
    // failed set must change neither the value read back nor the record.
    pt::FailThreadPrioritySets(1);
    pt::FailPriorityClassSets(2);
    plat::SetLastError(0);
    EXPECT_FALSE(plat::SetThreadPriority(plat::kThreadPriorityHighest));
    EXPECT_NE(plat::LastError(), 0u);
    EXPECT_EQ(plat::GetThreadPriority(), plat::kThreadPriorityNormal);
    EXPECT_FALSE(plat::SetPriorityClass(plat::kPriorityClassHigh));
    EXPECT_FALSE(plat::SetPriorityClass(plat::kPriorityClassHigh));
    EXPECT_EQ(plat::GetPriorityClass(), plat::kPriorityClassNormal);
    EXPECT_TRUE(pt::PriorityChanges().empty());

    // The armed failures are used up, so the same calls now succeed, and the record holds just
    // these two.
    EXPECT_TRUE(plat::SetThreadPriority(plat::kThreadPriorityHighest));
    EXPECT_TRUE(plat::SetPriorityClass(plat::kPriorityClassHigh));
    EXPECT_EQ(pt::PriorityChanges().size(), 2u);
}

TEST_F(PlatformSingle, InvalidPrioritiesAreRefused) {
    plat::SetLastError(0);
    EXPECT_FALSE(plat::SetThreadPriority(7));
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidParameter);
    // 0x21 differs from the normal class 0x20 by one bit, so a test for that bit alone would let
    // it through. The value has to match as a whole.
    EXPECT_FALSE(plat::SetPriorityClass(0x21));
    EXPECT_EQ(plat::GetThreadPriority(), plat::kThreadPriorityNormal);
    EXPECT_EQ(plat::GetPriorityClass(), plat::kPriorityClassNormal);
    EXPECT_TRUE(pt::PriorityChanges().empty());
}

TEST_F(PlatformSingle, ResetAllRestoresNormalPriorities) {
    ASSERT_TRUE(plat::SetThreadPriority(plat::kThreadPriorityAboveNormal));
    ASSERT_TRUE(plat::SetPriorityClass(plat::kPriorityClassHigh));
    // Called in the middle of the test, so the checks below see what the reset itself does and not
    // what the fixture does between tests. It restores the values and also empties the record of
    // the two sets above.
    pt::ResetAll();
    EXPECT_EQ(plat::GetThreadPriority(), plat::kThreadPriorityNormal);
    EXPECT_EQ(plat::GetPriorityClass(), plat::kPriorityClassNormal);
    EXPECT_TRUE(pt::PriorityChanges().empty());
}

TEST_F(PlatformSingle, NativeArchitectureAndOverride) {
#if defined(__x86_64__) || defined(_M_X64)
    // The numbers follow the Windows processor architecture values, where 9 is x64 and 12 is
    // ARM64, on other systems too.
    EXPECT_EQ(plat::NativeProcessorArchitecture(), 9);
#elif defined(__aarch64__)
    EXPECT_EQ(plat::NativeProcessorArchitecture(), 12);
#endif
    pt::SetNativeArchitecture(6);
    EXPECT_EQ(plat::NativeProcessorArchitecture(), 6);
    // Zero is a real architecture value and must be reported as such. That is why the override is
    // an optional, and why nullopt and not 0 takes it away.
    pt::SetNativeArchitecture(0);
    EXPECT_EQ(plat::NativeProcessorArchitecture(), 0);
    pt::SetNativeArchitecture(std::nullopt);
    // Leaves an override in place on purpose, so that ResetAll has something to remove before the
    // native value is checked again.
    pt::SetNativeArchitecture(12);
    pt::ResetAll();
#if defined(__x86_64__) || defined(_M_X64)
    EXPECT_EQ(plat::NativeProcessorArchitecture(), 9);
#endif
}

// ---- Allocation ----------------------------------------------------------------------------

TEST_F(PlatformSingle, AllocZeroedIsZeroFilledAndCounted) {
    const int64_t live = pt::LiveAllocations();
    auto* p = static_cast<unsigned char*>(plat::AllocZeroed(4096));
    ASSERT_NE(p, nullptr);
    // ASSERT stops at the first byte that is not zero, where EXPECT could print thousands of
    // failures.
    for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
    // A request for no bytes still yields a pointer that is not null. It counts as a call and as a
    // live allocation, so it has to be freed like any other.
    void* q = plat::AllocZeroed(0);
    EXPECT_NE(q, nullptr);
    EXPECT_EQ(pt::AllocCalls(), 2u);
    EXPECT_EQ(pt::LiveAllocations(), live + 2);
    plat::FreeBuffer(p);
    plat::FreeBuffer(q);
    // Freeing null is allowed and must not lower the live count, which would otherwise end one
    // below its starting value.
    plat::FreeBuffer(nullptr);
    EXPECT_EQ(pt::LiveAllocations(), live);
    EXPECT_EQ(pt::AllocCalls(), 2u);
}

TEST_F(PlatformSingle, FailAllocNthFailsExactlyThatCall) {
    // Calls one and two pass, the third returns null and the fourth passes again. The failed call
    // is counted too, so AllocCalls reaches 4 although only three buffers exist to be freed.
    pt::FailAllocNth(3);
    void* a = plat::AllocZeroed(8);
    void* b = plat::AllocZeroed(8);
    plat::SetLastError(0);
    void* c = plat::AllocZeroed(8);
    EXPECT_EQ(plat::LastError(), plat::kErrorNotEnoughMemory);
    void* d = plat::AllocZeroed(8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(pt::AllocCalls(), 4u);
    for (void* p : {a, b, d}) plat::FreeBuffer(p);

    pt::FailAllocNth(1);
    pt::FailAllocNth(0);  // disarmed
    void* e = plat::AllocZeroed(8);
    EXPECT_NE(e, nullptr);
    plat::FreeBuffer(e);
}

TEST_F(PlatformSingle, FailAllocOfSizeCountsAndAlways) {
    const int64_t live = pt::LiveAllocations();
    // The sum is 700, and two requests of that size are to fail. The request for 701 bytes in
    // between succeeds and does not use up a failure, so the second 700 still fails and the third
    // succeeds.
    pt::FailAllocOfSize(188 + 512, 2);
    EXPECT_EQ(plat::AllocZeroed(700), nullptr);
    void* other = plat::AllocZeroed(701);
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(plat::AllocZeroed(700), nullptr);
    void* third = plat::AllocZeroed(700);
    EXPECT_NE(third, nullptr);
    plat::FreeBuffer(other);
    plat::FreeBuffer(third);

    // Without a count the rule does not wear out. It stays until a count of 0 removes it for that
    // size.
    pt::FailAllocOfSize(64);  // always
    for (int i = 0; i < 5; ++i) EXPECT_EQ(plat::AllocZeroed(64), nullptr);
    pt::FailAllocOfSize(64, 0);  // that size no longer fails
    void* ok = plat::AllocZeroed(64);
    EXPECT_NE(ok, nullptr);
    plat::FreeBuffer(ok);
    EXPECT_EQ(pt::LiveAllocations(), live);

    pt::FailAllocOfSize(32);
    // Clears the size rule and sets the call counter back to 0, so the allocation of 32 bytes
    // succeeds and is counted as the first.
    pt::ResetAllocFaults();
    EXPECT_EQ(pt::AllocCalls(), 0u);
    void* after = plat::AllocZeroed(32);
    EXPECT_NE(after, nullptr);
    plat::FreeBuffer(after);
    EXPECT_EQ(pt::AllocCalls(), 1u);
}

// ---- Time ----------------------------------------------------------------------------------

TEST_F(PlatformSingle, VirtualSleepsReturnAtOnceAndAreRecorded) {
    pt::SetVirtualTime(true);
    EXPECT_TRUE(pt::VirtualTime());
    const uint64_t t0 = plat::MonotonicMs();
    // Taken from steady_clock and not from MonotonicMs, because the latter now moves with the
    // recorded sleeps and cannot show how long the test really took.
    const auto real0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 90; ++i) plat::SleepMs(2000);
    plat::SleepMs(1000);
    // A sleep of zero does not move the clock but is recorded, which makes 90 + 1 + 1 = 92
    // entries. The clock advances by 90 * 2000 + 1000 = 181000 ms.
    plat::SleepMs(0);
    const auto realElapsed = std::chrono::steady_clock::now() - real0;
    EXPECT_LT(realElapsed, std::chrono::seconds(5));  // 181 s of sleeps

    auto sleeps = pt::Sleeps();
    ASSERT_EQ(sleeps.size(), 92u);
    const uint32_t me = plat::CurrentThreadId();
    for (int i = 0; i < 90; ++i) {
        EXPECT_EQ(sleeps[i].ms, 2000u);
        EXPECT_EQ(sleeps[i].threadId, me);
    }
    EXPECT_EQ(sleeps[90].ms, 1000u);
    EXPECT_EQ(sleeps[91].ms, 0u);
    EXPECT_EQ(plat::MonotonicMs() - t0, 181000u);

    pt::ClearSleeps();
    EXPECT_TRUE(pt::Sleeps().empty());

    // Long runs in virtual time sleep for as long as they run: the record is
    // bounded like the priority record and keeps the first sleeps, while the
    // clock keeps counting.
    const uint64_t t1 = plat::MonotonicMs();
    // The switch from 1 ms to 7 ms falls exactly on the limit of the record. A last entry of 1
    // shows that later sleeps were dropped, while the clock has moved by 4096 + 904 * 7 = 10424 ms
    // and so includes the dropped ones.
    for (uint32_t i = 0; i < 5000; ++i) plat::SleepMs(i < 4096 ? 1 : 7);
    sleeps = pt::Sleeps();
    EXPECT_EQ(sleeps.size(), 4096u);
    EXPECT_EQ(sleeps.back().ms, 1u);
    EXPECT_EQ(plat::MonotonicMs() - t1, 4096u + 904u * 7u);
}

TEST_F(PlatformSingle, RealSleepsWaitAndAreNotRecorded) {
    EXPECT_FALSE(pt::VirtualTime());  // the default after ResetAll
    const uint64_t t0 = plat::MonotonicMs();
    const auto real0 = std::chrono::steady_clock::now();
    plat::SleepMs(30);
    EXPECT_GE(std::chrono::steady_clock::now() - real0, std::chrono::milliseconds(30));
    // One millisecond of slack, since MonotonicMs reports whole milliseconds and need not tick in
    // step with steady_clock.
    EXPECT_GE(plat::MonotonicMs() - t0, 29u);
    EXPECT_TRUE(pt::Sleeps().empty());
}

TEST_F(PlatformSingle, VirtualClockDoesNotGoBackwards) {
    // Code may hold a time read before the switch and subtract it from a later one. With unsigned
    // values a clock that jumped back would give a huge difference.
    const uint64_t real = plat::MonotonicMs();
    pt::SetVirtualTime(true);
    EXPECT_GE(plat::MonotonicMs(), real);
    const uint64_t v = plat::MonotonicMs();
    EXPECT_EQ(plat::MonotonicMs(), v);  // stands still between sleeps
}

// The expected texts are in UTC, while NowLocal uses the zone of the machine. This changes the
// zone for the whole process, not just for the calling test, and tzset makes the C library take up
// the new TZ value.
void UseUtcZone() {
#if defined(_WIN32)
    _putenv_s("TZ", "UTC0");
    _tzset();
#else
    setenv("TZ", "UTC0", 1);
    tzset();
#endif
}

TEST_F(PlatformSingle, FixedWallClockGivesTheLocalTimeText) {
    UseUtcZone();
    // The pair is seconds since 1970 and milliseconds. 1709596800 is midnight on 5 March 2024 in
    // UTC, and the remaining 25689 s are 7 h, 8 min and 9 s.
    pt::SetWallClock(std::make_pair(int64_t{1709622489}, uint16_t{5}));
    plat::LocalTime t = plat::NowLocal();
    EXPECT_STREQ(t.text, "Tue Mar 05 07:08:09 2024");  // two-digit day
    EXPECT_EQ(t.millis, 5);

    pt::SetWallClock(std::make_pair(int64_t{5}, uint16_t{70}));
    t = plat::NowLocal();
    EXPECT_STREQ(t.text, "Thu Jan 01 00:00:05 1970");
    EXPECT_EQ(t.millis, 70);
}

TEST_F(PlatformSingle, RealWallClockHasTheSameShape) {
    plat::LocalTime t = plat::NowLocal();
    // An ASSERT, because the fixed positions below are valid only for a text of this length: 3 + 1
    // + 3 + 1 + 2 + 1 + 8 + 1 + 4 = 24, which puts the year at index 20.
    ASSERT_EQ(std::strlen(t.text), 24u) << t.text;
    EXPECT_EQ(t.text[3], ' ');
    EXPECT_EQ(t.text[7], ' ');
    EXPECT_EQ(t.text[10], ' ');
    EXPECT_EQ(t.text[13], ':');
    EXPECT_EQ(t.text[16], ':');
    EXPECT_EQ(t.text[19], ' ');
    EXPECT_LT(t.millis, 1000);
    const std::string year(t.text + 20);
    EXPECT_GE(std::stoi(year), 2024);
}

// ---- COM -------------------------------------------------------------------------------------

TEST_F(PlatformSingle, ComOverridesAndCounters) {
    // A result set here is returned as it stands, yet the calls are still counted and their
    // arguments kept, as the counters below show.
    pt::SetComInitResult(static_cast<int32_t>(0x80004005u));
    pt::SetComSecurityResult(plat::kS_OK);
    EXPECT_EQ(plat::ComInitializeMultithreaded(), static_cast<int32_t>(0x80004005u));
    EXPECT_EQ(plat::ComInitializeSecurity(-1, 6, 3, 2), plat::kS_OK);
    plat::ComUninitialize();
    plat::ComUninitialize();

    pt::ComCounters c = pt::Com();
    EXPECT_EQ(c.inits, 1);
    EXPECT_EQ(c.securityInits, 1);
    // Two uninits against one init: the counters tally calls and do not pair them, so a test can
    // detect an imbalance in the code it examines.
    EXPECT_EQ(c.uninits, 2);
    EXPECT_EQ(c.lastAuthnServices, -1);
    EXPECT_EQ(c.lastAuthnLevel, 6u);
    EXPECT_EQ(c.lastImpLevel, 3u);
    EXPECT_EQ(c.lastCapabilities, 2u);

    pt::ResetCom();
    c = pt::Com();
    EXPECT_EQ(c.inits, 0);
    EXPECT_EQ(c.securityInits, 0);
    EXPECT_EQ(c.uninits, 0);
}

#if !defined(_WIN32)
// The emulated COM of the POSIX backend. Only this test sets COM security in
// this program, so its first run makes the process's first call.
TEST_F(PlatformSingle, EmulatedComAnswers) {
    // COM security can be set once per process. If the test is repeated in the same process, the
    // first call here already comes too late, so the expected answer depends on whether this is
    // the first run.
    static bool firstRun = true;
    EXPECT_EQ(plat::ComInitializeMultithreaded(), plat::kS_OK);
    // S_FALSE means that the thread was already initialized. It is a success and needs its own
    // ComUninitialize, which is why two of them follow below.
    EXPECT_EQ(plat::ComInitializeMultithreaded(), plat::kS_FALSE);
    EXPECT_EQ(plat::ComInitializeSecurity(-1, 6, 3, 2), firstRun ? plat::kS_OK : plat::kRpcE_TooLate);
    firstRun = false;
    EXPECT_EQ(plat::ComInitializeSecurity(-1, 6, 3, 2), plat::kRpcE_TooLate);
    plat::ComUninitialize();
    plat::ComUninitialize();
    // Balanced: the thread starts over.
    EXPECT_EQ(plat::ComInitializeMultithreaded(), plat::kS_OK);
    plat::ComUninitialize();
    // The init that answered S_FALSE is counted like the others, so there are three inits and
    // three uninits.
    EXPECT_EQ(pt::Com().inits, 3);
    EXPECT_EQ(pt::Com().uninits, 3);
}
#endif

// ---- Files -------------------------------------------------------------------------------------

class PlatformFiles : public qxtest::PlatformTest {
protected:
    // Gives each test an empty directory of its own. The thread id and the test name in the path
    // keep tests apart, and the removal clears what an interrupted run may have left there. The
    // base class is set up first and torn down last.
    void SetUp() override {
        PlatformTest::SetUp();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("qxplat_" + std::to_string(plat::CurrentThreadId()) + "_" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw, so a file that cannot be removed does
        // not keep the base TearDown from running.
        fs::remove_all(dir_, ec);
        PlatformTest::TearDown();
    }
    std::string Path(const char* name) const { return (dir_ / name).string(); }
    static void Write(const std::string& path, const std::string& text) {
        // Binary mode keeps line feeds as they are on every system. The temporary stream is
        // destroyed at the end of the statement, so the file is written and closed before the
        // caller goes on.
        std::ofstream(path, std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string, so a comparison with expected
    // contents also fails when the file is missing.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
};

TEST_F(PlatformFiles, AppendReadLinesSeekAndTell) {
    const std::string p = Path("log.txt");
    EXPECT_FALSE(plat::FileExists(p.c_str()));
    plat::SetLastError(0);
    EXPECT_EQ(plat::FileOpen(p.c_str(), plat::FileMode::ReadText), nullptr);
    EXPECT_EQ(plat::LastError(), plat::kErrorFileNotFound);

    plat::File* f = plat::FileOpen(p.c_str(), plat::FileMode::AppendText);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(plat::FileWrite(f, "first line\n", 11));
    // Writing nothing is a success and not an error, and it must not change the size taken below.
    EXPECT_TRUE(plat::FileWrite(f, "", 0));
    plat::FileClose(f);

    // Text mode: on Windows a line feed takes two bytes on disk.
    const auto firstSize = static_cast<int64_t>(fs::file_size(p));
    f = plat::FileOpen(p.c_str(), plat::FileMode::AppendText);
    ASSERT_NE(f, nullptr);
    // In append mode the C library leaves open where the position stands before the first write,
    // so FileTell has a dependable answer only after this seek.
    ASSERT_TRUE(plat::FileSeekEnd(f));
    EXPECT_EQ(plat::FileTell(f), firstSize);
    EXPECT_TRUE(plat::FileWrite(f, "second\nno newline", 17));
    plat::FileClose(f);
    EXPECT_TRUE(plat::FileExists(p.c_str()));

    f = plat::FileOpen(p.c_str(), plat::FileMode::ReadText);
    ASSERT_NE(f, nullptr);
    // Room for 7 characters and the terminator. The 11 characters of "first line\n" therefore
    // arrive as 7 and 4, and "second\n" with exactly 7 still fits in one read.
    char buf[8];
    ASSERT_TRUE(plat::FileReadLine(f, buf, sizeof buf));
    EXPECT_STREQ(buf, "first l");  // size - 1 characters
    ASSERT_TRUE(plat::FileReadLine(f, buf, sizeof buf));
    EXPECT_STREQ(buf, "ine\n");
    ASSERT_TRUE(plat::FileReadLine(f, buf, sizeof buf));
    EXPECT_STREQ(buf, "second\n");
    char big[64];
    ASSERT_TRUE(plat::FileReadLine(f, big, sizeof big));
    EXPECT_STREQ(big, "no newline");
    // The last line lacks a line feed and is still returned as a line. The end of the file shows
    // only on the call after it, and the file can still be positioned afterwards.
    EXPECT_FALSE(plat::FileReadLine(f, big, sizeof big));
    EXPECT_TRUE(plat::FileSeekEnd(f));
    EXPECT_EQ(plat::FileTell(f), static_cast<int64_t>(fs::file_size(p)));
    plat::FileClose(f);
#if !defined(_WIN32)
    EXPECT_EQ(fs::file_size(p), 11u + 17u);
#endif
}

TEST_F(PlatformFiles, DeleteAndDirectoryExists) {
    const std::string p = Path("a.txt");
    Write(p, "x");
    EXPECT_TRUE(plat::DirectoryExists(dir_.string().c_str()));
    EXPECT_FALSE(plat::DirectoryExists(p.c_str()));
    EXPECT_FALSE(plat::DirectoryExists(Path("missing").c_str()));
    // FileDelete must refuse a directory even though this one could be removed by other means; the
    // next line checks that it is still there.
    EXPECT_FALSE(plat::FileDelete(dir_.string().c_str()));  // not a file
    EXPECT_TRUE(fs::exists(dir_));
    EXPECT_TRUE(plat::FileDelete(p.c_str()));
    EXPECT_FALSE(fs::exists(p));
    plat::SetLastError(0);
    EXPECT_FALSE(plat::FileDelete(p.c_str()));
    EXPECT_EQ(plat::LastError(), plat::kErrorFileNotFound);
}

TEST_F(PlatformFiles, RenameNeverReplacesAnExistingTarget) {
    const std::string from = Path("quorixdebug.txt");
    const std::string to = Path("quorixdebug.txt.1");
    Write(from, "new contents\n");
    Write(to, "old copy\n");
    plat::SetLastError(0);
    // A plain POSIX rename would silently replace the target. Here the call has to fail and leave
    // both files with the contents they had.
    EXPECT_FALSE(plat::FileRenameNoReplace(from.c_str(), to.c_str()));
    EXPECT_EQ(plat::LastError(), 183u);  // ERROR_ALREADY_EXISTS
    EXPECT_EQ(Read(from), "new contents\n");
    EXPECT_EQ(Read(to), "old copy\n");
}

TEST_F(PlatformFiles, RenameToAFreeNameMovesTheFile) {
    const std::string from = Path("quorixdebug.txt");
    const std::string to = Path("quorixdebug.txt.1");
    Write(from, "contents\n");
    EXPECT_TRUE(plat::FileRenameNoReplace(from.c_str(), to.c_str()));
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(Read(to), "contents\n");

    plat::SetLastError(0);
    // The source is gone after the first rename, so this reports a missing file and must not
    // create the target.
    EXPECT_FALSE(plat::FileRenameNoReplace(from.c_str(), Path("other").c_str()));
    EXPECT_EQ(plat::LastError(), plat::kErrorFileNotFound);
    EXPECT_FALSE(fs::exists(Path("other")));
}

// ---- System directory ------------------------------------------------------------------------------

TEST_F(PlatformSingle, SystemDirectoryOverride) {
    char buf[260];
    pt::SetSystemDirectory(std::string("/tmp/qx-sysdir"));
    ASSERT_TRUE(plat::SystemDirectory(buf, sizeof buf));
    EXPECT_STREQ(buf, "/tmp/qx-sysdir");
    // Too small for the text. The call fails and does not hand back a shortened path, which could
    // name a different directory.
    char small[8];
    EXPECT_FALSE(plat::SystemDirectory(small, sizeof small));  // does not fit
    // The path has 14 characters, so 15 bytes are just enough with the terminator. This guards the
    // size check against being off by one.
    char exact[15];
    EXPECT_TRUE(plat::SystemDirectory(exact, sizeof exact));
    pt::SetSystemDirectory(std::string());
    EXPECT_FALSE(plat::SystemDirectory(buf, sizeof buf));
    // Removes the override and lets the system's own answer through. That path depends on the
    // machine, so the test only checks that it is no longer the override.
    pt::SetSystemDirectory(std::nullopt);
    EXPECT_TRUE(plat::SystemDirectory(buf, sizeof buf));
    EXPECT_NE(std::string(buf), "/tmp/qx-sysdir");
}

#if !defined(_WIN32)
TEST_F(PlatformSingle, PosixSystemDirectoryFromTheEnvironment) {
    char buf[260];
    const char* saved = std::getenv("QUORIX_SYSTEM_DIR");
    // Copied because the pointer from getenv may become invalid once the environment changes.
    // Afterwards the pointer itself serves only to tell a variable that was unset from one that
    // had a value.
    const std::string keep = saved != nullptr ? saved : "";
    unsetenv("QUORIX_SYSTEM_DIR");
    ASSERT_TRUE(plat::SystemDirectory(buf, sizeof buf));
    EXPECT_STREQ(buf, "/var/lib/quorix");
    setenv("QUORIX_SYSTEM_DIR", "/opt/quorix", 1);
    ASSERT_TRUE(plat::SystemDirectory(buf, sizeof buf));
    EXPECT_STREQ(buf, "/opt/quorix");
    setenv("QUORIX_SYSTEM_DIR", "", 1);
    EXPECT_FALSE(plat::SystemDirectory(buf, sizeof buf));
    pt::SetSystemDirectory(std::string("/override"));  // the override wins
    ASSERT_TRUE(plat::SystemDirectory(buf, sizeof buf));
    EXPECT_STREQ(buf, "/override");
    if (saved != nullptr) {
        setenv("QUORIX_SYSTEM_DIR", keep.c_str(), 1);
    } else {
        unsetenv("QUORIX_SYSTEM_DIR");
    }
    EXPECT_EQ(plat::PathSeparator(), '/');
}
#endif

// ---- Devices ------------------------------------------------------------------------------------------

TEST_F(PlatformSingle, DeviceCallsForwardToTheInstalledBackend) {
    FakeBackend fake;
    // Three reply bytes for an output buffer of eight: the count returned must be 3, the bytes
    // delivered, and not 8. The read below is limited the other way round, with five bytes
    // available and four requested.
    fake.ioctlReply = {0xAA, 0xBB, 0xCC};
    fake.readData = {1, 2, 3, 4, 5};
    plat::InstallDeviceBackend(&fake);
    EXPECT_EQ(plat::InstalledDeviceBackend(), &fake);

    plat::Handle h = plat::DeviceOpen("\\\\.\\scsi3:", plat::kGenericRead | plat::kGenericWrite,
                                      plat::kFileShareRead | plat::kFileShareWrite);
    ASSERT_NE(h, nullptr);
    auto opens = fake.opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].name, "\\\\.\\scsi3:");
    // Read and write access combine to 0xC0000000 and the two share flags to 3, and the backend
    // must receive both masks unchanged.
    EXPECT_EQ(opens[0].access, 0xC0000000u);
    EXPECT_EQ(opens[0].share, 3u);

    const uint8_t in[4] = {1, 2, 3, 4};
    uint8_t out[8] = {};
    uint32_t returned = 0;
    EXPECT_TRUE(plat::DeviceIoControl(h, 0x4D008, in, 4, out, 8, &returned));
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[2], 0xCC);
    auto ioctls = fake.ioctls();
    ASSERT_EQ(ioctls.size(), 1u);
    // The backend returned 1 as its handle for the first open. The platform wraps that in a handle
    // of its own and must pass the inner value, not h, on each call and on the close.
    EXPECT_EQ(ioctls[0].h, reinterpret_cast<void*>(uintptr_t{1}));  // the backend's own handle
    EXPECT_EQ(ioctls[0].code, 0x4D008u);
    EXPECT_EQ(ioctls[0].inLen, 4u);
    EXPECT_EQ(ioctls[0].outLen, 8u);
    EXPECT_EQ(ioctls[0].in, std::vector<uint8_t>(in, in + 4));

    uint8_t sector[4] = {};
    uint32_t got = 0;
    EXPECT_TRUE(plat::DeviceRead(h, sector, 4, &got));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(sector[3], 4);

    fake.ioctlError = plat::kErrorBusy;
    fake.readError = plat::kErrorAccessDenied;
    plat::SetLastError(0);
    EXPECT_FALSE(plat::DeviceIoControl(h, 0x4D008, in, 4, out, 8, &returned));
    EXPECT_EQ(plat::LastError(), plat::kErrorBusy);
    EXPECT_FALSE(plat::DeviceRead(h, sector, 4, &got));
    EXPECT_EQ(plat::LastError(), plat::kErrorAccessDenied);

    EXPECT_TRUE(plat::CloseHandle(h));
    ASSERT_EQ(fake.closes().size(), 1u);
    EXPECT_EQ(fake.closes()[0], reinterpret_cast<void*>(uintptr_t{1}));
    EXPECT_FALSE(plat::DeviceIoControl(h, 0x4D008, in, 4, out, 8, &returned));
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    // The call that failed with the busy error was forwarded and recorded. The one after the close
    // was refused earlier, so the count stays at 2.
    EXPECT_EQ(fake.ioctls().size(), 2u);
}

TEST_F(PlatformSingle, DeviceReadAtPassesTheWhole64BitOffset) {
    FakeBackend fake;
    fake.readData = {10, 11, 12, 13, 14, 15};
    plat::InstallDeviceBackend(&fake);
    plat::Handle h = plat::DeviceOpen("\\\\.\\PhysicalDrive2", plat::kGenericRead, plat::kFileShareRead);
    ASSERT_NE(h, nullptr);
    uint8_t buf[4] = {};
    uint32_t got = 99;
    // Offset 2 in the six bytes skips 10 and 11, so four bytes starting at 12 arrive and the last
    // is 15.
    EXPECT_TRUE(plat::DeviceReadAt(h, 2, buf, 4, &got));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(buf[0], 12);
    EXPECT_EQ(buf[3], 15);
    // Far behind the end of the data, which counts as a success with 0 bytes and not as an error.
    // Cut to 32 bits the offset would be 0x56789ABC, which the recorded value rules out.
    EXPECT_TRUE(plat::DeviceReadAt(h, 0x123456789ABCull, buf, 4, &got));
    EXPECT_EQ(got, 0u);
    auto at = fake.readsAt();
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(at[0].offset, 2u);
    EXPECT_EQ(at[1].offset, 0x123456789ABCull);  // no 32-bit cut on the way
    EXPECT_EQ(at[1].len, 4u);
    EXPECT_TRUE(fake.reads().empty());  // not the read at the current position

    fake.readError = plat::kErrorAccessDenied;
    plat::SetLastError(0);
    EXPECT_FALSE(plat::DeviceReadAt(h, 0, buf, 4, &got));
    EXPECT_EQ(plat::LastError(), plat::kErrorAccessDenied);
    EXPECT_TRUE(plat::CloseHandle(h));
    plat::SetLastError(0);
    EXPECT_FALSE(plat::DeviceReadAt(h, 0, buf, 4, &got));
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    // Two successful reads and the one refused with access denied reached the backend; the read on
    // the closed handle did not.
    EXPECT_EQ(fake.readsAt().size(), 3u);
}

TEST_F(PlatformSingle, DeviceOpenFailureSetsTheBackendsError) {
    FakeBackend fake;
    // When the open fails, the caller gets null and finds the backend's own code in LastError, not
    // a general one.
    fake.openError = plat::kErrorAccessDenied;
    plat::InstallDeviceBackend(&fake);
    plat::SetLastError(0);
    EXPECT_EQ(plat::DeviceOpen("\\\\.\\scsi0:", plat::kGenericRead, 0), nullptr);
    EXPECT_EQ(plat::LastError(), plat::kErrorAccessDenied);
}

TEST_F(PlatformSingle, DeviceHandleKeepsTheBackendThatOpenedIt) {
    FakeBackend first, second;
    plat::InstallDeviceBackend(&first);
    plat::Handle h = plat::DeviceOpen("\\\\.\\PhysicalDrive0", plat::kGenericRead, 0);
    ASSERT_NE(h, nullptr);
    // Installing another backend affects later opens only. The open handle stays tied to the
    // first, including its close, so a backend has to outlive the handles it opened.
    plat::InstallDeviceBackend(&second);
    uint32_t n = 0;
    EXPECT_TRUE(plat::DeviceIoControl(h, 0x41018, nullptr, 0, nullptr, 0, &n));
    EXPECT_TRUE(plat::DeviceRead(h, nullptr, 0, &n));
    EXPECT_TRUE(plat::CloseHandle(h));
    EXPECT_EQ(first.ioctls().size(), 1u);
    EXPECT_EQ(first.reads().size(), 1u);
    EXPECT_EQ(first.closes().size(), 1u);
    EXPECT_TRUE(second.ioctls().empty());
    EXPECT_TRUE(second.closes().empty());
}

TEST_F(PlatformSingle, DefaultBackendAndPrepareDevices) {
    // Nothing installed: the default devices.
    EXPECT_EQ(plat::InstalledDeviceBackend(), &qxtest::DefaultFake());
    // The default fake is one object shared by the tests, and its counter may already have moved,
    // so the check is for an increase of one.
    const int before = qxtest::DefaultFake().prepares();
    EXPECT_EQ(plat::PrepareDevices(), 0u);
    EXPECT_EQ(qxtest::DefaultFake().prepares(), before + 1);

    FakeBackend fake;
    // An arbitrary result that is not zero, to show that PrepareDevices returns the backend's
    // answer unchanged.
    fake.prepareResult = 0x8019;
    plat::InstallDeviceBackend(&fake);
    EXPECT_EQ(plat::PrepareDevices(), 0x8019u);
    EXPECT_EQ(fake.prepares(), 1);
    // Null does not leave the program without devices: it brings the default backend back.
    plat::InstallDeviceBackend(nullptr);
    EXPECT_EQ(plat::InstalledDeviceBackend(), &qxtest::DefaultFake());
}

}  // namespace
