// SMP pass-through (commands 1 and 5, and the topology entry): the frame at
// its table offsets in both record layouts, the response copied back, and the
// length limits.
#include "commands/passthrough.h"
#include "passthrough_fixture.h"
#include "transport/passthrough_frames.h"

namespace qxpt {
namespace {

// QX_SMP_REQUEST (layout 0) and QX_SMP_REQUEST_EXT (layout 1) at their
// public offsets; the request frame follows the response area.
struct Smp {
    int layout = 0;
    uint64_t sas = 0x5000C50012345678ull;
    uint8_t dir = 2;
    uint16_t timeout = 0;
    uint8_t phy = 0xFF;  // layout 1 only
    uint32_t responseLen = 0;
    std::vector<uint8_t> request;

    Bytes Record(uint8_t responseFill = 0) const {
        Bytes r(24 + responseLen + request.size(), 0);
        r.U64(0, sas);
        if (layout == 0) {
            r.U8(8, dir).U16(10, timeout).U8(12, phy);  // byte 12 is not part of this layout
        } else {
            r.U16(8, timeout).U8(10, dir).U8(12, phy);
        }
        r.U32(16, responseLen).U32(20, uint32_t(request.size()));
        r.Fill(24, responseLen, responseFill);
        for (size_t i = 0; i < request.size(); ++i) r.U8(24 + responseLen + i, request[i]);
        return r;
    }
    uint8_t Cmd() const { return layout == 0 ? QX_PT_SMP : QX_PT_SMP_EXT; }
};

const std::vector<uint8_t> kReportGeneral = {0x40, 0x00, 0x00, 0x00, 0, 0, 0, 0};
const std::vector<uint8_t> kDiscoverPhy3 = {0x40, 0x10, 0x00, 0x00, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0};

class SmpTest : public PassthroughTest {};

TEST_F(SmpTest, FrameBytesAtTheTableOffsets) {
    struct Case {
        const char* name;
        Smp req;
        uint8_t phyByte;
        uint16_t frameTimeout;
        uint32_t headerTimeout;
    } cases[] = {
        {"layout 0 report general", {0, 0x5000C50012345678ull, 2, 0, 0, 32, kReportGeneral}, 0, 180, 180},
        {"layout 0 ignores byte 12", {0, 0x1122334455667788ull, 2, 400, 9, 56, kDiscoverPhy3}, 0, 400, 400},
        {"layout 1 phy 5", {1, 0x500605B000000001ull, 2, 0, 5, 56, kDiscoverPhy3}, 11, 180, 180},
        {"layout 1 phy none", {1, 0x500605B000000001ull, 2, 20, 0xFF, 56, kDiscoverPhy3}, 0, 20, 180},
        {"layout 1 phy 200 wraps", {1, 0x500605B000000001ull, 2, 0, 200, 56, kDiscoverPhy3}, 0x91, 180, 180},
        {"layout 1 phy 0", {1, 0x500605B000000001ull, 2, 0, 0, 56, kDiscoverPhy3}, 1, 180, 180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->ClearFrames();
        Bytes rec = c.req.Record(0x77);
        (void)Pt(c.req.Cmd(), rec);
        Bytes b = Sent();
        const uint32_t resp = c.req.responseLen;
        const uint32_t reqLen = uint32_t(c.req.request.size());
        ASSERT_EQ(b.size(), 188u + resp + reqLen);
        EXPECT_EQ(b.u32(12), c.headerTimeout);
        EXPECT_EQ(b.u32(24), resp + reqLen + 160);
        EXPECT_EQ(b.u8(kFrame + 0), 7u);
        EXPECT_EQ(b.u8(kFrame + 4), c.phyByte);
        EXPECT_EQ(b.u8(kFrame + 7), 2u);
        EXPECT_EQ(b.u16(kFrame + 16), 0x10u);
        EXPECT_EQ(b.u16(kFrame + 18), c.frameTimeout);
        EXPECT_EQ(b.u32(kFrame + 20), resp);
        EXPECT_EQ(b.u64(kFrame + 24), c.req.sas);
        EXPECT_EQ(b.u32(kFrame + 40), resp);
        EXPECT_EQ(b.u32(kFrame + 52), reqLen);
        EXPECT_EQ(AddrGap(b, kFrame + 44, kFrame + 32), resp) << "request area follows the response area";
        EXPECT_EQ(b.u32(kFrame + 48), b.u32(kFrame + 36)) << "one buffer, one high half";
        std::string bad;
        EXPECT_TRUE(b.AllZeroExcept(kFrame, kData,
                                    Range(kFrame, 1) + Range(kFrame + 4, 1) + Range(kFrame + 7, 1) +
                                        Range(kFrame + 16, 40),
                                    &bad))
            << bad;
        // The response area goes out zeroed, the request frame behind it.
        for (uint32_t i = 0; i < resp; ++i) ASSERT_EQ(b.u8(kData + i), 0u);
        EXPECT_EQ(b.Slice(kData + resp, reqLen), c.req.request);
    }
}

TEST_F(SmpTest, WithoutBothAreasNoSgeIsSentButTheRequestStillIs) {
    for (int layout : {0, 1}) {
        SCOPED_TRACE(layout);
        // Request only, and no response wanted (direction 0): the frame still
        // goes out with its bytes.
        Smp req{layout, 0x5000C500AAAAAAAAull, 0, 0, 0xFF, 0, kReportGeneral};
        sim_->ClearFrames();
        Bytes rec = req.Record();
        (void)Pt(req.Cmd(), rec);
        Bytes b = Sent();
        EXPECT_EQ(b.u8(kFrame + 7), 0u);
        std::string bad;
        EXPECT_TRUE(b.AllZeroExcept(kFrame + 32, kFrame + 56, {}, &bad)) << bad;
        EXPECT_EQ(b.Slice(kData, kReportGeneral.size()), kReportGeneral);

        // Response only: requestLen 0.
        Smp respOnly{layout, 0x5000C500AAAAAAAAull, 2, 0, 0xFF, 32, {}};
        sim_->ClearFrames();
        Bytes rec2 = respOnly.Record();
        (void)Pt(respOnly.Cmd(), rec2);
        Bytes b2 = Sent();
        EXPECT_EQ(b2.u8(kFrame + 7), 0u);
        EXPECT_EQ(b2.u32(kFrame + 20), 32u);
        EXPECT_TRUE(b2.AllZeroExcept(kFrame + 32, kFrame + 56, {}, &bad)) << bad;
    }
}

TEST_F(SmpTest, ReturnedLengthRules) {
    struct Case {
        uint32_t returned;
        uint32_t want;
    } cases[] = {{0, 56}, {57, 56}, {28, 28}, {56, 56}};
    for (int layout : {0, 1}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(layout) + "/" + std::to_string(c.returned));
            Smp req{layout, 0x5000C500AAAAAAAAull, 2, 0, 0xFF, 56, kDiscoverPhy3};
            Bytes rec = req.Record(0xEE);
            sim_->InjectFault(0, qx::sim::Fault::ReturnedLength(c.returned).ForFrameCommand(7));
            (void)Pt(req.Cmd(), rec);
            EXPECT_EQ(rec.u32(16), c.want);
            for (uint32_t i = 0; i < 56; ++i) ASSERT_EQ(rec.u8(24 + i), i < c.want ? 0 : 0xEE) << i;
            // The request frame is the caller's and stays as it was.
            EXPECT_EQ(rec.Slice(24 + 56, kDiscoverPhy3.size()), kDiscoverPhy3);
        }
    }
}

TEST_F(SmpTest, WithoutTheFromBitNothingIsCopiedBack) {
    Smp req{0, 0x5000C500AAAAAAAAull, 1, 0, 0xFF, 16, kReportGeneral};
    Bytes rec = req.Record(0xEE);
    sim_->InjectFault(0, qx::sim::Fault::ReturnedLength(4).ForFrameCommand(7));
    (void)Pt(QX_PT_SMP, rec);
    EXPECT_EQ(rec.u32(16), 16u);
    EXPECT_EQ(rec.u8(24), 0xEE);
}

// 188 + responseLen + requestLen must fit 32 bits: the literal test of the
// sum alone would allocate a few bytes and copy the request past them.
TEST_F(SmpTest, LengthsWhoseBufferWouldPass4GiBAreRefusedWithoutAllocating) {
    struct Case {
        uint32_t resp, req;
    } cases[] = {{0xFFFFFF00u, 0x80}, {0xFFFFFFFFu, 1}, {0x80, 0xFFFFFFC0u}, {0xFFFFFF44u, 0}};
    for (int layout : {0, 1}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.resp);
            Bytes rec(24 + 0x80, 0);
            rec.U32(16, c.resp).U32(20, c.req);
            const uint64_t before = qx::plat::testing::AllocCalls();
            EXPECT_EQ(Pt(layout == 0 ? QX_PT_SMP : QX_PT_SMP_EXT, rec.data(), 24), QX_ERR_INCORRECT_DATA_SIZE);
            EXPECT_EQ(qx::plat::testing::AllocCalls(), before);
        }
    }
    EXPECT_EQ(FrameCount(), 0u);
}

