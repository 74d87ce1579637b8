// Controller and system health (controller command 20, system command 5)
// against a scenario whose counts are known: failed drives, a degraded and an
// offline volume, a failed fan, a switched-off enclosure, a battery asking to
// be replaced.
#include "enclosure/enclosure_fixture.h"

namespace {

using namespace encltest;

constexpr size_t kHealth = 2070;
constexpr size_t kPsGroup = 0, kFanGroup = 16, kTempGroup = 32, kEscGroup = 48;

class Health : public EnclosureTest {
protected:
    void Customise(Population& p) override {
        auto drive = [&](uint16_t id, uint16_t state, uint8_t slot) {
            qx::sim::Drive d;
            d.deviceId = id;
            d.rawSize = 1u << 30;
            d.vendor = "QXSIM";
            d.state = state;
            d.enclDeviceId = kEncl;
            d.slot = slot;
            p.drives.push_back(d);
        };
        drive(10, QX_PD_STATE_ONLINE, 0);
        drive(11, QX_PD_STATE_ONLINE, 1);
        drive(12, QX_PD_STATE_ONLINE, 2);
        drive(13, QX_PD_STATE_FAILED, 3);
        drive(14, QX_PD_STATE_FAILED, 4);
        drive(15, QX_PD_STATE_REBUILD, 5);
        drive(16, QX_PD_STATE_UNCONFIGURED_GOOD, 6);
        auto volume = [&](uint8_t target, uint8_t level, std::vector<uint16_t> drives) {
            qx::sim::Volume v;
            v.targetId = target;
            v.raidLevel = level;
            v.drives = std::move(drives);
            p.volumes.push_back(v);
        };
        volume(0, 1, {10, 11});  // optimal
        volume(1, 1, {12, 13});  // degraded
        volume(2, 0, {14});      // offline
        volume(3, 1, {15, 16});  // rebuilding: degraded
        p.drives.back().state = QX_PD_STATE_ONLINE;
        p.Place();
        p.battery.present = true;
        p.battery.status = 1u << QX_BBU_STATUS_REPLACE_BIT | 1u << 5;  // bit 5 is not reported
        p.enclosures[0].ses.status[{kFan, 2}] = 2;
        p.enclosures[0].ses.status[{kPs, 0}] = 3;
        p.enclosures[0].ses.reading[{kTemp, 0}] = 62;  // 82 on the wire: above the high critical 80
        p.enclosures[1].ses.psOff = {};                // no power supplies: never off
        Enclosure off;
        off.deviceId = 42;
        off.vendor = "QXSIM";
        off.powerSupplies = 2;
        off.fans = 4;
        off.tempSensors = 3;
        off.esms = 2;
        off.ses.psOff = {0, 1};  // switched off: its device does not answer
        p.enclosures.push_back(off);
        Enclosure big;  // its compact status does not fit 2048 bytes: header only
        big.deviceId = 43;
        big.vendor = "QXSIM";
        big.slots = 255;
        big.ses.status[{kFan, 0}] = 2;
        p.enclosures.push_back(big);
    }
    std::vector<uint8_t> CtrlHealth() {
        std::vector<uint8_t> h(kHealth, 0xEE);
        QX_CMD_PACKET p = qxtest::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_HEALTH, ctrl_, h.data(), kHealth);
        EXPECT_EQ(ProcessLibCommand(&p), 0u);
        return h;
    }
    static uint16_t At(const std::vector<uint8_t>& h, size_t off) { return Le16(&h[off]); }
    static uint16_t Counter(const std::vector<uint8_t>& h, size_t encl, size_t group, uint32_t code) {
        return At(h, 16 + 64 * encl + group + 2 * (code - 1));
    }
};

