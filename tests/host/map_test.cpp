// Controller commands 12, 21 and 25 against simulated controllers and the
// host's disks in front of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "host/os_disks.h"
#include "host/vpd83.h"
#include "host_fixture.h"

namespace qxhost {
namespace {

using V = std::vector<MapEntry>;

class VolumeMapTest : public HostTest {};

// The buffer arrives filled with 0xA5, so comparing all 10804 bytes with zero proves that the
// library cleared the whole table and not just the count.
TEST_F(VolumeMapTest, ControllerWithoutVolumesAnswersAnEmptyMapAndProbesNoDisk) {
    Start(1, [](uint32_t, qx::sim::FirmwareState&) {});
    // A disk is present on purpose: without one, a count of zero opens would not show that the
    // walk was skipped.
    sim_->SetHostDisks({HostDisk::Standalone(0)});
    sim_->ClearOpens();
    std::vector<uint8_t> out;
    EXPECT_EQ(VolumeMap(ctrl_[0], 0, 0, &out), 0u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), std::vector<uint8_t>(10804, 0));
    EXPECT_EQ(DiskOpens(), 0u);
    EXPECT_TRUE(qx::sim::SleptMs().empty());
}

// Target 0 exists on both boards, so a match on target id alone would give board 1 the disk of
// board 0. Only the volume identifiers tell disk 0 from disk 2.
TEST_F(VolumeMapTest, TwoControllersWithTheSameTargetIdsMapToTheirOwnDisks) {
    // The model presents one disk per volume: board 0's volumes 0 and 1, then
    // board 1's volumes 0 and 2.
    Start(2, [](uint32_t port, qx::sim::FirmwareState& fw) {
        Volumes(port == 0 ? std::vector<uint8_t>{0, 1} : std::vector<uint8_t>{0, 2})(port, fw);
    });
    std::vector<uint8_t> out;
    ASSERT_EQ(VolumeMap(ctrl_[0], 0, 0, &out), 0u);
    OsMap m = ParseMap(out);
    EXPECT_EQ(m.entries, (V{At(0, 0, 0, 0), At(1, 1, 0, 1)}));
    EXPECT_TRUE(m.reservedZero);
    ASSERT_EQ(VolumeMap(ctrl_[1], 0, 0, &out), 0u);
    m = ParseMap(out);
    EXPECT_EQ(m.entries, (V{At(0, 2, 0, 0), At(2, 3, 0, 2)}));
    // No wait on either call: the other board's disks are neither mapped nor counted as something
    // to wait for.
    EXPECT_TRUE(qx::sim::SleptMs().empty());
}

TEST_F(VolumeMapTest, DisksNumberedOutOfOrderWithGapsAndABootDisk) {
    Start(1, Volumes({0, 1, 2}));
    // Neither this order nor the target ids are ascending. The expected map lists disks 3, 7 and
    // 12, so entries follow the disk number, and the standalone disk 0 leaves no entry.
    sim_->SetHostDisks({HostDisk::Standalone(0), HostDisk::OfVolume(12, 0, 0), HostDisk::OfVolume(3, 0, 2),
                        HostDisk::OfVolume(7, 0, 1)});
    std::vector<uint8_t> out;
    ASSERT_EQ(VolumeMap(ctrl_[0], 0, 0, &out), 0u);
    const OsMap m = ParseMap(out);
    EXPECT_EQ(m.entries, (V{At(2, 3, 0, 2), At(1, 7, 0, 1), At(0, 12, 0, 0)}));
    // dev_name of disk 12: the text, then zero bytes to the end of the field.
    const size_t e = 4 + 36 * 2 + 16;
    // Volume 0 is the third entry. It starts at 4 + 36 * 2 = 76, and its name field lies 16 bytes
    // further on, at 92.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[e]), 7), "Disk 12");
    for (size_t k = 7; k < 16; ++k) EXPECT_EQ(out[e + k], 0) << k;
}

// One layout of host disks in front of volumes 0 and 1, with the map it must give. The sleeps
// field counts the one-second waits between walks, so 0 means that the first walk was enough.
struct PathCase {
    const char* name;
    std::vector<HostDisk> disks;
    uint32_t status;
    V entries;
    size_t sleeps;
};

// Takes the disk by value, so it can wrap a freshly made HostDisk inside a case table.
HostDisk Path(HostDisk d, uint8_t path) {
    d.path = path;
    return d;
}

class VolumePaths : public HostTest, public ::testing::WithParamInterface<PathCase> {};

// Completeness is judged per volume, not by comparing the number of entries with the number of
// volumes. A map that stays incomplete returns an error, yet the entries already found remain in
// the caller's buffer.
TEST_P(VolumePaths, EveryPathIsKeptAndEveryVolumeMustBeFound) {
    const PathCase& c = GetParam();
    Start(1, Volumes({0, 1}));
    sim_->SetHostDisks(c.disks);
    std::vector<uint8_t> out;
    EXPECT_EQ(VolumeMap(ctrl_[0], 0, 0, &out), c.status);
    EXPECT_EQ(ParseMap(out).entries, c.entries);
    // Compares the whole list of waits, so both their number and their length of 1000 ms are
    // fixed; 14 waits means 14 simulated seconds before the library gives up.
    EXPECT_EQ(qx::sim::SleptMs(), std::vector<uint32_t>(c.sleeps, 1000));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VolumePaths,
    ::testing::Values(
        // Two paths to volume 0 fill the count of two volumes while volume 1
        // has no disk: that is still a volume missing.
        PathCase{"two_paths_one_volume_missing",
                 {Path(HostDisk::OfVolume(1, 0, 0), 0), Path(HostDisk::OfVolume(3, 0, 0), 1)},
                 QX_ERR_OS_DRIVE_COUNT_MISMATCH,
                 V{At(0, 1, 0, 0), At(0, 3, 1, 0)},
                 14},
        // Every path is listed, past the point where each volume had one.
        PathCase{"two_paths_and_a_second_volume",
                 {Path(HostDisk::OfVolume(1, 0, 0), 0), Path(HostDisk::OfVolume(2, 0, 1), 0),
                  Path(HostDisk::OfVolume(5, 0, 0), 1)},
                 0,
                 V{At(0, 1, 0, 0), At(1, 2, 0, 1), At(0, 5, 1, 0)},
                 0},
        PathCase{"volume_1_has_no_disk", {HostDisk::OfVolume(4, 0, 0)}, QX_ERR_OS_DRIVE_COUNT_MISMATCH,
                 V{At(0, 4, 0, 0)}, 14}),
    [](const auto& info) { return std::string(info.param.name); });

// Volume 0 is seen on every walk but appears once in the result, so a repeated walk must not add
// its entries to those of the walk before.
TEST_F(VolumeMapTest, ADiskThatAppearsLateIsFoundOnALaterWalk) {
    Start(1, Volumes({0, 1}));
    HostDisk late = HostDisk::OfVolume(1, 0, 1);
    // Lies between the walks at 2000 and 3000 ms, which makes the number of waits exact.
    late.visibleAfterMs = 2500;
    sim_->SetHostDisks({HostDisk::OfVolume(0, 0, 0), late});
    std::vector<uint8_t> out;
    EXPECT_EQ(VolumeMap(ctrl_[0], 0, 0, &out), 0u);
    EXPECT_EQ(ParseMap(out).entries, (V{At(0, 0, 0, 0), At(1, 1, 0, 1)}));
    // Walks at 0, 1000 and 2000 ms miss it; the fourth finds it.
    EXPECT_EQ(qx::sim::SleptMs(), (std::vector<uint32_t>{1000, 1000, 1000}));
}

// Index 0 stays ordinary and each other volume gets one property that keeps it from the host. Such
// volumes must be dropped from the map and also from the set being waited for; otherwise the call
// would sleep and end in a count mismatch.
TEST_F(VolumeMapTest, VolumesTheHostNeverSeesAreNotWaitedFor) {
    Start(1, [](uint32_t port, qx::sim::FirmwareState& fw) {
        Volumes({0, 1, 2, 3, 4})(port, fw);
        auto& v = fw.Model().volumes;
        v[1].hidden = true;
        v[2].sscd = true;
        v[3].notPresented = true;
        v[4].kind = 14;
    });
    // Each volume has a disk anyway: none but volume 0 may be mapped.
    sim_->SetHostDisks({HostDisk::OfVolume(0, 0, 0), HostDisk::OfVolume(1, 0, 1), HostDisk::OfVolume(2, 0, 2),
                        HostDisk::OfVolume(3, 0, 3), HostDisk::OfVolume(4, 0, 4)});
    std::vector<uint8_t> out;
    EXPECT_EQ(VolumeMap(ctrl_[0], 0, 0, &out), 0u);
    EXPECT_EQ(ParseMap(out).entries, (V{At(0, 0, 0, 0)}));
    EXPECT_TRUE(qx::sim::SleptMs().empty());
}

// Mode 1 restricts the map to the target id in the second parameter byte. Disks of the other
// volumes are passed over, while every path to the chosen one is kept, here disks 1 and 6.
TEST_F(VolumeMapTest, OneVolumeMode) {
    Start(1, [](uint32_t port, qx::sim::FirmwareState& fw) {
        Volumes({0, 1, 2})(port, fw);
        fw.Model().volumes[2].sscd = true;
    });
    sim_->SetHostDisks({HostDisk::OfVolume(0, 0, 0), HostDisk::OfVolume(1, 0, 1),
                        Path(HostDisk::OfVolume(6, 0, 1), 1), HostDisk::OfVolume(2, 0, 2)});
    std::vector<uint8_t> out;
    EXPECT_EQ(VolumeMap(ctrl_[0], 1, 1, &out), 0u);
    EXPECT_EQ(ParseMap(out).entries, (V{At(1, 1, 0, 1), At(1, 6, 1, 1)}));

    EXPECT_EQ(VolumeMap(ctrl_[0], 1, 2, &out), QX_ERR_LD_IS_SSCD);
    // This refusal comes after the output has been cleared, unlike a bad mode, which leaves the
    // buffer as the caller had it.
    EXPECT_EQ(out, std::vector<uint8_t>(10804, 0));

    // A small buffer receives the head of the map only.
    EXPECT_EQ(VolumeMap(ctrl_[0], 1, 0, &out, 40), 0u);
    // Forty bytes hold the count and exactly one entry, 4 + 36. The name of that entry starts at 4
    // + 16 = 20.
    ASSERT_EQ(out.size(), 40u);
    EXPECT_EQ(GetLe(out, 0, 4), 1u);
    EXPECT_EQ(GetLe(out, 4, 4), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[20]), 6), "Disk 0");
}

