// Out of memory at every allocation a command makes: for each command of the
// harness's table (every group, the new ones as their rows land), fail its
// 1st, 2nd, ... allocation in turn. Each failure must answer 0x8015, leave
// nothing allocated, leave no lock held, and the same command afterwards
// must answer as it did before. Commands that answer from a documented second
// source when their first request fails (allowed operations generated when
// the firmware's cannot be had, a limit's default) may answer from it.
// Initialise has its own sweep with discovery.
#include <cstdio>
#include <map>

#include "fuzz/harness/commands.h"
#include "fuzz/harness/session.h"
#include "qxsim/default_system.h"
#include "registry/system.h"
#include "support/library_fixture.h"

using namespace qxtest;
namespace pt = qx::plat::testing;
namespace fz = qx::fuzz;

namespace {

class AllocSweep : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        std::string error;
        ASSERT_TRUE(qx::sim::BuildDefaultSystem(*sim_, &error)) << error;
        sim_->SetRecording(false);
        for (uint32_t port = 0; port < qx::sim::kMaxPorts; ++port)
            if (qx::sim::Controller* c = sim_->At(port)) saved_.emplace(c, c->Save());
        ASSERT_EQ(Init(0, 1), 0u);
        ASSERT_GE(list_.count, 2);
    }
    void Restore() {
        for (auto& [c, st] : saved_) c->Restore(st);
    }
    // The row's call with every chosen byte zero: the same call each time.
    uint32_t Send(const fz::CommandRow& row, uint32_t ctrlId) {
        Restore();
        fz::Input zeros(nullptr, 0);
        auto call = fz::MakeCall(row, ctrlId, zeros, (dir_ / "cwd").string());
        return ProcessLibCommand(&call->packet);
    }
    std::map<qx::sim::Controller*, qx::sim::Controller::State> saved_;
};

TEST_F(AllocSweep, EveryAllocationOfEveryCommandFailsCleanly) {
    size_t swept = 0, failures = 0, fallbacks = 0;
    for (const fz::CommandRow& row : fz::Commands()) {
        if (row.effect != fz::Effect::None) continue;
        SCOPED_TRACE(testing::Message() << "cmdType " << int(row.cmdType) << " cmd " << int(row.cmd) << ": " << row.what);
        const uint32_t ctrlId = list_.ctrlId[0];
        pt::ResetAllocFaults();
        const uint32_t expected = Send(row, ctrlId);
        const uint64_t calls = pt::AllocCalls();
        ASSERT_EQ(pt::LiveAllocations(), 0);
        for (uint64_t nth = 1; nth <= calls; ++nth) {
            SCOPED_TRACE(testing::Message() << "allocation " << nth << " of " << calls);
            pt::ResetAllocFaults();
            pt::FailAllocNth(nth);
            const uint32_t st = Send(row, ctrlId);
            // Commands with a documented second source may answer from it
            // instead; everything else below still holds for them.
            if (!row.fallsBack || st == QX_ERR_MEMORY_ALLOC_FAILED) {
                EXPECT_EQ(st, QX_ERR_MEMORY_ALLOC_FAILED);
            } else {
                ++fallbacks;
            }
            EXPECT_EQ(pt::LiveAllocations(), 0);
            ASSERT_TRUE(fz::LibraryLocksFree()) << "a lock is still held";
            pt::ResetAllocFaults();
            EXPECT_EQ(Send(row, ctrlId), expected) << "the same command afterwards";
            ++failures;
        }
        ++swept;
    }
    EXPECT_GT(swept, 40u);
    EXPECT_GT(failures, swept) << "most commands allocate at least once";
    std::printf("allocation sweep: %zu commands, %zu failed allocations, %zu answered from a second source\n", swept,
                failures, fallbacks);
}

}  // namespace
