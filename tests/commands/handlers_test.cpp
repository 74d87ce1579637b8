// Catalogue commands with behaviour beyond one table row: the drive record
// sends, the controller scratch-buffer command, the commands around the host
// hook, and the enclosure list variant served elsewhere.
#include "commands_fixture.h"

using namespace qxcmd;
using qx::sim::Fault;
namespace pt = qx::plat::testing;

namespace {

// Sends commands whose handling involves more than one plain frame, and checks the returned
// status, the bytes written back into the packet, the recorded frames and the host hook calls.
// Start comes first in each test; loops that index recorded frames or hook calls clear them before
// sending, so that the counts belong to one command. Faults injected for one opcode give the
// firmware's refusal, and allocation faults give the library's own errors. The order of hook and
// frame is read from framesBefore, which Observe takes from the simulator at the moment of the
// call.
class OwnHandlerTest : public CommandsTest {
protected:
    // The one frame sent, which must be a 40-byte record to the controller
    // with opcode 0x04040000 and an all-zero mailbox.
    std::vector<uint8_t> Sent0404() {
        const auto sent = Sent();
        EXPECT_EQ(sent.size(), 1u);
        // The checks above don't stop the function, and fatal assertions can't be used where a
        // value is returned, so this guards the indexing below.
        if (sent.size() != 1) return {};
        EXPECT_EQ(sent[0].opcode, 0x04040000u);
        EXPECT_EQ(sent[0].flags, 0x08);
        EXPECT_EQ(sent[0].length, 40u);
        EXPECT_EQ(sent[0].mbox, Mbox{});
        return sent[0].data;
    }
};

TEST_F(OwnHandlerTest, SetStateCommandsWriteTheirStateIntoThePacket) {
    Start();
    struct Case {
        uint8_t cmd, state;
    } const cases[] = {{QX_PD_SET_STATE_24, 0x18}, {QX_PD_SET_STATE_16, 0x10}};
    for (const auto& c : cases) {
        sim_->ClearFrames();
        QX_CMD_PACKET p =
            Pkt(QX_PD_CMD_TYPE, c.cmd).Ctrl(ctrl_[0]).U16(8, 0x0102).U16(10, 0x0304).U8(16, 0x77).U8(17, 0x66).Get();
        ASSERT_EQ(Send(p), 0u);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&p)[16], c.state);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&p)[17], 0x66);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].opcode, 0x02030100u);
        EXPECT_EQ(sent[0].mbox, (Mbox{0x02, 0x01, 0x04, 0x03, c.state, 0x00}));
    }
}

TEST_F(OwnHandlerTest, DriveRecordCarriesOnlyTheReference) {
    Start();
    // Neither the buffer nor its size matter.
    QX_CMD_PACKET p = Pkt(QX_PD_CMD_TYPE, QX_PD_SEND_0404)
                          .Ctrl(ctrl_[0])
                          .U16(8, 0xA1B2)
                          .U16(10, 0xC3D4)
                          .U8(16, 9)
                          .Data(nullptr, 3)
                          .Get();
    ASSERT_EQ(Send(p), 0u);
    std::vector<uint8_t> expected(40, 0);
    expected[0] = 0xB2, expected[1] = 0xA1, expected[2] = 0xD4, expected[3] = 0xC3;
    EXPECT_EQ(Sent0404(), expected);
}