TEST_F(SmpTest, DataSizeBetweenHeaderAndWholeRecordIsRefused) {
    for (uint8_t cmd : {QX_PT_SMP, QX_PT_SMP_EXT}) {
        SCOPED_TRACE(int(cmd));
        Smp req{cmd == QX_PT_SMP ? 0 : 1, 0x5000C500AAAAAAAAull, 2, 0, 0xFF, 56, kDiscoverPhy3};
        Bytes whole = req.Record();
        Bytes part(whole.Slice(0, 30));
        EXPECT_EQ(Pt(cmd, part.data(), 30), QX_ERR_INCORRECT_DATA_SIZE);
        Bytes oneShort(whole.Slice(0, whole.size() - 1));
        EXPECT_EQ(Pt(cmd, oneShort.data(), uint32_t(oneShort.size())), QX_ERR_INCORRECT_DATA_SIZE);
        EXPECT_EQ(FrameCount(), 0u);
        EXPECT_NE(Pt(cmd, whole.data(), 24), QX_ERR_INCORRECT_DATA_SIZE);
        EXPECT_NE(Pt(cmd, whole), QX_ERR_INCORRECT_DATA_SIZE);
        EXPECT_EQ(FrameCount(), 2u);
        sim_->ClearFrames();
    }
}

TEST_F(SmpTest, RoutesTestSizeThenPointer) {
    for (uint8_t cmd : {QX_PT_SMP, QX_PT_SMP_EXT}) {
        EXPECT_EQ(Pt(cmd, nullptr, 23), QX_ERR_INCORRECT_DATA_SIZE);
        EXPECT_EQ(Pt(cmd, nullptr, 24), QX_ERR_NULL_DATA_PTR);
    }
    EXPECT_EQ(FrameCount(), 0u);
}

