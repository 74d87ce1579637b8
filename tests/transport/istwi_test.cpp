// Two-wire pass-through (command 6): the toolbox frame, area and request
// message at their table offsets, the pointer and size tests with their
// traces, and what comes back into the caller's record.
#include "passthrough_fixture.h"

namespace qxpt {
namespace {

// QX_ISTWI_REQUEST at its public offsets; the buffers are the test's.
struct Istwi {
    uint16_t timeout = 0;
    uint8_t msgFlags = 0;
    uint8_t device = 0;
    uint8_t action = 0;
    uint8_t busFlags = 0;
    uint16_t tx = 0;
    uint16_t rx = 0;
    uint32_t w16 = 0, w20 = 0, w24 = 0;

    std::vector<uint8_t> txBuf, rxBuf;

    Bytes Record(bool withPointers = true) {
        txBuf.assign(tx, 0);
        for (size_t i = 0; i < txBuf.size(); ++i) txBuf[i] = uint8_t(0xA0 + i);
        rxBuf.assign(rx, 0xEE);
        Bytes r(128, 0);
        r.U16(4, timeout).U8(8, msgFlags).U8(9, device).U8(10, action).U8(11, busFlags);
        r.U16(12, tx).U16(14, rx).U32(16, w16).U32(20, w20).U32(24, w24);
        if (withPointers) {
            r.Ptr(32, rx ? rxBuf.data() : nullptr);
            r.Ptr(40, tx ? txBuf.data() : nullptr);
        }
        return r;
    }
};

class IstwiTest : public PassthroughTest {};

TEST_F(IstwiTest, FrameAreaAndMessageAtTheTableOffsets) {
    struct Case {
        const char* name;
        Istwi req;
        uint8_t sgCount;
        uint16_t flags;
        uint32_t headerTimeout;
    } cases[] = {
        {"read 16", {0, 0, 3, 0x01, 0x00, 0, 16, 0, 0, 0, {}, {}}, 2, 0x10, 180},
        {"write 4 read 8 with words", {600, 1, 5, 0x02, 0x40, 4, 8, 0x11111111, 0x22222222, 0x33333333, {}, {}}, 3, 0x18, 600},
        {"write 4", {30, 0, 1, 0x03, 0x01, 4, 0, 0, 0, 0, {}, {}}, 2, 0x08, 180},
        {"nothing to move", {0, 0, 2, 0x04, 0, 0, 0, 0, 0, 0, {}, {}}, 1, 0, 180},
        {"flags 0 keep the words back", {0, 0, 3, 0x01, 0, 0, 2, 0xDEADBEEF, 0xCAFEF00D, 0x12345678, {}, {}}, 2, 0x10, 180},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->ClearFrames();
        Bytes rec = c.req.Record();
        (void)Pt(QX_PT_ISTWI, rec);
        Bytes b = Sent();
        const uint32_t tx = c.req.tx, rx = c.req.rx;
        ASSERT_EQ(b.size(), 480u + tx + rx);
        EXPECT_EQ(b.u32(12), c.headerTimeout);
        EXPECT_EQ(b.u32(24), 292 + tx + rx + 160);
        EXPECT_EQ(b.u8(kFrame + 0), 10u);
        EXPECT_EQ(b.u8(kFrame + 7), c.sgCount);
        EXPECT_EQ(b.u16(kFrame + 16), c.flags);
        EXPECT_EQ(b.u16(kFrame + 18), 0u) << "the toolbox timeout goes only into the driver header";
        EXPECT_EQ(b.u32(kFrame + 20), tx + rx);
        EXPECT_EQ(b.u32(kFrame + 32), 292u);
        std::set<size_t> named = Range(kFrame, 1) + Range(kFrame + 7, 1) + Range(kFrame + 16, 2) +
                                 Range(kFrame + 20, 16);
        if (c.sgCount == 2) {
            EXPECT_EQ(AddrGap(b, kFrame + 36, kFrame + 24), 292u);
            EXPECT_EQ(b.u32(kFrame + 44), tx + rx);
            named = named + Range(kFrame + 36, 12);
        } else if (c.sgCount == 3) {
            EXPECT_EQ(AddrGap(b, kFrame + 36, kFrame + 24), 292u);
            EXPECT_EQ(b.u32(kFrame + 44), tx);
            EXPECT_EQ(AddrGap(b, kFrame + 48, kFrame + 36), tx) << "received bytes after the transmitted ones";
            EXPECT_EQ(b.u32(kFrame + 56), rx);
            named = named + Range(kFrame + 36, 24);
        }
        std::string bad;
        EXPECT_TRUE(b.AllZeroExcept(kFrame, kData, named, &bad)) << bad;

        // Toolbox area 188..479: marker, message at 224, reply area at 352 zeroed.
        EXPECT_EQ(b.u8(188), 0x80);
        EXPECT_EQ(b.u8(189), 0x80);
        const size_t m = 224;
        EXPECT_EQ(b.u8(m + 0), 0x03);
        EXPECT_EQ(b.u8(m + 2), 0x30);
        EXPECT_EQ(b.u8(m + 3), 0x17);
        EXPECT_EQ(b.u8(m + 7), c.req.msgFlags);
        EXPECT_EQ(b.u8(m + 20), c.req.device);
        EXPECT_EQ(b.u8(m + 21), c.req.action);
        EXPECT_EQ(b.u8(m + 23), c.req.busFlags);
        EXPECT_EQ(b.u16(m + 24), tx);
        EXPECT_EQ(b.u16(m + 26), rx);
        const bool words = c.req.msgFlags != 0;
        EXPECT_EQ(b.u32(m + 28), words ? c.req.w24 : 0u);
        EXPECT_EQ(b.u32(m + 32), words ? c.req.w16 : 0u);
        EXPECT_EQ(b.u32(m + 36), words ? c.req.w20 : 0u);
        EXPECT_TRUE(b.AllZeroExcept(188, 480,
                                    Range(188, 2) + Range(m, 1) + Range(m + 2, 2) + Range(m + 7, 1) +
                                        Range(m + 20, 2) + Range(m + 23, 17),
                                    &bad))
            << bad;
        // Transmit bytes first, then room for the received ones.
        EXPECT_EQ(b.Slice(480, tx), c.req.txBuf);
        for (uint32_t i = 0; i < rx; ++i) ASSERT_EQ(b.u8(480 + tx + i), 0u);
    }
}

TEST_F(IstwiTest, ReceivedBytesAndReplyWordsComeBack) {
    Istwi req{0, 0, 3, 0x00, 0, 4, 8, 0, 0, 0, {}, {}};
    Bytes rec = req.Record();
    rec.U8(112, 0xEE).U16(114, 0xEEEE).U32(116, 0xEEEEEEEE).U16(120, 0xEEEE).U16(122, 0xEEEE);
    (void)Pt(QX_PT_ISTWI, rec);
    // Nothing answers at index 3 of this bus: the reply says so (no
    // acknowledge), nothing moved, and the receive area comes back as sent.
    for (uint8_t v : req.rxBuf) EXPECT_EQ(v, 0u);
    EXPECT_EQ(rec.u8(112), 1u);
    EXPECT_EQ(rec.u16(114), 0u);
    EXPECT_EQ(rec.u32(116), 0u);
    EXPECT_EQ(rec.u16(120), 0u);
    EXPECT_EQ(rec.u16(122), 0u);
}

class IstwiLogTest : public PassthroughTest {
protected:
    void SetUp() override {
        qxtest::LibraryTest::SetUp();
        Start(true);
    }
};

TEST_F(IstwiLogTest, TestsInOrderWithTheirTraces) {
    EXPECT_EQ(Pt(QX_PT_ISTWI, nullptr, 128), QX_ERR_NULL_DATA_PTR);
    EXPECT_EQ(CountInLog("QX_SendISTWIReadWritePassthru: Enter ctrlId 0x0\n"), 1u);
    EXPECT_EQ(CountInLog("QX_SendISTWIReadWritePassthru: Exit Failed QX_ERR_NULL_DATA_PTR \n"), 1u);
    Bytes rec = Istwi{}.Record();
    EXPECT_EQ(Pt(QX_PT_ISTWI, rec.data(), 127), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(CountInLog("QX_SendISTWIReadWritePassthru: Exit Failed QX_ERR_INCORRECT_DATA_SIZE \n"), 1u);
    EXPECT_EQ(FrameCount(), 0u);

    const uint32_t rv = Pt(QX_PT_ISTWI, rec);
    EXPECT_EQ(FrameCount(), 1u);
    char line[96];
    std::snprintf(line, sizeof line, "QX_SendISTWIReadWritePassthru: Exit rval 0x%x\n", rv);
    EXPECT_EQ(CountInLog(line), 1u);
}

// A length without its buffer is refused before anything is allocated or
// sent; the literal reading would copy from or into a null pointer.
TEST_F(IstwiLogTest, LengthWithoutItsBufferIsRefused) {
    struct Case {
        const char* name;
        uint16_t tx, rx;
        bool txPtr, rxPtr;
    } cases[] = {
        {"receive length, no receive buffer", 0, 16, false, false},
        {"transmit length, no transmit buffer", 4, 0, false, false},
        {"both lengths, receive buffer only", 4, 8, false, true},
        {"both lengths, transmit buffer only", 4, 8, true, false},
    };
    size_t refusals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Istwi req;
        req.tx = c.tx;
        req.rx = c.rx;
        Bytes rec = req.Record(false);
        if (c.rxPtr) rec.Ptr(32, req.rxBuf.data());
        if (c.txPtr) rec.Ptr(40, req.txBuf.data());
        const uint64_t before = qx::plat::testing::AllocCalls();
        EXPECT_EQ(Pt(QX_PT_ISTWI, rec), QX_ERR_NULL_DATA_PTR);
        EXPECT_EQ(qx::plat::testing::AllocCalls(), before);
        EXPECT_EQ(FrameCount(), 0u);
        EXPECT_EQ(CountInLog("QX_SendISTWIReadWritePassthru: Exit Failed QX_ERR_NULL_DATA_PTR \n"), ++refusals);
    }
    // A null pointer with a zero length is fine.
    Istwi none;
    Bytes rec = none.Record(false);
    (void)Pt(QX_PT_ISTWI, rec);
    EXPECT_EQ(FrameCount(), 1u);
}

}  // namespace
}  // namespace qxpt