// What a failed read costs the volume map: a read every volume needs (the
// configuration that tells cache volumes apart, the volume list) fails the
// map with its status; one volume's own information leaves that volume out.
struct ReadFailureCase {
    const char* name;
    uint8_t mode, targetId;
    uint32_t opcode;
    int onlyTarget;  // the fault hits only the read of this volume (-1: every read)
    uint32_t status;
    V entries;
};

class VolumeMapReadFailures : public HostTest, public ::testing::WithParamInterface<ReadFailureCase> {};

// Covers two kinds of failure. With onlyTarget at -1 each read of the opcode fails, otherwise just
// the read for that target does, and the rest of the map must still be built.
TEST_P(VolumeMapReadFailures, FailTheMapOrLeaveOneVolumeOut) {
    const ReadFailureCase& c = GetParam();
    Start(1, Volumes({0, 1}), true);
    sim_->SetHostDisks({HostDisk::OfVolume(0, 0, 0), HostDisk::OfVolume(1, 0, 1)});
    if (c.onlyTarget < 0) {
        sim_->InjectFault(0, qx::sim::Fault::FirmwareStatus(0x03).ForOpcode(c.opcode).Always());
    } else {
        // The simulator's regular handler is looked up first so that the override can pass on the
        // calls for other volumes. Without it volume 0 would have no real answer and the case
        // would prove nothing.
        const qx::sim::DcmdHandler* own = qx::sim::Registry::Global().FindDcmd(c.opcode);
        ASSERT_NE(own, nullptr);
        // The override tells volumes apart by the first mailbox byte, which carries the target id
        // for this command. The target is copied into the lambda, so it does not depend on the
        // test parameter.
        sim_->At(0)->OnDcmd(c.opcode, [own, t = c.onlyTarget](qx::sim::DcmdCall& call) {
            return call.mbox[0] == t ? qx::sim::DcmdResult{0x03, 0} : (*own)(call);
        });
    }
    std::vector<uint8_t> out;
    EXPECT_EQ(VolumeMap(ctrl_[0], c.mode, c.targetId, &out), c.status);
    EXPECT_EQ(ParseMap(out).entries, c.entries);
    // A failed read leaves no partial map. This differs from a count mismatch, where the entries
    // found so far are kept.
    if (c.status != 0) {
        EXPECT_EQ(out, std::vector<uint8_t>(10804, 0));
    }
    // The text names target 1, the one value the table uses; a row with another target needs this
    // line changed too.
    if (c.onlyTarget >= 0) {
        EXPECT_EQ(CountInLog("GetLDInfo failed for ld 0x1, rval 0x3"), 1u);
    }
    // Failed reads are not retried with waits. The volume left out is not waited for either,
    // although its disk 1 is there.
    EXPECT_TRUE(qx::sim::SleptMs().empty());
}

