// SMP through frame 7: the expanders of the fabric answer from one graph.
// Response offsets are those of the SAS protocol layer.
#include "sim_devices_fixture.h"

namespace {

using namespace simtest;

class SimSmp : public SimDevicesFixture {
protected:
    // Sends an SMP request to the expander; returns the buffer (response at 188).
    std::vector<uint8_t> Smp(uint64_t expander, std::vector<uint8_t> request, uint32_t responseLen = 128) {
        const uint32_t reqLen = uint32_t(request.size());
        auto b = BuildFrame(7, responseLen + reqLen, 2);
        Wr16(b, 28 + 16, 2 << 3);
        Wr32(b, 28 + 20, responseLen);
        Wr32(b, 28 + 24, uint32_t(expander));
        Wr32(b, 28 + 28, uint32_t(expander >> 32));
        PutSge(b, 32, 188, responseLen);
        PutSge(b, 44, 188 + responseLen, reqLen);
        std::copy(request.begin(), request.end(), b.begin() + 188 + responseLen);
        EXPECT_TRUE(Send(h, b));
        return b;
    }
    std::vector<uint8_t> Discover(uint64_t expander, uint8_t phy) {
        return Smp(expander, {0x40, 0x10, 0x00, 0x02, 0, 0, 0, 0, 0, phy, 0, 0, 0, 0, 0, 0});
    }
    // DISCOVER asking for the full (long) answer.
    std::vector<uint8_t> DiscoverLong(uint64_t expander, uint8_t phy) {
        return Smp(expander, {0x40, 0x10, 0x18, 0x02, 0, 0, 0, 0, 0, phy, 0, 0, 0, 0, 0, 0});
    }
};

TEST_F(SimSmp, ReportGeneral) {
    auto b = Smp(kExp0, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
    ASSERT_EQ(FrameStatus(b), 0);
    EXPECT_EQ(b[28 + 3], 0x00) << "function accepted";
    auto r = Data(b);
    EXPECT_EQ(Bytes(r, 0, 4), (std::vector<uint8_t>{0x41, 0x00, 0x00, 0x10}));
    EXPECT_EQ(FrameLength(b), 4u + 64u + 4u);
    EXPECT_EQ(r[9], 12) << "phys";
    EXPECT_EQ(r[8] & 0x80, 0x80) << "long responses";
    auto other = Data(Smp(kExp1, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(other[9], 8);
    // An allocated length of 0 asks for the short answer of the first generation.
    auto legacy = Smp(kExp0, {0x40, 0x00, 0x00, 0x00, 0, 0, 0, 0});
    EXPECT_EQ(Data(legacy)[3], 0);
    EXPECT_EQ(FrameLength(legacy), 32u);
}

TEST_F(SimSmp, ReportManufacturerInformation) {
    auto b = Smp(kExp0, {0x40, 0x01, 0x00, 0x00, 0, 0, 0, 0});
    auto r = Data(b);
    EXPECT_EQ(Bytes(r, 0, 4), (std::vector<uint8_t>{0x41, 0x01, 0x00, 0x0E}));
    EXPECT_EQ(FrameLength(b), 64u);
    EXPECT_EQ(Ascii(r, 12, 8), "QXSIM   ");
    EXPECT_EQ(Ascii(r, 20, 16), "QXE12 Expander  ");
    EXPECT_EQ(Ascii(r, 36, 4), "0105");
}

TEST_F(SimSmp, DiscoverSeesEachLinkFromItsEnd) {
    struct Case {
        uint64_t expander;
        uint8_t phy;
        uint8_t type, rate, initiators, targets, attachedPhy, route;
        uint64_t attached;
    };
    const Case cases[] = {
        {kExp0, 0, 1, 0x0B, 0x0E, 0x00, 0, 1, kCtrlSas},              // the controller, upstream
        {kExp0, 4, 1, 0x0B, 0x00, 0x08, 0, 0, 0x5000C50011223301ull},  // SAS drive, port 0
        {kExp0, 6, 1, 0x0A, 0x00, 0x01, 0, 0, kSataSas},               // SATA drive
        {kExp0, 11, 1, 0x0B, 0x00, 0x08, 0, 0, kEnclSas},              // enclosure device
        {kExp0, 8, 2, 0x0B, 0x00, 0x02, 0, 2, kExp1},                  // cascaded expander
        {kExp0, 9, 2, 0x0B, 0x00, 0x02, 1, 2, kExp1},                  // and back: a loop
        {kExp1, 0, 2, 0x0B, 0x00, 0x02, 8, 1, kExp0},                  // the same cable seen from below
        {kExp1, 1, 2, 0x0B, 0x00, 0x02, 9, 1, kExp0},
        {kExp0, 3, 0, 0x00, 0x00, 0x00, 0, 0, 0},                      // nothing cabled
    };
    for (const Case& c : cases) {
        auto b = DiscoverLong(c.expander, c.phy);
        ASSERT_EQ(FrameStatus(b), 0);
        auto r = Data(b);
        const std::string at = std::to_string(c.phy) + (c.expander == kExp0 ? " of 0" : " of 1");
        EXPECT_EQ(Bytes(r, 0, 4), (std::vector<uint8_t>{0x41, 0x10, 0x00, 0x18})) << at;
        EXPECT_EQ(FrameLength(b), 104u) << at;
        EXPECT_EQ(r[9], c.phy) << at;
        EXPECT_EQ(Be64(r, 16), c.expander) << at;
        EXPECT_EQ((r[12] >> 4) & 7, c.type) << at;
        EXPECT_EQ(r[13] & 0x0F, c.rate) << at;
        EXPECT_EQ(r[14], c.initiators) << at;
        EXPECT_EQ(r[15], c.targets) << at;
        EXPECT_EQ(Be64(r, 24), c.attached) << at;
        EXPECT_EQ(r[32], c.attachedPhy) << at;
        EXPECT_EQ(r[44] & 0x0F, c.route) << at;
    }
    EXPECT_EQ(Be64(Data(DiscoverLong(kExp0, 4)), 52), 0x5000C50011223300ull) << "attached device name";
}

TEST_F(SimSmp, DiscoverOfPhysThatCannotAnswer) {
    auto vacant = Discover(kExp0, 10);
    EXPECT_EQ(Bytes(Data(vacant), 0, 4), (std::vector<uint8_t>{0x41, 0x10, 0x16, 0x00}));
    EXPECT_EQ(vacant[28 + 3], 0x16);
    EXPECT_EQ(FrameLength(vacant), 8u);
    auto missing = Discover(kExp0, 12);
    EXPECT_EQ(Data(missing)[2], 0x10) << "phy does not exist";
    auto shortRequest = Smp(kExp0, {0x40, 0x10, 0x00, 0x00, 0, 0, 0, 0});
    EXPECT_EQ(Data(shortRequest)[2], 0x03) << "invalid request frame length";
    // The short answer of the first generation.
    auto legacy = Discover(kExp0, 4);
    EXPECT_EQ(Data(legacy)[3], 0);
    EXPECT_EQ(FrameLength(legacy), 56u);
}

TEST_F(SimSmp, ResponseAreaSmallerThanTheAnswer) {
    auto b = Smp(kExp0, {0x40, 0x10, 0x18, 0x02, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0}, 40);
    EXPECT_EQ(FrameLength(b), 40u);
    EXPECT_EQ(Be64(Data(b), 24), 0x5000C50011223301ull);
    // An allocated length of 1 dword: the header, 4 bytes, and CRC room that
    // holds nothing of the fields beyond the allocation.
    auto one = Smp(kExp0, {0x40, 0x00, 0x01, 0x00, 0, 0, 0, 0});
    EXPECT_EQ(FrameLength(one), 12u);
    EXPECT_EQ(Data(one)[3], 1);
    EXPECT_EQ(Data(one)[5], 1) << "the change count is inside the allocation";
    EXPECT_EQ(Bytes(Data(one), 8, 12), std::vector<uint8_t>(12, 0)) << "the CRC room, then nothing";
}

TEST_F(SimSmp, UnknownFunctionsAndAddresses) {
    auto fn = Smp(kExp0, {0x40, 0x91, 0x00, 0x00, 0, 0, 0, 0});
    EXPECT_EQ(FrameStatus(fn), 0);
    EXPECT_EQ(Bytes(Data(fn), 0, 4), (std::vector<uint8_t>{0x41, 0x91, 0x01, 0x00}));
    auto nobody = Smp(0x5000000000000001ull, {0x40, 0x00, 0x00, 0x00, 0, 0, 0, 0});
    EXPECT_EQ(FrameStatus(nobody), 0x0C);
    auto notSmp = Smp(kExp0, {0x41, 0x00, 0x00, 0x00, 0, 0, 0, 0});
    EXPECT_EQ(FrameStatus(notSmp), 0x03);
    // An expander no cable leads to from the controller is out of reach.
    sys->At(0)->Edit([](qx::sim::FirmwareState& f) { f.Model().fabric.links.erase(f.Model().fabric.links.begin()); });
    EXPECT_EQ(FrameStatus(Discover(kExp0, 4)), 0x0C);
    EXPECT_EQ(FrameStatus(Discover(kExp1, 0)), 0x0C);
}

}  // namespace
