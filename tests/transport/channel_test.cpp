// The IOCTL channel: header bytes, busy retries and the priority policy, in
// virtual time.
#include "qxplat/platform.h"
#include "support/library_fixture.h"
#include "transport/dcmd.h"
#include "transport/ioctl.h"

using namespace qxtest;
using qx::sim::Fault;
namespace pt = qx::plat::testing;

namespace {

constexpr uint32_t kOpcode = 0x01020100;  // any opcode the firmware answers

// SetUp starts the library against one controller that answers kOpcode with 64 bytes of 0x5A, then
// clears the records left by the start, so that the frames, sleeps and priority changes a test
// sees come from its own command.
class ChannelTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        sim_->AddHardwareRaid(0).Pci(1, 0, 0).ReadRecord(kOpcode, std::vector<uint8_t>(64, 0x5A));
        ASSERT_EQ(Init(), 0u);
        sim_->ClearFrames();
        pt::ClearSleeps();
        pt::ClearPriorityChanges();
    }

    // A 64-byte read through direct-command pass-through.
    uint32_t Read64() {
        // Cleared on each call, so 0x5A in data_ afterwards can only have come from the answer.
        std::memset(data_, 0, sizeof data_);
        std::memset(&req_, 0, sizeof req_);
        req_.opcode = kOpcode;
        req_.dataDirection = QX_DCMD_DIR_FROM_CTRL;
        req_.dataTransferLength = sizeof data_;
        req_.pData = data_;
        return PassThrough(0, req_);
    }

    std::vector<uint32_t> SleepDurations() {
        std::vector<uint32_t> out;
        for (const auto& s : pt::Sleeps()) out.push_back(s.ms);
        return out;
    }

    QX_DCMD_REQUEST req_;
    uint8_t data_[64];
};

TEST_F(ChannelTest, HeaderAndFrameBytes) {
    uint8_t data[16] = {};
    uint8_t raw[36] = {};
    // Built byte by byte so that the request layout is checked, not assumed.
    raw[0] = 16;                                     // dataTransferLength
    raw[4] = 0x00; raw[5] = 0x01; raw[6] = 0x02; raw[7] = 0x01;  // opcode 0x01020100
    raw[12] = 2;                                     // from controller
    for (int i = 0; i < 12; ++i) raw[16 + i] = static_cast<uint8_t>(0xA0 + i);
    void* ptr = data;
    // The pointer sits at byte 28, right after the mailbox, and is not 8-byte aligned, hence
    // memcpy. Copying 8 bytes makes this a test for 64-bit builds.
    std::memcpy(raw + 28, &ptr, 8);
    ASSERT_EQ(Send(Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_DCMD, 0, raw, 0)), 0u);

    auto frames = sim_->Frames();
    ASSERT_EQ(frames.size(), 1u);
    const auto& b = frames[0].buffer;
    // 28 bytes of IOCTL header, 160 of frame, then the data: 204 in all. Bytes 24..27, checked
    // below, count what follows the header, 16 + 160 = 176.
    ASSERT_EQ(b.size(), 188u + 16u);
    EXPECT_EQ(frames[0].inLen, 204u);
    EXPECT_EQ(frames[0].outLen, 204u);
    EXPECT_EQ(Le32(b, 0), 28u);
    EXPECT_EQ(std::string(b.begin() + 4, b.begin() + 12), "KORVANEX");
    EXPECT_EQ(Le32(b, 12), 180u);      // timeout floor
    EXPECT_EQ(Le32(b, 16), 0u);        // firmware frame
    EXPECT_EQ(Le32(b, 20), 0u);
    EXPECT_EQ(Le32(b, 24), 16u + 160u);
    EXPECT_EQ(b[28 + 0], 5);           // direct command
    EXPECT_EQ(b[28 + 2], 0);
    EXPECT_EQ(b[28 + 7], 1);           // one scatter-gather entry
    EXPECT_EQ(Le16(b, 28 + 16), 0x0010);
    EXPECT_EQ(Le16(b, 28 + 18), 180);
    EXPECT_EQ(Le32(b, 28 + 20), 16u);
    EXPECT_EQ(Le32(b, 28 + 24), kOpcode);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(b[28 + 28 + i], 0xA0 + i) << "mbox " << i;
    // The buffer address is not predictable, so one of its halves just has to be nonzero.
    EXPECT_NE(Le32(b, 28 + 40) | Le32(b, 28 + 44), 0u);
    EXPECT_EQ(Le32(b, 28 + 48), 16u);
    for (size_t i = 28 + 52; i < 188; ++i) EXPECT_EQ(b[i], 0) << "frame byte " << i - 28;
    for (uint8_t v : data) EXPECT_EQ(v, 0x5A);
}