TEST_F(OwnHandlerTest, DriveDataRecordClampsTheLengthButCopiesAllData) {
    Start();
    struct Case {
        uint8_t callerLength, sentLength;
        uint32_t size;
    } const cases[] = {{200, 16, 33}, {16, 16, 64}, {5, 5, 40}, {0, 0, 33}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.callerLength));
        sim_->ClearFrames();
        std::vector<uint8_t> in(c.size);
        in[0] = c.callerLength;
        for (size_t i = 1; i < in.size(); ++i) in[i] = static_cast<uint8_t>(0x80 + i);
        QX_CMD_PACKET p = Pkt(QX_PD_CMD_TYPE, QX_PD_SEND_0404_DATA)
                              .Ctrl(ctrl_[0])
                              .U16(8, 0x1122)
                              .U16(10, 0x3344)
                              .Data(in.data(), c.size)
                              .Get();
        ASSERT_EQ(Send(p), 0u);
        const auto rec = Sent0404();
        ASSERT_EQ(rec.size(), 40u);
        EXPECT_EQ(rec[0], 0x22);
        EXPECT_EQ(rec[1], 0x11);
        EXPECT_EQ(rec[2], 0x44);
        EXPECT_EQ(rec[3], 0x33);
        EXPECT_EQ(rec[4], 0x01);
        EXPECT_EQ(rec[5], 0);
        EXPECT_EQ(rec[6], 0);
        EXPECT_EQ(rec[7], c.sentLength);
        for (size_t i = 0; i < 32; ++i) ASSERT_EQ(rec[8 + i], in[1 + i]) << i;
    }
}

TEST_F(OwnHandlerTest, RawDriveRecordIsTheCallersFirstFortyBytes) {
    Start();
    std::vector<uint8_t> in(100);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 5 + 1);
    QX_CMD_PACKET p = Pkt(QX_PD_CMD_TYPE, QX_PD_SEND_0404_RAW).Ctrl(ctrl_[0]).U16(8, 0x9999).Data(in.data(), 100).Get();
    ASSERT_EQ(Send(p), 0u);
    EXPECT_EQ(Sent0404(), std::vector<uint8_t>(in.begin(), in.begin() + 40));
}

TEST_F(OwnHandlerTest, DriveRecordChecksTestTheBufferBeforeItsSize) {
    Start();
    uint8_t buf[40] = {};
    struct Case {
        uint8_t cmd;
        bool null;
        uint32_t size, expected;
    } const cases[] = {
        {QX_PD_SEND_0404_DATA, true, 0, QX_ERR_NULL_DATA_PTR},
        {QX_PD_SEND_0404_DATA, true, 100, QX_ERR_NULL_DATA_PTR},
        {QX_PD_SEND_0404_DATA, false, 32, QX_ERR_INCORRECT_DATA_SIZE},
        {QX_PD_SEND_0404_RAW, true, 0, QX_ERR_NULL_DATA_PTR},
        {QX_PD_SEND_0404_RAW, true, 40, QX_ERR_NULL_DATA_PTR},
        {QX_PD_SEND_0404_RAW, false, 39, QX_ERR_INCORRECT_DATA_SIZE},
    };
    for (const auto& c : cases) {
        QX_CMD_PACKET p = Pkt(QX_PD_CMD_TYPE, c.cmd).Ctrl(ctrl_[0]).Data(c.null ? nullptr : buf, c.size).Get();
        EXPECT_EQ(Send(p), c.expected) << int(c.cmd) << " " << c.size;
    }
    EXPECT_TRUE(sim_->Frames().empty());
}

TEST_F(OwnHandlerTest, ScratchCommandUsesItsOwnBufferAndLeavesThePacketCleared) {
    Start();
    std::vector<uint8_t> mine(16, 0xEE);
    for (uint8_t status : {0x00, 0x2D}) {
        SCOPED_TRACE(int(status));
        sim_->ClearFrames();
        if (status != 0) sim_->InjectFault(0, Fault::FirmwareStatus(status).ForOpcode(0x01120100));
        const int64_t live = pt::LiveAllocations();
        QX_CMD_PACKET p =
            Pkt(QX_CTRL_CMD_TYPE, QX_CTRL_RUN_0112).Ctrl(ctrl_[0]).U32(16, 0xCAFEF00D).Data(mine.data(), 16).Get();
        EXPECT_EQ(Send(p), status);
        EXPECT_EQ(RawU32(p, 28), 204800u);
        EXPECT_EQ(RawPtr(p), nullptr);
        EXPECT_EQ(pt::LiveAllocations(), live);
        for (uint8_t v : mine) EXPECT_EQ(v, 0xEE);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].opcode, 0x01120100u);
        EXPECT_EQ(sent[0].flags, 0);
        EXPECT_EQ(sent[0].length, 204800u);
        EXPECT_EQ(sent[0].mbox, (Mbox{0x0D, 0xF0, 0xFE, 0xCA}));
        ASSERT_EQ(sent[0].data.size(), 204800u);
        for (size_t i = 0; i < sent[0].data.size(); ++i) ASSERT_EQ(sent[0].data[i], 0) << i;
    }
}

