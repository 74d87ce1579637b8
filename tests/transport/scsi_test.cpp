// SCSI command pass-through (command 0): the frame at its table offsets, what
// comes back into the caller's record, and the record size rules.
#include "passthrough_fixture.h"

namespace qxpt {
namespace {

// QX_DCDB_REQUEST at its public offsets.
struct Dcdb {
    uint16_t target = 0;
    uint8_t isPd = 1;
    uint8_t lun = 0;
    uint8_t dir = 0;
    uint16_t timeout = 0;
    uint8_t cdbLength = 6;
    std::vector<uint8_t> cdb = {0x00, 0, 0, 0, 0, 0};
    uint32_t dataSize = 0;

    Bytes Record(uint8_t dataFill = 0) const {
        Bytes r(64 + dataSize, dataFill);
        r.Fill(0, 64, 0);
        r.U16(0, target).U8(2, isPd).U8(3, lun).U8(4, dir).U16(8, timeout).U8(11, cdbLength);
        for (size_t i = 0; i < cdb.size() && i < 16; ++i) r.U8(12 + i, cdb[i]);
        r.U32(60, dataSize);
        return r;
    }
};

struct FrameCase {
    const char* name;
    Dcdb req;
    uint8_t frameCommand;
    uint8_t cdbLength;
    uint16_t flags;
    uint16_t frameTimeout;
    uint32_t headerTimeout;
};

class ScsiTest : public PassthroughTest {};

TEST_F(ScsiTest, FrameBytesAtTheTableOffsets) {
    const FrameCase cases[] = {
        {"inquiry of a drive", {5, 1, 0, 2, 0, 6, {0x12, 0, 0, 0, 36, 0}, 36}, 4, 6, 0x10, 180, 180},
        {"write to a volume", {200, 0, 2, 1, 300, 10, {0x2A, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 512}, 3, 10, 0x08, 300, 300},
        {"no data, targetIsPd 2 is a volume", {0xFF, 2, 7, 0, 60, 6, {0, 0, 0, 0, 0, 0}, 0}, 3, 6, 0, 60, 180},
        {"cdb length 20 is sent as 16",
         {9, 1, 0, 2, 0, 20, {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 8}, 4, 16, 0x10, 180, 180},
        {"both directions", {1, 1, 0, 3, 0, 10, {0x3B, 0x02, 0, 0, 0, 0, 0, 0, 16, 0}, 16}, 4, 10, 0x18, 180, 180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->ClearFrames();
        Bytes rec = c.req.Record(0x5A);
        (void)Pt(QX_PT_SCSI, rec);
        Bytes b = Sent();
        const uint32_t n = c.req.dataSize;
        ASSERT_EQ(b.size(), 188u + n);
        EXPECT_EQ(b.u32(0), 28u);
        EXPECT_EQ(b.u32(12), c.headerTimeout);
        EXPECT_EQ(b.u32(24), n + 160);

        EXPECT_EQ(b.u8(kFrame + 0), c.frameCommand);
        EXPECT_EQ(b.u8(kFrame + 1), 32u);
        EXPECT_EQ(b.u8(kFrame + 4), uint8_t(c.req.target));
        EXPECT_EQ(b.u8(kFrame + 5), c.req.lun);
        EXPECT_EQ(b.u8(kFrame + 6), c.cdbLength);
        EXPECT_EQ(b.u8(kFrame + 7), n != 0 ? 1u : 0u);
        EXPECT_EQ(b.u16(kFrame + 16), c.flags);
        EXPECT_EQ(b.u16(kFrame + 18), c.frameTimeout);
        EXPECT_EQ(b.u32(kFrame + 20), n);
        EXPECT_NE(b.u32(kFrame + 24), 0u) << "sense address";
        EXPECT_EQ(b.u32(kFrame + 28), 0u) << "only the low half of the sense address is written";
        for (size_t i = 0; i < 16; ++i) {
            const uint8_t want = i < c.cdbLength && i < c.req.cdb.size() ? c.req.cdb[i] : 0;
            EXPECT_EQ(b.u8(kFrame + 32 + i), want) << "cdb byte " << i;
        }
        std::set<size_t> named = Range(kFrame + 0, 2) + Range(kFrame + 4, 4) + Range(kFrame + 16, 12) +
                                 Range(kFrame + 32, 16);
        if (n != 0) {
            // The SGE describes the data area, 32 bytes behind the sense area.
            EXPECT_EQ(AddrGap(b, kFrame + 48, kFrame + 24), 32u);
            EXPECT_EQ(b.u32(kFrame + 56), n);
            named = named + Range(kFrame + 48, 12);
        }
        std::string bad;
        EXPECT_TRUE(b.AllZeroExcept(kFrame, kData, named, &bad)) << bad;
        // Data goes out only for direction bit 0.
        const bool out = (c.req.dir & 1) != 0;
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(b.u8(kData + i), out ? 0x5A : 0) << "data byte " << i;
    }
}

TEST_F(ScsiTest, TargetAbove255IsRefusedBeforeAnythingIsSent) {
    Dcdb d;
    d.target = 256;
    Bytes rec = d.Record();
    EXPECT_EQ(Pt(QX_PT_SCSI, rec), QX_ERR_INVALID_PARAM);
    EXPECT_EQ(FrameCount(), 0u);
}

TEST_F(ScsiTest, SizeIsTestedBeforeThePointer) {
    EXPECT_EQ(Pt(QX_PT_SCSI, nullptr, 40), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(Pt(QX_PT_SCSI, nullptr, 64), QX_ERR_NULL_DATA_PTR);
    Bytes small(63);
    EXPECT_EQ(Pt(QX_PT_SCSI, small.data(), 63), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(FrameCount(), 0u);
}

// A dataSize of the header alone, or of the whole record, is taken; one in
// between contradicts the record's own dataSize and is refused before the
// builder could read past what the caller declared.
TEST_F(ScsiTest, DataSizeBetweenHeaderAndWholeRecordIsRefused) {
    Dcdb d;
    d.dir = 1;
    d.cdb = {0x3B, 0x02, 0, 0, 0, 0, 0, 2, 0, 0};
    d.cdbLength = 10;
    d.dataSize = 512;
    Bytes whole = d.Record(0x11);
    EXPECT_NE(Pt(QX_PT_SCSI, whole.data(), 64), QX_ERR_INCORRECT_DATA_SIZE);  // header only: the documented contract
    EXPECT_EQ(FrameCount(), 1u);
    sim_->ClearFrames();
    EXPECT_NE(Pt(QX_PT_SCSI, whole.data(), 64 + 512), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(FrameCount(), 1u);
    sim_->ClearFrames();

    // Exactly 100 bytes exist: the literal reading would copy 512 from them.
    Bytes shortBuf(whole.Slice(0, 100));
    EXPECT_EQ(Pt(QX_PT_SCSI, shortBuf.data(), 100), QX_ERR_INCORRECT_DATA_SIZE);
    Bytes oneShort(whole.Slice(0, 64 + 511));
    EXPECT_EQ(Pt(QX_PT_SCSI, oneShort.data(), 64 + 511), QX_ERR_INCORRECT_DATA_SIZE);
    // A record announcing 4 GiB of data: the whole size is computed in 64 bits.
    Bytes huge = Dcdb{}.Record();
    huge.U32(60, 0xFFFFFFFFu);
    EXPECT_EQ(Pt(QX_PT_SCSI, huge.data(), 65), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(FrameCount(), 0u);
}

TEST_F(ScsiTest, DataSizeThatCannotFitTheBufferIsRefusedWithoutAllocating) {
    Bytes rec = Dcdb{}.Record();
    rec.U32(60, 0xFFFFFF44u);  // 188 more passes 4 GiB
    const uint64_t before = qx::plat::testing::AllocCalls();
    EXPECT_EQ(Pt(QX_PT_SCSI, rec.data(), 64), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(qx::plat::testing::AllocCalls(), before);
    EXPECT_EQ(FrameCount(), 0u);
}

TEST_F(ScsiTest, AllocationFailureIsReported) {
    Dcdb d;
    d.dir = 2;
    d.dataSize = 36;
    Bytes rec = d.Record();
    qx::plat::testing::FailAllocOfSize(188 + 36, 1);
    EXPECT_EQ(Pt(QX_PT_SCSI, rec), QX_ERR_MEMORY_ALLOC_FAILED);
    EXPECT_EQ(FrameCount(), 0u);
}

// What the firmware reports as moved decides the caller's dataSize only when
// it lies in 1..dataSize; 0 and larger values keep the caller's length.
TEST_F(ScsiTest, ReturnedLengthRules) {
    struct Case {
        uint32_t returned;
        uint32_t wantSize;
    } cases[] = {{0, 36}, {37, 36}, {0xFFFFFFFFu, 36}, {20, 20}, {36, 36}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.returned);
        Dcdb d;
        d.dir = 2;
        d.cdb = {0x12, 0, 0, 0, 36, 0};
        d.dataSize = 36;
        Bytes rec = d.Record(0xEE);
        sim_->InjectFault(0, qx::sim::Fault::ReturnedLength(c.returned).ForFrameCommand(4));
        (void)Pt(QX_PT_SCSI, rec);
        EXPECT_EQ(rec.u32(60), c.wantSize);
        // The copy covers the kept length (the data area came back zeroed) and no more.
        for (uint32_t i = 0; i < 36; ++i) ASSERT_EQ(rec.u8(64 + i), i < c.wantSize ? 0 : 0xEE) << i;
    }
}

TEST_F(ScsiTest, WriteLeavesTheCallersLengthAlone) {
    Dcdb d;
    d.dir = 1;
    d.dataSize = 64;
    Bytes rec = d.Record(0x33);
    sim_->InjectFault(0, qx::sim::Fault::ReturnedLength(4).ForFrameCommand(4));
    (void)Pt(QX_PT_SCSI, rec);
    EXPECT_EQ(rec.u32(60), 64u);
    EXPECT_EQ(rec.u8(64 + 10), 0x33);
}

TEST_F(ScsiTest, SenseAndStatusAreWrittenBackEvenWithoutData) {
    Dcdb d;  // TEST UNIT READY, no data
    Bytes rec = d.Record();
    rec.Fill(28, 32, 0xEE).U8(10, 0xEE);
    (void)Pt(QX_PT_SCSI, rec);
    EXPECT_EQ(FrameCount(), 1u);
    for (size_t i = 0; i < 32; ++i) ASSERT_EQ(rec.u8(28 + i), 0u) << "sense byte " << i;
    EXPECT_EQ(rec.u8(10), 0u);
}

class ScsiLogTest : public PassthroughTest {
protected:
    void SetUp() override {
        qxtest::LibraryTest::SetUp();
        Start(true);
    }
};

// The request dump shows the header and the first data byte, and never more
// than the record holds.
TEST_F(ScsiLogTest, RequestDumpStopsAtTheRecord) {
    Bytes noData = Dcdb{}.Record();
    (void)Pt(QX_PT_SCSI, noData);
    EXPECT_EQ(CountInLog("psp Dump; Length: 64\n"), 1u);
    Dcdb d;
    d.dir = 2;
    d.dataSize = 8;
    Bytes withData = d.Record();
    (void)Pt(QX_PT_SCSI, withData);
    EXPECT_EQ(CountInLog("psp Dump; Length: 65\n"), 1u);
}

TEST_F(ScsiLogTest, ClampedCdbLengthIsLogged) {
    Dcdb d;
    d.cdbLength = 20;
    Bytes rec = d.Record();
    (void)Pt(QX_PT_SCSI, rec);
    EXPECT_EQ(CountInLog("SendDCDB: cdbLength 20 clamped to sizeof(pScsi->cdb)=16 (audit #240)\n"), 1u);
}

TEST_F(ScsiLogTest, SendDiagnosticDumpsTheOutgoingData) {
    Dcdb d;
    d.dir = 1;
    d.cdb = {0x1D, 0x10, 0, 0, 12, 0};
    d.dataSize = 12;
    Bytes rec = d.Record(0x42);
    (void)Pt(QX_PT_SCSI, rec);
    EXPECT_EQ(CountInLog("Threshold Out; Length: 12\n"), 1u);
}

}  // namespace
}  // namespace qxpt
