/*
 * Checks how faults queued on a simulated port change the frames sent through it: calls that fail
 * outright, completions carrying a return code or firmware status, altered lengths and added
 * delay. The fixture opens two ports of one simulator, so a test can inject on port 0 and use port
 * 1 as a control. Each test queues its faults, sends newly built frames and judges the result by
 * the reply bytes, the error value, the recorded frames and the count of pending faults. A frame
 * is built anew for each send because the reply overwrites the request in the same buffer.
 */
#include <chrono>

#include "sim_test_util.h"

namespace {

using namespace simtest;
using qx::sim::Fault;
using qx::sim::FrameRecord;

class SimFault : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        // The marker becomes byte 188 of a controller information reply, the first data byte after
        // the 188-byte frame. Finding 0x5C there shows that the firmware answered, 0 that no data
        // was written.
        sys->AddHardwareRaid(0).Firmware().SetU8(0, 0x5C);
        sys->AddHardwareRaid(1);
        h0 = OpenPort(0);
        h1 = OpenPort(1);
        ASSERT_NE(h0, nullptr);
        ASSERT_NE(h1, nullptr);
    }
    static std::vector<uint8_t> CtrlInfo(uint32_t len = 2488) {
        return BuildDcmd({.opcode = 0x01010000, .dataLength = len, .direction = 2});
    }
    static std::vector<uint8_t> Location() {
        return BuildDcmd({.opcode = 0xF0020300, .controlCode = 0xF0020000, .dataLength = 4, .direction = 2});
    }
    qx::plat::Handle h0 = nullptr, h1 = nullptr;
};

TEST_F(SimFault, IoctlErrorFailsTheCallCountedTimes) {
    for (uint32_t e : {170u, 1450u, 5u}) {
        // Clearing the record makes f[0] to f[2] below belong to this error code alone: two failed
        // calls, then the one that completes.
        sys->ClearFrames();
        sys->InjectFault(0, Fault::IoctlError(e).Times(2));
        for (int i = 0; i < 2; ++i) {
            auto b = CtrlInfo();
            auto sent = b;
            uint32_t err = 0;
            EXPECT_FALSE(Send(h0, b, &err)) << e;
            EXPECT_EQ(err, e);
            // A failed call must leave the caller's buffer exactly as it was sent.
            EXPECT_EQ(b, sent);
        }
        auto b = CtrlInfo();
        EXPECT_TRUE(Send(h0, b)) << e;
        EXPECT_EQ(b[188], 0x5C);
        auto f = sys->Frames();
        ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[0].outcome, FrameRecord::Outcome::Failed);
        EXPECT_EQ(f[0].error, e);
        EXPECT_EQ(f[2].outcome, FrameRecord::Outcome::Completed);
    }
    EXPECT_EQ(sys->PendingFaults(0), 0u);
}

TEST_F(SimFault, FaultsStayOnTheirPortAndOpcode) {
    sys->InjectFault(0, Fault::IoctlError(5).ForOpcode(0x01010000).Always());
    auto other = Location();
    EXPECT_TRUE(Send(h0, other));  // driver-level opcode is not the one named
    auto b1 = CtrlInfo();
    EXPECT_TRUE(Send(h1, b1));      // another port
    for (int i = 0; i < 3; ++i) {
        auto b = CtrlInfo();
        uint32_t err = 0;
        EXPECT_FALSE(Send(h0, b, &err));
        EXPECT_EQ(err, 5u);
    }
    // A fault set to Always is not used up by its three hits, so it stays pending until
    // ClearFaults.
    EXPECT_EQ(sys->PendingFaults(0), 1u);
    sys->ClearFaults();
    auto b = CtrlInfo();
    EXPECT_TRUE(Send(h0, b));
}

TEST_F(SimFault, FaultForADriverLevelOpcode) {
    // Without Times the fault serves one frame, which is why the second request below is answered.
    sys->InjectFault(0, Fault::FirmwareStatus(0x04).ForOpcode(0xF0020300));
    auto loc = Location();
    ASSERT_TRUE(Send(h0, loc));
    EXPECT_EQ(FrameStatus(loc), 0x04);
    EXPECT_EQ(Rd32(loc, 188), 0u);
    auto again = Location();
    ASSERT_TRUE(Send(h0, again));
    EXPECT_EQ(FrameStatus(again), 0);
    EXPECT_NE(Rd32(again, 188), 0u);
}