TEST_F(OwnHandlerTest, ScratchCommandAllocationFailures) {
    Start();
    std::vector<uint8_t> mine(16);
    // The scratch buffer itself, then the IOCTL buffer that carries it.
    for (size_t size : {size_t{204800}, size_t{204800 + 188}}) {
        SCOPED_TRACE(size);
        const int64_t live = pt::LiveAllocations();
        pt::FailAllocOfSize(size, 1);
        QX_CMD_PACKET p = Pkt(QX_CTRL_CMD_TYPE, QX_CTRL_RUN_0112).Ctrl(ctrl_[0]).Data(mine.data(), 16).Get();
        EXPECT_EQ(Send(p), QX_ERR_MEMORY_ALLOC_FAILED);
        EXPECT_EQ(RawPtr(p), nullptr);
        EXPECT_EQ(RawU32(p, 28), 204800u);
        EXPECT_EQ(pt::LiveAllocations(), live);
        pt::ResetAllocFaults();
    }
    EXPECT_TRUE(sim_->Frames().empty());
}

TEST_F(OwnHandlerTest, ExtendedEnclosureListIsNotServedByTheCatalogue) {
    // cmdParam 1 selects the extended list, which checks its own sizes (8 to
    // 0x40000) instead of the plain list's 4616 and asks with mailbox byte 0 = 1.
    Start();
    std::vector<uint8_t> buf(4616);
    QX_CMD_PACKET p = Pkt(QX_CTRL_CMD_TYPE, QX_CTRL_GET_ENCL_LIST).Ctrl(ctrl_[0]).U8(16, 1).Data(buf.data(), 7).Get();
    EXPECT_EQ(Send(p), 0x800Cu);
    EXPECT_TRUE(sim_->Frames().empty());
    p = Pkt(QX_CTRL_CMD_TYPE, QX_CTRL_GET_ENCL_LIST).Ctrl(ctrl_[0]).U8(16, 1).Data(buf.data(), 40).Get();
    EXPECT_EQ(Send(p), 0u);
    ASSERT_EQ(sim_->Frames().size(), 1u);
    const Wire w = Decode(sim_->Frames()[0]);
    EXPECT_EQ(w.opcode, 0x09010000u);
    EXPECT_EQ(w.length, 40u);
    EXPECT_EQ(w.mbox[0], 1);
}

// ---- Host hook ----------------------------------------------------------------------

TEST_F(OwnHandlerTest, VolumeCommandThreeNotifiesTheHostBeforeSendingWhateverFollows) {
    Start();
    for (uint8_t status : {0x00, 0x23}) {
        SCOPED_TRACE(int(status));
        sim_->ClearFrames();
        hooks_.clear();
        if (status != 0) sim_->InjectFault(1, Fault::FirmwareStatus(status).ForOpcode(0x03090000));
        // The hook's result does not change the command's.
        hookResult_ = 0x8019;
        QX_CMD_PACKET p = Pkt(QX_LD_CMD_TYPE, QX_LD_RUN_0309).Ctrl(ctrl_[1]).U16(8, 0x0A0B).U8(10, 0x42).Get();
        EXPECT_EQ(Send(p), status);
        ASSERT_EQ(hooks_.size(), 1u);
        EXPECT_EQ(hooks_[0].ctrlId, ctrl_[1]);
        EXPECT_EQ(hooks_[0].targetId, 0x42);
        EXPECT_EQ(hooks_[0].event, 3u);
        EXPECT_EQ(hooks_[0].framesBefore, 0u);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].mbox, (Mbox{0x42, 0x00, 0x0B, 0x0A}));
    }
}

