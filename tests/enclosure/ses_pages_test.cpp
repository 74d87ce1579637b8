// SES page access and the enclosure configuration record: what goes on the
// wire, the record at its byte offsets, and pages that lie about their own
// lengths.
#include "enclosure_fixture.h"

namespace {

using namespace encltest;

class SesPages : public EnclosureTest {};

TEST_F(SesPages, ConfigurationRecordAtItsOffsets) {
    std::vector<uint8_t> rec(2048, 0xEE);
    ASSERT_EQ(Encl(QX_ENCL_GET_CONFIG, kEncl, rec), 0u);
    // Page 1: 8 header + 40 descriptor + 8 x 4 headers + 120 text bytes.
    EXPECT_EQ(Le32(&rec[0]), 196u + 19);
    EXPECT_EQ(Le32(&rec[4]), 0u);    // vendor-specific bytes
    EXPECT_EQ(Le32(&rec[8]), 32u);   // eight type headers
    EXPECT_EQ(Le32(&rec[12]), 120u);
    EXPECT_EQ(rec[16], 1);
    EXPECT_EQ(rec[17], 0);  // no secondary subenclosures
    EXPECT_EQ(rec[18] << 8 | rec[19], 196);
    EXPECT_EQ(rec[23], 1);  // generation code
    EXPECT_EQ(rec[26], 8);
    EXPECT_EQ(rec[27], 36);
    EXPECT_EQ(std::string(rec.begin() + 36, rec.begin() + 41), "QXSIM");
    const uint8_t headers[] = {1, 12, 0, 11, 2, 2, 0, 14, 3, 3, 0, 12, 4, 2, 0, 19,
                               6, 1, 0, 13, 7, 1, 0, 21, 18, 2, 0, 15, 19, 1, 0, 15};
    EXPECT_TRUE(std::equal(std::begin(headers), std::end(headers), rec.begin() + 64));
    EXPECT_EQ(std::string(rec.begin() + 96, rec.begin() + 107), "Drive Slots");
    EXPECT_TRUE(std::all_of(rec.begin() + 216, rec.end(), [](uint8_t b) { return b == 0; }));

    // The read: RECEIVE DIAGNOSTIC RESULTS for page 1, 2048 bytes, to the device id.
    auto reads = Sent(0x1C);
    ASSERT_EQ(reads.size(), 1u);
    const std::vector<uint8_t> cdb = {0x1C, 1, 1, 0x08, 0x00, 0};
    EXPECT_EQ(reads[0].cdb, cdb);
    EXPECT_EQ(reads[0].frame[4], kEncl);
    EXPECT_EQ(reads[0].frame[16], 2 << 3);  // data from the device
    EXPECT_EQ(Le32(&reads[0].frame[20]), 2048u);
}

TEST_F(SesPages, ShortCallerBufferGetsTheRecordStart) {
    std::vector<uint8_t> small(15);
    EXPECT_EQ(Encl(QX_ENCL_GET_CONFIG, kEncl, small), QX_ERR_INCORRECT_DATA_SIZE);
    std::vector<uint8_t> none;
    EXPECT_EQ(Encl(QX_ENCL_GET_CONFIG, kEncl, none), QX_ERR_NULL_DATA_PTR);
    std::vector<uint8_t> head(20, 0xEE);
    ASSERT_EQ(Encl(QX_ENCL_GET_CONFIG, kEncl, head), 0u);
    EXPECT_EQ(head[16], 1);
    EXPECT_EQ(head[19], 196);
}

TEST_F(SesPages, LongPageLengthIsStoredAs2029) {
    std::vector<uint8_t> body = Descriptor(0, 1);
    body.insert(body.end(), {2, 1, 0, 0});
    auto page = ConfigPage(3, {Descriptor(0, 1)}, {{2, 1}});
    page.resize(2048, 0);
    page[2] = 0x08;
    page[3] = 0x00;
    SetRaw(kEncl, 1, page);
    std::vector<uint8_t> rec(2048);
    ASSERT_EQ(Encl(QX_ENCL_GET_CONFIG, kEncl, rec), 0u);
    EXPECT_EQ(Le32(&rec[0]), 2048u);
    EXPECT_EQ(rec[18] << 8 | rec[19], 2029);
}

TEST_F(SesPages, NoTypeHeadersLeavesNothingBehindTheDescriptor) {
    SetRaw(kEncl, 1, ConfigPage(3, {Descriptor(0, 0)}, {}));
    std::vector<uint8_t> rec(2048, 0xEE);
    ASSERT_EQ(Encl(QX_ENCL_GET_CONFIG, kEncl, rec), 0u);
    EXPECT_EQ(Le32(&rec[8]), 0u);
    EXPECT_EQ(Le32(&rec[12]), 0u);
    EXPECT_TRUE(std::all_of(rec.begin() + 64, rec.end(), [](uint8_t b) { return b == 0; }));
}

// Pages whose own counts and lengths run past what arrived: each would make
// the walk read beyond the received bytes (or, with a descriptor below 36
// bytes, a negative vendor-specific length).
TEST_F(SesPages, PagesRunningPastTheirBytesAreRefused) {
    struct Case {
        const char* what;
        std::vector<uint8_t> page;
    };
    auto tooManyHeaders = ConfigPage(1, {Descriptor(0, 200)}, {{2, 1}});
    auto secondaryPast = ConfigPage(1, {Descriptor(0, 1), Descriptor(1, 1)}, {{2, 1}});
    secondaryPast.resize(secondaryPast.size() - 30);
    secondaryPast[3] = uint8_t(secondaryPast.size() - 4);
    auto lengthCuts = ConfigPage(1, {Descriptor(0, 2)}, {{2, 1}, {3, 1}});
    lengthCuts[3] = uint8_t(lengthCuts[3] - 4);  // the page says it ends inside the second header
    std::vector<Case> cases = {
        {"primary descriptor of 20 bytes", ConfigPage(1, {Descriptor(0, 1, 20)}, {{2, 1}})},
        {"primary descriptor of 0 bytes", ConfigPage(1, {Descriptor(0, 1, 0)}, {{2, 1}})},
        {"header count past the page", tooManyHeaders},
        {"secondary descriptor past the page", secondaryPast},
        {"page length cuts the headers", lengthCuts},
        {"page of 6 bytes", {1, 0, 0, 2, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetRaw(kEncl, 1, c.page);
        std::vector<uint8_t> rec(2048, 0xEE);
        EXPECT_EQ(Encl(QX_ENCL_GET_CONFIG, kEncl, rec), QX_ERR_INVALID_FW_DATA);
        std::vector<uint8_t> st(2048);
        EXPECT_EQ(Encl(QX_ENCL_GET_STATUS, kEncl, st), QX_ERR_INVALID_FW_DATA);
    }
}

TEST_F(SesPages, TextsPastThePageAreCut) {
    // Header text lengths announce 200 bytes; the page carries 5.
    SetRaw(kEncl, 1, ConfigPage(1, {Descriptor(0, 1)}, {{2, 2, 0, 200}}, "Power"));
    std::vector<uint8_t> rec(2048, 0xEE);
    ASSERT_EQ(Encl(QX_ENCL_GET_CONFIG, kEncl, rec), 0u);
    EXPECT_EQ(Le32(&rec[12]), 200u);
    EXPECT_EQ(std::string(rec.begin() + 68, rec.begin() + 73), "Power");
    EXPECT_TRUE(std::all_of(rec.begin() + 73, rec.end(), [](uint8_t b) { return b == 0; }));
}

// An enclosure that answers CHECK CONDITION, or sends another page than the
// one asked for, fails the read instead of passing zeros as a page.
TEST_F(SesPages, RefusedOrWrongPagesFailTheRead) {
    std::vector<uint8_t> rec(2048);
    // A disk is no SES device: it refuses RECEIVE DIAGNOSTIC RESULTS.
    Ctrl().Edit([](qx::sim::FirmwareState& fw) {
        qx::sim::Drive d;
        d.deviceId = 7;
        d.rawSize = 1u << 30;
        d.vendor = "QXSIM";
        fw.Model().drives.push_back(d);
    });
    EXPECT_EQ(Encl(QX_ENCL_GET_CONFIG, 7, rec), QX_ERR_OS_IOCTL_FAILED);
    SetRaw(kEncl, 1, RawPage(2, 1, std::vector<uint8_t>(40, 0)));
    EXPECT_EQ(Encl(QX_ENCL_GET_CONFIG, kEncl, rec), QX_ERR_OS_IOCTL_FAILED);
}

TEST_F(SesPages, ExtendedEnclosureList) {
    for (uint32_t bad : {7u, 0x40001u}) {
        std::vector<uint8_t> out(bad == 7 ? 7 : 16);
        QX_CMD_PACKET p = qxtest::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_ENCL_LIST, ctrl_, out.data(), bad);
        p.cmdParam.u8[0] = 1;
        sim_->ClearFrames();
        EXPECT_EQ(ProcessLibCommand(&p), QX_ERR_INCORRECT_DATA_SIZE);
        EXPECT_TRUE(sim_->Frames().empty());
    }
    std::vector<uint8_t> out(2056, 0xEE);
    QX_CMD_PACKET p = qxtest::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_ENCL_LIST, ctrl_, out.data(), uint32_t(out.size()));
    p.cmdParam.u8[0] = 1;
    sim_->ClearFrames();
    ASSERT_EQ(ProcessLibCommand(&p), 0u);
    ASSERT_EQ(sim_->Frames().size(), 1u);
    EXPECT_EQ(sim_->Frames()[0].opcode, 0x09010000u);
    EXPECT_EQ(sim_->Frames()[0].mbox[0], 1);
    // Entries of their own sizes: 30 header bytes, a device id per slot,
    // padding to 8 and a 48-byte identity block (12 slots: 104 bytes).
    EXPECT_EQ(Le32(&out[0]), 8u + 104u + 88u);
    EXPECT_EQ(Le32(&out[4]), 2u);
    EXPECT_EQ(Le32(&out[8]), 104u);
    EXPECT_EQ(Le16(&out[8 + 6]), kEncl);
    EXPECT_EQ(Le16(&out[8 + 8]), 12);  // slots
    EXPECT_EQ(out[8 + 10], 2);         // power supplies
    EXPECT_EQ(out[8 + 15], 2);         // voltage sensors
    EXPECT_EQ(out[8 + 21], 1);         // an enclosure
    EXPECT_EQ(Le16(&out[112 + 6]), kEnclBare);
    // The plain list is still what cmdParam 0 asks for.
    std::vector<uint8_t> plain(4616);
    QX_CMD_PACKET q =
        qxtest::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_ENCL_LIST, ctrl_, plain.data(), uint32_t(plain.size()));
    sim_->ClearFrames();
    ASSERT_EQ(ProcessLibCommand(&q), 0u);
    EXPECT_EQ(sim_->Frames()[0].mbox[0], 0);
    EXPECT_EQ(Le16(&plain[8 + 144]), kEnclBare);
}

}  // namespace
