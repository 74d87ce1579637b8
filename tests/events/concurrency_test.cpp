// Events under concurrency: notifications on two threads at once, removal
// while a callback runs, clean-up while delivery threads run or walk slow
// fetches, a thread start whose previous thread has not ended, a
// registration racing the last removal.
#include <condition_variable>
#include <mutex>
#include <set>

#include "events_fixture.h"

namespace qxevt {
namespace {

// What std::latch does, on a mutex and a condition variable. The Windows
// build's std::latch (libstdc++ 12's atomic wait, without a futex) can lose
// the wake-up: under Wine, about one run in fifteen left a thread in wait()
// with the count at zero.
class Latch {
public:
    explicit Latch(int count) : count_(count) {}
    void count_down() {
        std::lock_guard lock(mu_);
        // The test is for zero or below, so counting down more often than the initial count does
        // no harm: the latch simply stays open.
        if (--count_ <= 0) cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        // The predicate is checked before sleeping, so a count that reached zero before this call
        // is not missed, and spurious wake-ups go back to waiting.
        cv_.wait(lock, [&] { return count_ <= 0; });
    }
    void arrive_and_wait() {
        count_down();
        wait();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_;
};

TEST_F(EventsTest, TwoNotificationsAtOnceDeliverEachEventOnce) {
    Start(2, 1, 0);
    // This registration gets id 0 and follows controller 0 only; the next one gets id 1 and
    // follows both controllers.
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    RegInput both;
    both.Add(Ctrl(0), kAll, Newest(0) + 1).Add(Ctrl(1), kAll, Newest(1) + 1);
    ASSERT_EQ(Register(both), 0u);
    src_->SetMuted(true);  // only the raises below notify
    const uint32_t f0 = Newest(0) + 1, f1 = Newest(1) + 1;
    Latch go(2);
    auto raiser = [&](uint32_t port) {
        // Neither thread logs until both have arrived, which makes their notifications overlap.
        go.arrive_and_wait();
        for (int i = 0; i < 50; ++i) {
            LogEvents(port, 3);
            qx::QX_Indicate(nullptr);
        }
    };
    std::thread a(raiser, 0), b(raiser, 1);
    a.join();
    b.join();
    qx::QX_Indicate(nullptr);
    // Each controller logs 50 * 3 = 150 events. Registration 0 receives 150 and registration 1
    // receives 300, 450 in all. Waiting for quiet afterwards lets a duplicate delivery arrive and
    // show up in the sequences compared below.
    ASSERT_TRUE(Events().WaitFor(150 + 150 + 150));
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Events().Seqs(0, Ctrl(0)), Range(f0, 150));
    EXPECT_EQ(Events().Seqs(1, Ctrl(0)), Range(f0, 150));
    EXPECT_EQ(Events().Seqs(1, Ctrl(1)), Range(f1, 150));
}

TEST_F(EventsTest, NotificationsWhileAThreadRunsMakeOneMorePassNotASecondThread) {
    Start(1, 1, 0);
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    src_->SetMuted(true);
    std::mutex gate;
    std::unique_lock hold(gate);
    std::set<std::thread::id> threads;
    std::atomic<int> calls{0};
    Events().hook = [&](const Seen& s) {
        // The guard lives only for this if statement, so the gate is released again before
        // Events().mu is taken. Later callbacks skip the gate.
        if (calls++ == 0) std::lock_guard wait(gate);  // the first callback blocks
        std::lock_guard lock(Events().mu);
        threads.insert(s.thread);
    };
    const uint32_t first = Newest(0) + 1;
    LogEvents(0, 1);
    qx::QX_Indicate(nullptr);
    while (calls.load() == 0) std::this_thread::sleep_for(1ms);
    // The delivery thread is now held inside its first callback, so these two events and both
    // notifications arrive while it is still running.
    LogEvents(0, 2);
    qx::QX_Indicate(nullptr);
    qx::QX_Indicate(nullptr);
    // Must come before WaitFor, since the blocked callback cannot finish while the test holds the
    // gate.
    hold.unlock();
    ASSERT_TRUE(Events().WaitFor(3));
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Events().Seqs(0, Ctrl(0)), Range(first, 3));
    EXPECT_EQ(threads.size(), 1u);
}

TEST_F(EventsTest, RemovalWhileTheCallbackRunsIsRefusedThenSucceeds) {
    Start(1, 1, 0);
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    Latch inCallback(1);
    std::mutex gate;
    std::unique_lock hold(gate);
    Events().hook = [&](const Seen&) {
        inCallback.count_down();
        std::lock_guard wait(gate);
    };
    LogEvents(0, 1);
    inCallback.wait();
    // inCallback has shown that the callback is running, and the gate keeps it there. The removal
    // is turned down with the not-found code and the registration stays in place.
    EXPECT_EQ(Unregister(0), QX_ERR_REGISTRATION_NOT_FOUND);
    EXPECT_EQ(qx::gAenReg.m_regCount, 1u);
    hold.unlock();
    ASSERT_TRUE(WaitQuiet());
    // The thread has cleared its flag; removal joins it before freeing.
    EXPECT_EQ(Unregister(0), 0u);
    EXPECT_EQ(qx::gAenReg.m_regCount, 0u);
}

TEST_F(EventsTest, CleanUpWhileDeliveryThreadsRunWaitsForThem) {
    Start(2, 1, 0);
    for (int i = 0; i < 4; ++i) {
        RegInput in;
        in.Add(Ctrl(0), kAll, Newest(0) + 1).Add(Ctrl(1), kAll, Newest(1) + 1);
        ASSERT_EQ(Register(in), 0u);
    }
    std::atomic<int> calls{0};
    Events().hook = [&](const Seen&) {
        ++calls;
        std::this_thread::sleep_for(100us);
    };
    // Four registrations on two controllers make 4 * 400 = 1600 callbacks of at least 100
    // microseconds each. Clean-up starts after about 10 of them, so plenty of deliveries are still
    // pending.
    LogEvents(0, 200);
    LogEvents(1, 200);
    while (calls.load() < 10) std::this_thread::sleep_for(1ms);
    QX_CMD_PACKET p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP);
    EXPECT_EQ(ProcessLibCommand(&p), 0u);
    // Every thread was joined and every processor freed before the locks went.
    EXPECT_EQ(qx::gAenReg.m_regCount, 0u);
    EXPECT_EQ(qx::gAenReg.m_mutex, nullptr);
    // Taken once clean-up has returned; from here on the count must not move, even with new events
    // and a late notification.
    const int after = calls.load();
    LogEvents(0, 5);
    src_->RaiseHere();  // a late notification does nothing
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), after);
    EXPECT_FALSE(src_->Subscribed());
}