TEST_F(SimFault, ReturnCodeCompletesWithoutRunningTheFirmware) {
    sys->InjectFault(0, Fault::ReturnCode(2).Times(3));
    for (int i = 0; i < 3; ++i) {
        auto b = CtrlInfo();
        // The call itself succeeds; the return code is reported inside the frame, whose length
        // field keeps the requested 2488.
        ASSERT_TRUE(Send(h0, b));
        EXPECT_FALSE(HasSignature(b));
        EXPECT_EQ(ReturnCode(b), 2u);
        EXPECT_EQ(b[188], 0);  // no data
        EXPECT_EQ(FrameLength(b), 2488u);
    }
    auto b = CtrlInfo();
    ASSERT_TRUE(Send(h0, b));
    EXPECT_EQ(ReturnCode(b), 0u);
    EXPECT_EQ(b[188], 0x5C);
    EXPECT_EQ(sys->Frames()[0].outcome, FrameRecord::Outcome::Busy);
}

TEST_F(SimFault, FirmwareStatusRefusesTheCommand) {
    sys->InjectFault(0, Fault::FirmwareStatus(0x0C));
    auto b = CtrlInfo();
    ASSERT_TRUE(Send(h0, b));
    EXPECT_FALSE(HasSignature(b));
    EXPECT_EQ(ReturnCode(b), 0u);
    EXPECT_EQ(FrameStatus(b), 0x0C);
    EXPECT_EQ(b[188], 0);
    EXPECT_EQ(sys->Frames()[0].status, 0x0C);
}

TEST_F(SimFault, ReturnedLengthOverridesTheFrameLength) {
    // One length below the 2488 bytes asked for, zero, and one above. Only the reported length
    // changes; data and buffer size do not.
    for (uint32_t len : {512u, 0u, 4000u}) {
        sys->InjectFault(0, Fault::ReturnedLength(len));
        auto b = CtrlInfo();
        ASSERT_TRUE(Send(h0, b));
        EXPECT_EQ(FrameStatus(b), 0);
        EXPECT_EQ(FrameLength(b), len);
        EXPECT_EQ(b[188], 0x5C);  // the firmware did answer
        EXPECT_EQ(b.size(), 188u + 2488u);
    }
}

TEST_F(SimFault, StatusAndLengthFaultsCombine) {
    sys->InjectFault(0, Fault::FirmwareStatus(0x22));
    sys->InjectFault(0, Fault::ReturnedLength(8));
    auto b = CtrlInfo();
    ASSERT_TRUE(Send(h0, b));
    EXPECT_EQ(FrameStatus(b), 0x22);
    EXPECT_EQ(FrameLength(b), 8u);
    EXPECT_EQ(sys->PendingFaults(0), 0u);
}

// The incomplete call is chosen although it was injected second. The signature still in the buffer
// shows that the frame was not completed, and the firmware status waits for the next one.
TEST_F(SimFault, CallFaultWinsAndLeavesLaterFaultsForLaterFrames) {
    sys->InjectFault(0, Fault::FirmwareStatus(0x22));
    sys->InjectFault(0, Fault::Incomplete());
    auto b = CtrlInfo();
    ASSERT_TRUE(Send(h0, b));
    EXPECT_TRUE(HasSignature(b));
    auto c = CtrlInfo();
    ASSERT_TRUE(Send(h0, c));
    EXPECT_EQ(FrameStatus(c), 0x22);
}

TEST_F(SimFault, LatencyDelaysItsFramesAndCombinesWithTheOtherKinds) {
    using Clock = std::chrono::steady_clock;
    sys->InjectFault(0, Fault::Latency(40).ForOpcode(0x01010000).Times(2));
    sys->InjectFault(0, Fault::FirmwareStatus(0x23).ForOpcode(0x01010000));
    auto other = Location();
    ASSERT_TRUE(Send(h0, other));  // another opcode: the latency stays pending
    EXPECT_EQ(FrameStatus(other), 0);
    // Pending faults are counted as entries, not as remaining uses: the latency still has two uses
    // but counts once.
    EXPECT_EQ(sys->PendingFaults(0), 2u);
    const auto start = Clock::now();
    auto slow = CtrlInfo();
    ASSERT_TRUE(Send(h0, slow));
    EXPECT_EQ(FrameStatus(slow), 0x23);  // late, and refused as well
    auto late = CtrlInfo();
    ASSERT_TRUE(Send(h0, late));
    EXPECT_EQ(FrameStatus(late), 0);
    EXPECT_EQ(late[188], 0x5C);  // late, then answered normally
    // Two delays of 40 ms make at least 80 ms. Only a lower bound is checked, so a slow machine
    // cannot fail the test.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(80));
    EXPECT_EQ(sys->PendingFaults(0), 0u);
}

TEST_F(SimFault, FrameCommandFilter) {
    sys->InjectFault(0, Fault::IoctlError(170).ForFrameCommand(9));
    auto b = CtrlInfo();
    EXPECT_TRUE(Send(h0, b));
    auto n = BuildDcmd({.dataLength = 64, .direction = 2});
    // Byte 28 of the frame holds the command that the filter compares.
    n[28] = 9;
    uint32_t err = 0;
    EXPECT_FALSE(Send(h0, n, &err));
    EXPECT_EQ(err, 170u);
}

}  // namespace