// The entry topology discovery uses: layouts 0 and 1 test size, then the
// pointer, then the record; any other layout only the pointer (and is read
// as the second layout).
TEST_F(SmpTest, TopologyEntry) {
    Smp req{1, 0x500605B000000009ull, 2, 0, 4, 56, kDiscoverPhy3};
    Bytes rec = req.Record();
    for (uint32_t layout : {0u, 1u}) {
        QX_CMD_PACKET small = qxtest::Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_SMP_EXT, ctrl_, nullptr, 23);
        EXPECT_EQ(qx::QX_SMPPassthru(&small, layout), QX_ERR_INCORRECT_DATA_SIZE);
        QX_CMD_PACKET null = qxtest::Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_SMP_EXT, ctrl_, nullptr, 24);
        EXPECT_EQ(qx::QX_SMPPassthru(&null, layout), QX_ERR_NULL_DATA_PTR);
        QX_CMD_PACKET part = qxtest::Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_SMP_EXT, ctrl_, rec.data(), 40);
        EXPECT_EQ(qx::QX_SMPPassthru(&part, layout), QX_ERR_INCORRECT_DATA_SIZE);
    }
    QX_CMD_PACKET null = qxtest::Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_SMP_EXT, ctrl_, nullptr, 0);
    EXPECT_EQ(qx::QX_SMPPassthru(&null, 2), QX_ERR_NULL_DATA_PTR);
    EXPECT_EQ(FrameCount(), 0u);

    QX_CMD_PACKET other = qxtest::Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_SMP_EXT, ctrl_, rec.data(), 0);
    (void)qx::QX_SMPPassthru(&other, 2);
    Bytes b = Sent();
    EXPECT_EQ(b.u8(kFrame + 4), 9u) << "read as the second layout: phy 4";
    EXPECT_EQ(b.u64(kFrame + 24), 0x500605B000000009ull);
}

}  // namespace
}  // namespace qxpt
