// The platform layer across threads: mutex ownership, recursion and
// abandonment, threads, per-thread state, virtual sleeps and counters under
// contention, and device handles closed while a call is in flight.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fixture.h"

namespace plat = qx::plat;
namespace pt = qx::plat::testing;
using namespace std::chrono_literals;

namespace {

// ResetAll runs before and after each test, so injected failures, virtual time and recorded calls
// don't carry over from one test to the next. Counts of live objects are still compared with a
// baseline read at the start of the test, not with zero.
class PlatformThreads : public qxtest::PlatformTest {};

// Long enough for a thread that is wrongly not blocked to get through.
constexpr auto kSettle = 50ms;
// Upper limit for things that must happen. A passing test leaves its polling loop as soon as the
// condition holds, so the size of this limit costs time only when a test fails.
constexpr auto kGenerous = 10s;

// The waiting thread stores result before acquired, so whoever sees acquired as true also reads
// the final result.
struct Waiter {
    std::atomic<bool> acquired{false};
    std::atomic<uint32_t> result{~0u};
};

TEST_F(PlatformThreads, WaiterBlocksUntilEveryRecursionLevelIsReleased) {
    plat::Handle m = plat::CreateMutex();
    ASSERT_NE(m, nullptr);
    // The second wait by the same thread must return at once and add a recursion level. Two levels
    // are held from here on.
    ASSERT_EQ(plat::WaitMutex(m), plat::kWaitObject0);
    ASSERT_EQ(plat::WaitMutex(m), plat::kWaitObject0);

    Waiter w;
    // Keeps the waiter owning the mutex until this thread has tried its own release. Without it
    // the waiter could let go first, and the check would run against a free mutex instead of one
    // owned by another thread.
    std::promise<void> mayRelease;
    std::thread t([&] {
        w.result = plat::WaitMutex(m);
        w.acquired = true;
        mayRelease.get_future().wait();
        EXPECT_TRUE(plat::ReleaseMutex(m));
    });
    // A slow machine can't make this check fail wrongly: a correct waiter stays blocked however
    // long the sleep lasts. Too short a sleep could only let a wrong early acquisition go
    // unnoticed.
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(w.acquired.load());
    // Drops the count from two to one, so the waiter must still be blocked after the next pause.
    ASSERT_TRUE(plat::ReleaseMutex(m));
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(w.acquired.load()) << "acquired while one recursion level was still held";
    ASSERT_TRUE(plat::ReleaseMutex(m));

    // Polls instead of joining, because the waiter doesn't end here: once it has the mutex it
    // blocks on mayRelease.
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!w.acquired && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(w.acquired.load());
    EXPECT_EQ(w.result.load(), plat::kWaitObject0);

    // Now the other thread owns it: this thread can neither release it...
    plat::SetLastError(0);
    EXPECT_FALSE(plat::ReleaseMutex(m));
    EXPECT_EQ(plat::LastError(), plat::kErrorNotOwner);
    // Must come before the join, since the waiter releases the mutex and ends only after this.
    mayRelease.set_value();
    t.join();
    // ...nor, after the owner released it, release it again.
    EXPECT_FALSE(plat::ReleaseMutex(m));
    EXPECT_EQ(plat::LastError(), plat::kErrorNotOwner);
    EXPECT_EQ(plat::WaitMutex(m), plat::kWaitObject0);
    EXPECT_TRUE(plat::ReleaseMutex(m));
    EXPECT_TRUE(plat::CloseHandle(m));
}

TEST_F(PlatformThreads, ReleaseByANonOwnerFails) {
    plat::Handle m = plat::CreateMutex();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(plat::WaitMutex(m), plat::kWaitObject0);
    std::thread t([&] {
        // Clearing the error first shows that the code read below was set by the failed release.
        plat::SetLastError(0);
        EXPECT_FALSE(plat::ReleaseMutex(m));
        EXPECT_EQ(plat::LastError(), plat::kErrorNotOwner);
    });
    t.join();
    // The refused release from the other thread must not have touched the count. One level was
    // taken, so one release succeeds and the next one fails.
    EXPECT_TRUE(plat::ReleaseMutex(m));  // still ours, once
    EXPECT_FALSE(plat::ReleaseMutex(m));
    EXPECT_TRUE(plat::CloseHandle(m));
}

TEST_F(PlatformThreads, MutexOfAnEndedOwnerIsAcquiredAsAbandoned) {
    plat::Handle m = plat::CreateMutex();
    ASSERT_NE(m, nullptr);
    std::thread t([&] {
        EXPECT_EQ(plat::WaitMutex(m), plat::kWaitObject0);
        EXPECT_EQ(plat::WaitMutex(m), plat::kWaitObject0);  // two levels, neither released
    });
    // Joining first makes sure the owner has ended, so the wait below meets a mutex that is
    // already abandoned. The case of a waiter that is already blocked has its own test.
    t.join();
    EXPECT_EQ(plat::WaitMutex(m), plat::kWaitAbandoned);
    // The abandoned wait owns the mutex once: the old recursion count is gone.
    EXPECT_TRUE(plat::ReleaseMutex(m));
    // Had the old count of two survived, the abandoned wait would have made it three and this
    // second release would succeed.
    EXPECT_FALSE(plat::ReleaseMutex(m));
    // Abandonment is reported once.
    EXPECT_EQ(plat::WaitMutex(m), plat::kWaitObject0);
    EXPECT_TRUE(plat::ReleaseMutex(m));
    EXPECT_TRUE(plat::CloseHandle(m));
}

TEST_F(PlatformThreads, BlockedWaiterWakesWithAbandonedWhenTheOwnerEnds) {
    plat::Handle m = plat::CreateMutex();
    ASSERT_NE(m, nullptr);
    std::promise<void> held, mayEnd;
    std::thread owner([&] {
        EXPECT_EQ(plat::WaitMutex(m), plat::kWaitObject0);
        held.set_value();
        mayEnd.get_future().wait();
    });
    // The waiter starts only once the owner has the mutex; otherwise it could win the race and
    // never block.
    held.get_future().wait();
    Waiter w;
    std::thread waiter([&] {
        w.result = plat::WaitMutex(m);
        w.acquired = true;
        // Released before this thread ends, so that the waiter does not abandon the mutex in its
        // turn.
        EXPECT_TRUE(plat::ReleaseMutex(m));
    });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(w.acquired.load());
    // Lets the owner return without a release. The end of the thread alone has to wake the waiter,
    // which has been blocked since before that moment.
    mayEnd.set_value();
    owner.join();
    waiter.join();
    EXPECT_EQ(w.result.load(), plat::kWaitAbandoned);
    EXPECT_TRUE(plat::CloseHandle(m));
}

TEST_F(PlatformThreads, PlatformThreadsAbandonTooAndRunDetached) {
    struct Ctx {
        plat::Handle m;
        std::atomic<uint32_t> tid{0};
        std::atomic<uint32_t> waitResult{~0u};
        int value = 0;
        std::promise<void> done;
    } ctx;
    ctx.m = plat::CreateMutex();
    ASSERT_NE(ctx.m, nullptr);
    // The lambda captures nothing, so it converts to the plain function pointer that StartThread
    // takes. Everything it needs travels through the void pointer.
    auto fn = [](void* arg) -> uint32_t {
        auto* c = static_cast<Ctx*>(arg);
        c->tid = plat::CurrentThreadId();
        c->value = 42;
        c->waitResult = plat::WaitMutex(c->m);
        // The last access to ctx. It signals that the results are stored, not that the thread has
        // ended.
        c->done.set_value();
        return 0;  // ends holding the mutex
    };
    // Zero means success. There is no handle to join, so the test learns of the thread's progress
    // through the promise and of its end through the mutex.
    ASSERT_EQ(plat::StartThread(fn, &ctx), 0u);
    ASSERT_EQ(ctx.done.get_future().wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(ctx.waitResult.load(), plat::kWaitObject0);
    EXPECT_EQ(ctx.value, 42);
    EXPECT_NE(ctx.tid.load(), 0u);
    EXPECT_NE(ctx.tid.load(), plat::CurrentThreadId());
    // The detached thread may still be on its way out: the wait blocks until it
    // is gone, and then nothing of it touches ctx any more.
    EXPECT_EQ(plat::WaitMutex(ctx.m), plat::kWaitAbandoned);
    EXPECT_TRUE(plat::ReleaseMutex(ctx.m));
    EXPECT_TRUE(plat::CloseHandle(ctx.m));
}

TEST_F(PlatformThreads, ClosingAMutexOwnedByAnotherThread) {
    const int64_t live = pt::LiveMutexes();
    plat::Handle m = plat::CreateMutex();
    ASSERT_NE(m, nullptr);
    std::promise<void> held, closed;
    std::thread owner([&] {
        EXPECT_EQ(plat::WaitMutex(m), plat::kWaitObject0);
        held.set_value();
        // Holds the owner back until the handle has been closed, so its release is certain to meet
        // a closed handle and not merely one about to close.
        closed.get_future().wait();
        plat::SetLastError(0);
        EXPECT_FALSE(plat::ReleaseMutex(m));  // the handle is gone
        EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    });  // ends owning the closed mutex: no leak, no use after free
    held.get_future().wait();
    EXPECT_TRUE(plat::CloseHandle(m));
    // The count is back at the baseline while the owner thread is still running, so it must fall
    // at the close and not wait for the owner to end.
    EXPECT_EQ(pt::LiveMutexes(), live);
    closed.set_value();
    owner.join();
}

TEST_F(PlatformThreads, MutexExcludesAndNestsUnderContention) {
    plat::Handle m = plat::CreateMutex();
    ASSERT_NE(m, nullptr);
    constexpr int kThreads = 8, kRounds = 2000;
    long counter = 0;  // guarded by m only
    // Deliberately not atomic. With exclusion working, each pass takes it from 0 to 1 and back to
    // 0; a second thread inside could see 2, which is counted in overlaps.
    int inside = 0;
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                // A failed ASSERT returns from the lambda only, so it ends this thread's rounds
                // while the others go on. The total checked after the joins then comes out short.
                ASSERT_EQ(plat::WaitMutex(m), plat::kWaitObject0);
                ASSERT_EQ(plat::WaitMutex(m), plat::kWaitObject0);
                if (++inside != 1) overlaps.fetch_add(1);
                ++counter;
                --inside;
                ASSERT_TRUE(plat::ReleaseMutex(m));
                ASSERT_TRUE(plat::ReleaseMutex(m));
            }
        });
    }
    for (auto& t : threads) t.join();
    // 8 threads times 2000 rounds gives 16000. The increments are plain, so two threads inside at
    // once could lose some and leave a smaller number.
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_TRUE(plat::CloseHandle(m));
}

