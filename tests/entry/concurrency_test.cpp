// Commands for one controller run one at a time; commands for different
// controllers, and system commands, run at once. The simulator serialises
// frames per port on its own, so overlap is measured in front of it, where
// only the library's locks can keep calls apart.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "support/library_fixture.h"

using namespace qxtest;

namespace {

constexpr uint32_t kOpcode = 0x01960000;
constexpr uint32_t kMiniport = 0x4D008;

struct Overlap {
    std::atomic<int> now{0};
    std::atomic<int> max{0};
    void Enter() {
        int n = ++now;
        int m = max.load();
        while (n > m && !max.compare_exchange_weak(m, n)) {
        }
    }
    void Leave() { --now; }
};

// Forwards to the simulator. Once armed, each miniport call first counts
// itself per port and overall, then stays a while (or until a held port is
// let go), so calls the library lets through together are seen together.
class OverlapProbe : public qx::plat::DeviceBackend {
public:
    explicit OverlapProbe(qx::plat::DeviceBackend* next) : next_(next) {}

    void Arm(std::chrono::milliseconds stay) {
        stay_ = stay;
        armed_ = true;
    }
    void Hold(uint32_t port) {
        std::lock_guard lock(mu_);
        held_[port] = true;
    }
    // Holds the port's calls from its `n`th (1-based) armed call on.
    void HoldFrom(uint32_t port, int n) {
        std::lock_guard lock(mu_);
        holdFrom_[port] = n;
    }
    void LetGo(uint32_t port) {
        {
            std::lock_guard lock(mu_);
            held_[port] = false;
            holdFrom_.erase(port);
        }
        cv_.notify_all();
    }
    int Entered(uint32_t port) {
        std::lock_guard lock(mu_);
        return entered_[port];
    }
    bool WaitEntered(uint32_t port, int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_[port] >= n; });
    }
    int MaxOn(uint32_t port) { return perPort_[port].max.load(); }
    int MaxOverall() { return all_.max.load(); }

    void* Open(const char* name, uint32_t access, uint32_t share, uint32_t* err) override {
        void* h = next_->Open(name, access, share, err);
        unsigned port = 0;
        if (h != nullptr && std::sscanf(name, "\\\\.\\scsi%u:", &port) == 1) {
            std::lock_guard lock(mu_);
            portOf_[h] = port;
        }
        return h;
    }
    bool Ioctl(void* h, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
               uint32_t* bytesReturned, uint32_t* err) override {
        if (!armed_ || code != kMiniport) return next_->Ioctl(h, code, in, inLen, out, outLen, bytesReturned, err);
        uint32_t port = 0;
        {
            std::unique_lock lock(mu_);
            port = portOf_.at(h);
            ++entered_[port];
            perPort_[port].Enter();
            all_.Enter();
            cv_.notify_all();
            const int index = entered_[port];
            auto held = [&] {
                auto from = holdFrom_.find(port);
                return held_[port] || (from != holdFrom_.end() && index >= from->second);
            };
            cv_.wait(lock, [&] { return !held(); });
        }
        if (stay_.count() > 0) std::this_thread::sleep_for(stay_);
        all_.Leave();
        perPort_[port].Leave();
        return next_->Ioctl(h, code, in, inLen, out, outLen, bytesReturned, err);
    }
    bool Read(void* h, void* buf, uint32_t len, uint32_t* bytesRead, uint32_t* err) override {
        return next_->Read(h, buf, len, bytesRead, err);
    }
    bool ReadAt(void* h, uint64_t offset, void* buf, uint32_t len, uint32_t* bytesRead, uint32_t* err) override {
        return next_->ReadAt(h, offset, buf, len, bytesRead, err);
    }
    bool Close(void* h) override { return next_->Close(h); }
    uint32_t Prepare() override { return next_->Prepare(); }

private:
    qx::plat::DeviceBackend* next_;
    std::atomic<bool> armed_{false};
    std::chrono::milliseconds stay_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<void*, uint32_t> portOf_;
    std::map<uint32_t, int> entered_;
    std::map<uint32_t, bool> held_;
    std::map<uint32_t, int> holdFrom_;
    Overlap perPort_[2];
    Overlap all_;
};

class ConcurrencyTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        qx::plat::testing::SetVirtualTime(false);
        for (uint32_t port = 0; port < 2; ++port) {
            sim_->AddHardwareRaid(port).Pci(port + 1, 0, 0).OnDcmd(
                kOpcode, [](qx::sim::DcmdCall&) { return qx::sim::DcmdResult{}; });
        }
        probe_ = std::make_unique<OverlapProbe>(sim_.get());
        qx::plat::InstallDeviceBackend(probe_.get());
        ASSERT_EQ(Init(), 0u);
    }

    static uint32_t SendDcmd(uint32_t ctrl) {
        QX_DCMD_REQUEST r{};
        r.opcode = kOpcode;
        return PassThrough(ctrl, r);
    }

    void Hammer(std::vector<uint32_t> ctrlOfThread, int perThread) {
        probe_->Arm(std::chrono::milliseconds(5));
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (uint32_t ctrl : ctrlOfThread) {
            threads.emplace_back([&, ctrl] {
                for (int i = 0; i < perThread; ++i) {
                    if (SendDcmd(ctrl) != 0) ++failures;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(failures.load(), 0);
    }

    std::unique_ptr<OverlapProbe> probe_;
};

TEST_F(ConcurrencyTest, OneControllerIsSerialised) {
    Hammer({0, 0, 0, 0}, 6);
    EXPECT_EQ(probe_->Entered(0), 24);
    EXPECT_EQ(probe_->MaxOn(0), 1);
}

TEST_F(ConcurrencyTest, DifferentControllersRunAtOnce) {
    Hammer({0, 1}, 10);
    EXPECT_EQ(probe_->MaxOn(0), 1);
    EXPECT_EQ(probe_->MaxOn(1), 1);
    EXPECT_EQ(probe_->MaxOverall(), 2);
}

// While a command for controller 0 is stopped inside the driver, a second one
// for it waits at the controller lock, and a system command and a command for
// controller 1 both complete.
TEST_F(ConcurrencyTest, HeldControllerBlocksOnlyItself) {
    probe_->Arm(std::chrono::milliseconds(0));
    probe_->Hold(0);
    std::atomic<uint32_t> first{0xFFFF}, second{0xFFFF};
    std::thread a([&] { first = SendDcmd(0); });
    ASSERT_TRUE(probe_->WaitEntered(0, 1));
    std::thread b([&] { second = SendDcmd(0); });

    QX_CTRL_LIST l{};
    QX_CMD_PACKET p = Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_CTRL_LIST, 0, &l, sizeof l);
    EXPECT_EQ(ProcessLibCommand(&p), 0u);
    EXPECT_EQ(l.count, 2);
    EXPECT_EQ(SendDcmd(1), 0u);
    EXPECT_EQ(probe_->Entered(1), 1);

    // Long enough for the second command to reach the driver if nothing held it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(probe_->Entered(0), 1);
    EXPECT_EQ(first.load(), 0xFFFFu);

    probe_->LetGo(0);
    a.join();
    b.join();
    EXPECT_EQ(first.load(), 0u);
    EXPECT_EQ(second.load(), 0u);
    EXPECT_EQ(probe_->Entered(0), 2);
    EXPECT_EQ(probe_->MaxOn(0), 1);
}

// A second initialise only refreshes the list and the extSupport byte; it may
// come while other threads send commands.
TEST_F(ConcurrencyTest, SecondInitialiseBesideCommands) {
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, sent{0};
    std::vector<std::thread> threads;
    for (uint32_t ctrl : {0u, 1u}) {
        threads.emplace_back([&, ctrl] {
            while (!stop) {
                if (SendDcmd(ctrl) != 0) ++failures;
                ++sent;
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(Init(static_cast<uint8_t>(i & 1)), 0u);
        EXPECT_EQ(list_.count, 2);
    }
    while (sent.load() < 20) std::this_thread::yield();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// The process priority class is shared: a send that starts while another has
// raised it must not, when it ends after that one, put the raised class back.
TEST_F(ConcurrencyTest, PriorityClassRaisedByOneSendIsRestoredWhenTheLastEnds) {
    qx::plat::testing::SetVirtualTime(true);
    ASSERT_EQ(qx::plat::GetPriorityClass(), qx::plat::kPriorityClassNormal);
    sim_->InjectFault(0, qx::sim::Fault::IoctlError(170).Times(1));
    probe_->Arm(std::chrono::milliseconds(0));
    probe_->HoldFrom(0, 2);  // the retry after the busy answer
    probe_->Hold(1);
    std::atomic<uint32_t> a{0xFFFF}, b{0xFFFF};
    std::thread ta([&] { a = SendDcmd(0); });
    ASSERT_TRUE(probe_->WaitEntered(0, 2));
    EXPECT_EQ(qx::plat::GetPriorityClass(), qx::plat::kPriorityClassHigh);

    std::thread tb([&] { b = SendDcmd(1); });  // enters at the raised class
    ASSERT_TRUE(probe_->WaitEntered(1, 1));
    probe_->LetGo(0);
    ta.join();
    EXPECT_EQ(a.load(), 0u);
    probe_->LetGo(1);
    tb.join();
    EXPECT_EQ(b.load(), 0u);
    EXPECT_EQ(qx::plat::GetPriorityClass(), qx::plat::kPriorityClassNormal);
}

}  // namespace