// Clean-up while a delivery thread is in a long series of slow fetches that
// answer nothing it can deliver.
class SlowFetchTest : public EventsTest {
protected:
    void CleanUpDuringTheSeries() {
        sim_->SetRecording(false);  // 1 MiB lists: count the frames, keep none
        const uint64_t before = sim_->Stats(0).frames;
        qx::QX_RetrieveNewAens();
        // The series is under way before clean-up begins.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (sim_->Stats(0).frames < before + 4 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        ASSERT_GE(sim_->Stats(0).frames, before + 4);

        QX_CMD_PACKET p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP);
        EXPECT_EQ(ProcessLibCommand(&p), 0u);
        // The first wait sufficed: at most one retry, and clean-up did not give up.
        EXPECT_LE(CountInLog("Sleeping for 0x1 sec(s) and retrying"), 1u);
        EXPECT_EQ(CountInLog("its resources are kept"), 0u);
        // Nothing is left: the registration, its processor and list, the
        // thread (joined: its handle is closed) and the registration lock.
        EXPECT_EQ(qx::gAenReg.m_regCount, 0u);
        EXPECT_EQ(qx::gAenReg.m_mutex, nullptr);
        EXPECT_EQ(qx::plat::testing::LiveAllocations(), 0);
        EXPECT_EQ(qx::plat::testing::LiveThreadHandles(), 0);
        // Nor did a failure record reach the application after clean-up began.
        EXPECT_TRUE(Events().Get().empty());
    }
};

TEST_F(SlowFetchTest, CleanUpStopsAThreadWalkingNotFoundFetches) {
    EnableFullLog();
    Start(1, 1, 0);
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    src_->SetMuted(true);
    // The log's newest number runs far ahead of what it keeps: each of the
    // 4096 numbers the pass may fetch is not found, and each fetch takes 5 ms.
    LogEvents(0, 5000);
    sim_->At(0)->Edit([](qx::sim::FirmwareState& fw) { fw.Events().Clear(); });
    sim_->InjectFault(0, qx::sim::Fault::Latency(5).ForOpcode(QX_OP_EVT_GET).Always());
    CleanUpDuringTheSeries();
}

TEST_F(SlowFetchTest, CleanUpStopsAThreadRetryingTimedOutFetches) {
    EnableFullLog();
    Start(1, 1, 0);
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    src_->SetMuted(true);
    LogEvents(0, 5);
    // Each of the 20 attempts times out after 90 incomplete frames of 2 ms.
    sim_->InjectFault(0, qx::sim::Fault::Incomplete().ForOpcode(QX_OP_EVT_GET).Always());
    sim_->InjectFault(0, qx::sim::Fault::Latency(2).ForOpcode(QX_OP_EVT_GET).Always());
    CleanUpDuringTheSeries();
}

