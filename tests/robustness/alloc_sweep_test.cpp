// Out of memory at every allocation a command makes: for each command of the
// harness's table (every group, the new ones as their rows land), fail its
// 1st, 2nd, ... allocation in turn. Each failure must answer 0x8015, leave
// nothing allocated, leave no lock held, and the same command afterwards
// must answer as it did before. Commands that answer from a documented second
// source when their first request fails (allowed operations generated when
// the firmware's cannot be had, a limit's default) may answer from it.
// Initialise has its own sweep with discovery.
#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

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

// Commands whose second source must answer as the first would (health,
// allowed operations): swept on every controller and, for the drive and
// volume commands, about every drive and volume of the system, since the
// sites that matter are only reached where there is something to reason
// about. Each failed allocation answers 0x8015 or leaves the answer, status
// and bytes, exactly as it was.
TEST_F(AllocSweep, SecondSourcesAnswerAsTheFirstWould) {
    struct Ref {
        uint16_t deviceId;
        uint8_t targetId;
    };
    std::vector<uint16_t> drives;
    std::vector<uint8_t> targets;
    for (auto& [c, st] : saved_) {
        for (const auto& d : st.fw.Model().drives) drives.push_back(d.deviceId);
        for (const auto& v : st.fw.Model().volumes) targets.push_back(v.targetId);
    }
    ASSERT_FALSE(drives.empty());
    ASSERT_FALSE(targets.empty());
    std::vector<Ref> refs;
    for (size_t i = 0; i < std::max(drives.size(), targets.size()); ++i)
        refs.push_back({drives[i % drives.size()], targets[i % targets.size()]});

    // The row's call with the references at packet bytes 8 (drive) and 10
    // (volume), every other chosen byte zero; `out` receives the data.
    auto ask = [&](const fz::CommandRow& row, uint32_t ctrlId, Ref ref, std::vector<uint8_t>& out) {
        Restore();
        const uint8_t script[] = {0, uint8_t(ref.deviceId), uint8_t(ref.deviceId >> 8), ref.targetId};
        fz::Input in(script, sizeof script);
        auto call = fz::MakeCall(row, ctrlId, in, (dir_ / "cwd").string());
        const uint32_t st = ProcessLibCommand(&call->packet);
        out.assign(call->data.get(), call->data.get() + call->dataLen);
        return st;
    };

    size_t rows = 0, failures = 0, kept = 0;
    for (const fz::CommandRow& row : fz::Commands()) {
        if (!row.sameAnswer) continue;
        ++rows;
        const bool perDevice = row.cmdType == QX_PD_CMD_TYPE || row.cmdType == QX_LD_CMD_TYPE;
        const size_t ctrls = row.cmdType == QX_SYSTEM_CMD_TYPE ? 1 : list_.count;
        for (size_t c = 0; c < ctrls; ++c) {
            for (const Ref& ref : perDevice ? refs : std::vector<Ref>{{0, 0}}) {
                SCOPED_TRACE(testing::Message() << "cmdType " << int(row.cmdType) << " cmd " << int(row.cmd) << ": "
                                                << row.what << ", controller " << c << ", drive " << ref.deviceId
                                                << ", volume " << int(ref.targetId));
                std::vector<uint8_t> good, out;
                pt::ResetAllocFaults();
                const uint32_t expected = ask(row, list_.ctrlId[c], ref, good);
                const uint64_t calls = pt::AllocCalls();
                for (uint64_t nth = 1; nth <= calls; ++nth) {
                    SCOPED_TRACE(testing::Message() << "allocation " << nth << " of " << calls);
                    pt::ResetAllocFaults();
                    pt::FailAllocNth(nth);
                    const uint32_t st = ask(row, list_.ctrlId[c], ref, out);
                    ++failures;
                    if (st != QX_ERR_MEMORY_ALLOC_FAILED) {
                        ++kept;
                        EXPECT_EQ(st, expected);
                        EXPECT_TRUE(out == good) << "answered success with a different answer";
                    }
                    EXPECT_EQ(pt::LiveAllocations(), 0);
                    ASSERT_TRUE(fz::LibraryLocksFree()) << "a lock is still held";
                }
            }
        }
    }
    EXPECT_GT(rows, 0u);
    std::printf("second sources: %zu commands, %zu failed allocations, %zu answered as before\n", rows, failures, kept);
}

}  // namespace