// Spins without system calls, which on Windows could change the last error.
void SpinUntil(const std::atomic<bool>& flag) {
    while (!flag.load()) {
    }
}

// The flags force one order: this thread stores 1234, the other stores 77, this thread reads, then
// the other reads. If both shared one value, the first read would give 77.
TEST_F(PlatformThreads, LastErrorIsPerThread) {
    std::atomic<bool> mainSet{false}, otherSet{false}, mainChecked{false};
    std::atomic<uint32_t> otherSaw{~0u};
    std::thread t([&] {
        SpinUntil(mainSet);
        plat::SetLastError(77);
        otherSet = true;
        SpinUntil(mainChecked);
        otherSaw = plat::LastError();
    });
    plat::SetLastError(1234);
    mainSet = true;
    SpinUntil(otherSet);
    EXPECT_EQ(plat::LastError(), 1234u);
    mainChecked = true;
    t.join();
    EXPECT_EQ(otherSaw.load(), 77u);
}

TEST_F(PlatformThreads, PrioritiesAndComArePerThread) {
    ASSERT_TRUE(plat::SetThreadPriority(plat::kThreadPriorityHighest));
    // The first initialisation on this thread. The other thread must also get kS_OK from its own
    // first call, although this one is still in effect.
    EXPECT_EQ(plat::ComInitializeMultithreaded(), plat::kS_OK);
    uint32_t otherTid = 0;
    std::thread t([&] {
        EXPECT_EQ(plat::GetThreadPriority(), plat::kThreadPriorityNormal);
        EXPECT_TRUE(plat::SetThreadPriority(plat::kThreadPriorityAboveNormal));
        EXPECT_TRUE(plat::SetPriorityClass(plat::kPriorityClassHigh));  // the process's
        EXPECT_EQ(plat::ComInitializeMultithreaded(), plat::kS_OK);
        plat::ComUninitialize();
        otherTid = plat::CurrentThreadId();
    });
    t.join();
    EXPECT_EQ(plat::GetThreadPriority(), plat::kThreadPriorityHighest);
    EXPECT_EQ(plat::GetPriorityClass(), plat::kPriorityClassHigh);
    // This thread is already initialised, hence kS_FALSE. Such a call still counts and needs its
    // own ComUninitialize, which is why two follow.
    EXPECT_EQ(plat::ComInitializeMultithreaded(), plat::kS_FALSE);
    plat::ComUninitialize();
    plat::ComUninitialize();

    auto changes = pt::PriorityChanges();
    // The order is fixed because the first change is made before the other thread starts and the
    // remaining two are made by that one thread. The class change is recorded under the thread
    // that made it, though it applies to the process.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].threadId, plat::CurrentThreadId());
    EXPECT_EQ(changes[0].value, 2u);
    EXPECT_EQ(changes[1].threadId, otherTid);
    EXPECT_EQ(changes[1].value, 1u);
    EXPECT_EQ(changes[2].kind, pt::PriorityRecord::Class);
    EXPECT_EQ(changes[2].threadId, otherTid);
    // Two calls on this thread and one on the other. The kS_FALSE call is included.
    EXPECT_EQ(pt::Com().inits, 3);
    EXPECT_EQ(pt::Com().uninits, 3);
}