TEST_F(Health, ControllerRecordAgainstTheScenario) {
    const std::vector<uint8_t> h = CtrlHealth();
    EXPECT_EQ(At(h, 0), 1);   // optimal volumes
    EXPECT_EQ(At(h, 2), 2);   // degraded (one of them rebuilding)
    EXPECT_EQ(At(h, 4), 1);   // offline
    EXPECT_EQ(At(h, 6), 0);
    EXPECT_EQ(At(h, 8), 4);   // 7 drives: 2 failed, 1 rebuilding
    EXPECT_EQ(At(h, 10), 1);
    EXPECT_EQ(At(h, 12), 2);
    EXPECT_EQ(At(h, 14), 4);  // four enclosures
    EXPECT_EQ(At(h, 2064), 1);
    EXPECT_EQ(At(h, 2066), 4);  // replace, bits 0..2 only

    // Enclosure 0: power supply 0 noncritical, fan 2 critical, sensor 0 critical.
    EXPECT_EQ(Counter(h, 0, kPsGroup, 1), 1);
    EXPECT_EQ(Counter(h, 0, kPsGroup, 3), 1);
    EXPECT_EQ(Counter(h, 0, kFanGroup, 1), 2);
    EXPECT_EQ(Counter(h, 0, kFanGroup, 2), 1);
    EXPECT_EQ(Counter(h, 0, kTempGroup, 1), 1);
    EXPECT_EQ(Counter(h, 0, kTempGroup, 2), 1);
    EXPECT_EQ(Counter(h, 0, kEscGroup, 1), 1);
    // Enclosure 1: one fan, one sensor, one controller, all OK.
    EXPECT_EQ(Counter(h, 1, kFanGroup, 1), 1);
    EXPECT_EQ(Counter(h, 1, kTempGroup, 1), 1);
    EXPECT_EQ(Counter(h, 1, kEscGroup, 1), 1);
    EXPECT_EQ(Counter(h, 1, kPsGroup, 1), 0);
    // Enclosure 2 does not answer: its list counts go to "unknown".
    EXPECT_EQ(Counter(h, 2, kPsGroup, 6), 2);
    EXPECT_EQ(Counter(h, 2, kFanGroup, 6), 4);
    EXPECT_EQ(Counter(h, 2, kTempGroup, 6), 3);
    EXPECT_EQ(Counter(h, 2, kEscGroup, 6), 2);
    EXPECT_EQ(Counter(h, 2, kFanGroup, 1), 0);
    // The eighth counter of every group stay 0; the enclosure whose status
    // came back as a header only counts nothing, and no block follows it.
    for (size_t e = 0; e < 3; ++e)
        for (size_t g : {kPsGroup, kFanGroup, kTempGroup, kEscGroup}) EXPECT_EQ(At(h, 16 + 64 * e + g + 14), 0);
    EXPECT_TRUE(std::all_of(h.begin() + 16 + 64 * 3, h.begin() + 2064, [](uint8_t b) { return b == 0; }));
}

TEST_F(Health, SizesAndPointers) {
    std::vector<uint8_t> h(kHealth - 1);
    QX_CMD_PACKET p = qxtest::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_HEALTH, ctrl_, h.data(), uint32_t(h.size()));
    EXPECT_EQ(ProcessLibCommand(&p), QX_ERR_INCORRECT_DATA_SIZE);
    p = qxtest::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_HEALTH, ctrl_, nullptr, kHealth);
    EXPECT_EQ(ProcessLibCommand(&p), QX_ERR_NULL_DATA_PTR);
    std::vector<uint8_t> s(132483);
    p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_HEALTH, 0, s.data(), uint32_t(s.size()));
    EXPECT_EQ(ProcessLibCommand(&p), QX_ERR_INCORRECT_DATA_SIZE);
}

// Firmware counters whose subsets exceed their total: the rest is 0, not a
// wrapped 65535 that reads as a huge healthy count.
class HealthCounters : public qxtest::LibraryTest {};

TEST_F(HealthCounters, SubsetsAboveTheTotalGiveZero) {
    auto& c = sim_->AddHardwareRaid(0);
    c.Firmware().SetVolumeCounters(1, 2, 3).SetDriveCounters(4, 4, 1);
    ASSERT_EQ(Init(0, 1), 0u);
    std::vector<uint8_t> h(kHealth, 0xEE);
    QX_CMD_PACKET p = qxtest::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_HEALTH, list_.ctrlId[0], h.data(), kHealth);
    ASSERT_EQ(ProcessLibCommand(&p), 0u);
    EXPECT_EQ(Le16(&h[0]), 0);
    EXPECT_EQ(Le16(&h[2]), 2);
    EXPECT_EQ(Le16(&h[4]), 3);
    EXPECT_EQ(Le16(&h[8]), 0);
    EXPECT_EQ(Le16(&h[10]), 4);
    // No battery: no battery query.
    EXPECT_EQ(Le16(&h[2064]), 0);
    for (const auto& f : sim_->Frames()) EXPECT_NE(f.opcode, 0x05010000u);
}

TEST_F(HealthCounters, SystemRecordForEveryControllerAndBeforeInitialisation) {
    std::vector<uint8_t> s(132484, 0xEE);
    QX_CMD_PACKET p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_HEALTH, 0, s.data(), uint32_t(s.size()));
    EXPECT_EQ(ProcessLibCommand(&p), 0u);  // passes the start-up gate: an empty table
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; }));

    for (uint32_t port = 0; port < 3; ++port) sim_->AddHardwareRaid(port).Firmware().SetVolumeCounters(uint16_t(port + 5), 1, 1);
    ASSERT_EQ(Init(0, 1), 0u);
    std::fill(s.begin(), s.end(), 0xEE);
    p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_HEALTH, 0, s.data(), uint32_t(s.size()));
    ASSERT_EQ(ProcessLibCommand(&p), 0u);
    EXPECT_EQ(Le16(&s[0]), 3);
    EXPECT_EQ(Le16(&s[2]), 0);
    std::vector<uint16_t> optimal;
    for (size_t i = 0; i < 3; ++i) optimal.push_back(Le16(&s[4 + kHealth * i]));
    std::sort(optimal.begin(), optimal.end());
    EXPECT_EQ(optimal, (std::vector<uint16_t>{3, 4, 5}));
    EXPECT_TRUE(std::all_of(s.begin() + 4 + kHealth * 3, s.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace
