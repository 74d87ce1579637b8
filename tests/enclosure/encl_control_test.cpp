// Element thresholds (commands 6 and 2) and shutdown (command 4): the pages
// sent, read back at SES offsets, and what the enclosure does with them.
#include "enclosure_fixture.h"

namespace {

using namespace encltest;

class EnclControl : public EnclosureTest {
protected:
    void Customise(Population& p) override {
        p.enclosures[0].ses.thresholds[{kTemp, 1}] = {90, 75, 35, 20};
        p.enclosures[0].ses.generation = 7;
    }
    // Overall temperature threshold element of the main enclosure: sensor 0
    // is at 4 x (3 + 3 + 17 + 0) = 92.
    static constexpr size_t kTempOverall = 88;
};

TEST_F(EnclControl, ThresholdsOfOneSensor) {
    std::vector<uint8_t> th(32, 0xEE);
    ASSERT_EQ(Encl(QX_ENCL_GET_ELEMENT, kEncl, th, kTemp, 1), 0u);
    EXPECT_EQ(th[0], 75);  // high warning
    EXPECT_EQ(th[1], 35);  // low warning
    EXPECT_EQ(th[2], 90);  // high critical
    EXPECT_EQ(th[3], 20);  // low critical
    EXPECT_EQ(th[4], 0xEE);
    ASSERT_EQ(Encl(QX_ENCL_GET_ELEMENT, kEncl, th, kTemp, 0), 0u);
    EXPECT_EQ(th[0], 70);
    EXPECT_EQ(th[2], 80);
    ASSERT_EQ(Encl(QX_ENCL_GET_ELEMENT, kEncl, th, kCurr, 0), 0u);
    EXPECT_EQ(th[0], 20);
    EXPECT_EQ(th[2], 40);

    EXPECT_EQ(Encl(QX_ENCL_GET_ELEMENT, kEncl, th, kVolt, 2), QX_ERR_INVALID_PARAM);  // two voltage sensors
    EXPECT_EQ(Encl(QX_ENCL_GET_ELEMENT, kEncl, th, 5, 0), QX_ERR_INVALID_PARAM);
    std::vector<uint8_t> small(31);
    EXPECT_EQ(Encl(QX_ENCL_GET_ELEMENT, kEncl, small, kTemp, 0), QX_ERR_INCORRECT_DATA_SIZE);
}

// A sensor the configuration lists but whose element did not arrive is not
// there: the command fails instead of reporting success with nothing written.
TEST_F(EnclControl, SensorOutsideTheReceivedPageIsMissing) {
    std::vector<uint8_t> page = ReadPage(kEncl, 5);
    page.resize(96);  // ends after temperature sensor 0
    page[2] = 0;
    page[3] = 92;
    SetRaw(kEncl, 5, page);
    std::vector<uint8_t> th(32, 0xEE);
    EXPECT_EQ(Encl(QX_ENCL_GET_ELEMENT, kEncl, th, kTemp, 0), 0u);
    std::fill(th.begin(), th.end(), 0xEE);
    EXPECT_EQ(Encl(QX_ENCL_GET_ELEMENT, kEncl, th, kTemp, 1), QX_ERR_INVALID_PARAM);
    EXPECT_EQ(th[0], 0xEE);
}

TEST_F(EnclControl, TemperatureWarningWritesOnlyTheOverallElement) {
    const std::vector<uint8_t> before = ReadPage(kEncl, 5);
    sim_->ClearFrames();
    std::vector<uint8_t> in(32, 0);
    in[0] = 65;
    in[1] = 28;
    ASSERT_EQ(Encl(QX_ENCL_SET_ELEMENT, kEncl, in, kTemp), 0u);
    auto sent = Sent(0x1D);
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t> cdb = {0x1D, 0x10, 0, 0, uint8_t(before.size()), 0};
    EXPECT_EQ(sent[0].cdb, cdb);
    const std::vector<uint8_t>& out = sent[0].data;
    ASSERT_EQ(out.size(), before.size());
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2] << 8 | out[3], int(before.size() - 4));
    EXPECT_EQ(out[7], 7) << "generation code of the page read";
    const uint8_t overall[] = {80, 65, 28, 25};
    EXPECT_TRUE(std::equal(overall, overall + 4, out.begin() + kTempOverall));
    for (size_t i = 8; i < out.size(); ++i)
        if (i < kTempOverall || i >= kTempOverall + 4) {
            EXPECT_EQ(out[i], before[i]) << "byte " << i;
        }

    // The enclosure took it: sensor 0 follows the overall element, sensor 1 keeps its own.
    std::vector<uint8_t> th(32);
    ASSERT_EQ(Encl(QX_ENCL_GET_ELEMENT, kEncl, th, kTemp, 0), 0u);
    EXPECT_EQ(th[0], 65);
    EXPECT_EQ(th[1], 28);
    ASSERT_EQ(Encl(QX_ENCL_GET_ELEMENT, kEncl, th, kTemp, 1), 0u);
    EXPECT_EQ(th[0], 75);
}

TEST_F(EnclControl, WarningsOutsideTheLimitsSendNothing) {
    struct Case {
        uint8_t high, low;
    };
    // Sensor 0: high critical 80, low critical 25.
    for (Case c : {Case{80, 30}, Case{90, 30}, Case{60, 25}, Case{40, 40}, Case{40, 50}}) {
        SCOPED_TRACE(std::to_string(c.high) + "/" + std::to_string(c.low));
        sim_->ClearFrames();
        std::vector<uint8_t> in(32, 0);
        in[0] = c.high;
        in[1] = c.low;
        EXPECT_EQ(Encl(QX_ENCL_SET_ELEMENT, kEncl, in, kTemp), QX_ERR_INVALID_PARAM);
        EXPECT_TRUE(Sent(0x1D).empty());
    }
    std::vector<uint8_t> in(32, 0);
    EXPECT_EQ(Encl(QX_ENCL_SET_ELEMENT, kEncl, in, kVolt), QX_ERR_INVALID_PARAM);
    std::vector<uint8_t> small(31);
    EXPECT_EQ(Encl(QX_ENCL_SET_ELEMENT, kEncl, small, kTemp), QX_ERR_INCORRECT_DATA_SIZE);
}

TEST_F(EnclControl, ShutdownSelectsTheOverallPowerSupplyWithTheReadGeneration) {
    std::vector<uint8_t> none;
    sim_->ClearFrames();
    ASSERT_EQ(Encl(QX_ENCL_SHUTDOWN, kEncl, none), 0u);
    auto sent = Sent(0x1D);
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t>& out = sent[0].data;
    ASSERT_EQ(out.size(), 136u);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[2] << 8 | out[3], 132);
    EXPECT_EQ(out[4] << 24 | out[5] << 16 | out[6] << 8 | out[7], 7);
    // Power supply 0 is at 4 x (3 + 1 + 12) = 64: its overall element at 60.
    for (size_t i = 8; i < out.size(); ++i) EXPECT_EQ(out[i], i == 60 ? 0x80 : 0) << "byte " << i;

    // With every power supply off the enclosure no longer answers.
    EXPECT_TRUE(Encl(kEncl).PoweredOff());
    std::vector<uint8_t> rec(2048);
    EXPECT_NE(Encl(QX_ENCL_GET_STATUS, kEncl, rec), 0u);
    EXPECT_EQ(Encl(QX_ENCL_GET_STATUS, kEnclBare, rec), 0u);
}

TEST_F(EnclControl, EnclosureWithoutPowerSuppliesCannotBeShutDown) {
    std::vector<uint8_t> none;
    EXPECT_EQ(Encl(QX_ENCL_SHUTDOWN, kEnclBare, none), QX_ERR_INVALID_PARAM);
    EXPECT_TRUE(Sent(0x1D).empty());
}

// Pages claiming a generation the enclosure no longer has: it refuses the
// write with CHECK CONDITION, which is a failure, not success.
TEST_F(EnclControl, RefusedWritesFail) {
    std::vector<uint8_t> cfg = ReadPage(kEncl, 1), st = ReadPage(kEncl, 2), th = ReadPage(kEncl, 5);
    for (auto* p : {&cfg, &st, &th}) (*p)[7] = 3;
    SetRaw(kEncl, 1, cfg);
    SetRaw(kEncl, 2, st);
    SetRaw(kEncl, 5, th);
    std::vector<uint8_t> in(32, 0);
    in[0] = 65;
    in[1] = 28;
    EXPECT_EQ(Encl(QX_ENCL_SET_ELEMENT, kEncl, in, kTemp), QX_ERR_OS_IOCTL_FAILED);
    std::vector<uint8_t> none;
    EXPECT_EQ(Encl(QX_ENCL_SHUTDOWN, kEncl, none), QX_ERR_OS_IOCTL_FAILED);
    EXPECT_FALSE(Encl(kEncl).PoweredOff());
}

// A status page placing the power supply element past its bytes: the
// shutdown write is never aimed there.
TEST_F(EnclControl, ShutdownElementOutsideThePageIsMissing) {
    std::vector<uint8_t> st = ReadPage(kEncl, 2);
    st.resize(56);
    st[2] = 0;
    st[3] = 52;
    SetRaw(kEncl, 2, st);
    std::vector<uint8_t> none;
    EXPECT_EQ(Encl(QX_ENCL_SHUTDOWN, kEncl, none), QX_ERR_INVALID_PARAM);
    EXPECT_TRUE(Sent(0x1D).empty());
}

}  // namespace
