// Controller firmware flash (controller command 3): open, pieces, programming
// step, and the close that follows a failure.
#include <atomic>
#include <string>

#include "commands_fixture.h"

using namespace qxcmd;
using qx::sim::Fault;
namespace pt = qx::plat::testing;

namespace {

// Runs controller command 3 through the library and compares the frames the simulator recorded
// with the expected sequence: an open carrying the image size, pieces of up to 32768 bytes, a
// programming step, and a close when something fails after a successful open. Flash builds and
// sends the packet; Sent and Opcodes decode the recorded frames. Start has to run first, because
// it fills ctrl_ and registers the accepting handlers, and faults are added after it so that it
// doesn't wipe them.
constexpr uint32_t kOpen = 0x010F0100;
constexpr uint32_t kPiece = 0x010F0200;
constexpr uint32_t kProgram = 0x010F0300;
constexpr uint32_t kClose = 0x010F0400;

// Neighbouring pieces differ because of the xor: byte 0 is 0x00 and byte 32768 is 0x80. The
// pattern repeats after 65536 bytes, so pieces that far apart are told apart by the mailbox
// offset, not by their data.
std::vector<uint8_t> Image(size_t n) {
    std::vector<uint8_t> img(n);
    for (size_t i = 0; i < n; ++i) img[i] = static_cast<uint8_t>((i * 131) ^ (i >> 8));
    return img;
}

// Low byte first: 100000 (0x186A0) arrives as A0 86 01 00. The top byte is widened before the
// shift so that it can't reach the sign bit of an int.
uint32_t MboxU32(const Mbox& m) { return m[0] | (m[1] << 8) | (m[2] << 16) | (static_cast<uint32_t>(m[3]) << 24); }

class FlashTest : public CommandsTest {
protected:
    uint32_t Flash(std::vector<uint8_t>* img, uint32_t size, uint8_t option = 0x5C) {
        QX_CMD_PACKET p = Pkt(QX_CTRL_CMD_TYPE, QX_CTRL_FLASH_FW)
                              .Ctrl(ctrl_[0])
                              .U8(24, option)
                              .Data(img ? img->data() : nullptr, size)
                              .Get();
        return Send(p);
    }
    std::vector<uint32_t> Opcodes() const {
        std::vector<uint32_t> ops;
        for (const Wire& w : Sent()) ops.push_back(w.opcode);
        return ops;
    }
    // Fails the piece with this index (0-based) with `status`.
    void FailPiece(uint32_t index, uint8_t status) {
        sim_->At(0)->OnDcmd(kPiece, [index, status, n = std::make_shared<std::atomic<uint32_t>>(0)](
                                        qx::sim::DcmdCall&) {
            qx::sim::DcmdResult r;
            if ((*n)++ == index) r.status = status;
            return r;
        });
    }
};

TEST_F(FlashTest, ImageIsSentInPiecesStraightFromTheCallersBuffer) {
    Start();
    // An exact multiple of 32768 must not produce an empty last piece. 100000 is 3 * 32768 + 1696,
    // hence four offsets.
    struct Case {
        uint32_t size;
        std::vector<uint32_t> offsets;
        uint32_t lastLength;
    } const cases[] = {
        {32768, {0}, 32768},
        {32769, {0, 32768}, 1},
        {65536, {0, 32768}, 32768},
        {100000, {0, 32768, 65536, 98304}, 1696},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        sim_->ClearFrames();
        std::vector<uint8_t> img = Image(c.size);
        const std::vector<uint8_t> copy = img;
        // Both counters are read right before the command, so the later differences cover the
        // command alone.
        const uint64_t allocs = pt::AllocCalls();
        const int64_t live = pt::LiveAllocations();
        ASSERT_EQ(Flash(&img, c.size, 0xA7), 0u);

        const auto sent = Sent();
        // The two extra frames are the open and the programming step; a successful flash sends no
        // close.
        ASSERT_EQ(sent.size(), c.offsets.size() + 2);
        EXPECT_EQ(sent.front().opcode, kOpen);
        EXPECT_EQ(sent.front().flags, 0);
        EXPECT_EQ(sent.front().length, 0u);
        EXPECT_EQ(MboxU32(sent.front().mbox), c.size);
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            SCOPED_TRACE(i);
            const Wire& w = sent[1 + i];
            EXPECT_EQ(w.opcode, kPiece);
            EXPECT_EQ(w.flags, 0x08);
            const uint32_t len = i + 1 == c.offsets.size() ? c.lastLength : 32768;
            EXPECT_EQ(w.length, len);
            // The piece's offset goes low byte first into mailbox bytes 0 to 2, and the rest stay
            // zero. 98304 (0x18000) becomes 00 80 01.
            Mbox expected{};
            expected[0] = static_cast<uint8_t>(c.offsets[i]);
            expected[1] = static_cast<uint8_t>(c.offsets[i] >> 8);
            expected[2] = static_cast<uint8_t>(c.offsets[i] >> 16);
            EXPECT_EQ(w.mbox, expected);
            // Has to be fatal: std::equal walks the sent data and would run past the image if it
            // were longer.
            ASSERT_EQ(w.data.size(), len);
            EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), img.begin() + c.offsets[i]));
        }
        EXPECT_EQ(sent.back().opcode, kProgram);
        EXPECT_EQ(sent.back().length, 0u);
        EXPECT_EQ(sent.back().mbox, (Mbox{0xA7}));
        EXPECT_EQ(img, copy);
        // One IOCTL buffer per command and no copy of the image besides.
        EXPECT_EQ(pt::AllocCalls() - allocs, sent.size());
        EXPECT_EQ(pt::LiveAllocations(), live);
    }
}