TEST_F(PlatformThreads, VirtualSleepsFromManyThreadsKeepTheirThreadIds) {
    pt::SetVirtualTime(true);
    const uint64_t t0 = plat::MonotonicMs();
    constexpr int kThreads = 6, kSleeps = 50;
    std::vector<std::thread> threads;
    // Sized before the threads start. Each thread writes only its own element and the vector is
    // read after the joins, so no lock is needed.
    std::vector<uint32_t> tids(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            tids[i] = plat::CurrentThreadId();
            // Each thread sleeps for a length of its own, 1000 ms for i = 0 up to 6000 ms for i =
            // 5, so a sleep recorded under the wrong thread id shows up as a wrong length.
            for (int s = 0; s < kSleeps; ++s) plat::SleepMs(1000u * (i + 1));
        });
    }
    for (auto& t : threads) t.join();

    auto sleeps = pt::Sleeps();
    ASSERT_EQ(sleeps.size(), size_t{kThreads} * kSleeps);
    for (int i = 0; i < kThreads; ++i) {
        int seen = 0;
        for (const auto& s : sleeps) {
            if (s.threadId != tids[i]) continue;
            ++seen;
            EXPECT_EQ(s.ms, 1000u * (i + 1));
        }
        EXPECT_EQ(seen, kSleeps);
    }
    // Virtual sleeps add up even when they come from different threads: 1000 * 50 * 21 = 1050000
    // ms. A lost update of the clock would make the difference smaller.
    EXPECT_EQ(plat::MonotonicMs() - t0, uint64_t{1000} * kSleeps * (1 + 2 + 3 + 4 + 5 + 6));
}