TEST_F(OwnHandlerTest, SetConfigNotifiesAfterSuccessOnlyAndReturnsTheHooksResult) {
    Start();
    std::vector<uint8_t> cfg(32, 0x5A);
    struct Case {
        uint8_t firmware;
        uint32_t hookResult;
        uint32_t size;
        uint32_t expected;
        bool hooked;
    } const cases[] = {
        {0x00, 0, 32, 0, true},
        {0x00, 0x8019, 32, 0x8019, true},
        {0x31, 0, 32, 0x31, false},
        {0x00, 0, 15, QX_ERR_INCORRECT_DATA_SIZE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.firmware) + " " + std::to_string(c.hookResult) + " " + std::to_string(c.size));
        sim_->ClearFrames();
        hooks_.clear();
        hookResult_ = c.hookResult;
        if (c.firmware != 0) sim_->InjectFault(0, Fault::FirmwareStatus(c.firmware).ForOpcode(0x04020000));
        QX_CMD_PACKET p = Pkt(QX_CONFIG_CMD_TYPE, QX_CFG_SET_CONFIG).Ctrl(ctrl_[0]).Data(cfg.data(), c.size).Get();
        EXPECT_EQ(Send(p), c.expected);
        ASSERT_EQ(hooks_.size(), c.hooked ? 1u : 0u);
        if (c.hooked) {
            EXPECT_EQ(hooks_[0].ctrlId, ctrl_[0]);
            EXPECT_EQ(hooks_[0].targetId, 0);
            EXPECT_EQ(hooks_[0].event, 1u);
            EXPECT_EQ(hooks_[0].framesBefore, 1u);
        }
    }
}

TEST_F(OwnHandlerTest, ConfigCommandTwoNotifiesBeforeSendingAndIgnoresTheHook) {
    Start();
    for (uint8_t status : {0x00, 0x0C}) {
        SCOPED_TRACE(int(status));
        sim_->ClearFrames();
        hooks_.clear();
        hookResult_ = 0x8019;
        if (status != 0) sim_->InjectFault(0, Fault::FirmwareStatus(status).ForOpcode(0x04030000));
        QX_CMD_PACKET p = Pkt(QX_CONFIG_CMD_TYPE, QX_CFG_RUN_0403).Ctrl(ctrl_[0]).U8(16, 0x07).U8(8, 0x99).Get();
        EXPECT_EQ(Send(p), status);
        ASSERT_EQ(hooks_.size(), 1u);
        EXPECT_EQ(hooks_[0].ctrlId, ctrl_[0]);
        EXPECT_EQ(hooks_[0].targetId, 0);
        EXPECT_EQ(hooks_[0].event, 2u);
        EXPECT_EQ(hooks_[0].framesBefore, 0u);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].mbox, (Mbox{0x07}));
    }
}

TEST_F(OwnHandlerTest, OtherCommandsLeaveTheHostAlone) {
    Start();
    std::vector<uint8_t> buf(400);
    const Pkt others[] = {Pkt(QX_LD_CMD_TYPE, QX_LD_RUN_0305_1),
                          Pkt(QX_LD_CMD_TYPE, QX_LD_SET_0307).Data(buf.data(), 8),
                          Pkt(QX_CONFIG_CMD_TYPE, QX_CFG_GET_CONFIG).Data(buf.data(), 16),
                          Pkt(QX_CONFIG_CMD_TYPE, QX_CFG_RUN_0406_5),
                          Pkt(QX_CONFIG_CMD_TYPE, QX_CFG_SET_0406).Data(buf.data(), 288),
                          Pkt(QX_LD_CMD_TYPE, QX_LD_GET_INFO).Data(buf.data(), 384)};
    for (Pkt b : others) {
        QX_CMD_PACKET p = b.Ctrl(ctrl_[0]).Get();
        ASSERT_EQ(Send(p), 0u);
    }
    EXPECT_TRUE(hooks_.empty());
}

}  // namespace