TEST_F(FlashTest, ImageTooSmallOrMissingIsOpenedThenClosed) {
    Start();
    std::vector<uint8_t> img = Image(32767);
    // One byte below a full piece is refused. The size is tested before the pointer: null with
    // size 0 reports the size, null with 65536 the pointer.
    struct Case {
        bool null;
        uint32_t size, expected;
    } const cases[] = {
        {false, 32767, QX_ERR_FW_IMAGE_TOO_SMALL},
        {true, 0, QX_ERR_FW_IMAGE_TOO_SMALL},
        {true, 65536, QX_ERR_NULL_DATA_PTR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        sim_->ClearFrames();
        EXPECT_EQ(Flash(c.null ? nullptr : &img, c.size), c.expected);
        EXPECT_EQ(Opcodes(), (std::vector<uint32_t>{kOpen, kClose}));
        // The open carries the caller's size even when the image is then rejected, including 0.
        EXPECT_EQ(MboxU32(Sent().front().mbox), c.size);
        EXPECT_EQ(Sent().back().mbox, Mbox{});
    }
}

TEST_F(FlashTest, FailuresStopTheSequenceAndCloseTheSession) {
    struct Case {
        const char* name;
        // Zero injects no fault. The first failure decides the result, so a close status of 0x44
        // shows up in the log but not in the return value.
        uint8_t open, program, close;
        int failPiece;  // -1: none
        uint32_t expected;
        std::vector<uint32_t> sequence;
        std::vector<std::string> messages;  // the ERROR lines of the four steps that appear
    } const cases[] = {
        {"open refused", 0x22, 0, 0, -1, 0x22, {kOpen}, {"OpenFlash failed! ret val 0x22"}},
        {"open refused, close would fail", 0x22, 0, 0x44, -1, 0x22, {kOpen}, {"OpenFlash failed! ret val 0x22"}},
        {"second piece refused", 0, 0, 0, 1, 0x23, {kOpen, kPiece, kPiece, kClose},
         {"DownloadFlash failed! ret val 0x23"}},
        {"first piece refused, close refused", 0, 0, 0x44, 0, 0x23, {kOpen, kPiece, kClose},
         {"DownloadFlash failed! ret val 0x23", "CloseFlash failed! ret val 0x44"}},
        {"programming refused", 0, 0x31, 0, -1, 0x31, {kOpen, kPiece, kPiece, kPiece, kPiece, kProgram, kClose},
         {"ActualFlash failed! ret val 0x31"}},
        {"programming and close refused", 0, 0x31, 0x44, -1, 0x31,
         {kOpen, kPiece, kPiece, kPiece, kPiece, kProgram, kClose},
         {"ActualFlash failed! ret val 0x31", "CloseFlash failed! ret val 0x44"}},
    };
    const char* const steps[] = {"OpenFlash failed!", "DownloadFlash failed!", "ActualFlash failed!",
                                 "CloseFlash failed!"};
    EnableFullLog();
    std::vector<uint8_t> img = Image(100000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh start for each case restores the piece handler that FailPiece replaced, and
        // leaves the debug log enabled.
        Start(0, true);
        // Start may log too, so only text after this point is searched.
        const std::string before = Log();
        if (c.open) sim_->InjectFault(0, Fault::FirmwareStatus(c.open).ForOpcode(kOpen));
        if (c.program) sim_->InjectFault(0, Fault::FirmwareStatus(c.program).ForOpcode(kProgram));
        if (c.close) sim_->InjectFault(0, Fault::FirmwareStatus(c.close).ForOpcode(kClose));
        if (c.failPiece >= 0) FailPiece(static_cast<uint32_t>(c.failPiece), 0x23);
        EXPECT_EQ(Flash(&img, 100000), c.expected);
        EXPECT_EQ(Opcodes(), c.sequence);
        const std::string log = Log().substr(before.size());
        for (const char* step : steps) {
            const std::string* want = nullptr;
            for (const std::string& m : c.messages) {
                // A prefix test: rfind from position 0 can match only at the start.
                if (m.rfind(step, 0) == 0) want = &m;
            }
            // Each step is looked for, expected or not, so a stray failure message also fails the
            // case.
            const bool logged = log.find(std::string("QX_FlashCtrlFirmware: ") + step) != std::string::npos;
            EXPECT_EQ(logged, want != nullptr) << step;
            if (want != nullptr) {
                EXPECT_NE(log.find("QX_FlashCtrlFirmware: " + *want), std::string::npos) << *want;
            }
        }
    }
}

TEST_F(FlashTest, AllocationFailureOfAPieceIsReportedAndClosed) {
    Start();
    std::vector<uint8_t> img = Image(100000);
    const int64_t live = pt::LiveAllocations();
    // Open and the first piece allocate once each; the second piece fails.
    pt::FailAllocNth(3);
    EXPECT_EQ(Flash(&img, 100000), QX_ERR_MEMORY_ALLOC_FAILED);
    // The second piece fails before its frame is sent, so it leaves no record. The close allocates
    // afterwards and goes out normally.
    EXPECT_EQ(Opcodes(), (std::vector<uint32_t>{kOpen, kPiece, kClose}));
    EXPECT_EQ(pt::LiveAllocations(), live);
}

TEST_F(FlashTest, FlashGoesToTheNamedController) {
    Start();
    std::vector<uint8_t> img = Image(32768);
    QX_CMD_PACKET p = Pkt(QX_CTRL_CMD_TYPE, QX_CTRL_FLASH_FW).Ctrl(ctrl_[1]).Data(img.data(), 32768).Get();
    ASSERT_EQ(Send(p), 0u);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    for (const Wire& w : sent) EXPECT_EQ(w.port, 1u);
}

}  // namespace