TEST_F(PlatformThreads, AllocationCountersAndFaultsUnderContention) {
    const int64_t live = pt::LiveAllocations();
    constexpr int kThreads = 8, kRounds = 500;
    pt::FailAllocNth(1000);
    pt::FailAllocOfSize(77, 5);
    std::atomic<int> failedOther{0}, failed77{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                // Thread 0 asks for 77 bytes in its first ten rounds, but 16 + r is also 77 at r =
                // 61, in every thread. That makes 18 calls of this size, so failures are sorted by
                // size and not by thread.
                size_t size = (i == 0 && r < 10) ? 77 : 16 + r;
                void* p = plat::AllocZeroed(size);
                if (p == nullptr) {
                    (size == 77 ? failed77 : failedOther).fetch_add(1);
                    continue;
                }
                plat::FreeBuffer(p);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Failed calls count as well: 8 * 500 = 4000, whatever was injected.
    EXPECT_EQ(pt::AllocCalls(), uint64_t{kThreads} * kRounds);
    EXPECT_EQ(pt::LiveAllocations(), live);
    // Five calls of size 77 fail by size; the 1000th call fails too, whatever its size.
    EXPECT_EQ(failed77.load() + failedOther.load(), 6);
    // At least five and not exactly five, because the 1000th call may itself ask for 77 bytes and
    // then lands in this counter.
    EXPECT_GE(failed77.load(), 5);
}

TEST_F(PlatformThreads, MutexCreatesFailOnlyAsOftenAsAsked) {
    const int64_t live = pt::LiveMutexes();
    pt::FailMutexCreates(10);
    constexpr int kThreads = 8, kRounds = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                plat::Handle m = plat::CreateMutex();
                if (m == nullptr) {
                    failures.fetch_add(1);
                    continue;
                }
                EXPECT_EQ(plat::WaitMutex(m), plat::kWaitObject0);
                EXPECT_TRUE(plat::ReleaseMutex(m));
                EXPECT_TRUE(plat::CloseHandle(m));
            }
        });
    }
    for (auto& t : threads) t.join();
    // 400 creates are tried and the ten injected failures are shared out among whichever threads
    // meet them. More than ten would mean that two threads used up the same one.
    EXPECT_EQ(failures.load(), 10);
    EXPECT_EQ(pt::LiveMutexes(), live);
}

TEST_F(PlatformThreads, DeviceCloseWaitsForTheCallInFlight) {
    qxtest::FakeBackend fake;
    plat::InstallDeviceBackend(&fake);
    plat::Handle h = plat::DeviceOpen("\\\\.\\scsi0:", plat::kGenericRead, 0);
    ASSERT_NE(h, nullptr);
    // Set before the thread starts, so its call can't run through the backend before the handle is
    // closed.
    fake.Hold();
    std::atomic<bool> ok{false};
    std::thread t([&] {
        uint8_t buf[4] = {};
        uint32_t n = 0;
        ok = plat::DeviceIoControl(h, 0x4D008, buf, 4, buf, 4, &n);
    });
    // Returns once the call has been recorded inside the backend. Closing earlier could beat the
    // call to the handle, and the call would then be refused instead of being in flight.
    fake.WaitForIoctls(1);
    // The close must return while the call is still held, since Unhold comes later on this same
    // thread. What waits is the close of the backend handle.
    EXPECT_TRUE(plat::CloseHandle(h));
    EXPECT_TRUE(fake.closes().empty()) << "backend handle closed under a running call";
    uint32_t n = 0;
    EXPECT_FALSE(plat::DeviceIoControl(h, 0x4D008, nullptr, 0, nullptr, 0, &n));  // closed for new calls
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    fake.Unhold();
    t.join();
    // The call that began before the close still completes normally.
    EXPECT_TRUE(ok.load());
    EXPECT_EQ(fake.closes().size(), 1u);
    // Only the held call reached the backend; the one made after the close was turned away before
    // it.
    EXPECT_EQ(fake.ioctls().size(), 1u);
}

TEST_F(PlatformThreads, HandlesFromManyThreadsAreDistinctAndAllClose) {
    qxtest::FakeBackend fake;
    plat::InstallDeviceBackend(&fake);
    constexpr int kThreads = 8, kRounds = 100;
    std::mutex mu;
    std::set<plat::Handle> seen;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            std::vector<plat::Handle> mine;
            for (int r = 0; r < kRounds; ++r) {
                plat::Handle d = plat::DeviceOpen("\\\\.\\scsi1:", plat::kGenericRead, 0);
                plat::Handle m = plat::CreateMutex();
                ASSERT_NE(d, nullptr);
                ASSERT_NE(m, nullptr);
                mine.push_back(d);
                mine.push_back(m);
            }
            {
                // Handles are entered while this thread still has all of them open, so none of its
                // own 200 values can repeat.
                std::lock_guard lock(mu);
                seen.insert(mine.begin(), mine.end());
            }
            for (plat::Handle h : mine) EXPECT_TRUE(plat::CloseHandle(h));
        });
    }
    for (auto& t : threads) t.join();
    // Mutex closes don't reach the backend, so only the 800 device handles are counted here.
    EXPECT_EQ(fake.closes().size(), size_t{kThreads} * kRounds);
    EXPECT_EQ(fake.opens().size(), size_t{kThreads} * kRounds);
    // One thread alone holds 100 devices and 100 mutexes at the same time, which guarantees 200
    // distinct values. More can't be demanded, as another thread may get values that were closed
    // before.
    EXPECT_GE(seen.size(), size_t{kRounds} * 2);  // addresses may be reused once closed
}

