// Enclosure status (commands 1 and 5): the two-call size protocol, entries
// against the scenario, and pages that would make a literal walk read the
// wrong elements, stale bytes or bytes that never arrived.
#include "enclosure_fixture.h"

namespace {

using namespace encltest;

class EnclStatus : public EnclosureTest {
protected:
    void Customise(Population& p) override {
        auto drive = [&](uint16_t id, uint8_t slot, uint16_t state) {
            qx::sim::Drive d;
            d.deviceId = id;
            d.rawSize = 1u << 30;
            d.vendor = "QXSIM";
            d.enclDeviceId = kEncl;
            d.slot = slot;
            d.state = state;
            p.drives.push_back(d);
        };
        drive(10, 0, QX_PD_STATE_ONLINE);
        drive(11, 1, QX_PD_STATE_REBUILD);
        drive(12, 3, QX_PD_STATE_FAILED);
        Enclosure& e = p.enclosures[0];
        e.ses.status[{kFan, 1}] = 2;
        e.ses.fanRpm[1] = 0;
        e.ses.reading[{kTemp, 1}] = 55;  // 75 on the wire: at the default high warning of 70
        e.ses.psOff = {1};
    }
    static uint32_t Code(const std::vector<uint8_t>& r, size_t entryAt) { return Le32(&r[entryAt + 4]); }
};

constexpr uint32_t kCompactSize = 28 + 8 * (12 + 2 + 3 + 2 + 1 + 1);

TEST_F(EnclStatus, TwoCallsFirstTheSizeThenTheEntries) {
    std::vector<uint8_t> hdr(28, 0xEE);
    uint32_t size = 0;
    ASSERT_EQ(Encl(QX_ENCL_GET_STATUS, kEncl, hdr, 0, 0, &size), 0u);
    EXPECT_EQ(size, kCompactSize);
    EXPECT_EQ(Le32(&hdr[0]), kCompactSize);
    const uint32_t counts[] = {12, 2, 3, 2, 1, 1};
    for (size_t g = 0; g < 6; ++g) EXPECT_EQ(Le32(&hdr[4 + 4 * g]), counts[g]) << g;
    for (const auto& c : Sent(0x1C)) EXPECT_NE(c.cdb[2], 2) << "page 2 read for a header-only call";

    std::vector<uint8_t> rec(size, 0xEE);
    ASSERT_EQ(Encl(QX_ENCL_GET_STATUS, kEncl, rec, 0, 0, &size), 0u);
    EXPECT_EQ(size, kCompactSize);
    // Slots from 28: the drives in them.
    EXPECT_EQ(Code(rec, 28 + 8 * 0), 1u);
    EXPECT_EQ(Code(rec, 28 + 8 * 1), 1u);
    EXPECT_EQ(Code(rec, 28 + 8 * 2), 5u);  // empty
    EXPECT_EQ(Code(rec, 28 + 8 * 3), 2u);  // failed drive
    EXPECT_EQ(rec[28 + 8 * 3 + 3] & 0x40, 0x40);  // fault sensed
    EXPECT_EQ(rec[28 + 8 * 5 + 1], 5);  // slot address
    // Power supplies from 28 + 8 x 12, fans after them, then temperatures.
    EXPECT_EQ(Code(rec, 124), 1u);
    EXPECT_EQ(Code(rec, 132), 7u);  // switched off
    EXPECT_EQ(rec[132 + 3] & 0x10, 0x10);
    EXPECT_EQ(Code(rec, 140), 1u);
    EXPECT_EQ(Code(rec, 148), 2u);  // the failed fan
    EXPECT_EQ(Code(rec, 164), 1u);
    EXPECT_EQ(rec[172 + 2], 75);  // 55 degrees C
    EXPECT_EQ(Code(rec, 172), 3u);
    EXPECT_EQ(Code(rec, 180), 1u);  // alarm
    EXPECT_EQ(Code(rec, 188), 1u);  // controller electronics
    // Status code is bits 0..3 of the first byte, whatever the other bits.
    for (size_t k = 0; k < 21; ++k) EXPECT_EQ(Code(rec, 28 + 8 * k), rec[28 + 8 * k] & 0x0Fu) << k;
}

TEST_F(EnclStatus, CommandErrors) {
    std::vector<uint8_t> small(27);
    EXPECT_EQ(Encl(QX_ENCL_GET_STATUS, kEncl, small), QX_ERR_INCORRECT_DATA_SIZE);
    std::vector<uint8_t> none;
    EXPECT_EQ(Encl(QX_ENCL_GET_STATUS, kEncl, none), QX_ERR_NULL_DATA_PTR);
    std::vector<uint8_t> ex(100);
    EXPECT_EQ(Encl(QX_ENCL_GET_STATUS_EX, kEncl, ex), QX_ERR_INCORRECT_DATA_SIZE);
}

// Two headers of one type: each element lies in its own header. Taking the
// count from one header and the offsets from another reads fan elements as
// power supplies.
TEST_F(EnclStatus, TwoHeadersOfOneTypeAreCountedAndLocatedTogether) {
    SetRaw(kEncl, 1, ConfigPage(4, {Descriptor(0, 3)}, {{kPs, 1}, {kFan, 2}, {kPs, 1}}));
    SetRaw(kEncl, 2, ElementPage(2, 4,
                                 {{0, 0, 0, 0}, {0x01, 0, 0, 0x20},                       // power supply 0
                                  {0, 0, 0, 0}, {0x02, 0, 0, 0x40}, {0x02, 0, 0, 0x40},  // two failed fans
                                  {0, 0, 0, 0}, {0x03, 0, 0, 0x20}}));                   // power supply 1
    std::vector<uint8_t> rec(2048, 0xEE);
    uint32_t size = 0;
    ASSERT_EQ(Encl(QX_ENCL_GET_STATUS, kEncl, rec, 0, 0, &size), 0u);
    EXPECT_EQ(Le32(&rec[8]), 2u);
    EXPECT_EQ(Le32(&rec[12]), 2u);
    EXPECT_EQ(size, 28u + 8 * 4);
    EXPECT_EQ(Code(rec, 28), 1u);
    EXPECT_EQ(Code(rec, 36), 3u);
    EXPECT_EQ(Code(rec, 44), 2u);
    EXPECT_EQ(Code(rec, 52), 2u);
}

// A status page shorter than the configuration promises: the elements that
// did not arrive count as missing and their entries are zero, not whatever
// the caller's buffer held.
TEST_F(EnclStatus, ElementsPastTheReceivedPageAreZero) {
    std::vector<uint8_t> page = ReadPage(kEncl, 2);
    ASSERT_EQ(page.size(), 8u + 4 * (8 + 24));
    page.resize(8 + 4 * 10);  // overall slot element and slots 0..8
    page[2] = 0;
    page[3] = uint8_t(page.size() - 4);
    SetRaw(kEncl, 2, page);
    std::vector<uint8_t> rec(2048, 0xEE);
    ASSERT_EQ(Encl(QX_ENCL_GET_STATUS, kEncl, rec), 0u);
    for (size_t k = 0; k < 9; ++k) EXPECT_NE(Code(rec, 28 + 8 * k), 0u) << k;
    EXPECT_TRUE(std::all_of(rec.begin() + 28 + 8 * 9, rec.begin() + kCompactSize, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(rec[kCompactSize], 0xEE) << "written past the record's size";

    // The same page announcing more than it carries is cut where it ends.
    page[3] = 0xFF;
    SetRaw(kEncl, 2, page);
    std::fill(rec.begin(), rec.end(), 0xEE);
    ASSERT_EQ(Encl(QX_ENCL_GET_STATUS, kEncl, rec), 0u);
    EXPECT_TRUE(std::all_of(rec.begin() + 28 + 8 * 9, rec.begin() + kCompactSize, [](uint8_t b) { return b == 0; }));
}

TEST_F(EnclStatus, GenerationChangeReadsThePairOnceMore) {
    std::vector<uint8_t> stale = ReadPage(kEncl, 2);
    stale[7] = 9;  // the configuration says 1
    SetRaw(kEncl, 2, stale, 1);
    sim_->ClearFrames();
    std::vector<uint8_t> rec(2048);
    ASSERT_EQ(Encl(QX_ENCL_GET_STATUS, kEncl, rec), 0u);
    size_t page1 = 0, page2 = 0;
    for (const auto& c : Sent(0x1C)) (c.cdb[2] == 1 ? page1 : page2) += 1;
    EXPECT_EQ(page2, 2u);
    EXPECT_EQ(page1, 4u);  // configuration and subenclosure count, twice
    EXPECT_EQ(Code(rec, 148), 2u);

    SetRaw(kEncl, 2, stale);
    EXPECT_EQ(Encl(QX_ENCL_GET_STATUS, kEncl, rec), QX_ERR_INVALID_FW_DATA);
    std::vector<uint8_t> ex(2048);
    EXPECT_EQ(Encl(QX_ENCL_GET_STATUS_EX, kEncl, ex), QX_ERR_INVALID_FW_DATA);
}

// More than 255 elements before a type: an 8-bit running total would wrap
// and locate the sensor among the power supplies.
TEST_F(EnclStatus, ElementTotalsPast255DoNotWrap) {
    SetRaw(kEncl, 1, ConfigPage(2, {Descriptor(0, 3)}, {{kPs, 200}, {kFan, 100}, {kTemp, 1}}));
    std::vector<std::vector<uint8_t>> elements;
    elements.push_back({0, 0, 0, 0});
    for (int i = 0; i < 200; ++i) elements.push_back({0x01, 0, 0, 0x20});
    elements.push_back({0, 0, 0, 0});
    for (int i = 0; i < 100; ++i) elements.push_back({0x01, 0, 0, 0x21});
    elements.push_back({0, 0, 0, 0});
    elements.push_back({0x02, 0, 90, 0x08});  // the only sensor: critical
    SetRaw(kEncl, 2, ElementPage(2, 2, elements));
    std::vector<uint8_t> rec(4096, 0xEE);
    uint32_t size = 0;
    ASSERT_EQ(Encl(QX_ENCL_GET_STATUS, kEncl, rec, 0, 0, &size), 0u);
    ASSERT_EQ(size, 28u + 8 * 301);
    const size_t temp = 28 + 8 * 300;
    EXPECT_EQ(Code(rec, temp), 2u);
    EXPECT_EQ(rec[temp + 2], 90);
}

TEST_F(EnclStatus, DeviceAndArraySlotsAndVendorTypes) {
    SetRaw(kEncl, 1, ConfigPage(1, {Descriptor(0, 3)}, {{kArraySlot, 2}, {kSlot, 2}, {0x80, 1}}));
    SetRaw(kEncl, 2, ElementPage(2, 1,
                                 {{0, 0, 0, 0}, {0x01, 0x80, 0, 0}, {0x01, 0x80, 0, 0},
                                  {0, 0, 0, 0}, {0x02, 0, 0, 0x40}, {0x03, 1, 0, 0},
                                  {0, 0, 0, 0}, {0x01, 0, 0, 0}}));
    std::vector<uint8_t> rec(2048, 0xEE);
    uint32_t size = 0;
    ASSERT_EQ(Encl(QX_ENCL_GET_STATUS, kEncl, rec, 0, 0, &size), 0u);
    EXPECT_EQ(size, 28u + 16);  // the vendor type adds nothing
    EXPECT_EQ(Le32(&rec[4]), 2u);
    EXPECT_EQ(Code(rec, 28), 2u);  // device slot elements over the array device slots
    EXPECT_EQ(Code(rec, 36), 3u);
}

TEST_F(EnclStatus, ExtendedRecord) {
    std::vector<uint8_t> hdr(132, 0xEE);
    uint32_t size = 0;
    ASSERT_EQ(Encl(QX_ENCL_GET_STATUS_EX, kEncl, hdr, 0, 0, &size), 0u);
    const uint32_t want = 132 + 8 * (12 + 2 + 3 + 2 + 1 + 1 + 2 + 1);
    EXPECT_EQ(size, want);
    const std::pair<int, int> counts[] = {{1, 12}, {2, 2}, {3, 3}, {4, 2}, {5, 0}, {6, 1}, {7, 1}, {18, 2}, {19, 1}, {23, 0}};
    for (auto [t, n] : counts) EXPECT_EQ(hdr[5 + t], n) << "type " << t;

    std::vector<uint8_t> rec(size, 0xEE);
    ASSERT_EQ(Encl(QX_ENCL_GET_STATUS_EX, kEncl, rec), 0u);
    const size_t volt = 132 + 8 * 21;  // after types 1..17
    // 12.00 V is 0x04B0, big-endian on the page, little-endian in the entry.
    EXPECT_EQ(rec[volt + 2], 0xB0);
    EXPECT_EQ(rec[volt + 3], 0x04);
    EXPECT_EQ(Code(rec, volt), 1u);
    EXPECT_EQ(Code(rec, 132 + 8 * 3), 2u);  // slot 3: failed drive
    EXPECT_EQ(Code(rec, 132 + 8 * (12 + 2 + 1)), 2u);  // fan 1
    // Current sensors are counted, not filled.
    EXPECT_TRUE(std::all_of(rec.begin() + volt + 16, rec.end(), [](uint8_t b) { return b == 0; }));
}

class SecondarySubenclosures : public EnclosureTest {
protected:
    void Customise(Population& p) override {
        Enclosure& e = p.enclosures[0];
        e.ses.arraySlots = true;
        e.ses.secondaries = {{1, 2, 1, 0, 0}, {0, 0, 0, 3, 0}};
        Enclosure& b = p.enclosures[1];
        b.ses.secondaries = {{0, 1, 0, 2, 0}};  // voltage sensors only there
    }
};

TEST_F(SecondarySubenclosures, SeveralSecondariesReportOnlySlots) {
    std::vector<uint8_t> rec(2048, 0xEE);
    uint32_t size = 0;
    ASSERT_EQ(Encl(QX_ENCL_GET_STATUS, kEncl, rec, 0, 0, &size), 0u);
    EXPECT_EQ(size, 28u + 8 * 12);
    EXPECT_EQ(Le32(&rec[4]), 12u);
    for (size_t g = 1; g < 6; ++g) EXPECT_EQ(Le32(&rec[4 + 4 * g]), 0u);
    std::vector<uint8_t> ex(2048, 0xEE);
    ASSERT_EQ(Encl(QX_ENCL_GET_STATUS_EX, kEncl, ex, 0, 0, &size), 0u);
    EXPECT_EQ(size, 132u + 8 * 12);  // only array device slots are counted; they get no entries
    EXPECT_EQ(ex[5 + 23], 12);
    EXPECT_EQ(ex[5 + 2], 0);
}

TEST_F(SecondarySubenclosures, TypesOfASecondaryOnlyAreNotReported) {
    std::vector<uint8_t> ex(2048, 0xEE);
    uint32_t size = 0;
    ASSERT_EQ(Encl(QX_ENCL_GET_STATUS_EX, kEnclBare, ex, 0, 0, &size), 0u);
    EXPECT_EQ(ex[5 + 18], 0);  // voltage sensors of the secondary
    EXPECT_EQ(ex[5 + 3], 1);   // the primary's own fan, not the secondary's
    EXPECT_EQ(size, 132u + 8 * (4 + 1 + 1 + 1));
    std::vector<uint8_t> th(32);
    EXPECT_EQ(Encl(QX_ENCL_GET_ELEMENT, kEnclBare, th, kVolt, 0), QX_ERR_INVALID_PARAM);
}

}  // namespace
