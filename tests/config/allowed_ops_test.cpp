// Allowed operations: every generation rule as a row (the simulated firmware
// leaves the allowed-operation opcodes unanswered, so the library generates),
// the firmware-first paths, status 0x0C, and the size and null tests.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/config_fixture.h"

namespace qxcfg {
namespace {

using qx::sim::Drive;
using qx::sim::Population;
using qx::sim::Volume;

// 2 * 1024 * 1024 is 2097152 blocks, which makes 1 GiB at 512 bytes a block. Drive sizes in the
// model are in blocks, so a size in GiB must be multiplied by this.
constexpr uint64_t kGiB = 2u * 1024 * 1024;  // blocks

// The default of 100 GiB gives 209715200 blocks, far more than the 1000000 blocks MakeVolume takes
// per drive. Rows therefore have space left on their arrays unless they ask otherwise.
Drive MakeDrive(uint16_t id, uint16_t state, uint64_t gib = 100) {
    Drive d;
    d.deviceId = id;
    d.state = state;
    d.rawSize = gib * kGiB;
    return d;
}
// State, activity and span count keep the model's defaults, so a row that needs other values sets
// them after the volume is in the model. Passing 0 blocks is how rows ask for a volume that fills
// its array.
Volume MakeVolume(uint8_t tid, uint8_t raid, std::vector<uint16_t> drives, uint64_t blocks = 1000000) {
    Volume v;
    v.targetId = tid;
    v.raidLevel = raid;
    v.drives = std::move(drives);
    v.blocksPerDrive = blocks;
    return v;
}

using ModelSetup = std::function<void(qx::sim::FirmwareState&)>;

// Writes the low byte first and stops at the end of the span, so an offset near the end gives a
// partial word and no write past it. For example, 0x1007 at offset 36 puts 07 10 00 00 in bytes 36
// to 39.
void Put32At(std::span<uint8_t> d, size_t off, uint32_t v) {
    for (size_t i = 0; i < 4 && off + i < d.size(); ++i) d[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Word(const std::vector<uint8_t>& b) { return static_cast<uint32_t>(Get(b, 0, 4)); }

class AllowedOps : public ConfigTest {
protected:
    // The setup edits the simulated firmware through the callback of StartWith. Tests that add
    // their own opcode handlers do so through ctrl_ after this call.
    void StartModel(const ModelSetup& s) {
        StartWith([&](qx::sim::Controller& c) { s(c.Firmware()); });
    }
    // The buffer starts as 0xAA bytes, so a word the command leaves unwritten reads 0xAAAAAAAA and
    // can't pass for a cleared answer of 0. The size must be at least 4, because the word is read
    // back from the first four bytes.
    uint32_t Ask(uint8_t type, uint8_t cmd, uint16_t at8, uint16_t at10, uint32_t* word, uint32_t size = 4) {
        std::vector<uint8_t> b(size, 0xAA);
        const uint32_t rv = Cmd(type, cmd, b.data(), size, at8, at10);
        *word = Word(b);
        return rv;
    }
    // The target id travels in the second of the two address arguments. A caller that passes rv
    // takes over checking the status; without it any status but 0 fails the test here, so a bare
    // comparison of the word can't hide a failed command.
    uint32_t LdWord(uint8_t tid, uint32_t* rv = nullptr) {
        uint32_t w = 0;
        const uint32_t st = Ask(QX_LD_CMD_TYPE, QX_LD_GET_ALLOWED_OPS, 0, tid, &w);
        if (rv) {
            *rv = st;
        } else {
            EXPECT_EQ(st, 0u);
        }
        return w;
    }
    // Unlike the volume query, the device id goes in the first address argument and the second
    // stays 0. Swapping them would ask about drive 0.
    uint32_t PdWord(uint16_t id, uint32_t* rv = nullptr) {
        uint32_t w = 0;
        const uint32_t st = Ask(QX_PD_CMD_TYPE, QX_PD_GET_ALLOWED_OPS, id, 0, &w);
        if (rv) {
            *rv = st;
        } else {
            EXPECT_EQ(st, 0u);
        }
        return w;
    }
    // The configuration as a whole is asked about, so both address arguments stay 0.
    uint32_t CfgWord(uint32_t* rv = nullptr) {
        uint32_t w = 0;
        const uint32_t st = Ask(QX_CONFIG_CMD_TYPE, QX_CFG_GET_ALLOWED_OPS, 0, 0, &w);
        if (rv) {
            *rv = st;
        } else {
            EXPECT_EQ(st, 0u);
        }
        return w;
    }
};

// ---- Volume words -----------------------------------------------------------------------

struct LdRow {
    std::string name;
    // Rows may add volumes, but must append them: the test asks about target id 0 and also expects
    // it as the first entry of the all-volume answer.
    ModelSetup setup;  // volume 0 is the one asked about
    uint32_t word;
};
void PrintTo(const LdRow& r, std::ostream* os) { *os << r.name; }

// Volume 0: RAID 1 on drives 0 and 1, optimal, idle, unless a row changes it.
ModelSetup LdBase(std::function<void(Population&)> change, bool recon = false) {
    return [=](qx::sim::FirmwareState& fw) {
        // Bit 5 of this capability word is the support flag for reconstruction. Without it bit 4
        // of the word stays clear even when volume 0 is otherwise eligible, as the two rows with
        // an unchanged model show: 0x35 with it, 0x25 without.
        if (recon) fw.SetCapsWord1508(1u << 5);
        Population& m = fw.Model();
        // Volume 0 takes drives 0 and 1 only; 2 to 5 are there for rows that add a second volume
        // or a second span.
        for (uint16_t i = 0; i < 6; ++i) m.drives.push_back(MakeDrive(i, QX_PD_STATE_ONLINE));
        m.volumes.push_back(MakeVolume(0, 1, {0, 1}));
        // The change runs last because rows index volumes[0] and drives[1], which must exist by
        // then.
        change(m);
    };
}
void Act(Population& m, uint32_t a) { m.volumes[0].activity = a; }

// Read the words as differences from the idle one, 0x25 (bits 0, 2 and 5). RAID 0 loses bit 2 and
// gives 0x21, state 1 loses bit 0 and gives 0x24, and an eligible reconstruction adds bit 4 for
// 0x35. A running check or background initialization swaps bits 0 and 2 for bit 3, giving 0x28.
std::vector<LdRow> LdRows() {
    return {
        {"idle_optimal", LdBase([](Population&) {}), 0x25},
        {"check_running", LdBase([](Population& m) { Act(m, 0x1); }), 0x28},
        {"background_init_running", LdBase([](Population& m) { Act(m, 0x2); }), 0x28},
        {"init_running", LdBase([](Population& m) { Act(m, 0x4); }), 0x02},
        {"reconstruction_running", LdBase([](Population& m) { Act(m, 0x8); }), 0x20},
        {"raid0_never_checks", LdBase([](Population& m) { m.volumes[0].raidLevel = 0; }), 0x21},
        {"partially_degraded", LdBase([](Population& m) { m.volumes[0].state = 1; }), 0x24},
        {"degraded", LdBase([](Population& m) { m.volumes[0].state = 2; }), 0x20},
        {"offline", LdBase([](Population& m) { m.volumes[0].state = 0; }), 0x20},
        {"recon_alone_on_array", LdBase([](Population&) {}, true), 0x35},
        {"recon_not_without_support_flag", LdBase([](Population&) {}, false), 0x25},
        {"recon_not_when_sharing_array",
         LdBase([](Population& m) { m.volumes.push_back(MakeVolume(1, 1, {0, 1})); }, true), 0x25},
        {"recon_not_with_two_spans",
         LdBase(
             [](Population& m) {
                 // Drives and span count change together, so that four drives form two spans of
                 // two. The volume is still alone on its drives, which leaves the span count as
                 // the reason bit 4 is withheld.
                 m.volumes[0].drives = {0, 1, 2, 3};
                 m.volumes[0].spanCount = 2;
             },
             true),
         0x25},
        {"recon_not_while_another_reconstructs",
         LdBase(
             [](Population& m) {
                 // The second volume lies on drives 2 and 3, so volume 0 still has its array to
                 // itself. Only the activity set on volume 1 can then hold back bit 4.
                 m.volumes.push_back(MakeVolume(1, 1, {2, 3}));
                 m.volumes[1].activity = 0x8;
             },
             true),
         0x25},
        {"recon_not_while_a_member_rebuilds",
         LdBase(
             [](Population& m) {
                 // The state is set to 3, optimal, together with the rebuilding member. A degraded
                 // state would also take bits 0 and 2 away, and the row could no longer show that
                 // the rebuild alone drops 0x35 to 0x25.
                 m.drives[1].state = QX_PD_STATE_REBUILD;
                 m.volumes[0].state = 3;
             },
             true),
         0x25},
        {"recon_not_when_offline", LdBase([](Population& m) { m.volumes[0].state = 0; }, true), 0x20},
        {"recon_not_while_busy", LdBase([](Population& m) { Act(m, 0x1); }, true), 0x28},
    };
}

class LdRules : public AllowedOps, public ::testing::WithParamInterface<LdRow> {};

TEST_P(LdRules, GeneratedWord) {
    StartModel(GetParam().setup);
    EXPECT_EQ(LdWord(0), GetParam().word);
    // The all-volume generation gives each volume the same word.
    std::vector<uint8_t> all(2052, 0xAA);
    // 2052 bytes are a count of 4 bytes and 256 entries of 8 bytes, each a target id followed by
    // its word.
    ASSERT_EQ(Cmd(QX_CTRL_CMD_TYPE, QX_CTRL_GET_ALL_LD_ALLOWED_OPS, all.data(), 2052), 0u);
    // The count is only bounded from below because some rows add a second volume. Volume 0 is
    // first in the model, so its id is at offset 4 and its word at offset 8.
    ASSERT_GE(Get(all, 0, 4), 1u);
    EXPECT_EQ(Get(all, 4, 4), 0u);
    EXPECT_EQ(Get(all, 8, 4), GetParam().word);
}

// The row name becomes part of the test name, so names must be unique within the table and hold
// only letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Rules, LdRules, ::testing::ValuesIn(LdRows()),
                         [](const ::testing::TestParamInfo<LdRow>& i) { return i.param.name; });

// ---- Drive words -----------------------------------------------------------------------------

struct PdRow {
    std::string name;
    ModelSetup setup;  // drive 5 is the one asked about
    uint32_t word;
};
void PrintTo(const PdRow& r, std::ostream* os) { *os << r.name; }

// Drive 5 in the given state; RAID 1 volume 0 on drives 5 and 6 when `member`.
ModelSetup PdBase(uint16_t state, bool member, std::function<void(qx::sim::FirmwareState&)> change = {}) {
    return [=](qx::sim::FirmwareState& fw) {
        Population& m = fw.Model();
        // Drive 5 is added first, so drives[0] in a row's change is the drive asked about. Keep
        // this order, or those rows would alter drive 6.
        m.drives.push_back(MakeDrive(5, state));
        m.drives.push_back(MakeDrive(6, QX_PD_STATE_ONLINE));
        if (member) m.volumes.push_back(MakeVolume(0, 1, {5, 6}));
        // The default change is an empty std::function, and calling an empty one throws
        // std::bad_function_call, hence the test.
        if (change) change(fw);
    };
}
// An array of volume 9 on drives 7 and a missing 99, 50 GiB per drive.
void ArrayMissingADrive(Population& m) {
    // 50 GiB is half of what drive 5 has by default, so drive 5 is large enough to stand in for
    // the missing member.
    m.drives.push_back(MakeDrive(7, QX_PD_STATE_ONLINE, 50));
    // No drive in the model has id 99, and that alone makes the second slot of the array a missing
    // one.
    m.volumes.push_back(MakeVolume(9, 1, {7, 99}));
}

std::vector<PdRow> PdRows() {
    using FS = qx::sim::FirmwareState;
    // Single bits show up by comparing rows. Capability bit 4 removes 0x008 from 0x028; a missing
    // member that the drive can replace adds 0x080 for 0x0A8. An offline member has 0x305 and
    // loses 0x100 when marking as missing is suppressed; a failed one goes from 0x303 to 0x103
    // when its volume is optimal. Being in an enclosure adds 0x800 to 0x006.
    return {
        {"unconfigured_good", PdBase(0x00, false), 0x028},
        {"unconfigured_good_spare_suppressed", PdBase(0x00, false, [](FS& f) { f.SetCapsWord1516(1u << 4); }), 0x020},
        {"unconfigured_good_replaces_missing", PdBase(0x00, false, [](FS& f) { ArrayMissingADrive(f.Model()); }),
         0x0A8},
        {"unconfigured_good_too_small_for_missing",
         PdBase(0x00, false,
                [](FS& f) {
                    ArrayMissingADrive(f.Model());
                    // Shrinks drive 5 to 10 GiB, below the 50 GiB of the array's drive, so bit 7
                    // is not offered and the word stays 0x028.
                    f.Model().drives[0].rawSize = 10 * kGiB;
                }),
         0x028},
        {"replace_missing_suppressed",
         PdBase(0x00, false,
                [](FS& f) {
                    // The array does have a missing member that drive 5 could replace, so it is
                    // the capability bit that keeps the word at 0x028 and not 0x0A8.
                    ArrayMissingADrive(f.Model());
                    f.SetCapsWord1516(1u << 5);
                }),
         0x028},
        {"unconfigured_bad", PdBase(0x01, false), 0x010},
        {"hot_spare", PdBase(0x02, false), 0x040},
        {"online_member_of_raid1", PdBase(0x18, true), 0x006},
        {"online_member_of_raid0",
         PdBase(0x18, true, [](FS& f) { f.Model().volumes[0].raidLevel = 0; }), 0x000},
        {"offline_member_of_degraded_volume", PdBase(0x10, true), 0x305},
        {"failed_member_of_degraded_volume", PdBase(0x11, true), 0x303},
        {"failed_member_volume_optimal",
         PdBase(0x11, true, [](FS& f) { f.Model().volumes[0].state = 3; }), 0x103},
        {"offline_member_mark_missing_suppressed", PdBase(0x10, true, [](FS& f) { f.SetCapsWord1516(1u << 5); }),
         0x205},
        {"rebuilding", PdBase(0x14, true), 0x400},
        {"in_an_enclosure", PdBase(0x18, true, [](FS& f) { f.Model().drives[0].enclDeviceId = 0x40; }), 0x806},
        {"is_its_own_enclosure",
         PdBase(0x00, false, [](FS& f) { f.Model().drives[0].enclDeviceId = 5; }), 0x800},
    };
}

class PdRules : public AllowedOps, public ::testing::WithParamInterface<PdRow> {};

TEST_P(PdRules, GeneratedWord) {
    StartModel(GetParam().setup);
    EXPECT_EQ(PdWord(5), GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(Rules, PdRules, ::testing::ValuesIn(PdRows()),
                         [](const ::testing::TestParamInfo<PdRow>& i) { return i.param.name; });

// ---- Configuration words -------------------------------------------------------------------------

struct CfgRow {
    std::string name;
    ModelSetup setup;
    uint32_t word;
};
void PrintTo(const CfgRow& r, std::ostream* os) { *os << r.name; }

// Nothing is added beforehand, so a row lists its whole model and drives[0] is the first drive the
// row itself pushes.
ModelSetup CfgBase(std::function<void(Population&)> change) {
    return [=](qx::sim::FirmwareState& fw) { change(fw.Model()); };
}

// Bit 1 goes with having volumes. Bit 0 needs an unconfigured drive or space left on an array, and
// is withheld during a reconstruction and at 256 volumes. Space left beside a volume gives 0x3,
// and the same volume filling its array gives 0x2.
std::vector<CfgRow> CfgRows() {
    return {
        {"no_volumes_unconfigured_drive", CfgBase([](Population& m) { m.drives.push_back(MakeDrive(1, 0x00)); }), 0x1},
        {"no_volumes_nothing_free", CfgBase([](Population& m) { m.drives.push_back(MakeDrive(1, 0x02)); }), 0x0},
        {"foreign_drive_is_not_unconfigured",
         CfgBase([](Population& m) {
             m.drives.push_back(MakeDrive(1, 0x00));
             // The state is still 0x00 as in the first row; the foreign flag alone turns 0x1 into
             // 0x0.
             m.drives[0].foreign = true;
         }),
         0x0},
        {"volumes_and_space_left", CfgBase([](Population& m) {
             m.drives.push_back(MakeDrive(1, QX_PD_STATE_ONLINE));
             m.drives.push_back(MakeDrive(2, QX_PD_STATE_ONLINE));
             m.volumes.push_back(MakeVolume(0, 1, {1, 2}));
         }),
         0x3},
        {"volumes_fill_their_arrays", CfgBase([](Population& m) {
             m.drives.push_back(MakeDrive(1, QX_PD_STATE_ONLINE));
             m.drives.push_back(MakeDrive(2, QX_PD_STATE_ONLINE));
             m.volumes.push_back(MakeVolume(0, 1, {1, 2}, 0));  // the whole array
         }),
         0x2},
        {"reconstruction_active", CfgBase([](Population& m) {
             m.drives.push_back(MakeDrive(1, QX_PD_STATE_ONLINE));
             m.drives.push_back(MakeDrive(2, QX_PD_STATE_ONLINE));
             m.drives.push_back(MakeDrive(3, 0x00));
             // Drive 3 is unconfigured and the array has space left, so there are two grounds for
             // bit 0. The running reconstruction overrides both.
             m.volumes.push_back(MakeVolume(0, 0, {1, 2}));
             m.volumes[0].activity = 0x8;
         }),
         0x2},
        {"256_volumes", CfgBase([](Population& m) {
             m.drives.push_back(MakeDrive(1, QX_PD_STATE_ONLINE));
             m.drives.push_back(MakeDrive(3, 0x00));
             // The counter is an int because a uint8_t wraps from 255 to 0 and would never end the
             // loop. The volumes take 256 * 100 = 25600 blocks of the 209715200 on drive 1, and
             // drive 3 is free, so the number of volumes is what withholds bit 0.
             for (int t = 0; t < 256; ++t) m.volumes.push_back(MakeVolume(static_cast<uint8_t>(t), 0, {1}, 100));
         }),
         0x2},
    };
}

class CfgRules : public AllowedOps, public ::testing::WithParamInterface<CfgRow> {};

TEST_P(CfgRules, GeneratedWord) {
    StartModel(GetParam().setup);
    EXPECT_EQ(CfgWord(), GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(Rules, CfgRules, ::testing::ValuesIn(CfgRows()),
                         [](const ::testing::TestParamInfo<CfgRow>& i) { return i.param.name; });

// ---- Firmware first ------------------------------------------------------------------------------

qx::sim::DcmdHandler Answering(uint32_t word, uint8_t status = 0) {
    return [=](qx::sim::DcmdCall& c) {
        // A refusal transfers no bytes and leaves the data untouched; the word is then irrelevant,
        // which is why callers pass 0 for it.
        if (status != 0) return qx::sim::DcmdResult{status, 0};
        for (size_t i = 0; i < c.data.size() && i < 4; ++i) c.data[i] = static_cast<uint8_t>(word >> (8 * i));
        // Reports the whole buffer as transferred although at most four bytes were written, so
        // larger requests also count as answered in full.
        return qx::sim::DcmdResult{0, static_cast<uint32_t>(c.data.size())};
    };
}

// The word generated for this model is 0x25. Tests give the firmware other values to answer with,
// so the result tells which of the two sources it came from.
ModelSetup OneVolume() {
    return LdBase([](Population&) {});
}

TEST_F(AllowedOps, VolumeWordFromTheFirmware) {
    StartModel(OneVolume());
    ctrl_->OnDcmd(0x030B0000, Answering(0xCAFE));
    EXPECT_EQ(LdWord(0), 0xCAFEu);
    // A single frame means that the firmware's answer ended the command and nothing was read to
    // generate a word.
    ASSERT_EQ(sim_->Frames().size(), 1u);
    const auto f = sim_->Frames()[0].buffer;
    // Field offsets count from byte 28 of the frame buffer: 20 is the transfer length, 24 the
    // opcode and 28 the first mailbox byte. The other frame checks in these tests use the same
    // base.
    EXPECT_EQ(Get(f, 28 + 24, 4), 0x030B0000u);
    EXPECT_EQ(Get(f, 28 + 20, 4), 4u);
    EXPECT_EQ(f[28 + 28], 0);  // targetId
}

TEST_F(AllowedOps, NotFoundIsPassedOnUnchanged) {
    StartModel(OneVolume());
    for (uint32_t op : {0x030B0000u, 0x020A0000u}) ctrl_->OnDcmd(op, Answering(0, 0x0C));
    uint32_t rv = 0;
    // The buffer held 0xAA bytes before the command, so a 0 here shows that the answer was cleared
    // even though the command failed.
    EXPECT_EQ(LdWord(0, &rv), 0u);
    EXPECT_EQ(rv, 0x0Cu);
    EXPECT_EQ(PdWord(0, &rv), 0u);
    EXPECT_EQ(rv, 0x0Cu);
    // Nothing was generated: no configuration read followed.
    EXPECT_EQ(FramesOf(kOpConfig), 0u);
}

TEST_F(AllowedOps, OtherFailuresAreGenerated) {
    StartModel(OneVolume());
    // Status 0x03 stands for a failure other than not found. It sends the command on to
    // generation, which gives the idle word 0x25, and the configuration reads counted below show
    // that it took that way.
    ctrl_->OnDcmd(0x030B0000, Answering(0, 0x03));
    EXPECT_EQ(LdWord(0), 0x25u);
    EXPECT_GE(FramesOf(kOpConfig), 2u);
}

TEST_F(AllowedOps, ExtendedControllerIsNeverGenerated) {
    StartModel([](qx::sim::FirmwareState& fw) {
        OneVolume()(fw);
        fw.SetExtLdAllowedOps(true);
    });
    uint32_t rv = 0;
    (void)LdWord(0, &rv);
    EXPECT_EQ(rv, 0x01u);  // the simulated firmware does not know the opcode
    // One frame means the refused query was not followed by any read for generation, although the
    // model holds all that a plain controller would need.
    EXPECT_EQ(sim_->Frames().size(), 1u);

    ctrl_->OnDcmd(0x030B0000, Answering(0x77));
    // 64 bytes, where a plain controller's query is always asked with 4: on an extended controller
    // the transfer length follows the caller's buffer.
    std::vector<uint8_t> ext(64, 0);
    EXPECT_EQ(Cmd(QX_LD_CMD_TYPE, QX_LD_GET_ALLOWED_OPS, ext.data(), 64, 0, 0), 0u);
    EXPECT_EQ(Get(sim_->Frames().back().buffer, 28 + 20, 4), 64u);  // the caller's size

    // The all-volume query: mailbox byte 0 = 2, the caller's size, its status.
    ctrl_->OnDcmd(0x030B0100, Answering(0x99));
    // 100 bytes is far below the 2052 a plain controller demands and is accepted here, because the
    // size goes to the firmware as it is.
    std::vector<uint8_t> all(100, 0);
    EXPECT_EQ(Cmd(QX_CTRL_CMD_TYPE, QX_CTRL_GET_ALL_LD_ALLOWED_OPS, all.data(), 100), 0u);
    const auto f = sim_->Frames().back().buffer;
    EXPECT_EQ(f[28 + 28], 2);
    EXPECT_EQ(Get(f, 28 + 20, 4), 100u);
    // The first four bytes are the firmware's own word 0x99 and not a volume count: the record is
    // passed through without being rearranged.
    EXPECT_EQ(Get(all, 0, 4), 0x99u);
    ctrl_->OnDcmd(0x030B0100, Answering(0, 0x03));
    EXPECT_EQ(Cmd(QX_CTRL_CMD_TYPE, QX_CTRL_GET_ALL_LD_ALLOWED_OPS, all.data(), 100), 0x03u);
}

TEST_F(AllowedOps, AllVolumesFromThePlainFirmwareRecord) {
    StartModel([](qx::sim::FirmwareState& fw) {
        fw.SetExtMailboxSupport(true);
        Population& m = fw.Model();
        for (uint16_t i = 0; i < 4; ++i) m.drives.push_back(MakeDrive(i, QX_PD_STATE_ONLINE));
        // The ids are added as 7 and then 2, so an answer sorted by target id would differ from
        // one in the order of the volume list.
        m.volumes.push_back(MakeVolume(7, 1, {0, 1}));
        m.volumes.push_back(MakeVolume(2, 1, {2, 3}));
    });
    ctrl_->OnDcmd(0x030B0100, [](qx::sim::DcmdCall& c) {
        // The word of each id carries the id in its low bits, so a word taken from the wrong index
        // shows at once. Words start at offset 8, and the last, id 255, ends at 8 + 4 * 256 =
        // 1032, the transfer length checked below.
        for (size_t t = 0; t < 256; ++t) Put32At(c.data, 8 + 4 * t, 0x1000u + static_cast<uint32_t>(t));
        return qx::sim::DcmdResult{0, static_cast<uint32_t>(c.data.size())};
    });
    std::vector<uint8_t> all(2052, 0xAA);
    ASSERT_EQ(Cmd(QX_CTRL_CMD_TYPE, QX_CTRL_GET_ALL_LD_ALLOWED_OPS, all.data(), 2052), 0u);
    // The firmware's record is asked for first, so its frame is at the front; frames for later
    // reads may follow it.
    const auto f = sim_->Frames().front().buffer;
    EXPECT_EQ(Get(f, 28 + 24, 4), 0x030B0100u);
    EXPECT_EQ(Get(f, 28 + 20, 4), 1032u);
    EXPECT_EQ(f[28 + 28], 1);  // the controller has the extended mailbox
    // Volume-list order, each word from its target id's index.
    EXPECT_EQ(Get(all, 0, 4), 2u);
    EXPECT_EQ(Get(all, 4, 4), 7u);
    EXPECT_EQ(Get(all, 8, 4), 0x1007u);
    EXPECT_EQ(Get(all, 12, 4), 2u);
    EXPECT_EQ(Get(all, 16, 4), 0x1002u);
    // Two entries end at 4 + 2 * 8 = 20. From there on the 0xAA fill must be gone, so a caller
    // never sees old bytes behind the last entry.
    for (size_t i = 20; i < 2052; ++i) ASSERT_EQ(all[i], 0) << i;

    std::vector<uint8_t> small(2051, 0xAA);
    EXPECT_EQ(Cmd(QX_CTRL_CMD_TYPE, QX_CTRL_GET_ALL_LD_ALLOWED_OPS, small.data(), 2051), 0x800Cu);
}

TEST_F(AllowedOps, DriveAndConfigurationWordsFromTheFirmware) {
    StartModel(OneVolume());
    ctrl_->OnDcmd(0x020A0000, Answering(0x5A5));
    ctrl_->OnDcmd(0x04070000, Answering(0x3));
    // The two bytes of 0x0102 differ, so a swapped or shortened id would show in the mailbox. The
    // model has no such drive; the firmware's answer is taken without looking it up.
    EXPECT_EQ(PdWord(0x0102), 0x5A5u);
    const auto f = sim_->Frames().back().buffer;
    EXPECT_EQ(Get(f, 28 + 28, 2), 0x0102u);
    EXPECT_EQ(Get(f, 28 + 20, 4), 4u);
    EXPECT_EQ(CfgWord(), 0x3u);
    // One frame for each of the two queries: neither word was generated.
    EXPECT_EQ(sim_->Frames().size(), 2u);
    // A configuration query the firmware refuses, even with 0x0C, is generated.
    ctrl_->OnDcmd(0x04070000, Answering(0, 0x0C));
    EXPECT_EQ(CfgWord(), 0x3u);  // removeConfig, and space left on the array
}

// Each allowed-operations command tests the size, then the pointer, before
// it touches the caller's buffer or sends anything.
TEST_F(AllowedOps, SizeThenNullBeforeAnything) {
    StartModel(OneVolume());
    const std::pair<uint8_t, uint8_t> cmds[] = {{QX_LD_CMD_TYPE, QX_LD_GET_ALLOWED_OPS},
                                                {QX_PD_CMD_TYPE, QX_PD_GET_ALLOWED_OPS},
                                                {QX_CONFIG_CMD_TYPE, QX_CFG_GET_ALLOWED_OPS},
                                                {QX_CTRL_CMD_TYPE, QX_CTRL_GET_ALL_LD_ALLOWED_OPS}};
    for (auto [type, cmd] : cmds) {
        std::vector<uint8_t> b(4, 0xAA);
        // A size one byte short is refused, and the buffer must keep its 0xAA fill, which rules
        // out clearing the answer ahead of the size test.
        EXPECT_EQ(Cmd(type, cmd, b.data(), 3), 0x800Cu) << int(type) << "/" << int(cmd);
        EXPECT_EQ(b, std::vector<uint8_t>(4, 0xAA)) << int(type) << "/" << int(cmd);
        // Size 4 gets all four commands as far as the pointer test, even the all-volume one, whose
        // full answer needs 2052 bytes. With size 0 both arguments are bad and the size status
        // wins, which fixes the order of the tests.
        EXPECT_EQ(Cmd(type, cmd, nullptr, 4), 0x800Bu) << int(type) << "/" << int(cmd);
        EXPECT_EQ(Cmd(type, cmd, nullptr, 0), 0x800Cu) << int(type) << "/" << int(cmd);
    }
    EXPECT_TRUE(sim_->Frames().empty());
}

TEST_F(AllowedOps, GenerationFailuresEndWithTheirStatus) {
    StartModel(OneVolume());
    // The volume information of a volume the firmware does not know.
    uint32_t rv = 0;
    // The firmware leaves the allowed-operations opcode unanswered here, so this 0x0C comes from a
    // read made during generation and not from the first query.
    LdWord(42, &rv);
    EXPECT_EQ(rv, 0x0Cu);
    // A configuration whose size field is 0 stops the all-volume generation.
    std::vector<uint8_t> empty(32, 0);
    ServeBytes(empty);
    std::vector<uint8_t> all(2052, 0xAA);
    EXPECT_EQ(Cmd(QX_CTRL_CMD_TYPE, QX_CTRL_GET_ALL_LD_ALLOWED_OPS, all.data(), 2052), 0x8037u);
}

// ---- Reads that fail during generation -------------------------------------------------------
// A word generated without the data it needs would offer, or withhold, an
// operation on a guess: every read the word depends on that fails is the
// answer instead. Each scenario is one where the guess would differ from
// the truth.

namespace pt = qx::plat::testing;

// The `nth` call of `opcode` (1 = the next) is refused with `status`; every
// other call is answered as the firmware answers it.
void RefuseNth(qx::sim::Controller& c, uint32_t opcode, int nth, uint8_t status) {
    // The count is shared through a pointer because the handler may be copied, and a lambda that
    // captures by value can't change a plain int. It starts at registration, so commands sent
    // earlier don't count.
    auto seen = std::make_shared<int>(0);
    c.OnDcmd(opcode, [=](qx::sim::DcmdCall& call) {
        if (++*seen == nth) return qx::sim::DcmdResult{status, 0};
        // Falls back to the handler registered for the opcode, so the opcode must be one the
        // simulated firmware implements. The found pointer is dereferenced without a test.
        return (*qx::sim::Registry::Global().FindDcmd(opcode))(call);
    });
}

constexpr uint32_t kOpLdList = 0x03010000, kOpLdInfo = 0x03020000, kOpConfigGet = 0x04010000;

struct Question {
    uint8_t type, cmd;
    uint16_t at8, at10;
    uint32_t size;
};
// The volume's id is in the last address field and the drive's in the first, as in LdWord and
// PdWord. The all-volume question must have the full 2052 bytes, or the size test would end it.
constexpr Question kVolume0{QX_LD_CMD_TYPE, QX_LD_GET_ALLOWED_OPS, 0, 0, 4},
    kDrive5{QX_PD_CMD_TYPE, QX_PD_GET_ALLOWED_OPS, 5, 0, 4},
    kConfiguration{QX_CONFIG_CMD_TYPE, QX_CFG_GET_ALLOWED_OPS, 0, 0, 4},
    kAllVolumes{QX_CTRL_CMD_TYPE, QX_CTRL_GET_ALL_LD_ALLOWED_OPS, 0, 0, 2052};

ModelSetup ReconAlone() { return LdBase([](Population&) {}, true); }
ModelSetup ReconElsewhere() {
    return LdBase(
        [](Population& m) {
            // Volume 0 alone would get 0x35; the reconstruction on volume 1 makes it 0x25. Losing
            // sight of volume 1 would wrongly add bit 4.
            m.volumes.push_back(MakeVolume(1, 1, {2, 3}));
            m.volumes[1].activity = 0x8;
        },
        true);
}
ModelSetup MemberOfRaid1() { return PdBase(0x18, true); }
ModelSetup ConfigDuringReconstruction() {
    return CfgBase([](Population& m) {
        m.drives.push_back(MakeDrive(1, QX_PD_STATE_ONLINE));
        m.drives.push_back(MakeDrive(2, QX_PD_STATE_ONLINE));
        m.drives.push_back(MakeDrive(3, 0x00));
        m.volumes.push_back(MakeVolume(0, 0, {1, 2}));
        m.volumes[0].activity = 0x8;
    });
}
// The only unconfigured drive is asked about first; the arrays are full.
ModelSetup OneUnconfiguredDriveFirst() {
    return CfgBase([](Population& m) {
        // With the arrays full, bit 0 depends on this drive alone. If a failed read made the
        // search skip it, the answer would change without any error.
        m.drives.push_back(MakeDrive(1, 0x00));
        m.drives.push_back(MakeDrive(2, QX_PD_STATE_ONLINE));
        m.drives.push_back(MakeDrive(3, QX_PD_STATE_ONLINE));
        m.volumes.push_back(MakeVolume(0, 1, {2, 3}, 0));
    });
}
// Space only on the first of two arrays; no unconfigured drive.
ModelSetup SpaceOnTheFirstArrayOnly() {
    return CfgBase([](Population& m) {
        for (uint16_t i = 1; i <= 4; ++i) m.drives.push_back(MakeDrive(i, QX_PD_STATE_ONLINE));
        // The first array has used 1000000 of its 209715200 blocks and the second is full. Passing
        // over the first after a failed read would make the configuration look full.
        m.volumes.push_back(MakeVolume(0, 1, {1, 2}));
        m.volumes.push_back(MakeVolume(1, 1, {3, 4}, 0));
    });
}

class GenerationReads : public AllowedOps {
protected:
    // Refilling the whole buffer before each question makes two answers comparable byte for byte
    // and keeps nothing from the previous one.
    uint32_t Answer(const Question& q, std::vector<uint8_t>& out) {
        out.assign(q.size, 0xAA);
        return Cmd(q.type, q.cmd, out.data(), q.size, q.at8, q.at10);
    }
};

struct RefusedRow {
    std::string name;
    ModelSetup setup;
    Question question;
    uint32_t word;  // the undisturbed answer's first word after the count (all volumes) or the word
    uint32_t opcode;
    // Counts calls of this opcode within one command, starting at 1. Adding, removing or
    // reordering reads in generation moves the target, so these numbers must then be counted
    // again. A number beyond the last read refuses nothing, and the row fails because the answer
    // stays 0.
    int nth;
};
void PrintTo(const RefusedRow& r, std::ostream* os) { *os << r.name; }

std::vector<RefusedRow> RefusedRows() {
    return {
        // Reads of the reconstruction check: "none running" would add bit 4.
        {"volume_list_of_the_reconstruction_check", ReconElsewhere(), kVolume0, 0x25, kOpLdList, 1},
        {"other_volume_of_the_reconstruction_check", ReconElsewhere(), kVolume0, 0x25, kOpLdInfo, 3},
        {"all_volumes_reconstruction_check", ReconElsewhere(), kAllVolumes, 0x25, kOpLdList, 2},
        {"configuration_reconstruction_check", ConfigDuringReconstruction(), kConfiguration, 0x2, kOpLdInfo, 1},
        // The lone-volume check's own configuration: "not alone" would drop bit 4.
        {"configuration_of_the_lone_volume_check", ReconAlone(), kVolume0, 0x35, kOpConfigGet, 3},
        // The drive's volume: without it the RAID level reads 0 and bits 1, 2 go.
        {"configuration_of_the_drives_volumes", MemberOfRaid1(), kDrive5, 0x006, kOpConfigGet, 1},
        {"volume_information_of_the_drives_volume", MemberOfRaid1(), kDrive5, 0x006, kOpLdInfo, 1},
    };
}

class RefusedRead : public GenerationReads, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(RefusedRead, IsTheAnswer) {
    const RefusedRow& row = GetParam();
    StartModel(row.setup);
    std::vector<uint8_t> out;
    // The undisturbed answer comes first to prove that the row's model gives the expected word.
    // Without it a refusal could pass in a scenario where the read makes no difference.
    ASSERT_EQ(Answer(row.question, out), 0u);
    // A single word is at offset 0. In the all-volume answer the count and the first target id
    // take 4 bytes each, so the word is at offset 8.
    EXPECT_EQ(Get(out, row.question.size == 4 ? 0 : 8, 4), row.word);
    // Installed only after the first question, so the count begins with the second. Status 0x03 on
    // the allowed-operations opcode itself leads to generation, but on a read made by generation
    // it must come back unchanged.
    RefuseNth(*ctrl_, row.opcode, row.nth, 0x03);
    EXPECT_EQ(Answer(row.question, out), 0x03u);
}

INSTANTIATE_TEST_SUITE_P(Reads, RefusedRead, ::testing::ValuesIn(RefusedRows()),
                         [](const ::testing::TestParamInfo<RefusedRow>& i) { return i.param.name; });

struct SweepRow {
    std::string name;
    ModelSetup setup;
    Question question;
};
void PrintTo(const SweepRow& r, std::ostream* os) { *os << r.name; }

// These rows carry no expected word, because the sweep compares each answer with the one the same
// model gives undisturbed.
std::vector<SweepRow> SweepRows() {
    return {
        {"volume_reconstruction_elsewhere", ReconElsewhere(), kVolume0},
        {"volume_alone_on_its_array", ReconAlone(), kVolume0},
        {"all_volumes_reconstruction_elsewhere", ReconElsewhere(), kAllVolumes},
        {"all_volumes_alone_on_its_array", ReconAlone(), kAllVolumes},
        {"drive_member_of_raid1", MemberOfRaid1(), kDrive5},
        {"configuration_during_reconstruction", ConfigDuringReconstruction(), kConfiguration},
        {"configuration_one_unconfigured_drive", OneUnconfiguredDriveFirst(), kConfiguration},
        {"configuration_space_on_the_first_array", SpaceOnTheFirstArrayOnly(), kConfiguration},
    };
}

class AllocationSweep : public GenerationReads, public ::testing::WithParamInterface<SweepRow> {};

// Each allocation in turn cannot be had: the answer is 0x8015, or exactly
// the undisturbed one (the firmware's own query failing sends the command
// to a generation that gives the same word; the array information's
// controller limit has its default).
TEST_P(AllocationSweep, NoMemoryIsTheAnswerOrChangesNothing) {
    const SweepRow& row = GetParam();
    StartModel(row.setup);
    std::vector<uint8_t> good, out;
    // Resets the counter so that the number read after the first question covers that command
    // alone and not the start of the controller.
    pt::ResetAllocFaults();
    ASSERT_EQ(Answer(row.question, good), 0u);
    const uint64_t calls = pt::AllocCalls();
    // Guards the sweep itself: were the allocations not counted, the loop below would run few
    // times or never and the test would pass without testing anything.
    ASSERT_GT(calls, 3u);
    for (uint64_t nth = 1; nth <= calls; ++nth) {
        SCOPED_TRACE(testing::Message() << "allocation " << nth << " of " << calls);
        // The reset comes before the new fault is set, so that nth counts from the start of this
        // question and the fault of the previous round is gone.
        pt::ResetAllocFaults();
        pt::FailAllocNth(nth);
        const uint32_t st = Answer(row.question, out);
        // Success is allowed only with the undisturbed bytes. A word that differs while the status
        // is 0 is the silent guess that this sweep is meant to catch.
        if (st != QX_ERR_MEMORY_ALLOC_FAILED) {
            EXPECT_EQ(st, 0u);
            EXPECT_EQ(out, good);
        }
        // Checked in each round, after failures as well, since an early return on a failed
        // allocation must still release the buffers obtained before it.
        EXPECT_EQ(pt::LiveAllocations(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sites, AllocationSweep, ::testing::ValuesIn(SweepRows()),
                         [](const ::testing::TestParamInfo<SweepRow>& i) { return i.param.name; });

}  // namespace
}  // namespace qxcfg