// Counts the calls running inside it per handle, so that a close reaching the backend
// while one still runs, or a call on a backend handle already closed, shows.
class GuardedBackend : public qxtest::FakeBackend {
public:
    // The call is counted before the base class runs and uncounted after it returns, so time spent
    // blocked by Hold counts as in flight. The lock is dropped in between: a held call would
    // otherwise keep out Close and the other calls.
    bool Ioctl(void* h, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
               uint32_t* bytesReturned, uint32_t* err) override {
        {
            std::lock_guard lock(mu_);
            ++inFlight_[h];
            if (open_.count(h) == 0) ++callsOnClosed_;
        }
        bool ok = FakeBackend::Ioctl(h, code, in, inLen, out, outLen, bytesReturned, err);
        std::lock_guard lock(mu_);
        --inFlight_[h];
        return ok;
    }
    void* Open(const char* name, uint32_t access, uint32_t share, uint32_t* err) override {
        void* h = FakeBackend::Open(name, access, share, err);
        std::lock_guard lock(mu_);
        open_.insert(h);
        return h;
    }
    // Checks before passing the close on. A non-zero count means a call is still inside; a handle
    // missing from open_ was closed before or never opened, and that goes into callsOnClosed_ too.
    bool Close(void* h) override {
        {
            std::lock_guard lock(mu_);
            if (inFlight_[h] != 0) ++closesDuringCalls_;
            if (open_.erase(h) == 0) ++callsOnClosed_;
        }
        return FakeBackend::Close(h);
    }
    int closesDuringCalls() {
        std::lock_guard lock(mu_);
        return closesDuringCalls_;
    }
    int callsOnClosed() {
        std::lock_guard lock(mu_);
        return callsOnClosed_;
    }

private:
    // Separate from the base class's private mutex of the same name, and released before each call
    // into the base class made by Ioctl and Close.
    std::mutex mu_;
    // The base class hands out rising numbers and doesn't reuse them, so a handle once erased
    // can't look open again because of a later Open.
    std::set<void*> open_;
    // Indexing creates a zero entry on first use, so closing a handle that had no calls finds a
    // count of 0.
    std::map<void*, int> inFlight_;
    int closesDuringCalls_ = 0;
    int callsOnClosed_ = 0;
};

// More calls in flight than the handle layer has per-call entries: the close
// waits for every one of them, however each was accounted for.
TEST_F(PlatformThreads, CloseWaitsForHundredsOfCallsInFlight) {
    GuardedBackend fake;
    plat::InstallDeviceBackend(&fake);
    plat::Handle h = plat::DeviceOpen("\\\\.\\scsi0:", plat::kGenericRead, 0);
    ASSERT_NE(h, nullptr);
    fake.Hold();
    constexpr int kCalls = 320;
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
        threads.emplace_back([&] {
            uint32_t n = 0;
            if (plat::DeviceIoControl(h, 0x4D008, nullptr, 0, nullptr, 0, &n)) succeeded.fetch_add(1);
        });
    }
    // All 320 calls are inside the backend before the close, so none of them can be refused and
    // succeeded must reach 320.
    fake.WaitForIoctls(kCalls);
    EXPECT_TRUE(plat::CloseHandle(h));
    uint32_t n = 0;
    plat::SetLastError(0);
    EXPECT_FALSE(plat::DeviceIoControl(h, 0x4D008, nullptr, 0, nullptr, 0, &n));
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    // The handle already refuses new calls, yet the backend has seen no close while the 320 calls
    // are held.
    EXPECT_TRUE(fake.closes().empty());
    fake.Unhold();
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), kCalls);
    EXPECT_EQ(fake.closes().size(), 1u);
    EXPECT_EQ(fake.closesDuringCalls(), 0);
    EXPECT_EQ(fake.callsOnClosed(), 0);
}

