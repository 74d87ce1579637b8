// Devices that answer badly, through the controller's frame overrides: sense
// lengths beyond the sense area, returned lengths of 0 and beyond the
// request, short responses, and output fields written back whatever the
// status. The override writes the frame and the data area as the firmware
// would; what the library makes of it is read from the caller's record.
#include <algorithm>
#include <cstddef>

#include "passthrough_fixture.h"

namespace qxpt {
namespace {

using qx::sim::FrameCall;

// Frame offsets the overrides answer in (written from the frame tables).
constexpr size_t kSenseInFrame = 128;  // IOCTL byte 156

void Le32(std::span<uint8_t> b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
void Le16(std::span<uint8_t> b, size_t off, uint16_t v) {
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}

Bytes DcdbRead(uint32_t n, uint8_t cdb0 = 0x12) {
    Bytes r(64 + n, 0xEE);
    r.Fill(0, 64, 0).U16(0, 4).U8(2, 1).U8(4, 2).U8(11, 6).U8(12, cdb0).U8(16, uint8_t(n)).U32(60, n);
    return r;
}

class HostileTest : public PassthroughTest {
protected:
    void SetUp() override {
        qxtest::LibraryTest::SetUp();
        Start(true);
    }
};

// CHECK CONDITION with a sense length of 255: the record gets the 32 bytes
// of the sense area, and the sense dump stops there.
TEST_F(HostileTest, SenseLengthBeyondTheSenseArea) {
    Ctrl().OnFrame(4, [](FrameCall& call) -> uint8_t {
        call.frame[1] = 255;
        call.frame[3] = 0x02;
        for (size_t i = 0; i < 32; ++i) call.frame[kSenseInFrame + i] = uint8_t(0x70 + i);
        Le32(call.frame, 20, 0);
        return 0;
    });
    Bytes rec = DcdbRead(36);
    EXPECT_EQ(Pt(QX_PT_SCSI, rec), 0u);
    EXPECT_EQ(rec.u8(10), 0x02);
    for (size_t i = 0; i < 32; ++i) ASSERT_EQ(rec.u8(28 + i), uint8_t(0x70 + i)) << i;
    EXPECT_EQ(rec.u32(60), 36u) << "data length untouched by the sense";
    EXPECT_EQ(CountInLog("Request Sense; Length: 32\n"), 1u);
    EXPECT_EQ(CountInLog("Request Sense; Length: 255\n"), 0u);
}

// Sense and status come back even when the firmware fails the frame.
TEST_F(HostileTest, OutputFieldsWrittenBackOnFailure) {
    Ctrl().OnFrame(3, [](FrameCall& call) -> uint8_t {
        call.frame[3] = 0x08;  // BUSY
        call.frame[kSenseInFrame] = 0x70;
        call.frame[kSenseInFrame + 2] = 0x02;
        return 0x2D;  // some firmware failure
    });
    Bytes rec = DcdbRead(8);
    rec.U8(2, 0);  // a volume
    EXPECT_EQ(Pt(QX_PT_SCSI, rec), 0x2Du);
    EXPECT_EQ(rec.u8(10), 0x08);
    EXPECT_EQ(rec.u8(28), 0x70);
    EXPECT_EQ(rec.u8(30), 0x02);
}

TEST_F(HostileTest, ScsiReturnedLengths) {
    struct Case {
        uint32_t returned;
        uint32_t want;
    } cases[] = {{0, 64}, {65, 64}, {0xFFFFFFFFu, 64}, {12, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.returned);
        Ctrl().OnFrame(4, [c](FrameCall& call) -> uint8_t {
            // The device writes the whole area it was given, and more than it says.
            std::fill(call.data.begin(), call.data.end(), uint8_t(0x5C));
            Le32(call.frame, 20, c.returned);
            return 0;
        });
        Bytes rec = DcdbRead(64);
        EXPECT_EQ(Pt(QX_PT_SCSI, rec), 0u);
        EXPECT_EQ(rec.u32(60), c.want);
        for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(rec.u8(64 + i), i < c.want ? 0x5C : 0xEE) << i;
    }
}

// An expander answering DISCOVER with fewer bytes than asked: the record's
// response length shrinks and nothing past it is copied.
TEST_F(HostileTest, DiscoverResponseShorterThanAsked) {
    Ctrl().OnFrame(7, [](FrameCall& call) -> uint8_t {
        const uint32_t respLen = call.frame[20] | call.frame[21] << 8;
        std::fill(call.data.begin(), call.data.begin() + respLen, uint8_t(0));
        call.data[0] = 0x41;
        call.data[1] = 0x10;
        call.data[9] = 3;
        for (size_t i = 12; i < 28; ++i) call.data[i] = uint8_t(i);
        Le32(call.frame, 20, 28);
        call.frame[3] = 0;
        return 0;
    });
    Bytes rec(24 + 64 + 16, 0xEE);
    rec.Fill(0, 24, 0).U64(0, 0x500605B000000001ull).U8(8, 2).U32(16, 64).U32(20, 16);
    rec.Fill(24 + 64, 16, 0).U8(24 + 64, 0x40).U8(24 + 64 + 1, 0x10).U8(24 + 64 + 9, 3);
    EXPECT_EQ(Pt(QX_PT_SMP, rec), 0u);
    EXPECT_EQ(rec.u32(16), 28u);
    EXPECT_EQ(rec.u8(24), 0x41);
    EXPECT_EQ(rec.u8(24 + 27), 27);
    for (size_t i = 28; i < 64; ++i) ASSERT_EQ(rec.u8(24 + i), 0xEE) << i;
    EXPECT_EQ(rec.u8(9), 0u);
}

TEST_F(HostileTest, SmpStatusStoredInEachLayout) {
    Ctrl().OnFrame(7, [](FrameCall& call) -> uint8_t {
        call.frame[3] = 0x5A;
        return 0;
    });
    Bytes l0(24 + 8 + 8, 0);
    l0.U8(8, 2).U32(16, 8).U32(20, 8);
    EXPECT_EQ(Pt(QX_PT_SMP, l0), 0u);
    EXPECT_EQ(l0.u8(9), 0x5A);
    Bytes l1(24 + 8 + 8, 0);
    l1.U8(10, 2).U8(12, 0xFF).U32(16, 8).U32(20, 8);
    EXPECT_EQ(Pt(QX_PT_SMP_EXT, l1), 0u);
    EXPECT_EQ(l1.u8(11), 0x5A);
    EXPECT_EQ(l1.u8(9), 0u);
}

TEST_F(HostileTest, StpStatusAndFisResponse) {
    Ctrl().OnFrame(8, [](FrameCall& call) -> uint8_t {
        call.data[0] = 0x34;
        call.data[2] = 0x51;
        call.data[3] = 0x04;
        call.frame[3] = 0x51;
        Le32(call.frame, 20, 0);
        return 0;
    });
    Bytes rec(40 + 20 + 512, 0xEE);
    rec.Fill(0, 40, 0).U8(1, 2).Put(8, {0x27, 0x80, 0xEC}).U32(32, 20).U32(36, 512);
    EXPECT_EQ(Pt(QX_PT_STP, rec), 0u);
    EXPECT_EQ(rec.u8(28), 0x51);
    EXPECT_EQ(rec.u8(40), 0x34);
    EXPECT_EQ(rec.u8(42), 0x51);
    EXPECT_EQ(rec.u8(43), 0x04);
    EXPECT_EQ(rec.u32(36), 512u) << "returned 0 keeps the caller's length";
}

// NVMe's own rule: 0 sets the length to 0, more than asked keeps it; the
// completion entry never exceeds the caller's allocation, nor the reply 48.
TEST_F(HostileTest, NvmeLengthsAndErrorAreas) {
    struct Case {
        uint32_t returned;
        uint32_t want;
    } cases[] = {{0, 0}, {4097, 4096}, {512, 512}, {4096, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.returned);
        Ctrl().OnFrame(9, [c](FrameCall& call) -> uint8_t {
            // Encapsulation area at data 0; the firmware claims full areas.
            call.data[2] = 0xFF;
            call.data[3] = 0xFF;
            for (size_t i = 0; i < 32; ++i) call.data[132 + i] = uint8_t(0xC0 + i);
            for (size_t i = 0; i < 48; ++i) call.data[164 + i] = uint8_t(0x90 + i);
            std::fill(call.data.begin() + 212, call.data.end(), uint8_t(0x33));
            Le32(call.frame, 24, c.returned);
            return 0;
        });
        Bytes rec(228 + 4096, 0xEE);
        rec.Fill(0, 228, 0).U16(0, 3).U8(2, 2).U16(8, 64).U8(10, 0x06).U16(140, 16).U32(224, 4096);
        rec.Fill(142, 32, 0xEE).Fill(176, 48, 0xEE);
        EXPECT_EQ(Pt(QX_PT_NVME, rec), 0u);
        EXPECT_EQ(rec.u32(224), c.want);
        for (size_t i = 0; i < 32; ++i) ASSERT_EQ(rec.u8(142 + i), i < 16 ? uint8_t(0xC0 + i) : 0xEE) << i;
        for (size_t i = 0; i < 48; ++i) ASSERT_EQ(rec.u8(176 + i), uint8_t(0x90 + i)) << i;
        for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(rec.u8(228 + i), i < c.want ? 0x33 : 0xEE) << i;
    }
}

TEST_F(HostileTest, TwoWireReplyAndReceivedBytes) {
    Ctrl().OnFrame(10, [](FrameCall& call) -> uint8_t {
        // Reply area at IOCTL byte 352 (data 164); received bytes after the
        // 4 transmitted ones at IOCTL byte 484 (data 296).
        Le16(call.data, 164 + 14, 0x8001);
        Le32(call.data, 164 + 16, 0x31120000);
        call.data[164 + 22] = 0x07;
        Le16(call.data, 164 + 24, 4);
        Le16(call.data, 164 + 26, 6);
        for (size_t i = 0; i < 8; ++i) call.data[296 + i] = uint8_t(0xB0 + i);
        return 0x04;
    });
    std::vector<uint8_t> rx(8, 0xEE), tx = {1, 2, 3, 4};
    Bytes rec(128, 0);
    rec.U8(9, 2).U16(12, 4).U16(14, 8).Ptr(32, rx.data()).Ptr(40, tx.data());
    EXPECT_EQ(Pt(QX_PT_ISTWI, rec), 0x04u);
    EXPECT_EQ(rec.u16(114), 0x8001);
    EXPECT_EQ(rec.u32(116), 0x31120000u);
    EXPECT_EQ(rec.u8(112), 0x07);
    EXPECT_EQ(rec.u16(120), 4);
    EXPECT_EQ(rec.u16(122), 6);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(rx[i], uint8_t(0xB0 + i));
    EXPECT_EQ(CountInLog("QX_SendISTWIReadWritePassthru: Exit rval 0x4\n"), 1u);
}

// Direction 3 moves the data both ways: out before the frame is sent, back
// after it.
TEST_F(HostileTest, BothDirectionsCopyInAndOut) {
    std::vector<uint8_t> seen;
    auto answer = [&seen](size_t at, size_t n) {
        return [&seen, at, n](FrameCall& call) -> uint8_t {
            seen.assign(call.data.begin() + long(at), call.data.begin() + long(at + n));
            for (size_t i = 0; i < n; ++i) call.data[at + i] = uint8_t(~call.data[at + i]);
            return 0;
        };
    };
    Ctrl().OnFrame(4, answer(0, 16));
    Bytes dcdb = DcdbRead(16);
    dcdb.U8(4, 3).U8(12, 0x3B).Fill(64, 16, 0x0F);
    EXPECT_EQ(Pt(QX_PT_SCSI, dcdb), 0u);
    EXPECT_EQ(seen, std::vector<uint8_t>(16, 0x0F));
    for (size_t i = 0; i < 16; ++i) ASSERT_EQ(dcdb.u8(64 + i), 0xF0) << i;

    Ctrl().OnFrame(8, answer(20, 8));  // behind the 20-byte FIS response area
    Bytes stp(40 + 20 + 8, 0);
    stp.U8(1, 3).U32(32, 20).U32(36, 8).Fill(60, 8, 0x0F);
    EXPECT_EQ(Pt(QX_PT_STP, stp), 0u);
    EXPECT_EQ(seen, std::vector<uint8_t>(8, 0x0F));
    for (size_t i = 0; i < 8; ++i) ASSERT_EQ(stp.u8(60 + i), 0xF0) << i;

    Ctrl().OnFrame(9, answer(212, 8));  // behind the encapsulation area
    Bytes nvme(228 + 8, 0);
    nvme.U8(2, 3).U16(8, 64).U32(224, 8).Fill(228, 8, 0x0F);
    EXPECT_EQ(Pt(QX_PT_NVME, nvme), 0u);
    EXPECT_EQ(seen, std::vector<uint8_t>(8, 0x0F));
    for (size_t i = 0; i < 8; ++i) ASSERT_EQ(nvme.u8(228 + i), 0xF0) << i;
}

// The firmware resolves every scatter-gather entry against the IOCTL buffer
// the library handed over: each names exactly its area of the tables (an
// entry outside the buffer would fail the frame instead).
TEST_F(HostileTest, ScatterGatherEntriesNameTheAreasOfTheBuffer) {
    using Area = std::pair<std::ptrdiff_t, size_t>;  // offset in the IOCTL buffer, length
    std::vector<Area> areas;
    Area sense{-1, 0};
    auto record = [&](FrameCall& call) -> uint8_t {
        areas.clear();
        for (size_t i = 0; i < FrameCall::kMaxSges; ++i) {
            auto a = call.Area(i);
            areas.push_back(a.empty() ? Area{-1, 0} : Area{a.data() - call.buffer.data(), a.size()});
        }
        if (!call.sense.empty()) sense = {call.sense.data() - call.buffer.data(), call.sense.size()};
        return 0;
    };
    for (uint8_t cmd : {uint8_t(3), uint8_t(4), uint8_t(7), uint8_t(8), uint8_t(9), uint8_t(10)})
        Ctrl().OnFrame(cmd, record);
    const Area none{-1, 0};

    Bytes dcdb = DcdbRead(36);
    EXPECT_EQ(Pt(QX_PT_SCSI, dcdb), 0u);
    EXPECT_EQ(areas[0], Area(188, 36));
    EXPECT_EQ(sense, Area(156, 32));

    Bytes smp(24 + 56 + 16, 0);
    smp.U8(8, 2).U32(16, 56).U32(20, 16).U8(24 + 56, 0x40).U8(24 + 56 + 1, 0x10);
    EXPECT_EQ(Pt(QX_PT_SMP, smp), 0u);
    EXPECT_EQ(areas[0], Area(188, 56));
    EXPECT_EQ(areas[1], Area(188 + 56, 16));

    Bytes stp(40 + 20 + 512, 0);
    stp.U8(1, 2).U32(32, 20).U32(36, 512);
    EXPECT_EQ(Pt(QX_PT_STP, stp), 0u);
    EXPECT_EQ(areas[0], Area(188, 20));
    EXPECT_EQ(areas[1], Area(208, 512));
    Bytes stpData(40 + 512, 0);
    stpData.U8(1, 1).U32(36, 512);
    EXPECT_EQ(Pt(QX_PT_STP, stpData), 0u);
    EXPECT_EQ(areas[0], none);
    EXPECT_EQ(areas[1], Area(188, 512)) << "data alone keeps the second slot";

    Bytes nvme(228 + 4096, 0);
    nvme.U8(2, 2).U16(8, 64).U32(224, 4096);
    EXPECT_EQ(Pt(QX_PT_NVME, nvme), 0u);
    EXPECT_EQ(areas[0], Area(188, 212));
    EXPECT_EQ(areas[1], Area(400, 4096));

    std::vector<uint8_t> rx(8), tx(4);
    Bytes both(128, 0);
    both.U16(12, 4).U16(14, 8).Ptr(32, rx.data()).Ptr(40, tx.data());
    EXPECT_EQ(Pt(QX_PT_ISTWI, both), 0u);
    EXPECT_EQ(areas[0], Area(188, 292));
    EXPECT_EQ(areas[1], Area(480, 4));
    EXPECT_EQ(areas[2], Area(484, 8));
    Bytes readOnly(128, 0);
    readOnly.U16(14, 8).Ptr(32, rx.data());
    EXPECT_EQ(Pt(QX_PT_ISTWI, readOnly), 0u);
    EXPECT_EQ(areas[1], Area(480, 8));
    EXPECT_EQ(areas[2], none);
}

}  // namespace
}  // namespace qxpt
