// System commands 6 and 7 from many threads at once: the parameter block is
// copied under the system mutex both ways and the out-of-band bytes and the
// overwrite flag are single atomic stores, so a reader never sees a block
// half old and half new (and ThreadSanitizer sees no race).
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "diag/debug.h"
#include "support/library_fixture.h"

using namespace qxtest;

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 300;

// Block k: every byte that carries a value says k, so a torn copy shows.
QX_LIB_PARAMS Block(uint8_t k, const std::string& dir) {
    QX_LIB_PARAMS b;
    std::memset(&b, 0, sizeof b);
    b.debugLevel = 0;
    b.flags = k & 1;
    b.oobPollInterval = k;
    b.oobMaxWriteSize = k;
    b.oobMaxReadSize = k;
    b.oobMaxReadWriteSize = k;
    std::memcpy(b.logDir, dir.data(), dir.size());
    b.reserved2[0] = k;
    b.reserved2[sizeof b.reserved2 - 1] = k;
    b.disableLog = 1;
    b.reserved3[sizeof b.reserved3 - 1] = k;
    return b;
}

class ParamsRace : public LibraryTest {};

TEST_F(ParamsRace, ConcurrentGetAndSetSeeWholeBlocks) {
    sim_->AddHardwareRaid(0);
    ASSERT_EQ(Init(0, 1), 0u);
    const std::string dir = (dir_ / "cwd").string();
    std::atomic<int> torn{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if ((t + i) % 2 == 0) {
                    QX_LIB_PARAMS b = Block(static_cast<uint8_t>(t * 16 + i % 16), dir);
                    QX_CMD_PACKET p = Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_SET_LIB_PARAMS, 0, &b, sizeof b);
                    if (ProcessLibCommand(&p) != 0) ++failed;
                } else {
                    QX_LIB_PARAMS b;
                    QX_CMD_PACKET p = Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_PARAMS, 0, &b, sizeof b);
                    if (ProcessLibCommand(&p) != 0) ++failed;
                    const uint8_t k = b.oobPollInterval;
                    if (b.oobMaxWriteSize != k || b.oobMaxReadSize != k || b.oobMaxReadWriteSize != k ||
                        b.reserved2[0] != k || b.reserved2[sizeof b.reserved2 - 1] != k ||
                        b.reserved3[sizeof b.reserved3 - 1] != k)
                        ++torn;
                    // The stored bytes are read while others store them.
                    (void)qx::CQXDebug_GetOobPollInterval(&qx::g_debug);
                    (void)qx::CQXDebug_GetAppendLog(&qx::g_debug);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