// Handles closed and replaced while other threads keep using whichever one
// they last saw: every call either reaches an open backend handle or fails
// as an invalid handle, and every handle is closed exactly once.
TEST_F(PlatformThreads, CallsRacingWithCloseNeverReachAClosedHandle) {
    GuardedBackend fake;
    plat::InstallDeviceBackend(&fake);
    std::atomic<plat::Handle> device{plat::DeviceOpen("\\\\.\\scsi0:", 0, 0)};
    std::atomic<plat::Handle> mutex{plat::CreateMutex()};
    ASSERT_NE(device.load(), nullptr);
    ASSERT_NE(mutex.load(), nullptr);
    // Read after the first mutex was created, so that one is included. It is closed during the
    // test and its last replacement at the end, which is why the final count is one lower.
    const int64_t liveMutexes = pt::LiveMutexes();
    std::atomic<bool> stop{false};
    std::atomic<int> badErrors{0}, refused{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            while (!stop.load()) {
                uint32_t n = 0;
                // The handle may be closed between the load and the call. Failing is therefore
                // allowed, but only with the invalid handle error.
                if (!plat::DeviceIoControl(device.load(), 1, nullptr, 0, nullptr, 0, &n)) {
                    refused.fetch_add(1);
                    if (plat::LastError() != plat::kErrorInvalidHandle) badErrors.fetch_add(1);
                }
                plat::Handle m = mutex.load();
                // The mutex handle can go stale in the same way, so a failed wait is accepted
                // alongside an acquired or abandoned one. A result outside these three counts as
                // an error.
                const uint32_t w = plat::WaitMutex(m);
                if (w == plat::kWaitObject0) {
                    // Closed meanwhile: the release is refused and the mutex
                    // stays ours until this thread ends.
                    if (!plat::ReleaseMutex(m) && plat::LastError() != plat::kErrorInvalidHandle)
                        badErrors.fetch_add(1);
                } else if (w != plat::kWaitFailed && w != plat::kWaitAbandoned) {
                    badErrors.fetch_add(1);
                } else if (w == plat::kWaitAbandoned) {
                    plat::ReleaseMutex(m);
                }
            }
        });
    }
    constexpr int kRounds = 300;
    for (int r = 0; r < kRounds; ++r) {
        plat::Handle d = plat::DeviceOpen("\\\\.\\scsi0:", 0, 0);
        plat::Handle m = plat::CreateMutex();
        ASSERT_NE(d, nullptr);
        ASSERT_NE(m, nullptr);
        // The exchange publishes the new handle before the old one is closed, so callers that load
        // afterwards get an open one. Each handle leaves the atomic exactly once, so it is closed
        // exactly once.
        EXPECT_TRUE(plat::CloseHandle(device.exchange(d)));
        EXPECT_TRUE(plat::CloseHandle(mutex.exchange(m)));
        if (r % 16 == 0) std::this_thread::yield();
    }
    stop = true;
    for (auto& t : callers) t.join();
    EXPECT_TRUE(plat::CloseHandle(device.load()));
    EXPECT_TRUE(plat::CloseHandle(mutex.load()));
    EXPECT_EQ(badErrors.load(), 0);
    EXPECT_EQ(fake.callsOnClosed(), 0);
    EXPECT_EQ(fake.closesDuringCalls(), 0);
    // 300 closes in the loop plus the one after the joins, 301 in all.
    EXPECT_EQ(fake.closes().size(), size_t{kRounds} + 1);
    EXPECT_EQ(pt::LiveMutexes(), liveMutexes - 1);
}

// ---- Joinable threads ----------------------------------------------------------------------

// A thread function that blocks until the test opens its gate.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    uint32_t result = 0;

    // The flag changes under the lock, so a thread that has just found it false is already waiting
    // when the notification comes and can't miss it.
    void Open() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }
    // runs rises before the wait, so it tells that the thread has entered; finished tells that it
    // got past the gate, not that the thread has ended. With the gate already open, the function
    // runs straight through.
    static uint32_t Main(void* arg) {
        auto* g = static_cast<Gate*>(arg);
        g->runs.fetch_add(1);
        std::unique_lock lock(g->mu);
        g->cv.wait(lock, [g] { return g->open; });
        g->finished = true;
        return g->result;
    }
};

TEST_F(PlatformThreads, JoinableThreadWaitTimesOutWhileItRunsAndSeesItsEnd) {
    const int64_t live = pt::LiveThreadHandles();
    Gate gate;
    plat::Handle t = plat::StartJoinableThread(Gate::Main, &gate);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(pt::LiveThreadHandles(), live + 1);
    // A timeout of zero only asks for the state and must not block.
    EXPECT_FALSE(plat::WaitThread(t, 0));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(plat::WaitThread(t, 30));
    // The limit is 5 ms below the requested 30 ms, to leave room for differences in timer
    // resolution.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 25ms) << "a timed wait returned early";
    EXPECT_FALSE(gate.finished.load());

    gate.Open();
    EXPECT_TRUE(plat::WaitThread(t, plat::kInfinite));
    EXPECT_TRUE(gate.finished.load());
    // An ended thread stays ended for every later wait.
    EXPECT_TRUE(plat::WaitThread(t, 0));
    EXPECT_TRUE(plat::WaitThread(t, 10));
    EXPECT_EQ(gate.runs.load(), 1);
    EXPECT_TRUE(plat::CloseHandle(t));
    EXPECT_EQ(pt::LiveThreadHandles(), live);

    plat::SetLastError(0);
    // The close takes the handle away at once, even though the thread had ended and earlier waits
    // succeeded.
    EXPECT_FALSE(plat::WaitThread(t, 0)) << "a closed thread handle was accepted";
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    EXPECT_FALSE(plat::CloseHandle(t));
}