TEST_F(ChannelTest, ZeroLengthFrame) {
    QX_DCMD_REQUEST r{};
    r.opcode = 0x01030200;
    sim_->At(0)->OnDcmd(0x01030200, [](qx::sim::DcmdCall&) { return qx::sim::DcmdResult{}; });
    ASSERT_EQ(PassThrough(0, r), 0u);
    auto frames = sim_->Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].inLen, 188u);
    // Without data there is no scatter-gather entry: its count and length stay 0 and the call is
    // 28 + 160 bytes.
    EXPECT_EQ(Le32(frames[0].buffer, 24), 160u);
    EXPECT_EQ(frames[0].buffer[28 + 7], 0);
    EXPECT_EQ(Le32(frames[0].buffer, 28 + 40), 0u);
    EXPECT_EQ(Le32(frames[0].buffer, 28 + 48), 0u);
}

TEST_F(ChannelTest, BusyTwiceThenCompleted) {
    // 170 is Windows' ERROR_BUSY. Two failures and a success make three sends, with a 2000 ms
    // sleep after each failure.
    sim_->InjectFault(0, Fault::IoctlError(170).Times(2));
    EXPECT_EQ(Read64(), 0u);
    EXPECT_EQ(SleepDurations(), (std::vector<uint32_t>{2000, 2000}));
    EXPECT_EQ(sim_->Frames().size(), 3u);
    auto changes = pt::PriorityChanges();
    ASSERT_FALSE(changes.empty());
    // The thread is raised before the process class: 2 is THREAD_PRIORITY_HIGHEST, 0x80 is
    // HIGH_PRIORITY_CLASS and 0x20 the normal class it returns to.
    EXPECT_EQ(changes.front().kind, pt::PriorityRecord::Thread);
    EXPECT_EQ(changes.front().value, 2u);
    // Restored at the end.
    EXPECT_EQ(qx::plat::GetThreadPriority(), 0);
    EXPECT_EQ(qx::plat::GetPriorityClass(), 0x20u);
    bool sawHighClass = false;
    for (const auto& c : changes) sawHighClass |= c.kind == pt::PriorityRecord::Class && c.value == 0x80;
    EXPECT_TRUE(sawHighClass);
    for (uint8_t v : data_) ASSERT_EQ(v, 0x5A);
}

TEST_F(ChannelTest, NoSystemResourcesIsRetriedLikeBusy) {
    // 1450 is ERROR_NO_SYSTEM_RESOURCES; it gets the same 2000 ms wait.
    sim_->InjectFault(0, Fault::IoctlError(1450).Times(1));
    EXPECT_EQ(Read64(), 0u);
    EXPECT_EQ(SleepDurations(), (std::vector<uint32_t>{2000}));
}

TEST_F(ChannelTest, AlwaysBusyTimesOut) {
    sim_->InjectFault(0, Fault::IoctlError(170).Always());
    EXPECT_EQ(Read64(), QX_ERR_CMD_TIMEDOUT);
    auto sleeps = SleepDurations();
    // 90 sends with 2000 ms after each add up to 180 seconds, the same figure as the header's
    // timeout floor. The last failure is followed by a sleep too, but by no further send.
    EXPECT_EQ(sleeps.size(), 90u);
    for (uint32_t s : sleeps) EXPECT_EQ(s, 2000u);
    EXPECT_EQ(sim_->Frames().size(), 90u);
    EXPECT_EQ(qx::plat::GetThreadPriority(), 0);
    EXPECT_EQ(qx::plat::GetPriorityClass(), 0x20u);
}

