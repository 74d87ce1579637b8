// Commands for one controller run one at a time; commands for different
// controllers run at once.
#include <atomic>
#include <thread>

#include "support/library_fixture.h"

using namespace qxtest;

namespace {

constexpr uint32_t kOpcode = 0x01960000;

struct Overlap {
    std::atomic<int> now{0};
    std::atomic<int> max{0};
    void Enter() {
        int n = ++now;
        int m = max.load();
        // A failed exchange reloads m, so the loop ends either when n is stored or when another
        // thread has recorded a value at least as high. A plain store could replace a 2 with a
        // late 1.
        while (n > m && !max.compare_exchange_weak(m, n)) {
        }
    }
    void Leave() { --now; }
};

class ConcurrencyTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        qx::plat::testing::SetVirtualTime(false);
        for (uint32_t port = 0; port < 2; ++port) {
            sim_->AddHardwareRaid(port).Pci(port + 1, 0, 0).OnDcmd(kOpcode, [this](qx::sim::DcmdCall&) {
                overlap_.Enter();
                // Keeps the handler occupied long enough that a second command, if let in, is
                // counted while the first is still inside.
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
                overlap_.Leave();
                return qx::sim::DcmdResult{};
            });
        }
        ASSERT_EQ(Init(), 0u);
    }

    // Starts one thread per entry, so repeating a controller id puts several threads on the same
    // controller. Failures are counted atomically and checked once all threads have joined.
    void Hammer(std::vector<uint32_t> ctrlOfThread, int perThread) {
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (uint32_t ctrl : ctrlOfThread) {
            // ctrl is copied because the loop variable is gone by the time the thread may read it;
            // the rest outlives the join.
            threads.emplace_back([&, ctrl] {
                for (int i = 0; i < perThread; ++i) {
                    QX_DCMD_REQUEST r{};
                    r.opcode = kOpcode;
                    QX_CMD_PACKET p = Packet(QX_PASSTHRU_CMD_TYPE, 3, ctrl, &r, sizeof r);
                    if (ProcessLibCommand(&p) != 0) ++failures;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(failures.load(), 0);
    }

    Overlap overlap_;
};

TEST_F(ConcurrencyTest, OneControllerIsSerialised) {
    Hammer({0, 0, 0, 0}, 6);
    EXPECT_EQ(overlap_.max.load(), 1);
}

TEST_F(ConcurrencyTest, DifferentControllersRunAtOnce) {
    Hammer({0, 1}, 10);
    // One overlap among the ten commands of each thread is enough, and with each controller
    // serialised two is also the ceiling.
    EXPECT_EQ(overlap_.max.load(), 2);
}

TEST_F(ConcurrencyTest, SystemCommandsRunBesideControllerCommands) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            QX_CTRL_LIST l;
            QX_CMD_PACKET p = Packet(QX_SYSTEM_CMD_TYPE, 3, 0, &l, sizeof l);
            EXPECT_EQ(ProcessLibCommand(&p), 0u);
            EXPECT_EQ(l.count, 2);
        }
    });
    Hammer({0, 1, 0, 1}, 4);
    // Must come before the join, since the reader loops until it sees the flag.
    stop = true;
    reader.join();
}

}  // namespace