// The configuration is needed in both modes, so its failure is tried with mode 0 and mode 1. The
// last row expects status 0, because losing one volume's information is not an error of the whole
// map.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeMapReadFailures,
    ::testing::Values(
        ReadFailureCase{"configuration_unreadable_all_volumes", 0, 0, 0x04010000, -1, 0x03, {}},
        ReadFailureCase{"configuration_unreadable_one_volume", 1, 1, 0x04010000, -1, 0x03, {}},
        ReadFailureCase{"volume_list_unreadable", 0, 0, 0x03010000, -1, 0x03, {}},
        ReadFailureCase{"one_volume_unreadable_is_left_out", 0, 0, 0x03020000, 1, 0, {At(0, 0, 0, 0)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Modes 0 and 1 are the accepted ones. Anything else, or a null buffer, must be refused before the
// output is cleared, before any disk is opened and before any frame goes to the controller.
TEST_F(VolumeMapTest, RefusalsBeforeAnyProbe) {
    Start(1, Volumes({0}));
    sim_->ClearOpens();
    std::vector<uint8_t> out;
    for (uint8_t mode : {2, 0x80, 0xFF}) {
        // The cast makes the failure message print a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(VolumeMap(ctrl_[0], mode, 0, &out), QX_ERR_INVALID_PARAM) << int(mode);
        EXPECT_EQ(out, std::vector<uint8_t>(10804, 0xA5));
    }
    QX_CMD_PACKET p = qxtest::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_LD_DISTRIBUTION, ctrl_[0], nullptr, 10804);
    EXPECT_EQ(ProcessLibCommand(&p), QX_ERR_NULL_DATA_PTR);
    EXPECT_EQ(DiskOpens(), 0u);
    EXPECT_TRUE(sim_->Frames().empty());
}

// ---- Views ----------------------------------------------------------------------

// The view list: u32 count at 4, 144-byte views from 8, the view's target
// id at byte 65 and its identifier from byte 72.
std::vector<uint8_t> ViewList(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& views) {
    // The second view starts at 152, so its target id is at 217 and its identifier at 224. An
    // identifier may take at most 72 bytes, or the copy would run past its view; the tests pass
    // 64.
    std::vector<uint8_t> b(8 + 144 * views.size(), 0);
    PutLe(b, 4, views.size(), 4);
    for (size_t i = 0; i < views.size(); ++i) {
        b[8 + 144 * i + 65] = views[i].first;
        std::copy(views[i].second.begin(), views[i].second.end(), b.begin() + 8 + 144 * i + 72);
    }
    return b;
}

// Tests of volumes that the host sees under a view's identifier. Each one sets its host disks
// first, since the view lists are built from what those disks answer.
class ViewMapTest : public HostTest {
protected:
    // The identification page a host disk answers, through the library's own probe.
    std::vector<uint8_t> DiskIdentifier(uint32_t disk) {
        // Using the same probe as the map gives the view exactly the bytes the walk will later
        // compare, so a match does not depend on a page written by hand.
        qx::OsDisk d;
        EXPECT_EQ(qx::ProbeOsDisk(disk, true, &d), 0u);
        return std::vector<uint8_t>(d.vpd83, d.vpd83 + 64);
    }
    // Leaves one volume, target 0, with view support switched on. The view list itself is supplied
    // by each test through an override of opcode 0x030F0A00.
    void StartWithViews() {
        Start(1, [](uint32_t port, qx::sim::FirmwareState& fw) {
            Volumes({0})(port, fw);
            fw.SetViewSupport(true);
        });
    }
};

// Disks 3 and 6 are standalone and can match only through the views. The first field of an entry
// is then the view's target id, 0x22 or 0x21, while path and target remain the disk's own, both 0.
TEST_F(ViewMapTest, ViewsOfDisksNumberedInAnotherOrderAreAllMatched) {
    StartWithViews();
    sim_->SetHostDisks({HostDisk::OfVolume(0, 0, 0), HostDisk::Standalone(3), HostDisk::Standalone(6)});
    // The list names disk 6's view first, disk 3's second.
    sim_->At(0)->ReadRecord(0x030F0A00, ViewList({{0x21, DiskIdentifier(6)}, {0x22, DiskIdentifier(3)}}));
    std::vector<uint8_t> out;
    EXPECT_EQ(VolumeMap(ctrl_[0], 0, 0, &out), 0u);
    EXPECT_EQ(ParseMap(out).entries, (V{At(0, 0, 0, 0), At(0x22, 3, 0, 0), At(0x21, 6, 0, 0)}));
    EXPECT_TRUE(qx::sim::SleptMs().empty());
}

// Guards the length of the comparison. If it stopped even one byte short, the changed identifier
// would still match disk 2 and the call would succeed.
TEST_F(ViewMapTest, AViewIdentifierIsComparedOverThePageLengthPlusItsHeader) {
    StartWithViews();
    sim_->SetHostDisks({HostDisk::OfVolume(0, 0, 0), HostDisk::Standalone(2)});
    std::vector<uint8_t> id = DiskIdentifier(2);
    const size_t last = qx::Vpd83CompareLength(id.data()) - 1;
    // Beyond 64 bytes the changed position would fall outside the stored identifier.
    ASSERT_LT(last, 64u);
    id[last] ^= 0xFF;  // differs only in the page's last byte
    sim_->At(0)->ReadRecord(0x030F0A00, ViewList({{0x30, id}}));
    std::vector<uint8_t> out;
    // The view that matches nothing counts as a device without a disk, so the status is a mismatch
    // although volume 0 was mapped.
    EXPECT_EQ(VolumeMap(ctrl_[0], 0, 0, &out), QX_ERR_OS_DRIVE_COUNT_MISMATCH);
    EXPECT_EQ(ParseMap(out).entries, (V{At(0, 0, 0, 0)}));
}

// Disk 0 carries the volume's own identifier and disk 4 the view's. Only disk 4 is expected, so a
// view with the requested target id replaces the volume's identifier instead of adding to it.
TEST_F(ViewMapTest, OneVolumeModeMatchesThroughTheView) {
    StartWithViews();
    sim_->SetHostDisks({HostDisk::OfVolume(0, 0, 0), HostDisk::Standalone(4)});
    sim_->At(0)->ReadRecord(0x030F0A00, ViewList({{0, DiskIdentifier(4)}}));
    std::vector<uint8_t> out;
    EXPECT_EQ(VolumeMap(ctrl_[0], 1, 0, &out), 0u);
    EXPECT_EQ(ParseMap(out).entries, (V{At(0, 4, 0, 0)}));
}

// Trusting the first count of 3 would add two views that have no disk, and the call would end in a
// mismatch. Status 0 shows that the smaller count, 1, was used.
TEST_F(ViewMapTest, TheViewCountIsTheSmallerOfTheTwoReads) {
    StartWithViews();
    sim_->SetHostDisks({HostDisk::OfVolume(0, 0, 0), HostDisk::Standalone(1)});
    // The first read announces three views; by the second only one is left.
    std::vector<uint8_t> list = ViewList({{0x40, DiskIdentifier(1)}});
    // The counter is shared so that it keeps counting even if the handler is copied. The first
    // call sees 0 and announces three views, later calls announce one.
    auto calls = std::make_shared<int>(0);
    sim_->At(0)->OnDcmd(0x030F0A00, [list, calls](qx::sim::DcmdCall& call) {
        std::vector<uint8_t> answer = list;
        PutLe(answer, 4, (*calls)++ == 0 ? 3 : 1, 4);
        // The caller's area may be smaller than the list, so the answer is cut to whichever is
        // shorter.
        const size_t n = std::min(answer.size(), call.data.size());
        std::copy(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(n), call.data.begin());
        return qx::sim::DcmdResult{0, static_cast<uint32_t>(n)};
    });
    std::vector<uint8_t> out;
    EXPECT_EQ(VolumeMap(ctrl_[0], 0, 0, &out), 0u);
    EXPECT_EQ(ParseMap(out).entries, (V{At(0, 0, 0, 0), At(0x40, 1, 0, 0)}));
}

// The announced count of 100000 must not decide the size of the read. The view that was really
// answered is still mapped, while the empty ones make the status a mismatch.
TEST_F(ViewMapTest, AViewCountBeyond256IsClamped) {
    StartWithViews();
    sim_->SetHostDisks({HostDisk::OfVolume(0, 0, 0), HostDisk::Standalone(1)});
    std::vector<uint8_t> list = ViewList({{0x40, DiskIdentifier(1)}});
    PutLe(list, 4, 100000, 4);
    sim_->At(0)->ReadRecord(0x030F0A00, list);
    sim_->ClearFrames();
    std::vector<uint8_t> out;
    // Views past the one answered read as zero and match no disk.
    EXPECT_EQ(VolumeMap(ctrl_[0], 0, 0, &out), QX_ERR_OS_DRIVE_COUNT_MISMATCH);
    const OsMap m = ParseMap(out);
    EXPECT_EQ(m.entries, (V{At(0, 0, 0, 0), At(0x40, 1, 0, 0)}));
    uint32_t longest = 0;
    // Looks at every frame sent and keeps the largest transfer length among those carrying the
    // view list opcode, as the list is read more than once.
    for (const auto& f : sim_->Frames()) {
        const uint32_t op = static_cast<uint32_t>(GetLe(f.buffer, 28 + 24, 4));
        if (op == 0x030F0A00) longest = std::max(longest, static_cast<uint32_t>(GetLe(f.buffer, 28 + 20, 4)));
    }
    // The upper limit on the request: 256 * 152 = 38912 bytes.
    EXPECT_EQ(longest, 256u * 152u);
}

// ---- Drive maps -------------------------------------------------------------------

class DriveMapTest : public HostTest {};

// Drive 5 has no disk in front of it, yet the call returns 0 without waiting. Unlike a volume, a
// drive need not be visible to the host. Drive 4 is reachable twice and gets an entry for each
// path.
TEST_F(DriveMapTest, DrivesExposedToTheHost) {
    Start(1, [](uint32_t port, qx::sim::FirmwareState& fw) {
        for (uint16_t dev : {4, 5, 6}) {
            qx::sim::Drive d = OnlineDrive(port, dev);
            d.state = QX_PD_STATE_UNCONFIGURED_GOOD;
            fw.Model().drives.push_back(d);
        }
        // A SATA drive: its identification page is longer than the 64 bytes kept.
        fw.Model().drives[2].interface = QX_PD_INTF_SATA;
        // Index 2 is device 6, which must match disk 9 although both sides hold only the first
        // part of the page.
        fw.Model().drives[2].product = "QX SATA DISK";
        fw.Model().drives[2].serial = "S3R14L";
        fw.Model().drives[2].wwn = 0x5001B44A00000006ull;
    });
    sim_->SetHostDisks({HostDisk::OfDrive(9, 0, 6), HostDisk::OfDrive(2, 0, 4), HostDisk::Standalone(0),
                        Path(HostDisk::OfDrive(5, 0, 4), 3)});
    std::vector<uint8_t> out;
    EXPECT_EQ(DriveMap(ctrl_[0], &out), 0u);
    // Drives sit on path 2 at the low byte of their device id unless told.
    EXPECT_EQ(ParseMap(out).entries, (V{At(4, 2, 2, 4), At(4, 5, 3, 4), At(6, 9, 2, 6)}));
    EXPECT_TRUE(ParseMap(out).reservedZero);
    EXPECT_TRUE(qx::sim::SleptMs().empty());
}

// Disk 1 belongs to device 2, so it would be mapped if that drive had an image. An image of zeros
// must match no disk, and it does not turn the whole call into an error.
TEST_F(DriveMapTest, ADriveThatFailsItsInquiryKeepsAZeroImageAndMatchesNothing) {
    Start(1, [](uint32_t port, qx::sim::FirmwareState& fw) {
        for (uint16_t dev : {1, 2}) fw.Model().drives.push_back(OnlineDrive(port, dev));
        fw.Model().drives[1].foreign = true;  // not inquired: zero image
    });
    sim_->SetHostDisks({HostDisk::OfDrive(0, 0, 1), HostDisk::OfDrive(1, 0, 2)});
    std::vector<uint8_t> out;
    EXPECT_EQ(DriveMap(ctrl_[0], &out), 0u);
    EXPECT_EQ(ParseMap(out).entries, (V{At(1, 0, 2, 1)}));
}

// One refused buffer. The size is what the packet claims; with null set, the pointer is null
// although the size stays as given.
struct SizeCase {
    uint8_t cmd;
    uint32_t size;
    bool null;
    uint32_t status;
};

class DriveMapRefusals : public HostTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DriveMapRefusals, SmallOrNullBuffersAreRefusedUntouched) {
    const SizeCase& c = GetParam();
    Start(1, Volumes({0}));
    // The 16 extra bytes reveal a write past the claimed size, and they give the zero-size case a
    // pointer that is not null, so that it tests the size alone.
    std::vector<uint8_t> buf(c.size + 16, 0xA5);
    QX_CMD_PACKET p = qxtest::Packet(QX_CTRL_CMD_TYPE, c.cmd, ctrl_[0], c.null ? nullptr : buf.data(), c.size);
    EXPECT_EQ(ProcessLibCommand(&p), c.status);
    EXPECT_EQ(buf, std::vector<uint8_t>(c.size + 16, 0xA5));
    EXPECT_TRUE(sim_->Frames().empty());
}

// Each command has its own minimum size, so 10804 bytes satisfy the ordinary drive map but not the
// extended one. 10804 is the count plus 300 entries of 36 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriveMapRefusals,
    ::testing::Values(SizeCase{QX_CTRL_GET_PD_DISTRIBUTION, 10803, false, QX_ERR_INCORRECT_DATA_SIZE},
                      SizeCase{QX_CTRL_GET_PD_DISTRIBUTION, 10804, true, QX_ERR_NULL_DATA_PTR},
                      SizeCase{QX_CTRL_GET_PD_DISTRIBUTION, 0, false, QX_ERR_INCORRECT_DATA_SIZE},
                      SizeCase{QX_CTRL_GET_EXT_PD_DISTRIBUTION, 82803, false, QX_ERR_INCORRECT_DATA_SIZE},
                      SizeCase{QX_CTRL_GET_EXT_PD_DISTRIBUTION, 82804, true, QX_ERR_NULL_DATA_PTR},
                      SizeCase{QX_CTRL_GET_EXT_PD_DISTRIBUTION, 10804, false, QX_ERR_INCORRECT_DATA_SIZE}));

