// One scenario, both roads: the library generating the allowed operations
// (the firmware does not know the opcodes) and the firmware answering them
// from its own model. Where the two models are meant to agree they must give
// the same words; the scenario also carries the configuration shapes the
// simulator describes: missing members, explicit span starts, two spans of a
// volume on one array, a drive that is its own enclosure device.
#include <string>
#include <vector>

#include "config/config_fixture.h"
#include "qxsim/scenario.h"

namespace qxcfg {
namespace {

std::string Scenario(bool firmwareAnswers, uint32_t supportFlags) {
    return R"({"ports": [{"port": 0, "class": "hardware",
      "controller": {"answersAllowedOps": )" +
           std::string(firmwareAnswers ? "true" : "false") + R"(, "supportFlags": )" + std::to_string(supportFlags) +
           R"(},
      "population": {
        "enclosures": [{"deviceId": 64}],
        "drives": [
          {"deviceId": 1, "size": "100GiB", "state": "online", "enclosure": 64, "slot": 0},
          {"deviceId": 2, "size": "100GiB", "state": "online", "enclosure": 64, "slot": 1},
          {"deviceId": 3, "size": "100GiB", "state": "online"},
          {"deviceId": 4, "size": "100GiB", "state": "online"},
          {"deviceId": 5, "size": "100GiB", "state": "offline"},
          {"deviceId": 6, "size": "100GiB", "state": "online"},
          {"deviceId": 7, "size": "100GiB", "state": "online"},
          {"deviceId": 8, "size": "200GiB", "state": "unconfigured-good"},
          {"deviceId": 9, "size": "10GiB", "state": "unconfigured-bad"},
          {"deviceId": 10, "size": "100GiB", "state": "hot-spare"},
          {"deviceId": 11, "size": "1GiB", "enclosure": "self"},
          {"deviceId": 12, "size": "100GiB", "state": "rebuild"},
          {"deviceId": 13, "size": "100GiB", "state": "online"}
        ],
        "volumes": [
          {"targetId": 0, "raidLevel": 1, "drives": [1, 2], "blocksPerDrive": 1000000, "startBlocks": [500000]},
          {"targetId": 1, "raidLevel": 1, "drives": [1, 2], "blocksPerDrive": 1000000, "activity": ["check"]},
          {"targetId": 2, "raidLevel": 5, "drives": [3, 4, "missing"], "blocksPerDrive": 2000000},
          {"targetId": 3, "raidLevel": 1, "spans": 2, "drives": [5, 6, 5, 6], "blocksPerDrive": 300000,
           "startBlocks": [0, 900000]},
          {"targetId": 4, "raidLevel": 0, "drives": [7], "blocksPerDrive": 100000, "activity": ["init"]},
          {"targetId": 5, "raidLevel": 1, "drives": [12, 13], "blocksPerDrive": 100000}
        ]}}]})";
}

class Compare : public ConfigTest {
protected:
    void Load(bool firmwareAnswers, uint32_t supportFlags = 0) {
        qx::QX_ResetLibraryStateForTests();
        std::string err;
        ASSERT_TRUE(qx::sim::LoadScenarioText(*sim_, Scenario(firmwareAnswers, supportFlags), "compare.json", &err)) << err;
        ASSERT_EQ(Init(0, 1), 0u);
        ASSERT_EQ(list_.count, 1u);
        id_ = list_.ctrlId[0];
        sim_->ClearFrames();
    }
    struct Words {
        std::vector<uint32_t> volumes, drives, all;
        uint32_t config = 0;
    };
    Words Ask() {
        Words w;
        std::vector<uint8_t> b(4);
        for (uint16_t t = 0; t <= 5; ++t) {
            EXPECT_EQ(Cmd(QX_LD_CMD_TYPE, QX_LD_GET_ALLOWED_OPS, b.data(), 4, 0, t), 0u) << "volume " << t;
            w.volumes.push_back(static_cast<uint32_t>(Get(b, 0, 4)));
        }
        for (uint16_t d = 1; d <= 13; ++d) {
            EXPECT_EQ(Cmd(QX_PD_CMD_TYPE, QX_PD_GET_ALLOWED_OPS, b.data(), 4, d), 0u) << "drive " << d;
            w.drives.push_back(static_cast<uint32_t>(Get(b, 0, 4)));
        }
        EXPECT_EQ(Cmd(QX_CONFIG_CMD_TYPE, QX_CFG_GET_ALLOWED_OPS, b.data(), 4), 0u);
        w.config = static_cast<uint32_t>(Get(b, 0, 4));
        std::vector<uint8_t> all(2052);
        EXPECT_EQ(Cmd(QX_CTRL_CMD_TYPE, QX_CTRL_GET_ALL_LD_ALLOWED_OPS, all.data(), 2052), 0u);
        for (uint32_t i = 0; i < Get(all, 0, 4); ++i) {
            w.all.push_back(static_cast<uint32_t>(Get(all, 4 + 8 * i, 4)));
            w.all.push_back(static_cast<uint32_t>(Get(all, 8 + 8 * i, 4)));
        }
        return w;
    }
};

