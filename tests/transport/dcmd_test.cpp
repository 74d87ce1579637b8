// Direct commands: argument checks, lengths on reads, the extended mailbox.
#include "qxplat/platform.h"
#include "support/library_fixture.h"
#include "transport/dcmd.h"

using namespace qxtest;
using qx::sim::Fault;
namespace pt = qx::plat::testing;

namespace {

class DcmdTest : public LibraryTest {
protected:
    // extMailbox is the controller's flag and extSupport the application's, given to Init. They
    // are separate so that a test can switch off either side.
    void Start(bool extMailbox, uint8_t extSupport) {
        auto& c = sim_->AddHardwareRaid(0).Pci(1, 0, 0);
        c.Firmware().SetExtMailboxSupport(extMailbox);
        std::vector<uint8_t> rec(2488);
        // Byte i is i * 7 modulo 256, so neighbours differ and data copied to the wrong place
        // shows.
        for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i * 7);
        c.ReadRecord(0x01990000, rec);
        c.OnDcmd(0x03090000, [](qx::sim::DcmdCall&) { return qx::sim::DcmdResult{}; });
        ASSERT_EQ(Init(extSupport), 0u);
        sim_->ClearFrames();
    }
    // Takes the request by reference: the library writes the returned length and the mailbox byte
    // back into it.
    uint32_t Pass(QX_DCMD_REQUEST& r) { return PassThrough(0, r); }
};

TEST_F(DcmdTest, ArgumentChecksComeFirstAndSendNothing) {
    Start(false, 0);
    uint8_t buf[16];
    // With a direction set, length 0 is refused, and before the null pointer is looked at. A null
    // pointer with a length is refused even without a direction. The last length wraps in 32 bits:
    // 0xFFFFFF44 + 188 = 0.
    struct {
        uint8_t dir;
        uint32_t len;
        void* data;
        uint32_t expected;
    } const cases[] = {
        {2, 0, buf, QX_ERR_INCORRECT_DATA_SIZE},
        {1, 0, nullptr, QX_ERR_INCORRECT_DATA_SIZE},
        {0, 16, nullptr, QX_ERR_NULL_DATA_PTR},
        {2, 16, nullptr, QX_ERR_NULL_DATA_PTR},
        {2, 0xFFFFFF44u, buf, QX_ERR_INCORRECT_DATA_SIZE},
    };
    for (const auto& c : cases) {
        QX_DCMD_REQUEST r = qx::MakeDcmd(0x01990000, c.dir, c.len, c.data);
        // The count must not move: a refused request does not even allocate its IOCTL buffer.
        const uint64_t allocs = pt::AllocCalls();
        EXPECT_EQ(Pass(r), c.expected) << int(c.dir) << "/" << c.len;
        EXPECT_EQ(pt::AllocCalls(), allocs);
    }
    EXPECT_TRUE(sim_->Frames().empty());
}

TEST_F(DcmdTest, LengthWithoutDirectionReservesTheAreaOnly) {
    Start(false, 0);
    uint8_t buf[16];
    std::memset(buf, 0x11, sizeof buf);
    sim_->At(0)->OnDcmd(0x01950000, [](qx::sim::DcmdCall& call) {
        for (auto& b : call.data) b = 0x22;  // must not reach the caller
        return qx::sim::DcmdResult{};
    });
    // Direction 0 with a length still adds 16 bytes to the call, but the flags are 0 and the
    // caller's 0x11 stays out of the frame.
    QX_DCMD_REQUEST r = qx::MakeDcmd(0x01950000, 0, sizeof buf, buf);
    EXPECT_EQ(Pass(r), 0u);
    auto f = sim_->Frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].inLen, 188u + 16u);
    EXPECT_EQ(Le32(f[0].buffer, 28 + 20), 16u);
    EXPECT_EQ(Le16(f[0].buffer, 28 + 16), 0u);
    for (size_t i = 188; i < f[0].buffer.size(); ++i) EXPECT_EQ(f[0].buffer[i], 0);  // not copied in
    for (uint8_t v : buf) EXPECT_EQ(v, 0x11);                                      // not copied out
}