TEST_F(PlatformThreads, JoinableThreadEndedByATimedWaitIsJoined) {
    // The thread ends while a finite wait is pending: that wait reports it.
    Gate gate;
    plat::Handle t = plat::StartJoinableThread(Gate::Main, &gate);
    ASSERT_NE(t, nullptr);
    std::thread opener([&] {
        std::this_thread::sleep_for(kSettle);
        gate.Open();
    });
    // The gate opens after about 50 ms, far inside the limit of 10000 ms, so a false result would
    // mean that the pending wait missed the end.
    EXPECT_TRUE(plat::WaitThread(t, 10000));
    opener.join();
    EXPECT_TRUE(gate.finished.load());
    EXPECT_TRUE(plat::CloseHandle(t));
}

TEST_F(PlatformThreads, ManyWaitersOnOneJoinableThreadAllSeeItsEnd) {
    Gate gate;
    plat::Handle t = plat::StartJoinableThread(Gate::Main, &gate);
    ASSERT_NE(t, nullptr);
    std::atomic<int> ended{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i) {
        waiters.emplace_back([&, i] {
            // Half wait without limit, half poll with short timeouts.
            if (i % 2 == 0) {
                if (plat::WaitThread(t, plat::kInfinite)) ended.fetch_add(1);
            } else {
                // Each timeout returns false and the loop asks again, so these four threads start
                // many waits while the other four stay in one.
                while (!plat::WaitThread(t, 5)) {
                }
                ended.fetch_add(1);
            }
        });
    }
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(ended.load(), 0);
    gate.Open();
    for (auto& w : waiters) w.join();
    // All eight must see the end: the first wait to report it must not use it up for the rest.
    EXPECT_EQ(ended.load(), 8);
    EXPECT_TRUE(plat::CloseHandle(t));
}

TEST_F(PlatformThreads, ClosingARunningJoinableThreadLeavesItRunningDetached) {
    const int64_t live = pt::LiveThreadHandles();
    // Nobody can join the thread once detached: it must not outlive its gate.
    static Gate gate;
    // A static object keeps its state if the test is repeated in one process, so it is set back by
    // hand. It is static because the thread still reads result and unlocks the mutex after
    // finished turns true, when a local gate could already be destroyed.
    gate.open = false;
    gate.runs = 0;
    gate.finished = false;
    plat::Handle t = plat::StartJoinableThread(Gate::Main, &gate);
    ASSERT_NE(t, nullptr);
    while (gate.runs.load() == 0) std::this_thread::sleep_for(1ms);
    // The thread has entered Main by now, as runs is no longer zero, so this closes the handle of
    // a thread that is really running and blocked at the gate.
    EXPECT_TRUE(plat::CloseHandle(t));
    EXPECT_EQ(pt::LiveThreadHandles(), live);
    EXPECT_FALSE(plat::WaitThread(t, 0));
    EXPECT_FALSE(gate.finished.load());
    gate.Open();
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!gate.finished && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(gate.finished.load()) << "the detached thread did not go on";
}

TEST_F(PlatformThreads, CloseWhileAnotherThreadWaitsOnTheJoinableThread) {
    Gate gate;
    plat::Handle t = plat::StartJoinableThread(Gate::Main, &gate);
    ASSERT_NE(t, nullptr);
    // -1 means that the wait has not returned yet, so it can be told apart from a wait that
    // returned false (0) or true (1).
    std::atomic<int> waitResult{-1};
    std::thread waiter([&] { waitResult = plat::WaitThread(t, plat::kInfinite) ? 1 : 0; });
    std::this_thread::sleep_for(kSettle);
    // The wait in flight keeps the thread object; the handle is gone at once.
    EXPECT_TRUE(plat::CloseHandle(t));
    EXPECT_FALSE(plat::WaitThread(t, 0));
    // Closing the handle must not wake the wait already in flight; only the end of the thread may
    // do that.
    EXPECT_EQ(waitResult.load(), -1);
    gate.Open();
    waiter.join();
    EXPECT_EQ(waitResult.load(), 1);
    EXPECT_TRUE(gate.finished.load());
}

TEST_F(PlatformThreads, JoinableThreadsRunInParallelWithTheirArguments) {
    constexpr int kThreads = 32;
    const int64_t live = pt::LiveThreadHandles();
    struct Slot {
        std::atomic<uint32_t> tid{0};
        int index = 0;
        int seen = -1;
    } slots[kThreads];
    auto fn = [](void* arg) -> uint32_t {
        auto* s = static_cast<Slot*>(arg);
        s->seen = s->index;
        s->tid = plat::CurrentThreadId();
        return 0;
    };
    std::vector<plat::Handle> handles;
    for (int i = 0; i < kThreads; ++i) {
        // Written before the thread starts, so the thread reads it without a lock. Copying it to
        // seen proves that each thread got its own slot.
        slots[i].index = i;
        plat::Handle h = plat::StartJoinableThread(fn, &slots[i]);
        ASSERT_NE(h, nullptr) << i;
        handles.push_back(h);
    }
    // Open handles are counted, not running threads: some of the 32 may have ended already and
    // still count until they are closed.
    EXPECT_EQ(pt::LiveThreadHandles(), live + kThreads);
    std::set<uint32_t> tids;
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(plat::WaitThread(handles[i], plat::kInfinite));
        // After the join the thread's writes are visible without further synchronisation.
        EXPECT_EQ(slots[i].seen, i);
        tids.insert(slots[i].tid.load());
        EXPECT_TRUE(plat::CloseHandle(handles[i]));
    }
    EXPECT_EQ(tids.size(), size_t{kThreads});
    EXPECT_EQ(tids.count(plat::CurrentThreadId()), 0u);
    EXPECT_EQ(pt::LiveThreadHandles(), live);
}