// Controller 0 has a drive and controller 1 has none. The command is refused only where there is
// something to report; with no drives an empty table is a correct answer. The output is cleared in
// both cases.
TEST_F(DriveMapTest, ExtendedDriveMapIsNotProduced) {
    Start(2, [](uint32_t port, qx::sim::FirmwareState& fw) {
        if (port == 0) fw.Model().drives.push_back(OnlineDrive(port, 3));
    });
    std::vector<uint8_t> out;
    EXPECT_EQ(DriveMap(ctrl_[0], &out, QX_CTRL_GET_EXT_PD_DISTRIBUTION, 82804), QX_ERR_INVALID_CMD);
    EXPECT_EQ(out, std::vector<uint8_t>(82804, 0));
    EXPECT_EQ(DriveMap(ctrl_[1], &out, QX_CTRL_GET_EXT_PD_DISTRIBUTION, 82804), 0u);  // no drives
    EXPECT_EQ(out, std::vector<uint8_t>(82804, 0));
    EXPECT_EQ(DriveMap(ctrl_[1], &out), 0u);
    EXPECT_EQ(ParseMap(out).count, 0u);
}

}  // namespace
}  // namespace qxhost

namespace qxhost {
namespace {

// ---- Lists the firmware overstates, and devices that vanish -----------------------

// The drive list: u32 count at 4, 24-byte entries from 8 with the device id at 0.
std::vector<uint8_t> DriveList(uint32_t count, const std::vector<uint16_t>& ids) {
    // Room for the header and 256 entries, 8 + 24 * 256. The count is separate from the ids so
    // that a list can claim more than it holds; the unfilled entries then read as device id 0.
    std::vector<uint8_t> b(6152, 0);
    PutLe(b, 4, count, 4);
    for (size_t i = 0; i < ids.size(); ++i) PutLe(b, 8 + 24 * i, ids[i], 2);
    return b;
}
// The volume list: u32 count at 0, 16-byte entries from 8 with the target id at 0.
std::vector<uint8_t> VolumeList(uint32_t count, const std::vector<uint8_t>& ids) {
    // Again 256 entries, 8 + 16 * 256. Ids are written without growing the buffer, so no more than
    // 256 may be passed.
    std::vector<uint8_t> b(4104, 0);
    PutLe(b, 0, count, 4);
    for (size_t i = 0; i < ids.size(); ++i) b[8 + 16 * i] = ids[i];
    return b;
}

class ListTest : public HostTest {};

// Device 77 is in the list but not in the model. It is tried last and in the middle, because
// dropping an entry must not end the loop or shift the drive after it onto a wrong identifier.
TEST_F(ListTest, ADriveThatVanishedIsLeftOutWhereverItStands) {
    Start(1, [](uint32_t port, qx::sim::FirmwareState& fw) {
        for (uint16_t dev : {1, 2}) fw.Model().drives.push_back(OnlineDrive(port, dev));
    }, true);
    sim_->SetHostDisks({HostDisk::OfDrive(0, 0, 1), HostDisk::OfDrive(1, 0, 2)});
    for (const auto& ids : {std::vector<uint16_t>{1, 2, 77}, std::vector<uint16_t>{1, 77, 2}}) {
        sim_->At(0)->ReadRecord(0x02010000, DriveList(static_cast<uint32_t>(ids.size()), ids));
        std::vector<uint8_t> out;
        EXPECT_EQ(DriveMap(ctrl_[0], &out), 0u);
        EXPECT_EQ(ParseMap(out).entries, (V{At(1, 0, 2, 1), At(2, 1, 2, 2)}));
    }
    // 77 is 0x4d; there is one line for each of the two lists.
    EXPECT_EQ(CountInLog("deviceId 0x4d left out"), 2u);
}

// Target 9 does not exist and stands once at the end and once at the front. It must be neither
// mapped nor waited for, so the call succeeds without a sleep.
TEST_F(ListTest, AVolumeThatVanishedIsLeftOutWhereverItStands) {
    Start(1, Volumes({0, 1}));
    for (const auto& ids : {std::vector<uint8_t>{0, 1, 9}, std::vector<uint8_t>{9, 0, 1}}) {
        sim_->At(0)->ReadRecord(0x03010000, VolumeList(static_cast<uint32_t>(ids.size()), ids));
        std::vector<uint8_t> out;
        EXPECT_EQ(VolumeMap(ctrl_[0], 0, 0, &out), 0u);
        EXPECT_EQ(ParseMap(out).entries, (V{At(0, 0, 0, 0), At(1, 1, 0, 1)}));
    }
    EXPECT_TRUE(qx::sim::SleptMs().empty());
}

// Both lists claim 300 entries while holding one real id. The clamp has to come before the entries
// are walked, because the tables have room for 256 only.
TEST_F(ListTest, CountsBeyond256AreClampedWithAnErrorLine) {
    Start(1, [](uint32_t port, qx::sim::FirmwareState& fw) {
        Volumes({0})(port, fw);
        fw.Model().drives.push_back(OnlineDrive(port, 4));
    }, true);
    sim_->SetHostDisks({HostDisk::OfVolume(0, 0, 0), HostDisk::OfDrive(1, 0, 4)});
    sim_->At(0)->ReadRecord(0x02010000, DriveList(300, {4}));
    sim_->At(0)->ReadRecord(0x03010000, VolumeList(300, {0}));
    std::vector<uint8_t> out;
    EXPECT_EQ(DriveMap(ctrl_[0], &out), 0u);
    // Entries 1 to 255 name device 0, which does not exist, so only device 4 is left.
    EXPECT_EQ(ParseMap(out).entries, (V{At(4, 1, 2, 4)}));
    EXPECT_EQ(CountInLog("pdList->count 300 exceeds MAX_PHYSICAL_DEVICES; clamping"), 1u);
    // Entries 1..255 name target 0 again: one identifier, found on one disk.
    EXPECT_EQ(VolumeMap(ctrl_[0], 0, 0, &out), 0u);
    EXPECT_EQ(CountInLog("ldList count 300 exceeds MAX_LOGICAL_DRIVES; clamping"), 1u);
}

// The disk is probed before the frame handler is replaced, which gives the handler a page that
// really would match disk 0. An empty map can then only come from the device status being checked.
TEST_F(ListTest, ADriveAnsweringCheckConditionKeepsTheZeroImage) {
    Start(1, [](uint32_t port, qx::sim::FirmwareState& fw) { fw.Model().drives.push_back(OnlineDrive(port, 5)); });
    sim_->SetHostDisks({HostDisk::OfDrive(0, 0, 5)});
    qx::OsDisk disk;
    ASSERT_EQ(qx::ProbeOsDisk(0, false, &disk), 0u);
    const std::vector<uint8_t> page(disk.vpd83, disk.vpd83 + 64);
    // The data area carries the drive's real page, but the status says it
    // is not an answer.
    sim_->At(0)->OnFrame(4, [page](qx::sim::FrameCall& call) {
        // Uses the frame's first data area, or the plain data buffer when that area is empty, and
        // copies no more than fits.
        std::span<uint8_t> area = call.Area(0).empty() ? call.data : call.Area(0);
        std::copy_n(page.begin(), std::min(area.size(), page.size()), area.begin());
        // The device status reports a check condition while the handler itself returns 0, so a
        // check of the frame's result alone would accept the data.
        call.SetDeviceStatus(0x02);
        return uint8_t{0};
    });
    std::vector<uint8_t> out;
    EXPECT_EQ(DriveMap(ctrl_[0], &out), 0u);
    EXPECT_EQ(ParseMap(out).count, 0u);
}

// Drive matching accepts any kind of designator, whereas the stricter probe used for volumes
// insists on NAA. The drive must therefore be found by its vendor designator.
TEST_F(ListTest, ADriveWhoseFirstDesignatorIsNotNaaStillMapsAsADrive) {
    Start(1, [](uint32_t port, qx::sim::FirmwareState& fw) {
        qx::sim::Drive d = OnlineDrive(port, 6);
        d.interface = QX_PD_INTF_SATA;
        d.sasAddress[0] = 0;
        d.wwn = 0;  // no NAA name: the T10 vendor designator comes first
        d.product = "QX SATA";
        d.serial = "NONAA";
        fw.Model().drives.push_back(d);
    });
    sim_->SetHostDisks({HostDisk::OfDrive(3, 0, 6)});
    qx::OsDisk disk;
    ASSERT_EQ(qx::ProbeOsDisk(3, false, &disk), 0u);
    // Makes sure the setup produced the intended page: the low four bits of byte 5 are the type of
    // the first designator, and 1 is the T10 vendor type, where NAA would be 3.
    ASSERT_EQ(disk.vpd83[5] & 0x0F, 1);
    EXPECT_EQ(qx::ProbeOsDisk(3, true, &disk), QX_ERR_OS_IOCTL_FAILED);  // never a volume
    std::vector<uint8_t> out;
    EXPECT_EQ(DriveMap(ctrl_[0], &out), 0u);
    EXPECT_EQ(ParseMap(out).entries, (V{At(6, 3, 2, 6)}));
}

}  // namespace
}  // namespace qxhost