TEST_F(DcmdTest, ShortAnswerLowersTheLength) {
    Start(false, 0);
    // The request asks for 2488 bytes and the firmware reports 512: the length is lowered and the
    // copy stops there, so the rest keeps 0xEE.
    sim_->InjectFault(0, Fault::ReturnedLength(512).ForOpcode(0x01990000));
    std::vector<uint8_t> buf(2488, 0xEE);
    QX_DCMD_REQUEST r = qx::MakeDcmd(0x01990000, 2, 2488, buf.data());
    EXPECT_EQ(Pass(r), 0u);
    EXPECT_EQ(r.dataTransferLength, 512u);
    for (size_t i = 0; i < 512; ++i) ASSERT_EQ(buf[i], static_cast<uint8_t>(i * 7)) << i;
    for (size_t i = 512; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << i;
}

TEST_F(DcmdTest, LongerAnswerIsCutToTheRequest) {
    Start(false, 0);
    // The reported length is larger than the request, so the request's 64 wins. The 36 bytes after
    // it would show a copy that went too far.
    sim_->InjectFault(0, Fault::ReturnedLength(4096).ForOpcode(0x01990000));
    std::vector<uint8_t> buf(100, 0xEE);
    QX_DCMD_REQUEST r = qx::MakeDcmd(0x01990000, 2, 64, buf.data());
    EXPECT_EQ(Pass(r), 0u);
    EXPECT_EQ(r.dataTransferLength, 64u);
    for (size_t i = 64; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << i;
}

TEST_F(DcmdTest, FirmwareFailureStillCopiesBack) {
    Start(false, 0);
    sim_->At(0)->OnDcmd(0x01980000, [](qx::sim::DcmdCall& call) {
        for (auto& b : call.data) b = 0x42;
        // Status 0x2D with 8 bytes returned. The handler filled all 32, so a zero at buf[8] shows
        // that the copy obeys the returned length on failure too.
        return qx::sim::DcmdResult{0x2D, 8};
    });
    uint8_t buf[32] = {};
    QX_DCMD_REQUEST r = qx::MakeDcmd(0x01980000, 2, sizeof buf, buf);
    EXPECT_EQ(Pass(r), 0x2Du);
    EXPECT_EQ(r.dataTransferLength, 8u);
    EXPECT_EQ(buf[0], 0x42);
    EXPECT_EQ(buf[8], 0);
}

TEST_F(DcmdTest, WritesCopyTheCallersData) {
    Start(false, 0);
    std::vector<uint8_t> seen;
    sim_->At(0)->OnDcmd(0x01970000, [&seen](qx::sim::DcmdCall& call) {
        seen.assign(call.data.begin(), call.data.end());
        return qx::sim::DcmdResult{};
    });
    uint8_t buf[24];
    for (int i = 0; i < 24; ++i) buf[i] = static_cast<uint8_t>(i + 1);
    QX_DCMD_REQUEST r = qx::MakeDcmd(0x01970000, 1, sizeof buf, buf);
    EXPECT_EQ(Pass(r), 0u);
    EXPECT_EQ(seen, std::vector<uint8_t>(buf, buf + 24));
    // The flags word is 0x0008 for a write, against 0x0010 for a read.
    EXPECT_EQ(Le16(sim_->Frames()[0].buffer, 28 + 16), 0x0008);
}

struct ExtCase {
    bool ctrlFlag;
    uint8_t appFlag;
    bool expectSet;
};

class DcmdExtTest : public DcmdTest, public ::testing::WithParamInterface<ExtCase> {};

TEST_P(DcmdExtTest, ExtendedMailboxNeedsBothFlags) {
    const ExtCase c = GetParam();
    Start(c.ctrlFlag, c.appFlag);
    QX_DCMD_REQUEST r = qx::MakeDcmd(0x03090000, 0, 0, nullptr);
    EXPECT_EQ(Pass(r), 0u);
    auto f = sim_->Frames();
    ASSERT_EQ(f.size(), 1u);
    // Byte 5 of the mailbox is at 28 + 28 + 5 = 61 in the IOCTL buffer. The caller's request has
    // to change along with the frame.
    EXPECT_EQ(f[0].buffer[28 + 28 + 5], c.expectSet ? 1 : 0);
    EXPECT_EQ(r.mbox[5], c.expectSet ? 1 : 0);
    for (int i = 0; i < 12; ++i) {
        if (i != 5) {
            EXPECT_EQ(f[0].buffer[28 + 28 + i], 0) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, DcmdExtTest,
                         ::testing::Values(ExtCase{true, 1, true}, ExtCase{false, 1, false},
                                           ExtCase{true, 0, false}));

TEST_F(DcmdTest, ExtendedMailboxBytePerOpcode) {
    Start(true, 1);
    // byte is the mailbox byte the library sets to 1 for that opcode; -1 matches no index, so all
    // twelve must stay 0.
    struct {
        uint32_t opcode;
        int byte;
    } const cases[] = {{0x01070200, 0}, {0x04020000, 0}, {0x03010100, 2}, {0x03070100, 4},
                       {0x04060300, 1}, {0x02010000, -1}};
    for (const auto& c : cases) {
        // The status is ignored because the mailbox is what counts here, not the answer to the
        // opcode.
        QX_DCMD_REQUEST r = qx::MakeDcmd(c.opcode, 0, 0, nullptr);
        (void)qx::SendDCMD(0, &r);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(r.mbox[i], i == c.byte ? 1 : 0) << std::hex << c.opcode << " " << i;
    }
}

TEST_F(DcmdTest, AllocationFailureLeavesNothingBehind) {
    Start(false, 0);
    uint8_t buf[64];
    const int64_t live = pt::LiveAllocations();
    // Fails one allocation of 188 + 64 = 252 bytes, the IOCTL buffer of this request, so the same
    // request succeeds the second time.
    pt::FailAllocOfSize(188 + 64, 1);
    QX_DCMD_REQUEST r = qx::MakeDcmd(0x01990000, 2, sizeof buf, buf);
    EXPECT_EQ(Pass(r), QX_ERR_MEMORY_ALLOC_FAILED);
    EXPECT_EQ(pt::LiveAllocations(), live);
    EXPECT_TRUE(sim_->Frames().empty());
    EXPECT_EQ(Pass(r), 0u);
    EXPECT_EQ(pt::LiveAllocations(), live);
}

TEST_F(DcmdTest, DriverLevelRequests) {
    Start(false, 0);
    sim_->At(0)->DriverInfo("Windows", "10.0", "qxdrv", "7.1.2.3");
    uint8_t info[112] = {};
    // One byte short of the 112-byte record is refused without a send, as the single frame counted
    // below shows.
    EXPECT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_DRIVER_INFO, 0, info, 111)), QX_ERR_INCORRECT_DATA_SIZE);
    ASSERT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_DRIVER_INFO, 0, info, sizeof info)), 0u);
    EXPECT_STREQ(reinterpret_cast<char*>(info + 12), "Windows");
    EXPECT_STREQ(reinterpret_cast<char*>(info + 28), "10.0");
    EXPECT_STREQ(reinterpret_cast<char*>(info + 40), "qxdrv");
    EXPECT_STREQ(reinterpret_cast<char*>(info + 60), "7.1.2.3");
    auto f = sim_->Frames();
    ASSERT_EQ(f.size(), 1u);
    // The control code in the header tells the driver's own requests from firmware frames, which
    // have 0 there.
    EXPECT_EQ(Le32(f[0].buffer, 16), 0xF0010000u);
    EXPECT_EQ(Le32(f[0].buffer, 28 + 24), 0xF0010100u);
}

}  // namespace