TEST_F(PlatformThreads, JoinableThreadKeepsAbandonmentSemantics) {
    struct Ctx {
        plat::Handle m;
        // Plain, unlike its counterpart in the detached test, because it is read only after
        // WaitThread has joined the thread.
        uint32_t waitResult = ~0u;
    } ctx;
    ctx.m = plat::CreateMutex();
    ASSERT_NE(ctx.m, nullptr);
    auto fn = [](void* arg) -> uint32_t {
        auto* c = static_cast<Ctx*>(arg);
        c->waitResult = plat::WaitMutex(c->m);
        return 0;  // ends holding the mutex
    };
    plat::Handle t = plat::StartJoinableThread(fn, &ctx);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(plat::WaitThread(t, plat::kInfinite));
    EXPECT_EQ(ctx.waitResult, plat::kWaitObject0);
    EXPECT_EQ(plat::WaitMutex(ctx.m), plat::kWaitAbandoned);
    EXPECT_TRUE(plat::ReleaseMutex(ctx.m));
    EXPECT_TRUE(plat::CloseHandle(ctx.m));
    EXPECT_TRUE(plat::CloseHandle(t));
}

TEST_F(PlatformThreads, HeldThreadEndsKeepAThreadWhoseRoutineReturnedFromEnding) {
    // The hold must be lifted both by switching it off and by ResetAll, so the whole sequence runs
    // once for each way.
    for (bool byReset : {false, true}) {
        pt::HoldThreadEnds(true);
        Gate gate;
        // Opened in advance so that Main returns without blocking; only the hold can then keep the
        // thread from ending.
        gate.Open();
        plat::Handle t = plat::StartJoinableThread(Gate::Main, &gate);
        ASSERT_NE(t, nullptr);
        while (!gate.finished.load()) std::this_thread::sleep_for(1ms);
        // The routine has returned; the thread has not ended.
        EXPECT_FALSE(plat::WaitThread(t, 30));
        if (byReset)
            pt::ResetAll();
        else
            pt::HoldThreadEnds(false);
        EXPECT_TRUE(plat::WaitThread(t, plat::kInfinite));
        EXPECT_EQ(gate.runs.load(), 1);
        EXPECT_TRUE(plat::CloseHandle(t));
    }
}

TEST_F(PlatformThreads, JoinableThreadStartFailuresNeverRunTheFunction) {
    const int64_t live = pt::LiveThreadHandles();
    Gate gate;
    // If a refused start ran the function after all, it would pass the open gate and be counted in
    // runs instead of blocking unseen.
    gate.Open();
    plat::SetLastError(0);
    // One start fails with the given error code, which must come back unchanged through LastError.
    pt::FailThreadStarts(1, 1450);
    EXPECT_EQ(plat::StartJoinableThread(Gate::Main, &gate), nullptr);
    EXPECT_EQ(plat::LastError(), 1450u);
    plat::SetLastError(0);
    EXPECT_EQ(plat::StartJoinableThread(nullptr, &gate), nullptr);
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidParameter);

    // No handle slot left: the thread was made but is ended unrun before the
    // call returns, so the caller may free what it passed at once.
    std::vector<plat::Handle> filler;
    // Mutexes take slots from the same pool as thread handles, so creating them until none is free
    // leaves no slot for the next thread.
    while (pt::FreeHandleSlots() > 0) {
        plat::Handle m = plat::CreateMutex();
        ASSERT_NE(m, nullptr);
        filler.push_back(m);
    }
    plat::SetLastError(0);
    EXPECT_EQ(plat::StartJoinableThread(Gate::Main, &gate), nullptr);
    EXPECT_EQ(plat::LastError(), plat::kErrorNotEnoughMemory);
    // Gives the slots back; the successful start at the end needs one.
    for (plat::Handle m : filler) EXPECT_TRUE(plat::CloseHandle(m));

    // Covers all three refused starts: the injected failure, the null function and the full handle
    // table.
    EXPECT_EQ(gate.runs.load(), 0);
    EXPECT_EQ(pt::LiveThreadHandles(), live);
    // The injected failure was used up: the next start works.
    plat::Handle t = plat::StartJoinableThread(Gate::Main, &gate);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(plat::WaitThread(t, plat::kInfinite));
    EXPECT_EQ(gate.runs.load(), 1);
    EXPECT_TRUE(plat::CloseHandle(t));
}

}  // namespace
