// STP pass-through (command 2): the frame at its table offsets, the FIS
// response and data copied back, and the order of the record tests.
#include "passthrough_fixture.h"
#include "transport/passthrough_frames.h"

namespace qxpt {
namespace {

// QX_STP_REQUEST at its public offsets.
struct Stp {
    uint8_t target = 0;
    uint8_t dir = 2;
    uint16_t timeout = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> fis = {0x27, 0x80, 0xEC};  // IDENTIFY DEVICE
    uint32_t fisLen = 20;
    uint32_t dataLen = 512;

    Bytes Record(uint8_t fill = 0) const {
        Bytes r(40 + fisLen + dataLen, fill);
        r.Fill(0, 40, 0);
        r.U8(0, target).U8(1, dir).U16(2, timeout).U32(4, flags);
        for (size_t i = 0; i < fis.size() && i < 20; ++i) r.U8(8 + i, fis[i]);
        r.U32(32, fisLen).U32(36, dataLen);
        return r;
    }
};

class StpTest : public PassthroughTest {};

TEST_F(StpTest, FrameBytesAtTheTableOffsets) {
    const std::vector<uint8_t> fullFis = {0x27, 0x80, 0x25, 0x00, 1, 2, 3, 0x40, 4, 5, 6, 0,
                                          8, 0, 0, 0, 0, 0, 0, 0x9C};
    struct Case {
        const char* name;
        Stp req;
        uint16_t flags;
        uint16_t frameTimeout;
        uint32_t headerTimeout;
    } cases[] = {
        {"identify: response and data", {3, 2, 0, 0xA5A5F00Du, {0x27, 0x80, 0xEC}, 20, 512}, 0x10, 180, 180},
        {"write, data only", {7, 1, 240, 0x1, fullFis, 0, 512}, 0x08, 240, 240},
        {"response only", {1, 0, 30, 0, {0x27, 0x80, 0xE7}, 20, 0}, 0, 30, 180},
        {"nothing", {2, 0, 0, 0, {0x27, 0x80, 0xE5}, 0, 0}, 0, 180, 180},
        {"both directions", {4, 3, 0, 7, fullFis, 16, 64}, 0x18, 180, 180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->ClearFrames();
        Bytes rec = c.req.Record(0x6B);
        (void)Pt(QX_PT_STP, rec);
        Bytes b = Sent();
        const uint32_t fl = c.req.fisLen, dl = c.req.dataLen;
        ASSERT_EQ(b.size(), 188u + fl + dl);
        EXPECT_EQ(b.u32(12), c.headerTimeout);
        EXPECT_EQ(b.u32(24), fl + dl + 160);
        EXPECT_EQ(b.u8(kFrame + 0), 8u);
        EXPECT_EQ(b.u8(kFrame + 4), c.req.target);
        EXPECT_EQ(b.u8(kFrame + 7), (fl != 0) + (dl != 0));
        EXPECT_EQ(b.u16(kFrame + 16), c.flags);
        EXPECT_EQ(b.u16(kFrame + 18), c.frameTimeout);
        EXPECT_EQ(b.u32(kFrame + 20), dl);
        std::vector<uint8_t> fis(20, 0);
        std::copy(c.req.fis.begin(), c.req.fis.end(), fis.begin());
        EXPECT_EQ(b.Slice(kFrame + 24, 20), fis);
        EXPECT_EQ(b.u32(kFrame + 44), c.req.flags);
        std::set<size_t> named = Range(kFrame, 1) + Range(kFrame + 4, 1) + Range(kFrame + 7, 1) +
                                 Range(kFrame + 16, 32);
        // Each area keeps its slot: a data-only request uses the second one.
        if (fl != 0) {
            EXPECT_EQ(b.u32(kFrame + 56), fl);
            named = named + Range(kFrame + 48, 12);
        }
        if (dl != 0) {
            EXPECT_EQ(b.u32(kFrame + 68), dl);
            named = named + Range(kFrame + 60, 12);
        }
        if (fl != 0 && dl != 0) {
            EXPECT_EQ(AddrGap(b, kFrame + 60, kFrame + 48), fl);
        }
        std::string bad;
        EXPECT_TRUE(b.AllZeroExcept(kFrame, kData, named, &bad)) << bad;
        // The FIS response area goes out zeroed; data only for direction bit 0.
        for (uint32_t i = 0; i < fl; ++i) ASSERT_EQ(b.u8(kData + i), 0u);
        const bool out = (c.req.dir & 1) != 0;
        for (uint32_t i = 0; i < dl; ++i) ASSERT_EQ(b.u8(kData + fl + i), out ? 0x6B : 0) << i;
    }
}

// The null test comes first, then the header size, and only then are the
// lengths inside the header read.
TEST_F(StpTest, RecordTestsInOrder) {
    EXPECT_EQ(Pt(QX_PT_STP, nullptr, 0), QX_ERR_NULL_DATA_PTR);
    EXPECT_EQ(Pt(QX_PT_STP, nullptr, 4096), QX_ERR_NULL_DATA_PTR);
    // 39 bytes: the lengths at 32 and 36 reach past what exists and must not be read.
    std::vector<uint8_t> shortRecord(39, 0xFF);
    EXPECT_EQ(Pt(QX_PT_STP, shortRecord.data(), 39), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(FrameCount(), 0u);

    Stp s;
    Bytes whole = s.Record();
    EXPECT_EQ(Pt(QX_PT_STP, whole.data(), 40), QX_ERR_INCORRECT_DATA_SIZE) << "STP needs the whole record";
    EXPECT_EQ(Pt(QX_PT_STP, whole.data(), uint32_t(whole.size() - 1)), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(FrameCount(), 0u);
    EXPECT_NE(Pt(QX_PT_STP, whole), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(FrameCount(), 1u);
}

TEST_F(StpTest, LengthsBeyond4GiBAreRefusedNotWrapped) {
    // 40 + 0xFFFFFFF0 + 0x20 wraps to 0x30 in 32 bits.
    Bytes rec(0x40, 0);
    rec.U32(32, 0xFFFFFFF0u).U32(36, 0x20);
    EXPECT_EQ(Pt(QX_PT_STP, rec.data(), 0x40), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(FrameCount(), 0u);
}

TEST_F(StpTest, BuilderRefusesABufferPast4GiBBeforeAllocating) {
    QX_STP_REQUEST r{};
    r.fisResponseLen = 0xFFFFFF00u;
    r.dataLen = 0x50;  // sum fits, 188 more does not
    uint64_t before = qx::plat::testing::AllocCalls();
    EXPECT_EQ(qx::SendSTP(ctrl_, &r), QX_ERR_INCORRECT_DATA_SIZE);
    r.dataLen = 0x200;  // the sum itself wraps
    EXPECT_EQ(qx::SendSTP(ctrl_, &r), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(qx::plat::testing::AllocCalls(), before);
    EXPECT_EQ(FrameCount(), 0u);
}

TEST_F(StpTest, ReturnedLengthRulesAndTheFisResponse) {
    struct Case {
        uint32_t returned;
        uint32_t want;
    } cases[] = {{0, 512}, {513, 512}, {100, 100}, {512, 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.returned);
        Stp s;
        Bytes rec = s.Record(0xEE);
        sim_->InjectFault(0, qx::sim::Fault::ReturnedLength(c.returned).ForFrameCommand(8));
        (void)Pt(QX_PT_STP, rec);
        EXPECT_EQ(rec.u32(36), c.want);
        for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(rec.u8(40 + i), 0u) << "FIS response " << i;
        for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(rec.u8(60 + i), i < c.want ? 0 : 0xEE) << i;
    }
}

TEST_F(StpTest, FisResponseComesBackWhateverTheDirection) {
    Stp s;
    s.dir = 1;
    s.dataLen = 8;
    Bytes rec = s.Record(0xEE);
    rec.U8(28, 0xEE);
    (void)Pt(QX_PT_STP, rec);
    for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(rec.u8(40 + i), 0u) << i;
    EXPECT_EQ(rec.u8(28), 0u) << "status";
    EXPECT_EQ(rec.u32(36), 8u);
    EXPECT_EQ(rec.u8(60), 0xEE) << "a write is not copied back";
}

}  // namespace
}  // namespace qxpt
