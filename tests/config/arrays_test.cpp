// Array information (configuration command 8): a table of configurations
// with the answer each must give, and the hostile records the walk must
// survive.
#include <string>
#include <vector>

#include "config/arrays.h"
#include "config/config_fixture.h"
#include "qxplat/testing.h"

namespace qxcfg {
namespace {

constexpr uint64_t kDrive = 1000000;

Arr Array(uint16_t ref, uint64_t size, size_t drives, uint16_t firstId = 0) {
    Arr a;
    a.ref = ref;
    a.driveSize = size;
    for (size_t i = 0; i < drives; ++i) a.members.push_back({static_cast<uint16_t>(firstId + i)});
    return a;
}
Ld Vol(uint8_t tid, std::vector<SpanDef> spans, uint8_t stripeExp = 0, uint8_t raid = 1) {
    Ld l;
    l.targetId = tid;
    l.raidLevel = raid;
    l.stripeExp = stripeExp;
    l.spans = std::move(spans);
    return l;
}

struct Case {
    std::string name;
    RawConfig cfg;
    uint16_t ref;
    uint8_t ldsPerArray;  // controller information byte 1928 (0: the library's default)
    uint64_t raw, used;
    std::vector<Seg> free;
    std::vector<Entry> lds;  // in the order the answer gives them
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
    std::vector<Case> cs;
    {
        Case c{"empty_array_is_one_segment", {}, 0, 0, 2 * kDrive, 0, {{0, kDrive}}, {}};
        c.cfg.arrays = {Array(0, kDrive, 2)};
        cs.push_back(c);
    }
    {
        // 3000 free blocks between two volumes, stripe 1024: rounded to 2048.
        Case c{"inner_gap_rounded_to_stripe", {}, 0, 0, 2 * kDrive, 2 * 30000,
               {{10000, 2048}, {33000, kDrive - 33000}}, {{1, 1, 0, 10000}, {2, 1, 13000, 20000}}};
        c.cfg.arrays = {Array(0, kDrive, 2)};
        c.cfg.lds = {Vol(2, {{13000, 20000, 0}}, 10), Vol(1, {{0, 10000, 0}}, 10)};
        cs.push_back(c);
    }
    {
        Case c{"inner_gap_of_2047_dropped", {}, 0, 0, kDrive, 20000, {{22047, kDrive - 22047}},
               {{1, 1, 0, 10000}, {2, 1, 12047, 10000}}};
        c.cfg.arrays = {Array(0, kDrive, 1)};
        c.cfg.lds = {Vol(1, {{0, 10000, 0}}), Vol(2, {{12047, 10000, 0}})};
        cs.push_back(c);
    }
    {
        Case c{"inner_gap_of_2048_kept", {}, 0, 0, kDrive, 20000, {{10000, 2048}, {22048, kDrive - 22048}},
               {{1, 1, 0, 10000}, {2, 1, 12048, 10000}}};
        c.cfg.arrays = {Array(0, kDrive, 1)};
        c.cfg.lds = {Vol(1, {{0, 10000, 0}}), Vol(2, {{12048, 10000, 0}})};
        cs.push_back(c);
    }
    {
        // The stripe (the last volume's) is 1024; the tail keeps its 1000 blocks.
        Case c{"tail_unrounded_and_short", {}, 0, 0, 3 * kDrive, 3 * (kDrive - 1000), {{kDrive - 1000, 1000}},
               {{4, 5, 0, kDrive - 1000}}};
        c.cfg.arrays = {Array(0, kDrive, 3)};
        c.cfg.lds = {Vol(4, {{0, kDrive - 1000, 0}}, 10, 5)};
        cs.push_back(c);
    }
    {
        // Full: no free segments, and the entries keep the table's order.
        Case c{"full_array_keeps_table_order", {}, 0, 0, 2 * kDrive, 2 * kDrive, {},
               {{2, 1, 500000, 500000}, {1, 1, 0, 500000}}};
        c.cfg.arrays = {Array(0, kDrive, 2)};
        c.cfg.lds = {Vol(2, {{500000, 500000, 0}}), Vol(1, {{0, 500000, 0}})};
        cs.push_back(c);
    }
    {
        Case c{"volumes_per_array_limit_reached", {}, 0, 2, kDrive, 20000, {}, {{1, 1, 0, 10000}, {2, 1, 10000, 10000}}};
        c.cfg.arrays = {Array(0, kDrive, 1)};
        c.cfg.lds = {Vol(1, {{0, 10000, 0}}), Vol(2, {{10000, 10000, 0}})};
        cs.push_back(c);
    }
    {
        // A volume with two spans on one array is one volume against the
        // limit of 2, and both spans hold data.
        Case c{"two_spans_on_one_array", {}, 0, 2, 2 * kDrive, 2 * 20000,
               {{10000, 40000}, {60000, kDrive - 60000}}, {{1, 1, 0, 10000}, {1, 1, 50000, 10000}}};
        c.cfg.arrays = {Array(0, kDrive, 2)};
        c.cfg.lds = {Vol(1, {{0, 10000, 0}, {50000, 10000, 0}})};
        cs.push_back(c);
    }
    {
        // A slot without its drive still counts in the array's drive count.
        Case c{"missing_member", {}, 0, 0, 3 * kDrive, 3 * 10000, {{10000, kDrive - 10000}}, {{7, 5, 0, 10000}}};
        c.cfg.arrays = {Array(0, kDrive, 3)};
        c.cfg.arrays[0].members[1] = Missing();
        c.cfg.lds = {Vol(7, {{0, 10000, 0}}, 0, 5)};
        cs.push_back(c);
    }
    {
        // A volume on two arrays appears in each with the span that lies there.
        Case c{"volume_on_two_arrays", {}, 1, 0, 2 * kDrive, 2 * 30000, {{30000, kDrive - 30000}},
               {{3, 1, 0, 30000}}};
        c.cfg.arrays = {Array(0, kDrive, 2), Array(1, kDrive, 2, 10)};
        c.cfg.lds = {Vol(3, {{0, 30000, 0}, {0, 30000, 1}})};
        cs.push_back(c);
    }
    {
        // Nested extents: the walk's position never moves back into volume 1.
        Case c{"nested_extents_gap_never_overlaps", {}, 0, 0, 40000, 10000 + 1000 + 8500 + 15000,
               {{20000, 5000}},
               {{1, 1, 0, 10000}, {2, 1, 2000, 1000}, {3, 1, 11500, 8500}, {4, 1, 25000, 15000}}};
        c.cfg.arrays = {Array(0, 40000, 1)};
        c.cfg.lds = {Vol(1, {{0, 10000, 0}}), Vol(2, {{2000, 1000, 0}}), Vol(3, {{11500, 8500, 0}}),
                     Vol(4, {{25000, 15000, 0}})};
        cs.push_back(c);
    }
    {
        // Overlapping extents whose gaps would leave used + free above the
        // capacity: the array offers nothing.
        Case c{"overlap_past_capacity_offers_nothing", {}, 0, 0, 100000, 90000, {},
               {{1, 1, 0, 60000}, {2, 1, 40000, 30000}}};
        c.cfg.arrays = {Array(0, 100000, 1)};
        c.cfg.lds = {Vol(1, {{0, 60000, 0}}), Vol(2, {{40000, 30000, 0}})};
        cs.push_back(c);
    }
    {
        // An extent whose end wraps past 2^64 would put the walk back at
        // block 89 and offer a tail over volume 1; it lies past the array, so
        // the array offers nothing.
        Case c{"extent_end_saturates", {}, 0, 0, 1000000, 1100, {},
               {{1, 1, 0, 1000}, {2, 1, UINT64_MAX - 10, 100}}};
        c.cfg.arrays = {Array(0, 1000000, 1)};
        c.cfg.lds = {Vol(1, {{0, 1000, 0}}), Vol(2, {{UINT64_MAX - 10, 100, 0}})};
        cs.push_back(c);
    }
    {
        Case c{"reference_not_found_is_success", {}, 9, 0, 0, 0, {}, {}};
        c.cfg.arrays = {Array(0, kDrive, 2)};
        cs.push_back(c);
    }
    {
        // Array records out of position: the used capacity takes the drive
        // count of the record reported (ref 0 at position 1, five drives),
        // not of the record at position 0.
        Case c{"used_capacity_from_reported_record", {}, 0, 0, 5 * kDrive, 5 * 1000, {{1000, kDrive - 1000}},
               {{1, 1, 0, 1000}}};
        c.cfg.arrays = {Array(1, kDrive, 2), Array(0, kDrive, 5, 20)};
        c.cfg.lds = {Vol(1, {{0, 1000, 0}})};
        cs.push_back(c);
    }
    {
        // driveCount 200 names 32 slots at most.
        Case c{"drive_count_clamped_to_32", {}, 0, 0, 32 * kDrive, 0, {{0, kDrive}}, {}};
        c.cfg.arrays = {Array(0, kDrive, 2)};
        c.cfg.arrays[0].driveCount = 200;
        cs.push_back(c);
    }
    {
        // spanCount 9: a ninth span would be read out of the next record,
        // whose first 24 bytes read as an empty span on array 0.
        Case c{"span_count_clamped_to_8", {}, 0, 0, kDrive, 8 * 100, {{800, kDrive - 800}}, {}};
        c.cfg.arrays = {Array(0, kDrive, 1)};
        Ld l = Vol(1, {});
        for (uint64_t s = 0; s < 8; ++s) {
            l.spans.push_back({s * 100, 100, 0});
            c.lds.push_back({1, 1, s * 100, 100});
        }
        l.spanCount = 9;
        Ld next = Vol(0, {{kDrive, 0, 1}});
        next.targetId = 0;
        c.cfg.lds = {l, next};
        cs.push_back(c);
    }
    {
        // 40 volumes 3000 blocks apart (stripe 1): the first 32 gaps only, no tail.
        Case c{"thirty_two_segments_at_most", {}, 0, 255, kDrive, 40 * 1000, {}, {}};
        c.cfg.arrays = {Array(0, kDrive, 1)};
        for (uint8_t t = 0; t < 40; ++t) {
            const uint64_t start = 3000 + uint64_t{t} * 4000;
            c.cfg.lds.push_back(Vol(t, {{start, 1000, 0}}));
            c.lds.push_back({t, 1, start, 1000});
            if (c.free.size() < 32) c.free.push_back({t == 0 ? 0 : start - 3000, 3000});
        }
        cs.push_back(c);
    }
    return cs;
}

class ArrayTable : public ConfigTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ArrayTable, AnswersAsExpected) {
    const Case& c = GetParam();
    StartWith([&](qx::sim::Controller& ctl) { ctl.Firmware().SetVolumesPerArray(c.ldsPerArray); });
    Serve(c.cfg);
    const ArrayInfo a = Info(c.ref);
    EXPECT_EQ(a.rawCapacity(), c.raw);
    EXPECT_EQ(a.usedCapacity(), c.used);
    EXPECT_EQ(a.Free(), c.free);
    EXPECT_EQ(a.Lds(), c.lds);
    EXPECT_EQ(Get(a.raw, 304, 4), 0u);
    EXPECT_EQ(Get(a.raw, 824, 4), 0u);
    // The unused tail of the answer is zero, not what the buffer held.
    for (size_t i = 312 + 16 * a.freeCount(); i < 824; ++i) ASSERT_EQ(a.raw[i], 0) << i;
    if (c.raw != 0) {
        EXPECT_EQ(a.arrayRefField(), c.ref);
    } else {
        EXPECT_TRUE(a.arrayPartZero());
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, ArrayTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// ---- Hostile records ---------------------------------------------------------------

class ArrayHostile : public ConfigTest {};

TEST_F(ArrayHostile, SizeFieldBelowSixteenIsRefusedBeforeAllocating) {
    Start();
    RawConfig c;
    c.arrays = {Array(0, kDrive, 1)};
    c.sizeField = 12;
    Serve(c);
    // An allocation of the size field's 12 bytes would fail the command with
    // 0x8015; the size test comes first.
    qx::plat::testing::FailAllocOfSize(12, -1);
    uint32_t rv = 0;
    (void)Info(0, &rv);
    EXPECT_EQ(rv, 0x800Cu);
    EXPECT_EQ(FramesOf(kOpConfig), 1u);
}

TEST_F(ArrayHostile, SizeFieldAboveTheCapIsInvalidFirmwareData) {
    Start();
    RawConfig c;
    c.arrays = {Array(0, kDrive, 1)};
    c.sizeField = 0x7FFFFFF0;
    Serve(c);
    uint32_t rv = 0;
    (void)Info(0, &rv);
    EXPECT_EQ(rv, 0x8037u);
    EXPECT_EQ(FramesOf(kOpConfig), 1u);
}

TEST_F(ArrayHostile, TablesAreBoundByTheBytesReturned) {
    Start();
    // The header claims three arrays, but the size field (and so the read)
    // ends 8 bytes into the second: that array is not there.
    RawConfig c;
    c.arrays = {Array(0, kDrive, 1), Array(1, kDrive, 1, 5), Array(2, kDrive, 1, 9)};
    c.sizeField = 32 + 288 + 8;
    Serve(c);
    ArrayInfo a = Info(1);
    EXPECT_TRUE(a.arrayPartZero());
    EXPECT_EQ(a.freeCount(), 0u);
    a = Info(0);
    EXPECT_EQ(a.rawCapacity(), kDrive);

    // A firmware that returns fewer bytes than its size field says.
    RawConfig d;
    d.arrays = {Array(0, kDrive, 1), Array(1, kDrive, 1, 5)};
    std::vector<uint8_t> bytes = d.Bytes();
    Put(bytes, 0, 64 * 1024, 4);
    ServeBytes(bytes);
    a = Info(1);
    EXPECT_EQ(a.rawCapacity(), kDrive);
    EXPECT_EQ(Get(a.raw, 10, 2), 1u);
}

TEST_F(ArrayHostile, ConfigurationReadFailureIsPassedOn) {
    Start();
    sim_->InjectFault(0, qx::sim::Fault::FirmwareStatus(0x03).ForOpcode(kOpConfig));
    uint32_t rv = 0;
    const ArrayInfo a = Info(0, &rv);
    EXPECT_EQ(rv, 0x03u);
    // The command zeroes its answer first.
    for (size_t i = 0; i < 6976; ++i) ASSERT_EQ(a.raw[i], 0) << i;
}

TEST_F(ArrayHostile, SmallBufferIsRefusedUntouched) {
    Start();
    std::vector<uint8_t> b(6975, 0x5A);
    EXPECT_EQ(Cmd(QX_CONFIG_CMD_TYPE, QX_CFG_GET_ARRAY_INFO, b.data(), 6975), 0x800Cu);
    for (uint8_t v : b) ASSERT_EQ(v, 0x5A);
    EXPECT_EQ(Cmd(QX_CONFIG_CMD_TYPE, QX_CFG_GET_ARRAY_INFO, nullptr, 6976), 0x800Bu);
    EXPECT_TRUE(sim_->Frames().empty());
}

TEST_F(ArrayHostile, FailedControllerInformationUsesSixteenVolumesPerArray) {
    Start();
    RawConfig c;
    c.arrays = {Array(0, kDrive, 1)};
    for (uint8_t t = 0; t < 16; ++t) c.lds.push_back(Vol(t, {{uint64_t{t} * 1000, 1000, 0}}));
    Serve(c);
    EXPECT_EQ(Info(0).freeCount(), 0u);  // 16 volumes: full by the default
    c.lds.pop_back();
    Serve(c);
    sim_->InjectFault(0, qx::sim::Fault::FirmwareStatus(0x03).ForOpcode(0x01010000));
    EXPECT_EQ(Info(0).Free(), (std::vector<Seg>{{15000, kDrive - 15000}}));
}

TEST_F(ArrayHostile, ClampedCountsAreLoggedAsErrors) {
    EnableFullLog();
    StartWith([](qx::sim::Controller&) {}, true);
    RawConfig c;
    c.arrays = {Array(0, kDrive, 2)};
    c.arrays[0].driveCount = 200;
    Ld l = Vol(4, {{0, 100, 0}});
    l.spanCount = 9;
    c.lds = {l};
    c.ldCount = 7;
    Serve(c);
    (void)Info(0);
    const std::string log = Log();
    EXPECT_NE(log.find("array 0x0 driveCount 200 clamped to 32"), std::string::npos) << log;
    EXPECT_NE(log.find("volume 0x4 spanCount 9 clamped to 8"), std::string::npos);
    EXPECT_NE(log.find("volumes 1 of 7"), std::string::npos);
}

// ---- The block size of a volume's drives ------------------------------------------
// Drive 4 (4096-byte blocks) is the volume's; drive 7 (520) has the volume's
// target id as its device id, and answers only when no volume has that id.

enum class Fault { None, FirmwareStatus, ConfigBuffer };

struct BlockCase {
    std::string name;
    RawConfig cfg;
    Fault fault;
    uint32_t status;
    uint16_t blockSize;  // on success
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

std::vector<BlockCase> BlockCases() {
    Arr onDrive4 = Array(0, kDrive, 1, 4);
    const Ld vol7 = Vol(7, {{0, 1000, 0}}), vol1 = Vol(1, {{0, 1000, 0}});
    std::vector<BlockCase> cs;
    cs.push_back({"first_drive_of_the_volume", {}, Fault::None, 0, 4096});
    cs.back().cfg.arrays = {onDrive4};
    cs.back().cfg.lds = {vol7};
    cs.push_back({"no_volume_has_the_id", {}, Fault::None, 0, 520});
    cs.back().cfg.arrays = {onDrive4};
    cs.back().cfg.lds = {vol1};
    // The volume is there, but names no array: its drives are unknown.
    cs.push_back({"volume_on_no_array", {}, Fault::None, QX_ERR_INVALID_PARAM, 0});
    cs.back().cfg.arrays = {onDrive4};
    cs.back().cfg.lds = {Vol(7, {{0, 1000, 5}})};
    // The record ends after volume 1 of two: volume 7 may be the one cut off.
    cs.push_back({"volume_table_cut_short", {}, Fault::None, QX_ERR_INVALID_PARAM, 0});
    cs.back().cfg.arrays = {onDrive4};
    cs.back().cfg.lds = {vol1, vol7};
    cs.back().cfg.sizeField = 32 + 288 + 256;
    cs.push_back({"configuration_read_fails", {}, Fault::FirmwareStatus, 0x03, 0});
    cs.back().cfg.arrays = {onDrive4};
    cs.back().cfg.lds = {vol7};
    cs.push_back({"configuration_buffer_not_allocated", {}, Fault::ConfigBuffer, QX_ERR_MEMORY_ALLOC_FAILED, 0});
    cs.back().cfg.arrays = {onDrive4};
    cs.back().cfg.lds = {vol7};
    return cs;
}

class BlockSizeOfVolume : public ConfigTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockSizeOfVolume, OnlyAnIdNoVolumeHasIsTakenAsADrive) {
    const BlockCase& c = GetParam();
    StartWith([](qx::sim::Controller& ctl) {
        for (uint16_t dev : {4, 7}) {
            qx::sim::Drive d;
            d.deviceId = dev;
            d.blockSize = dev == 4 ? 4096 : 520;
            d.rawSize = 1u << 30;
            ctl.Firmware().Model().drives.push_back(d);
        }
    });
    Serve(c.cfg);
    if (c.fault == Fault::FirmwareStatus)
        sim_->InjectFault(0, qx::sim::Fault::FirmwareStatus(0x03).ForOpcode(kOpConfig).Always());
    if (c.fault == Fault::ConfigBuffer) qx::plat::testing::FailAllocOfSize(c.cfg.Bytes().size(), -1);
    uint16_t bs = 0xBEEF;
    EXPECT_EQ(qx::GetUserDataBlockSizeOfPDinLD(id_, 7, &bs), c.status);
    qx::plat::testing::ResetAllocFaults();
    EXPECT_EQ(bs, c.status == 0 ? c.blockSize : 0xBEEF);
    // A failure reads no drive's information at all.
    EXPECT_EQ(FramesOf(0x02020000), c.status == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Lookups, BlockSizeOfVolume, ::testing::ValuesIn(BlockCases()),
                         [](const ::testing::TestParamInfo<BlockCase>& i) { return i.param.name; });

}  // namespace
}  // namespace qxcfg