TEST_F(ChannelTest, HardErrorIsNotRetried) {
    // The fault fires once, so a retry would have succeeded; the error status shows there was
    // none.
    sim_->InjectFault(0, Fault::IoctlError(5).Times(1));
    EXPECT_EQ(Read64(), QX_ERR_OS_IOCTL_FAILED);
    EXPECT_TRUE(pt::Sleeps().empty());
    EXPECT_EQ(sim_->Frames().size(), 1u);
}

TEST_F(ChannelTest, DriverBusyReturnCodeThreeTimes) {
    sim_->InjectFault(0, Fault::ReturnCode(2).Times(3));
    EXPECT_EQ(Read64(), QX_ERR_DRIVER_BUSY);
    // Three sends with sleeps between them and none after the last: a driver-busy return code has
    // its own limit and a shorter wait than a busy IOCTL.
    EXPECT_EQ(SleepDurations(), (std::vector<uint32_t>{1000, 1000}));
    EXPECT_EQ(sim_->Frames().size(), 3u);
    // Each resend carried a valid header.
    for (const auto& f : sim_->Frames()) EXPECT_TRUE(f.signatureOk);
}

TEST_F(ChannelTest, DriverBusyTwiceThenCompleted) {
    // The third send is the last one allowed, and it may still succeed.
    sim_->InjectFault(0, Fault::ReturnCode(2).Times(2));
    EXPECT_EQ(Read64(), 0u);
    EXPECT_EQ(SleepDurations(), (std::vector<uint32_t>{1000, 1000}));
}

TEST_F(ChannelTest, IncompleteCallIsSentAgainAtOnce) {
    sim_->InjectFault(0, Fault::Incomplete().Times(2));
    EXPECT_EQ(Read64(), 0u);
    EXPECT_TRUE(pt::Sleeps().empty());
    EXPECT_EQ(sim_->Frames().size(), 3u);
}

TEST_F(ChannelTest, PrioritiesAlreadyHighAreLeftAlone) {
    ASSERT_TRUE(qx::plat::SetThreadPriority(2));
    ASSERT_TRUE(qx::plat::SetPriorityClass(0x80));
    // Forgets the two changes made by the test itself; what is recorded from here on is the
    // library's.
    pt::ClearPriorityChanges();
    sim_->InjectFault(0, Fault::IoctlError(170).Times(1));
    EXPECT_EQ(Read64(), 0u);
    EXPECT_TRUE(pt::PriorityChanges().empty());
    qx::plat::SetThreadPriority(0);
    qx::plat::SetPriorityClass(0x20);
}

TEST_F(ChannelTest, FailedThreadRaiseLeavesTheClassAlone) {
    // The first raise of the thread fails. The class is then not raised either, but the retry goes
    // on and the command succeeds.
    pt::FailThreadPrioritySets(1);
    sim_->InjectFault(0, Fault::IoctlError(170).Times(1));
    EXPECT_EQ(Read64(), 0u);
    for (const auto& c : pt::PriorityChanges()) EXPECT_NE(c.kind, pt::PriorityRecord::Class);
    EXPECT_EQ(qx::plat::GetPriorityClass(), 0x20u);
}

TEST_F(ChannelTest, TimeoutFloorOfTheHeader) {
    uint8_t buf[188] = {};
    qx::FillIoctlHeader(buf, 0);
    EXPECT_EQ(buf[12] | (buf[13] << 8), 180);
    // A timeout above the floor is kept: 0x2C + 0x01 * 256 = 300.
    buf[12] = 0x2C;  // 300
    buf[13] = 0x01;
    qx::FillIoctlHeader(buf, 0);
    EXPECT_EQ(buf[12] | (buf[13] << 8), 300);
    EXPECT_EQ(buf[24], 160);
}

}  // namespace