TEST_F(EventsTest, AThreadThatHasNotEndedLeavesItsNewEventsToTheNextNotification) {
    EnableFullLog();
    Start(1, 1, 0);
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    src_->SetMuted(true);
    const uint32_t first = Newest(0) + 1;
    // The first pass delivers two; then its thread cannot end, as when its
    // exit waits for a lock the application holds.
    qx::plat::testing::HoldThreadEnds(true);
    LogEvents(0, 2);
    qx::QX_RetrieveNewAens();
    ASSERT_TRUE(Events().WaitFor(2));
    ASSERT_TRUE(WaitQuiet());  // its pass is over
    LogEvents(0, 3);
    // The notification comes back, locks released, although that thread
    // still has not ended; a generous deadline only tells a hang from it.
    std::atomic<bool> returned{false};
    std::thread notifier([&] {
        qx::QX_RetrieveNewAens();
        returned = true;
    });
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!returned.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    const bool cameBack = returned.load();
    if (!cameBack) qx::plat::testing::HoldThreadEnds(false);  // lets a wait without limit end
    notifier.join();
    ASSERT_TRUE(cameBack) << "the notification waited for the thread's end without limit";
    EXPECT_EQ(Events().Get().size(), 2u);  // no second thread beside it
    EXPECT_EQ(CountInLog("delivery thread of regId 0x0 has not ended after 1000 ms; its events wait for the next "
                         "notification"),
              1u);
    // Nor is the registration freed under it.
    EXPECT_EQ(Unregister(0), QX_ERR_REGISTRATION_NOT_FOUND);
    EXPECT_EQ(qx::gAenReg.m_regCount, 1u);

    // Once it has ended, the next notification, with nothing newer logged,
    // delivers the three: none lost, none twice.
    qx::plat::testing::HoldThreadEnds(false);
    qx::QX_RetrieveNewAens();
    ASSERT_TRUE(Events().WaitFor(5));
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Events().Seqs(0, Ctrl(0)), Range(first, 5));
    EXPECT_EQ(Unregister(0), 0u);
}

TEST_F(EventsTest, CleanUpWaitsForANotificationInProgress) {
    Start(1, 1, 0);
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    // A notification blocked on the registration lock while clean-up begins.
    ASSERT_EQ(qx::QX_QXAcquireMutex(&qx::gAenReg.m_mutex), 0u);
    std::thread late([] { qx::QX_Indicate(nullptr); });
    while (qx::gAenReg.m_notifying.load() == 0) std::this_thread::sleep_for(1ms);
    std::thread cleaner([] {
        QX_CMD_PACKET p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP);
        (void)ProcessLibCommand(&p);
    });
    while (qx::gAenReg.m_closing.load() == 0) std::this_thread::sleep_for(1ms);
    // Gives clean-up, which has already set m_closing, time to go on; the mutex must survive as
    // long as the notification is waiting on it.
    std::this_thread::sleep_for(5ms);
    EXPECT_NE(qx::gAenReg.m_mutex, nullptr);  // not destroyed under the waiting notification
    // Lets the notification finish, and with it the clean-up that was waiting, so both joins can
    // return.
    ASSERT_EQ(qx::QX_QXReleaseMutex(&qx::gAenReg.m_mutex), 0u);
    late.join();
    cleaner.join();
    EXPECT_EQ(qx::gAenReg.m_mutex, nullptr);
    EXPECT_EQ(qx::gAenReg.m_notifying.load(), 0u);
}

TEST_F(EventsTest, ARegistrationRacingTheLastRemovalStaysSubscribed) {
    Start(1, 1, 0);
    for (int round = 0; round < 20; ++round) {
        // RegisterOne returns the new registration's id, with 0xFFFFFFFF standing for failure.
        const uint32_t oldId = RegisterOne(Ctrl(0), Newest(0) + 1);
        ASSERT_NE(oldId, 0xFFFFFFFFu);
        Latch go(2);
        // Written by the registrar thread and read only after its join, so it needs no lock.
        uint32_t newId = 0xFFFFFFFFu;
        std::thread remover([&] {
            go.arrive_and_wait();
            EXPECT_EQ(Unregister(oldId), 0u);
        });
        std::thread registrar([&] {
            go.arrive_and_wait();
            newId = RegisterOne(Ctrl(0), Newest(0) + 1);
        });
        remover.join();
        registrar.join();
        ASSERT_NE(newId, 0xFFFFFFFFu);
        // Whatever the order, a registration exists and so does the subscription.
        ASSERT_EQ(qx::gAenReg.m_regCount, 1u);
        ASSERT_EQ(qx::gAenReg.m_aenHandlerSetUp, 1u);
        EXPECT_TRUE(src_->Subscribed()) << "round " << round;
        const uint32_t next = LogEvents(0, 1);
        // Events are kept across rounds and each round delivers one, to the new registration
        // alone, so round 0 waits for 1 and round 19 for 20.
        ASSERT_TRUE(Events().WaitFor(static_cast<size_t>(round) + 1));
        ASSERT_TRUE(WaitQuiet());
        EXPECT_EQ(Events().Get().back().seq, next);
        // Leaves no registration behind, so the removal in the next round is again the last one.
        // The wait for quiet above matters, because a removal during a callback is refused.
        ASSERT_EQ(Unregister(newId), 0u);
    }
}

}  // namespace
}  // namespace qxevt
