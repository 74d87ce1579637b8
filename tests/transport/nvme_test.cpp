// NVMe pass-through (command 4): the frame and the encapsulation area at
// their table offsets, the caps on the command and error response, and the
// record tests.
#include "passthrough_fixture.h"

namespace qxpt {
namespace {

// QX_NVME_REQUEST at its public offsets.
struct Nvme {
    uint16_t device = 0x0102;
    uint8_t dir = 2;
    uint16_t timeout = 0;
    uint16_t cmdLen = 64;
    uint16_t control = 0;
    uint16_t errAlloc = 16;
    uint32_t dataSize = 4096;

    Bytes Record(uint8_t fill = 0) const {
        Bytes r(228 + dataSize, fill);
        r.Fill(0, 228, 0);
        r.U16(0, device).U8(2, dir).U16(6, timeout).U16(8, cmdLen).U16(138, control).U16(140, errAlloc);
        // A recognisable command, all 128 bytes, so that only cmdLen of them may travel.
        for (size_t i = 0; i < 128; ++i) r.U8(10 + i, uint8_t(0x80 + i));
        r.Fill(142, 32, 0xCC).Fill(176, 48, 0xDD);
        r.U32(224, dataSize);
        return r;
    }
};

class NvmeTest : public PassthroughTest {};

TEST_F(NvmeTest, FrameAndEncapsulationAtTheTableOffsets) {
    struct Case {
        const char* name;
        Nvme req;
        uint16_t flags;
        uint16_t frameTimeout;
        uint32_t headerTimeout;
    } cases[] = {
        {"identify read", {0x0102, 2, 0, 64, 0x1234, 16, 4096}, 0x10, 180, 180},
        {"write", {7, 1, 500, 64, 0, 32, 512}, 0x08, 500, 500},
        {"no data", {9, 0, 5, 128, 0xFFFF, 0, 0}, 0, 5, 180},
        {"short command", {9, 2, 0, 1, 0, 32, 8}, 0x10, 180, 180},
        {"no command bytes", {9, 2, 0, 0, 0, 0, 8}, 0x10, 180, 180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->ClearFrames();
        Bytes rec = c.req.Record(0x3C);
        (void)Pt(QX_PT_NVME, rec);
        Bytes b = Sent();
        const uint32_t n = c.req.dataSize;
        ASSERT_EQ(b.size(), 400u + n);
        EXPECT_EQ(b.u32(12), c.headerTimeout);
        EXPECT_EQ(b.u32(24), n + 212 + 160);
        EXPECT_EQ(b.u8(kFrame + 0), 9u);
        EXPECT_EQ(b.u16(kFrame + 4), c.req.device);
        EXPECT_EQ(b.u8(kFrame + 7), n != 0 ? 2u : 1u);
        EXPECT_EQ(b.u16(kFrame + 16), c.flags);
        EXPECT_EQ(b.u16(kFrame + 18), c.frameTimeout);
        EXPECT_EQ(b.u16(kFrame + 20), c.req.control);
        EXPECT_EQ(b.u32(kFrame + 24), n);
        EXPECT_EQ(b.u32(kFrame + 36), 212u);
        std::set<size_t> named = Range(kFrame, 1) + Range(kFrame + 4, 2) + Range(kFrame + 7, 1) +
                                 Range(kFrame + 16, 24);
        if (n != 0) {
            EXPECT_EQ(b.u32(kFrame + 48), n);
            EXPECT_EQ(AddrGap(b, kFrame + 40, kFrame + 28), 212u) << "data behind the encapsulation area";
            named = named + Range(kFrame + 40, 12);
        }
        std::string bad;
        EXPECT_TRUE(b.AllZeroExcept(kFrame, kData, named, &bad)) << bad;

        // Encapsulation area, 188..399.
        EXPECT_EQ(b.u8(188), 1u);
        EXPECT_EQ(b.u8(189), uint8_t(c.req.cmdLen));
        EXPECT_EQ(b.u8(190), uint8_t(c.req.errAlloc));
        EXPECT_EQ(b.u8(191), 48u);
        for (size_t i = 0; i < 128; ++i)
            ASSERT_EQ(b.u8(192 + i), i < c.req.cmdLen ? uint8_t(0x80 + i) : 0) << "command byte " << i;
        EXPECT_TRUE(b.AllZeroExcept(320, 400, {}, &bad)) << "error areas go out zeroed: " << bad;
        const bool out = (c.req.dir & 1) != 0;
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(b.u8(400 + i), out ? 0x3C : 0) << i;
    }
}

TEST_F(NvmeTest, OversizedCommandOrErrorAreaIsRefusedBeforeAllocating) {
    Nvme longCmd;
    longCmd.cmdLen = 129;
    Nvme longErr;
    longErr.errAlloc = 33;
    for (const Nvme& n : {longCmd, longErr}) {
        Bytes rec = n.Record();
        const uint64_t before = qx::plat::testing::AllocCalls();
        EXPECT_EQ(Pt(QX_PT_NVME, rec), QX_ERR_INCORRECT_DATA_SIZE);
        EXPECT_EQ(qx::plat::testing::AllocCalls(), before);
    }
    Bytes header(Nvme{}.Record().Slice(0, 228));
    header.U32(224, 0xFFFFFF30u);  // 212 more fits, 188 after that does not
    EXPECT_EQ(Pt(QX_PT_NVME, header), QX_ERR_INCORRECT_DATA_SIZE);
    header.U32(224, 0xFFFFFFF0u);  // 212 more already wraps
    EXPECT_EQ(Pt(QX_PT_NVME, header), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(FrameCount(), 0u);
}

TEST_F(NvmeTest, RecordTestsInOrder) {
    EXPECT_EQ(Pt(QX_PT_NVME, nullptr, 40), QX_ERR_NULL_DATA_PTR) << "the pointer is tested first";
    Bytes rec = Nvme{}.Record();
    EXPECT_EQ(Pt(QX_PT_NVME, rec.data(), 227), QX_ERR_INCORRECT_DATA_SIZE);
    // Between the header and the whole record: the caller contradicts itself.
    Bytes part(rec.Slice(0, 300));
    EXPECT_EQ(Pt(QX_PT_NVME, part), QX_ERR_INCORRECT_DATA_SIZE);
    Bytes oneShort(rec.Slice(0, rec.size() - 1));
    EXPECT_EQ(Pt(QX_PT_NVME, oneShort), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(FrameCount(), 0u);
    EXPECT_NE(Pt(QX_PT_NVME, rec.data(), 228), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_NE(Pt(QX_PT_NVME, rec), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(FrameCount(), 2u);
}

TEST_F(NvmeTest, AllocationFailureIsReported) {
    Bytes rec = Nvme{}.Record();
    qx::plat::testing::FailAllocOfSize(400 + 4096, 1);
    EXPECT_EQ(Pt(QX_PT_NVME, rec), QX_ERR_MEMORY_ALLOC_FAILED);
    EXPECT_EQ(FrameCount(), 0u);
}

class NvmeLogTest : public PassthroughTest {
protected:
    void SetUp() override {
        qxtest::LibraryTest::SetUp();
        Start(true);
    }
};

// The write dumps show at most the data that exists.
TEST_F(NvmeLogTest, WriteDumpsStopAtTheData) {
    Nvme w;
    w.dir = 1;
    w.dataSize = 16;
    Bytes rec = w.Record(0x21);
    (void)Pt(QX_PT_NVME, rec);
    EXPECT_EQ(CountInLog("Write data pPCIe->data; Length: 16\n"), 1u);
    EXPECT_EQ(CountInLog("Write data pTviIoctl->dataBuffer + pNVMeEncapLen; Length: 16\n"), 1u);
    EXPECT_EQ(CountInLog("NVMe encap request pTviIoctl->dataBuffer; Length: 212\n"), 1u);

    Nvme big;
    big.dir = 1;
    big.dataSize = 1024;
    Bytes rec2 = big.Record(0x21);
    (void)Pt(QX_PT_NVME, rec2);
    EXPECT_EQ(CountInLog("Write data pPCIe->data; Length: 212\n"), 1u);
}

}  // namespace
}  // namespace qxpt
