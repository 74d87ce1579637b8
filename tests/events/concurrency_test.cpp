// Events under concurrency: notifications on two threads at once, removal
// while a callback runs, clean-up while delivery threads run, a registration
// racing the last removal.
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
        if (--count_ <= 0) cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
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
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    RegInput both;
    both.Add(Ctrl(0), kAll, Newest(0) + 1).Add(Ctrl(1), kAll, Newest(1) + 1);
    ASSERT_EQ(Register(both), 0u);
    src_->SetMuted(true);  // only the raises below notify
    const uint32_t f0 = Newest(0) + 1, f1 = Newest(1) + 1;
    Latch go(2);
    auto raiser = [&](uint32_t port) {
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
        if (calls++ == 0) std::lock_guard wait(gate);  // the first callback blocks
        std::lock_guard lock(Events().mu);
        threads.insert(s.thread);
    };
    const uint32_t first = Newest(0) + 1;
    LogEvents(0, 1);
    qx::QX_Indicate(nullptr);
    while (calls.load() == 0) std::this_thread::sleep_for(1ms);
    LogEvents(0, 2);
    qx::QX_Indicate(nullptr);
    qx::QX_Indicate(nullptr);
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
    LogEvents(0, 200);
    LogEvents(1, 200);
    while (calls.load() < 10) std::this_thread::sleep_for(1ms);
    QX_CMD_PACKET p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP);
    EXPECT_EQ(ProcessLibCommand(&p), 0u);
    // Every thread was joined and every processor freed before the locks went.
    EXPECT_EQ(qx::gAenReg.m_regCount, 0u);
    EXPECT_EQ(qx::gAenReg.m_mutex, nullptr);
    const int after = calls.load();
    LogEvents(0, 5);
    src_->RaiseHere();  // a late notification does nothing
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), after);
    EXPECT_FALSE(src_->Subscribed());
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
    std::this_thread::sleep_for(5ms);
    EXPECT_NE(qx::gAenReg.m_mutex, nullptr);  // not destroyed under the waiting notification
    ASSERT_EQ(qx::QX_QXReleaseMutex(&qx::gAenReg.m_mutex), 0u);
    late.join();
    cleaner.join();
    EXPECT_EQ(qx::gAenReg.m_mutex, nullptr);
    EXPECT_EQ(qx::gAenReg.m_notifying.load(), 0u);
}

TEST_F(EventsTest, ARegistrationRacingTheLastRemovalStaysSubscribed) {
    Start(1, 1, 0);
    for (int round = 0; round < 20; ++round) {
        const uint32_t oldId = RegisterOne(Ctrl(0), Newest(0) + 1);
        ASSERT_NE(oldId, 0xFFFFFFFFu);
        Latch go(2);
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
        ASSERT_TRUE(Events().WaitFor(static_cast<size_t>(round) + 1));
        ASSERT_TRUE(WaitQuiet());
        EXPECT_EQ(Events().Get().back().seq, next);
        ASSERT_EQ(Unregister(newId), 0u);
    }
}

}  // namespace
}  // namespace qxevt
