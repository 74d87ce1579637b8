// The plain catalogue rows: what each command puts on the wire, its minimum
// buffer size, and how data travels between the caller's buffer and the frame.
#include <optional>

#include "commands/catalogue.h"
#include "commands_fixture.h"

using namespace qxcmd;
using qx::sim::Fault;
namespace pt = qx::plat::testing;

namespace {

// Drives the commands against simulated controllers and compares the frames they record with
// tables of expected values. A test calls Start(), builds a packet with Pkt, passes it to Send()
// and reads the result back through Sent() or Frames(). Faults and allocation failures are set up
// before the send they should affect. Frames accumulate in the simulator, so loops that count them
// clear them for each case or rely on refused commands adding none.
constexpr uint16_t kTo = 0x08;
constexpr uint16_t kFrom = 0x10;

// Every case is sent with the same references and parameters:
//   bytes 8..11  = 34 12 78 56  (drive 0x1234 seq 0x5678; volume seq 0x1234, target 0x78)
//   bytes 16..19 = 05 9A BC DE  (cmdParam byte 5, u16 0x9A05, byte 18 0xBC, u32 0xDEBC9A05)
// unless `param` replaces byte 16.
Pkt Common(uint8_t type, uint8_t cmd) {
    // The eight bytes are all different, so a mailbox byte reveals which packet byte it came from.
    // In the row "pd 3" the mailbox ends in 05 9A BC, which are packet bytes 16, 17 and 18.
    return Pkt(type, cmd).U32(8, 0x56781234).U32(16, 0xDEBC9A05);
}

// One row pairs what the caller passes with the frame it must produce. bufSize and length differ
// where a command sends a fixed record size: "pd 0" offers 600 bytes but transfers 512. Mailbox
// bytes left out of a row are zero and are compared as such.
struct WireCase {
    const char* name;
    uint8_t type, cmd;
    // Without a value, byte 16 keeps the 05 that Common() put there, which also shows how a
    // command treats a parameter it has no special case for: "ctrl 1" then expects mailbox byte 0,
    // while "bbu 2" expects the 5 itself.
    std::optional<uint8_t> param;
    uint32_t bufSize;  // 0: null pData with a dataSize of 777 (commands without data ignore both)
    uint32_t opcode;
    uint16_t flags;
    uint32_t length;
    Mbox mbox;
};

const WireCase kWire[] = {
    // Controller commands.
    {"ctrl 1", QX_CTRL_CMD_TYPE, QX_CTRL_GET_0102, std::nullopt, 80, 0x01020100, kFrom, 80, {0}},
    {"ctrl 1 param 1", QX_CTRL_CMD_TYPE, QX_CTRL_GET_0102, 1, 130, 0x01020100, kFrom, 130, {1}},
    {"ctrl 2 param 1", QX_CTRL_CMD_TYPE, QX_CTRL_SET_0102, 1, 128, 0x01020200, kTo, 128, {1}},
    {"ctrl 2 param 2", QX_CTRL_CMD_TYPE, QX_CTRL_SET_0102, 2, 64, 0x01020200, kTo, 64, {0}},
    {"ctrl 4", QX_CTRL_CMD_TYPE, QX_CTRL_GET_PD_LIST, std::nullopt, 100, 0x02010000, kFrom, 100, {}},
    {"ctrl 5", QX_CTRL_CMD_TYPE, QX_CTRL_GET_ENCL_LIST, std::nullopt, 4700, 0x09010000, kFrom, 4700, {}},
    {"ctrl 7", QX_CTRL_CMD_TYPE, QX_CTRL_GET_0103, std::nullopt, 3, 0x01030100, kFrom, 3, {}},
    {"ctrl 8", QX_CTRL_CMD_TYPE, QX_CTRL_RUN_0103_2, std::nullopt, 0, 0x01030200, 0, 0, {}},
    {"ctrl 9", QX_CTRL_CMD_TYPE, QX_CTRL_RUN_0103_3, std::nullopt, 0, 0x01030300, 0, 0, {}},
    {"ctrl 10", QX_CTRL_CMD_TYPE, QX_CTRL_RUN_0103_4, std::nullopt, 0, 0x01030400, 0, 0, {}},
    {"ctrl 13", QX_CTRL_CMD_TYPE, QX_CTRL_GET_LD_LIST, std::nullopt, 5000, 0x03010000, kFrom, 4104, {}},
    {"ctrl 14", QX_CTRL_CMD_TYPE, QX_CTRL_GET_0107_1, std::nullopt, 20, 0x01070100, kFrom, 20, {}},
    {"ctrl 15", QX_CTRL_CMD_TYPE, QX_CTRL_GET_0107_2, std::nullopt, 210, 0x01070200, kFrom, 210, {}},
    {"ctrl 16", QX_CTRL_CMD_TYPE, QX_CTRL_SET_0107_3, std::nullopt, 208, 0x01070300, kTo, 208, {}},
    {"ctrl 17", QX_CTRL_CMD_TYPE, QX_CTRL_RUN_0107_4, std::nullopt, 0, 0x01070400, 0, 0, {}},
    {"ctrl 18", QX_CTRL_CMD_TYPE, QX_CTRL_RUN_0107_5, std::nullopt, 0, 0x01070500, 0, 0, {}},
    {"ctrl 26", QX_CTRL_CMD_TYPE, QX_CTRL_RUN_0105, std::nullopt, 0, 0x01050000, 0, 0, {0, 1}},
    // Battery commands.
    {"bbu 0", QX_BBU_CMD_TYPE, QX_BBU_GET_STATUS, std::nullopt, 100, 0x05010000, kFrom, 64, {}},
    {"bbu 1", QX_BBU_CMD_TYPE, QX_BBU_GET_0502, std::nullopt, 9, 0x05020000, kFrom, 9, {}},
    {"bbu 2", QX_BBU_CMD_TYPE, QX_BBU_GET_0503, std::nullopt, 64, 0x05030000, kFrom, 64, {5}},
    {"bbu 2 param 1", QX_BBU_CMD_TYPE, QX_BBU_GET_0503, 1, 128, 0x05030000, kFrom, 128, {1}},
    {"bbu 3", QX_BBU_CMD_TYPE, QX_BBU_RUN_0504, std::nullopt, 0, 0x05040000, 0, 0, {}},
    {"bbu 4", QX_BBU_CMD_TYPE, QX_BBU_GET_0505, std::nullopt, 40, 0x05050100, kFrom, 40, {}},
    {"bbu 5", QX_BBU_CMD_TYPE, QX_BBU_SET_0505, std::nullopt, 32, 0x05050200, kTo, 32, {}},
    {"bbu 6", QX_BBU_CMD_TYPE, QX_BBU_RUN_0506, std::nullopt, 0, 0x05060100, 0, 0, {}},
    // Drive commands.
    {"pd 0", QX_PD_CMD_TYPE, QX_PD_GET_INFO, std::nullopt, 600, 0x02020000, kFrom, 512, {0x34, 0x12}},
    {"pd 1", QX_PD_CMD_TYPE, QX_PD_SET_STATE_24, std::nullopt, 0, 0x02030100, 0, 0, {0x34, 0x12, 0x78, 0x56, 0x18, 0}},
    {"pd 2", QX_PD_CMD_TYPE, QX_PD_SET_STATE_16, std::nullopt, 0, 0x02030100, 0, 0, {0x34, 0x12, 0x78, 0x56, 0x10, 0}},
    {"pd 3", QX_PD_CMD_TYPE, QX_PD_RUN_0208_2, std::nullopt, 0, 0x02080200, 0, 0,
     {0x34, 0x12, 0x78, 0x56, 0x05, 0x9A, 0xBC}},
    {"pd 4", QX_PD_CMD_TYPE, QX_PD_RUN_0208_1, std::nullopt, 0, 0x02080100, 0, 0, {0x34, 0x12, 0x78, 0x56}},
    {"pd 5", QX_PD_CMD_TYPE, QX_PD_RUN_0204_1, std::nullopt, 0, 0x02040100, 0, 0, {0x34, 0x12, 0x78, 0x56}},
    {"pd 6", QX_PD_CMD_TYPE, QX_PD_RUN_0204_2, std::nullopt, 0, 0x02040200, 0, 0, {0x34, 0x12, 0x78, 0x56}},
    {"pd 7", QX_PD_CMD_TYPE, QX_PD_GET_0206, std::nullopt, 48, 0x02060000, kFrom, 48, {0x34, 0x12}},
    {"pd 8", QX_PD_CMD_TYPE, QX_PD_RUN_0207_1, std::nullopt, 0, 0x02070100, 0, 0, {0x34, 0x12, 0x05, 0x00}},
    {"pd 9", QX_PD_CMD_TYPE, QX_PD_RUN_0207_2, std::nullopt, 0, 0x02070200, 0, 0, {0x34, 0x12}},
    {"pd 13", QX_PD_CMD_TYPE, QX_PD_RUN_0405, std::nullopt, 0, 0x04050000, 0, 0, {0x34, 0x12, 0x78, 0x56}},
    {"pd 14", QX_PD_CMD_TYPE, QX_PD_RUN_0209_1, std::nullopt, 0, 0x02090100, 0, 0, {0x34, 0x12, 0x78, 0x56}},
    {"pd 15", QX_PD_CMD_TYPE, QX_PD_RUN_0209_2, std::nullopt, 0, 0x02090200, 0, 0, {0x34, 0x12, 0x78, 0x56}},
    {"pd 17", QX_PD_CMD_TYPE, QX_PD_RUN_0205_1, std::nullopt, 0, 0x02050100, 0, 0, {0x34, 0x12, 0x78, 0x56}},
    {"pd 18", QX_PD_CMD_TYPE, QX_PD_RUN_0205_2, std::nullopt, 0, 0x02050200, 0, 0, {0x34, 0x12, 0x78, 0x56}},
    {"pd 19", QX_PD_CMD_TYPE, QX_PD_SET_STATE, std::nullopt, 0, 0x02030100, 0, 0, {0x34, 0x12, 0x78, 0x56, 0x05, 0x00}},
    {"pd 19 state 0xFF", QX_PD_CMD_TYPE, QX_PD_SET_STATE, 0xFF, 0, 0x02030100, 0, 0,
     {0x34, 0x12, 0x78, 0x56, 0xFF, 0x00}},
    // Volume commands.
    {"ld 0", QX_LD_CMD_TYPE, QX_LD_GET_INFO, std::nullopt, 400, 0x03020000, kFrom, 384, {0x78}},
    {"ld 1", QX_LD_CMD_TYPE, QX_LD_GET_0303, std::nullopt, 33, 0x03030000, kFrom, 33, {0x78}},
    {"ld 2", QX_LD_CMD_TYPE, QX_LD_SET_0304, std::nullopt, 40, 0x03040000, kTo, 40, {0x78, 0x00, 0x34, 0x12}},
    {"ld 3", QX_LD_CMD_TYPE, QX_LD_RUN_0309, std::nullopt, 0, 0x03090000, 0, 0, {0x78, 0x00, 0x34, 0x12}},
    {"ld 4", QX_LD_CMD_TYPE, QX_LD_RUN_030A_1, std::nullopt, 0, 0x030A0100, 0, 0, {0x78, 0x00, 0x05, 0x00}},
    {"ld 5", QX_LD_CMD_TYPE, QX_LD_RUN_030A_2, std::nullopt, 0, 0x030A0200, 0, 0, {0x78}},
    {"ld 6", QX_LD_CMD_TYPE, QX_LD_RUN_0305_1, std::nullopt, 0, 0x03050100, 0, 0, {0x78, 0x00, 0x34, 0x12}},
    {"ld 7", QX_LD_CMD_TYPE, QX_LD_RUN_0305_2, std::nullopt, 0, 0x03050200, 0, 0, {0x78, 0x00, 0x34, 0x12}},
    {"ld 8", QX_LD_CMD_TYPE, QX_LD_GET_0308, std::nullopt, 4096, 0x03080000, kFrom, 36, {0x78}},
    {"ld 9", QX_LD_CMD_TYPE, QX_LD_RUN_0306_1, std::nullopt, 0, 0x03060100, 0, 0, {0x78, 0x00, 0x34, 0x12, 0x05}},
    {"ld 10", QX_LD_CMD_TYPE, QX_LD_RUN_0306_2, std::nullopt, 0, 0x03060200, 0, 0, {0x78, 0x00, 0x34, 0x12}},
    {"ld 12", QX_LD_CMD_TYPE, QX_LD_SET_0307, std::nullopt, 7, 0x03070100, kTo, 7, {0x78, 0x00, 0x34, 0x12}},
    {"ld 13", QX_LD_CMD_TYPE, QX_LD_GET_0307, std::nullopt, 5, 0x03070200, kFrom, 5, {0x78}},
    // Configuration commands.
    {"cfg 0", QX_CONFIG_CMD_TYPE, QX_CFG_GET_CONFIG, std::nullopt, 16, 0x04010000, kFrom, 16, {}},
    {"cfg 1", QX_CONFIG_CMD_TYPE, QX_CFG_SET_CONFIG, std::nullopt, 24, 0x04020000, kTo, 24, {}},
    {"cfg 2", QX_CONFIG_CMD_TYPE, QX_CFG_RUN_0403, std::nullopt, 0, 0x04030000, 0, 0, {0x05}},
    {"cfg 3", QX_CONFIG_CMD_TYPE, QX_CFG_GET_0406_1, std::nullopt, 200, 0x04060100, kFrom, 200, {}},
    {"cfg 4", QX_CONFIG_CMD_TYPE, QX_CFG_GET_0406_2, std::nullopt, 16, 0x04060200, kFrom, 16, {0x34}},
    {"cfg 5", QX_CONFIG_CMD_TYPE, QX_CFG_GET_0406_3, std::nullopt, 17, 0x04060300, kFrom, 17, {0x34}},
    {"cfg 7", QX_CONFIG_CMD_TYPE, QX_CFG_RUN_0406_5, std::nullopt, 0, 0x04060500, 0, 0, {0x34}},
    {"cfg 10", QX_CONFIG_CMD_TYPE, QX_CFG_SET_0406, std::nullopt, 300, 0x04060000, kTo, 300, {}},
    // Enclosure command 3: only the mailbox.
    {"encl 3", QX_ENCL_CMD_TYPE, QX_ENCL_RUN_0902, std::nullopt, 0, 0x09020000, 0, 0, {0x34, 0x12}},
};

class CatalogueTest : public CommandsTest {};

// Sends the rows in turn to the second controller within one started session. Using index 1 means
// that a command which ignored the controller id and went to the first one would fail the port
// check.
TEST_F(CatalogueTest, EachCommandPutsItsFrameOnTheWire) {
    Start();
    for (const WireCase& c : kWire) {
        SCOPED_TRACE(c.name);
        // Drops the previous row's frame, so that the count of one below speaks for this row
        // alone.
        sim_->ClearFrames();
        Pkt b = Common(c.type, c.cmd).Ctrl(ctrl_[1]);
        // Must come after Common(), which writes bytes 16 to 19 as a whole and would overwrite the
        // replacement.
        if (c.param) b.U8(16, *c.param);
        std::vector<uint8_t> buf(c.bufSize);
        // Gives neighbouring bytes different values, so shifted data is noticed. The cast keeps
        // the low byte, so the pattern starts again after 256 bytes: index 0 and index 256 both
        // give 0xC0.
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(0xC0 ^ i);
        // Keeps the caller's bytes as they were, because a read command overwrites buf and the
        // comparisons below need the original.
        const std::vector<uint8_t> before = buf;
        if (c.bufSize != 0) b.Data(buf.data(), c.bufSize);
        else b.Data(nullptr, 777);
        QX_CMD_PACKET p = b.Get();

        ASSERT_EQ(Send(p), 0u);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        const Wire& w = sent[0];
        EXPECT_EQ(w.port, 1u);
        EXPECT_EQ(w.frameCommand, 5);
        EXPECT_EQ(w.opcode, c.opcode) << std::hex << w.opcode;
        EXPECT_EQ(w.flags, c.flags);
        EXPECT_EQ(w.length, c.length);
        EXPECT_EQ(w.mbox, c.mbox);
        // Has to be an assertion that stops the test, since the loops below index w.data up to
        // this length. Rows without data expect an empty payload and enter neither branch.
        ASSERT_EQ(w.data.size(), c.length);

        if (c.flags == kTo) {
            // The caller's bytes travel unchanged, and only up to the length.
            for (size_t i = 0; i < c.length; ++i) ASSERT_EQ(w.data[i], before[i]) << i;
            // A write command must leave the caller's buffer alone, including any part beyond the
            // length sent.
            EXPECT_EQ(buf, before);
        } else if (c.flags == kFrom) {
            // Nothing of the caller's buffer goes out; the answer comes back
            // into the first `length` bytes and the rest stays as it was.
            for (size_t i = 0; i < c.length; ++i) ASSERT_EQ(w.data[i], 0) << i;
            for (size_t i = 0; i < c.length; ++i) ASSERT_EQ(buf[i], Answer(i)) << i;
            // Covers rows whose buffer is larger than the transfer: for "pd 0", bytes 512 to 599
            // must still hold the pattern.
            for (size_t i = c.length; i < buf.size(); ++i) ASSERT_EQ(buf[i], before[i]) << i;
        }
    }
}

// A row gives the smallest accepted buffer for one parameter value. Unlike in WireCase, param is
// always written to byte 16, and extSupport selects the session in which the row is run.
struct MinCase {
    const char* name;
    uint8_t type, cmd;
    uint8_t param;
    uint8_t extSupport;
    uint32_t min;
};

const MinCase kMinimums[] = {
    {"ctrl 1", QX_CTRL_CMD_TYPE, QX_CTRL_GET_0102, 0, 0, 64},
    {"ctrl 1 param 1", QX_CTRL_CMD_TYPE, QX_CTRL_GET_0102, 1, 0, 128},
    {"ctrl 1 param 2", QX_CTRL_CMD_TYPE, QX_CTRL_GET_0102, 2, 0, 64},
    {"ctrl 2 param 1", QX_CTRL_CMD_TYPE, QX_CTRL_SET_0102, 1, 0, 128},
    {"ctrl 4", QX_CTRL_CMD_TYPE, QX_CTRL_GET_PD_LIST, 0, 0, 4},
    {"ctrl 5", QX_CTRL_CMD_TYPE, QX_CTRL_GET_ENCL_LIST, 0, 0, 4616},
    {"ctrl 7", QX_CTRL_CMD_TYPE, QX_CTRL_GET_0103, 0, 0, 1},
    {"ctrl 13", QX_CTRL_CMD_TYPE, QX_CTRL_GET_LD_LIST, 0, 0, 4104},
    {"ctrl 14", QX_CTRL_CMD_TYPE, QX_CTRL_GET_0107_1, 0, 0, 16},
    {"ctrl 15", QX_CTRL_CMD_TYPE, QX_CTRL_GET_0107_2, 0, 0, 208},
    {"ctrl 15 ext", QX_CTRL_CMD_TYPE, QX_CTRL_GET_0107_2, 0, 1, 120},
    {"ctrl 16", QX_CTRL_CMD_TYPE, QX_CTRL_SET_0107_3, 0, 0, 208},
    {"ctrl 16 ext", QX_CTRL_CMD_TYPE, QX_CTRL_SET_0107_3, 0, 1, 120},
    {"bbu 0", QX_BBU_CMD_TYPE, QX_BBU_GET_STATUS, 0, 0, 64},
    {"bbu 1", QX_BBU_CMD_TYPE, QX_BBU_GET_0502, 0, 0, 4},
    {"bbu 2", QX_BBU_CMD_TYPE, QX_BBU_GET_0503, 0, 0, 64},
    {"bbu 2 param 1", QX_BBU_CMD_TYPE, QX_BBU_GET_0503, 1, 0, 128},
    {"bbu 4", QX_BBU_CMD_TYPE, QX_BBU_GET_0505, 0, 0, 32},
    {"bbu 5", QX_BBU_CMD_TYPE, QX_BBU_SET_0505, 0, 0, 32},
    {"pd 0", QX_PD_CMD_TYPE, QX_PD_GET_INFO, 0, 0, 512},
    {"pd 7", QX_PD_CMD_TYPE, QX_PD_GET_0206, 0, 0, 32},
    {"pd 11", QX_PD_CMD_TYPE, QX_PD_SEND_0404_DATA, 0, 0, 33},
    {"pd 21", QX_PD_CMD_TYPE, QX_PD_SEND_0404_RAW, 0, 0, 40},
    {"ld 0", QX_LD_CMD_TYPE, QX_LD_GET_INFO, 0, 0, 384},
    {"ld 1", QX_LD_CMD_TYPE, QX_LD_GET_0303, 0, 0, 32},
    {"ld 2", QX_LD_CMD_TYPE, QX_LD_SET_0304, 0, 0, 32},
    {"ld 8", QX_LD_CMD_TYPE, QX_LD_GET_0308, 0, 0, 36},
    {"cfg 0", QX_CONFIG_CMD_TYPE, QX_CFG_GET_CONFIG, 0, 0, 16},
    {"cfg 1", QX_CONFIG_CMD_TYPE, QX_CFG_SET_CONFIG, 0, 0, 16},
    {"cfg 3", QX_CONFIG_CMD_TYPE, QX_CFG_GET_0406_1, 0, 0, 196},
    {"cfg 4", QX_CONFIG_CMD_TYPE, QX_CFG_GET_0406_2, 0, 0, 16},
    {"cfg 5", QX_CONFIG_CMD_TYPE, QX_CFG_GET_0406_3, 0, 0, 16},
    {"cfg 10", QX_CONFIG_CMD_TYPE, QX_CFG_SET_0406, 0, 0, 288},
};

// Tries both sides of each limit, so a minimum that is off by one in either direction is caught.
TEST_F(CatalogueTest, OneByteBelowTheMinimumIsRefusedUntouchedAndTheMinimumIsSent) {
    for (uint8_t ext : {0, 1}) {
        Start(ext);
        for (const MinCase& c : kMinimums) {
            // Two rows, the ones marked ext, belong to the second session; the others run in the
            // first.
            if (c.extSupport != ext) continue;
            SCOPED_TRACE(c.name);
            // Allocated at the full minimum even for the short attempt, so the check for untouched
            // bytes also covers the last byte, which the packet does not announce.
            std::vector<uint8_t> buf(c.min, 0xEE);

            sim_->ClearFrames();
            // For "ctrl 7", whose minimum is 1, this announces a size of 0 with a valid pointer,
            // and the expected answer is still the size error.
            QX_CMD_PACKET shortP = Common(c.type, c.cmd).U8(16, c.param).Ctrl(ctrl_[0]).Data(buf.data(), c.min - 1).Get();
            EXPECT_EQ(Send(shortP), QX_ERR_INCORRECT_DATA_SIZE);
            EXPECT_TRUE(sim_->Frames().empty());
            for (uint8_t v : buf) ASSERT_EQ(v, 0xEE);

            QX_CMD_PACKET exact = Common(c.type, c.cmd).U8(16, c.param).Ctrl(ctrl_[0]).Data(buf.data(), c.min).Get();
            EXPECT_EQ(Send(exact), 0u);
            // The frames were not cleared since the refused attempt, so a count of one also
            // confirms that the attempt sent nothing.
            EXPECT_EQ(sim_->Frames().size(), 1u);
        }
    }
}

TEST_F(CatalogueTest, ExtendedSupportNarrowsTheControllerRecordOnly) {
    // A 150-byte buffer is enough for commands 15 and 16 only when the
    // application declared extSupport; nothing else about them changes.
    for (uint8_t ext : {0, 1}) {
        Start(ext);
        for (uint8_t cmd : {QX_CTRL_GET_0107_2, QX_CTRL_SET_0107_3}) {
            std::vector<uint8_t> buf(150);
            QX_CMD_PACKET p = Pkt(QX_CTRL_CMD_TYPE, cmd).Ctrl(ctrl_[1]).Data(buf.data(), 150).Get();
            sim_->ClearFrames();
            EXPECT_EQ(Send(p), ext ? 0u : QX_ERR_INCORRECT_DATA_SIZE) << int(cmd) << " ext " << int(ext);
            EXPECT_EQ(sim_->Frames().size(), ext ? 1u : 0u);
        }
    }
}

TEST_F(CatalogueTest, ExtendedMailboxBytesOnlyForAControllerThatSupportsThem) {
    struct Case {
        const char* name;
        uint8_t type, cmd;
        uint32_t bufSize;
        size_t byte;  // set to 1 in the extended form
    } const cases[] = {
        {"ctrl 13", QX_CTRL_CMD_TYPE, QX_CTRL_GET_LD_LIST, 4104, 0},
        {"ctrl 15", QX_CTRL_CMD_TYPE, QX_CTRL_GET_0107_2, 208, 0},
        {"ctrl 16", QX_CTRL_CMD_TYPE, QX_CTRL_SET_0107_3, 208, 0},
        {"ld 3", QX_LD_CMD_TYPE, QX_LD_RUN_0309, 0, 5},
        {"ld 12", QX_LD_CMD_TYPE, QX_LD_SET_0307, 8, 4},
        {"cfg 0", QX_CONFIG_CMD_TYPE, QX_CFG_GET_CONFIG, 16, 0},
        {"cfg 1", QX_CONFIG_CMD_TYPE, QX_CFG_SET_CONFIG, 16, 0},
        {"cfg 2", QX_CONFIG_CMD_TYPE, QX_CFG_RUN_0403, 0, 1},
        {"cfg 4", QX_CONFIG_CMD_TYPE, QX_CFG_GET_0406_2, 16, 1},
        {"cfg 5", QX_CONFIG_CMD_TYPE, QX_CFG_GET_0406_3, 16, 1},
        {"cfg 7", QX_CONFIG_CMD_TYPE, QX_CFG_RUN_0406_5, 0, 1},
    };
    for (uint8_t ext : {0, 1}) {
        Start(ext);
        for (const Case& c : cases) {
            for (int which : {0, 1}) {
                SCOPED_TRACE(std::string(c.name) + " ext " + std::to_string(ext) + " ctrl " + std::to_string(which));
                std::vector<uint8_t> buf(c.bufSize);
                // A zero reference and parameter leave only the extended byte to see.
                Pkt b = Pkt(c.type, c.cmd).Ctrl(ctrl_[which]);
                if (c.bufSize) b.Data(buf.data(), c.bufSize);
                QX_CMD_PACKET p = b.Get();
                sim_->ClearFrames();
                ASSERT_EQ(Send(p), 0u);
                const auto sent = Sent();
                ASSERT_EQ(sent.size(), 1u);
                Mbox expected{};
                if (ext && which == 0) expected[c.byte] = 1;
                EXPECT_EQ(sent[0].mbox, expected);
            }
        }
    }
}

TEST_F(CatalogueTest, FirmwareStatusComesBackUnchangedWithWhatWasCopied) {
    Start();
    sim_->InjectFault(0, Fault::ReturnedLength(10).ForOpcode(0x02010000));
    std::vector<uint8_t> buf(64, 0xEE);
    QX_CMD_PACKET p = Pkt(QX_CTRL_CMD_TYPE, QX_CTRL_GET_PD_LIST).Ctrl(ctrl_[0]).Data(buf.data(), 64).Get();
    ASSERT_EQ(Send(p), 0u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(buf[i], Answer(i));
    for (size_t i = 10; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE);

    // A refusal is the firmware's own status byte, not a library code.
    sim_->InjectFault(0, Fault::FirmwareStatus(0x23).ForOpcode(0x05030000));
    p = Pkt(QX_BBU_CMD_TYPE, QX_BBU_GET_0503).Ctrl(ctrl_[0]).Data(buf.data(), 64).Get();
    EXPECT_EQ(Send(p), 0x23u);
    sim_->InjectFault(0, Fault::FirmwareStatus(0x4C).ForOpcode(0x01030300));
    p = Pkt(QX_CTRL_CMD_TYPE, QX_CTRL_RUN_0103_3).Ctrl(ctrl_[0]).Get();
    EXPECT_EQ(Send(p), 0x4Cu);
}

TEST_F(CatalogueTest, DataCommandWithoutABufferIsRefusedBySending) {
    // Rows with a minimum still leave the null test to the direct-command
    // layer, which refuses before anything is sent; rows without a minimum
    // refuse an empty transfer the same way.
    Start();
    struct Case {
        uint8_t type, cmd;
        uint32_t size;
        bool null;
        uint32_t expected;
    } const cases[] = {
        {QX_CTRL_CMD_TYPE, QX_CTRL_GET_PD_LIST, 4, true, QX_ERR_NULL_DATA_PTR},
        {QX_BBU_CMD_TYPE, QX_BBU_GET_STATUS, 64, true, QX_ERR_NULL_DATA_PTR},
        {QX_LD_CMD_TYPE, QX_LD_GET_0308, 36, true, QX_ERR_NULL_DATA_PTR},
        {QX_CONFIG_CMD_TYPE, QX_CFG_SET_0406, 288, true, QX_ERR_NULL_DATA_PTR},
        {QX_LD_CMD_TYPE, QX_LD_SET_0307, 0, false, QX_ERR_INCORRECT_DATA_SIZE},
        {QX_LD_CMD_TYPE, QX_LD_GET_0307, 0, false, QX_ERR_INCORRECT_DATA_SIZE},
        {QX_LD_CMD_TYPE, QX_LD_GET_0307, 8, true, QX_ERR_NULL_DATA_PTR},
        {QX_CTRL_CMD_TYPE, QX_CTRL_GET_LD_LIST, 4104, true, QX_ERR_NULL_DATA_PTR},
        {QX_LD_CMD_TYPE, QX_LD_GET_INFO, 384, true, QX_ERR_NULL_DATA_PTR},
        {QX_PD_CMD_TYPE, QX_PD_GET_INFO, 512, true, QX_ERR_NULL_DATA_PTR},
    };
    uint8_t buf[8];
    for (const auto& c : cases) {
        QX_CMD_PACKET p = Pkt(c.type, c.cmd).Ctrl(ctrl_[0]).Data(c.null ? nullptr : buf, c.size).Get();
        EXPECT_EQ(Send(p), c.expected) << int(c.type) << "/" << int(c.cmd);
    }
    EXPECT_TRUE(sim_->Frames().empty());
}

TEST_F(CatalogueTest, RecordReadsZeroTheCallersBufferBeforeAShortAnswer) {
    // Volume list, volume and drive information: a short firmware answer
    // leaves zeros behind it, never the caller's old bytes; past the record
    // the caller's buffer is not touched.
    Start();
    struct Case {
        uint8_t type, cmd;
        uint32_t opcode, record;
    } const cases[] = {{QX_CTRL_CMD_TYPE, QX_CTRL_GET_LD_LIST, 0x03010000, 4104},
                       {QX_LD_CMD_TYPE, QX_LD_GET_INFO, 0x03020000, 384},
                       {QX_PD_CMD_TYPE, QX_PD_GET_INFO, 0x02020000, 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcode);
        sim_->InjectFault(0, Fault::ReturnedLength(8).ForOpcode(c.opcode));
        std::vector<uint8_t> buf(c.record + 16, 0xEE);
        QX_CMD_PACKET p = Common(c.type, c.cmd).Ctrl(ctrl_[0]).Data(buf.data(), static_cast<uint32_t>(buf.size())).Get();
        ASSERT_EQ(Send(p), 0u);
        for (size_t i = 0; i < 8; ++i) ASSERT_EQ(buf[i], Answer(i)) << i;
        for (size_t i = 8; i < c.record; ++i) ASSERT_EQ(buf[i], 0) << i;
        for (size_t i = c.record; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << i;
    }
}

TEST_F(CatalogueTest, AllocationFailureIsReportedAndLeavesNothingBehind) {
    Start();
    const int64_t live = pt::LiveAllocations();
    std::vector<uint8_t> buf(64);
    pt::FailAllocOfSize(188 + 64, 1);
    QX_CMD_PACKET p = Pkt(QX_BBU_CMD_TYPE, QX_BBU_GET_STATUS).Ctrl(ctrl_[0]).Data(buf.data(), 64).Get();
    EXPECT_EQ(Send(p), QX_ERR_MEMORY_ALLOC_FAILED);
    EXPECT_TRUE(sim_->Frames().empty());
    EXPECT_EQ(pt::LiveAllocations(), live);
    // The fault was used up: the same command goes through again.
    EXPECT_EQ(Send(p), 0u);
    EXPECT_EQ(pt::LiveAllocations(), live);
}

// Calls the read functions directly instead of going through a command packet, and checks the
// frame, the treatment of the buffer and the refusal of a null pointer.
TEST_F(CatalogueTest, RecordReadsForOtherSubsystems) {
    Start();
    struct Case {
        const char* name;
        // A common signature lets one loop drive all the readers. Those that need a target are
        // wrapped in lambdas without captures, which convert to a plain function pointer; the
        // drive id 0xBEEF appears in the mailbox low byte first, as EF BE.
        uint32_t (*read)(uint32_t ctrlId, void* buf);
        uint32_t opcode, size;
        Mbox mbox;
        // Tells whether the reader clears the buffer before the transfer. The battery and
        // enclosure readers do not, so the caller's old bytes remain behind a short answer.
        bool zeroes;
    } const cases[] = {
        {"battery", qx::GetBBUStatusFunc, 0x05010000, 64, {}, false},
        {"enclosures", qx::QX_GetEnclListFunc, 0x09010000, 4616, {}, false},
        {"volumes", qx::GetLDListFunc, 0x03010000, 4104, {}, true},
        {"volume 0x9C", [](uint32_t id, void* b) { return qx::GetLDInfo(id, 0x9C, b); }, 0x03020000, 384, {0x9C}, true},
        {"drive 0xBEEF", [](uint32_t id, void* b) { return qx::QX_GetPDInfoFunc(id, 0xBEEF, b); }, 0x02020000, 512,
         {0xEF, 0xBE}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->ClearFrames();
        std::vector<uint8_t> buf(c.size, 0xEE);
        // Shortens the answer to four bytes, which leaves the rest of the buffer to show whether
        // it was cleared.
        sim_->InjectFault(1, Fault::ReturnedLength(4).ForOpcode(c.opcode));
        ASSERT_EQ(c.read(ctrl_[1], buf.data()), 0u);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].port, 1u);
        EXPECT_EQ(sent[0].opcode, c.opcode);
        EXPECT_EQ(sent[0].flags, kFrom);
        EXPECT_EQ(sent[0].length, c.size);
        EXPECT_EQ(sent[0].mbox, c.mbox);
        for (size_t i = 4; i < c.size; ++i) ASSERT_EQ(buf[i], c.zeroes ? 0 : 0xEE) << i;
        EXPECT_EQ(c.read(ctrl_[1], nullptr), QX_ERR_NULL_DATA_PTR);
        // Still the one frame from the first call, so the null pointer was refused before anything
        // was sent.
        EXPECT_EQ(Sent().size(), 1u);
    }
}

}  // namespace