TEST_F(Compare, GeneratedAndFirmwareWordsAgree) {
    for (uint32_t flags : {0u, 1u << 5}) {
        SCOPED_TRACE("supportFlags " + std::to_string(flags));
        Load(false, flags);
        const Words generated = Ask();
        EXPECT_GT(FramesOf(kOpConfig), 10u);  // generation reads the configuration
        Load(true, flags);
        const Words firmware = Ask();
        EXPECT_EQ(FramesOf(kOpConfig), 0u);  // every answer came from the firmware
        EXPECT_EQ(generated.volumes, firmware.volumes);
        EXPECT_EQ(generated.drives, firmware.drives);
        EXPECT_EQ(generated.config, firmware.config);
        EXPECT_EQ(generated.all, firmware.all);
    }
}

TEST_F(Compare, TheScenarioShapesReachTheWords) {
    Load(false, 1u << 5);
    const Words w = Ask();
    EXPECT_EQ(w.drives[0], 0x806u);   // drive 1: online RAID 1 member in enclosure 64
    EXPECT_EQ(w.drives[4], 0x305u);   // drive 5: offline member of degraded volume 3, may rebuild
    EXPECT_EQ(w.drives[7], 0x0A8u);   // drive 8 may replace the missing member of volume 2
    EXPECT_EQ(w.drives[8], 0x010u);   // drive 9: unconfigured bad
    EXPECT_EQ(w.drives[9], 0x040u);   // drive 10: hot spare
    EXPECT_EQ(w.drives[10], 0x800u);  // drive 11: its own enclosure
    EXPECT_EQ(w.drives[11], 0x400u);  // drive 12: rebuilding
    EXPECT_EQ(w.volumes[0], 0x25u);   // shares its array with volume 1: no reconstruction
    EXPECT_EQ(w.volumes[1], 0x28u);   // being checked
    EXPECT_EQ(w.volumes[2], 0x30u);   // degraded by its missing member, alone on its array
    EXPECT_EQ(w.volumes[3], 0x20u);   // degraded, two spans
    EXPECT_EQ(w.volumes[4], 0x02u);   // initialising
    EXPECT_EQ(w.volumes[5], 0x20u);   // a member rebuilds
    EXPECT_EQ(w.config, 0x3u);
}

TEST_F(Compare, MissingMembersStartsAndSpansInTheConfiguration) {
    Load(false);
    // Volume 2's array: the third slot misses its drive, and the volume is degraded.
    uint32_t rv = 0;
    std::vector<uint8_t> pds(516);
    ASSERT_EQ(Cmd(QX_LD_CMD_TYPE, QX_LD_GET_PDS, pds.data(), 516, 0, 2), 0u);
    EXPECT_EQ(Get(pds, 0, 4), 3u);
    EXPECT_EQ(Get(pds, 4 + 4, 2), 0xFFFFu);
    std::vector<uint8_t> li(384);
    ASSERT_EQ(Cmd(QX_LD_CMD_TYPE, QX_LD_GET_INFO, li.data(), 384, 0, 2), 0u);
    EXPECT_EQ(li[38], 2);  // degraded

    // Volume 0 starts at block 500000 as the scenario says; volume 1 follows
    // the last extent; the gap before volume 0 is free, cut to the 128-block
    // stripe.
    const ArrayInfo a0 = Info(0, &rv);
    ASSERT_EQ(rv, 0u);
    EXPECT_EQ(a0.Lds(), (std::vector<Entry>{{0, 1, 500000, 1000000}, {1, 1, 1500000, 1000000}}));
    ASSERT_FALSE(a0.Free().empty());
    EXPECT_EQ(a0.Free()[0], (Seg{0, 499968}));

    // Volume 3: two spans on one array (drives 5 and 6), both extents listed,
    // and the drive lists the volume twice.
    uint16_t ref3 = 0xFFFF;
    for (uint16_t r = 0; r < 8 && ref3 == 0xFFFF; ++r) {
        const ArrayInfo a = Info(r, &rv);
        for (const Entry& e : a.Lds())
            if (e.targetId == 3) ref3 = r;
    }
    ASSERT_NE(ref3, 0xFFFF);
    const ArrayInfo a3 = Info(ref3);
    EXPECT_EQ(a3.Lds(), (std::vector<Entry>{{3, 1, 0, 300000}, {3, 1, 900000, 300000}}));
    EXPECT_EQ(a3.Free()[0], (Seg{300000, 599936}));
    std::vector<uint8_t> lds(260);
    ASSERT_EQ(Cmd(QX_PD_CMD_TYPE, QX_PD_GET_LDS, lds.data(), 260, 5), 0u);
    EXPECT_EQ(Get(lds, 0, 4), 2u);
    EXPECT_EQ(lds[4], 3);
    EXPECT_EQ(lds[5], 3);
}

}  // namespace
}  // namespace qxcfg
