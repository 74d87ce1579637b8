// Records generated from a controller's population, read through the device
// seam (and once through the library's pass-through command), checked at raw
// offsets written here; commands that change the population.
#include <algorithm>
#include <cstring>
#include <map>

#include "quorix/quorix.h"
#include "qxsim/scenario.h"
#include "sim_test_util.h"
#include "support/library_fixture.h"

namespace {

using namespace simtest;

// One hardware-RAID controller: an enclosure with five drives, a RAID 1 on
// 20/21, a RAID 5 on 22/23/24 (seqNum 7), a battery.
constexpr const char* kPopulation = R"({
  "ports": [{
    "port": 0, "class": "hardware",
    "controller": {"firmwareVersion": "7.1.0-0009"},
    "population": {
      "enclosures": [{"deviceId": 250, "slots": 6, "powerSupplies": 2, "fans": 4, "temperatureSensors": 3, "alarms": 1, "controllers": 2}],
      "drives": [
        {"deviceId": 20, "seqNum": 3, "enclosure": 250, "slot": 0, "state": "online", "size": 4000000, "coercedSize": 3999744,
         "sasAddress": ["0x5000C50000000021", "0x5000C50000000022"], "blockSize": 4096, "product": "P1", "serial": "S20"},
        {"deviceId": 21, "enclosure": 250, "slot": 1, "state": "online", "size": 4000000, "coercedSize": 3999744},
        {"deviceId": 22, "enclosure": 250, "slot": 2, "state": "online", "size": 9000000, "coercedSize": 8000000},
        {"deviceId": 23, "enclosure": 250, "slot": 3, "state": "online", "size": 9000000, "coercedSize": 8000000},
        {"deviceId": 24, "enclosure": 250, "slot": 4, "state": "online", "size": 9000000, "coercedSize": 8000000},
        {"deviceId": 25, "enclosure": 250, "slot": 5, "state": "hot-spare", "size": 9000000}
      ],
      "volumes": [
        {"targetId": 3, "name": "mirror", "raidLevel": 1, "drives": [20, 21]},
        {"targetId": 5, "seqNum": 7, "raidLevel": 5, "stripeSizeExp": 9, "drives": [22, 23, 24], "blocksPerDrive": 1000000}
      ],
      "battery": {"chargePercent": 80, "charging": true, "temperature": 33}
    }
  }]
})";

// Loads the population above into port 0 before opening it, then lets each test send commands
// through that handle. Tests that need other drives or volumes replace the population behind the
// same port.
class SimModel : public SimPortFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        std::string err;
        ASSERT_TRUE(qx::sim::LoadScenarioText(*sys, kPopulation, "population.json", &err)) << err;
        h = OpenPort(0);
        ASSERT_NE(h, nullptr);
    }
    // Mailbox bytes for a drive, low byte first: id in 0..1, seqNum in 2..3, a parameter such as
    // the new state in 4..5, the rest zero. DriveRef(20, 3, 0x10) gives 14 00 03 00 10 00 in hex.
    static std::array<uint8_t, 12> DriveRef(uint16_t id, uint16_t seq, uint16_t extra = 0) {
        return {uint8_t(id), uint8_t(id >> 8), uint8_t(seq), uint8_t(seq >> 8), uint8_t(extra), uint8_t(extra >> 8)};
    }
    // A volume is named by one byte, with byte 1 left zero so that seqNum sits at 2..3 as it does
    // for a drive. VolRef(5, 7) gives 05 00 07 00.
    static std::array<uint8_t, 12> VolRef(uint8_t tid, uint16_t seq) {
        return {tid, 0, uint8_t(seq), uint8_t(seq >> 8)};
    }
};

TEST_F(SimModel, ListsAndInformationRecordsAtTheirOffsets) {
    // The count is at 4 and 24-byte entries start at 8, so the sixth entry, drive 25, is at 8 + 5
    // * 24 = 128.
    auto pd = Read(0x02010000, 6152);
    ASSERT_EQ(Rd32(pd, 4), 6u);
    EXPECT_EQ(Rd16(pd, 8), 20);
    EXPECT_EQ(Rd64(pd, 8 + 8), 0x5000C50000000021u);
    EXPECT_EQ(Rd64(pd, 8 + 16), 0x5000C50000000022u);
    EXPECT_EQ(Rd16(pd, 8 + 5 * 24), 25);

    // Drive 20 has seqNum 3, yet a reference with 0 is accepted: reading needs only the id, unlike
    // the state change tested further down.
    auto di = Read(0x02020000, 512, DriveRef(20, 0));
    EXPECT_EQ(Rd16(di, 0), 20);
    EXPECT_EQ(Rd16(di, 184), 0x18);
    EXPECT_EQ(Rd64(di, 200), 0x5000C50000000021u);
    // The coerced size is 3999744, deliberately unlike the raw 4000000, so a mix-up of the two
    // fields would show.
    EXPECT_EQ(Rd64(di, 248), 3999744u);
    EXPECT_EQ(Rd16(di, 256), 250);
    EXPECT_EQ(Rd16(di, 404), 4096);
    EXPECT_EQ(di[165], 0);
    EXPECT_EQ(di[358], 0);
    std::vector<uint8_t> none;
    EXPECT_EQ(Cmd(0x02020000, DriveRef(99, 0), 512, 2, &none), 0x0C);

    // Here the count is at 0, and the entries from 8 are 16 bytes each, starting with the target
    // id.
    auto ll = Read(0x03010000, 4104);
    ASSERT_EQ(Rd32(ll, 0), 2u);
    EXPECT_EQ(ll[8], 3);
    EXPECT_EQ(ll[8 + 16], 5);

    auto vi = Read(0x03020000, 384, {5});
    EXPECT_EQ(vi[32], 5);   // raidLevel
    EXPECT_EQ(vi[37], 1);   // spanCount
    EXPECT_EQ(vi[38], 3);   // optimal
    EXPECT_EQ(Rd32(vi, 264), 0u);
    EXPECT_EQ(Cmd(0x03020000, {9}, 384, 2, &none), 0x0C);

    auto bbu = Read(0x05010000, 64);
    EXPECT_EQ(Rd32(bbu, 8) & 7, 1u);  // charging

    auto el = Read(0x09010000, 4616);
    ASSERT_EQ(Rd32(el, 0), 1u);
    EXPECT_EQ(Rd16(el, 8), 250);
    // Bytes 4 to 8 of the entry count power supplies, fans, temperature sensors, alarms and
    // controllers, in that order.
    EXPECT_EQ(el[8 + 4], 2);
    EXPECT_EQ(el[8 + 5], 4);
    EXPECT_EQ(el[8 + 6], 3);
    EXPECT_EQ(el[8 + 7], 1);
    EXPECT_EQ(el[8 + 8], 2);

    auto ci = Read(0x01010000, 2488);
    EXPECT_EQ(Rd16(ci, 1456) & 1, 1);  // battery present
    EXPECT_EQ(Rd16(ci, 1472), 2);      // volumes
    EXPECT_EQ(Rd16(ci, 1480), 6);      // drives
}

TEST_F(SimModel, ConfigurationRecordDescribesArraysSpansAndSpares) {
    // The first read is shorter than the record and serves to learn its full size from offset 0;
    // the second read then asks for exactly that many bytes.
    auto head = Read(0x04010000, 616);
    const uint32_t size = Rd32(head, 0);
    // A 32-byte header, two arrays of 288 bytes, two volumes of 256 and one spare of 40 make 1160
    // bytes. The header repeats the counts and record sizes, checked next.
    ASSERT_EQ(size, 32u + 2 * 288 + 2 * 256 + 1 * 40);
    EXPECT_EQ(Rd16(head, 4), 2);
    EXPECT_EQ(Rd16(head, 6), 288);
    EXPECT_EQ(Rd16(head, 8), 2);
    EXPECT_EQ(Rd16(head, 10), 256);
    EXPECT_EQ(Rd16(head, 12), 1);
    auto c = Read(0x04010000, size);
    // Array 0: the mirror's drives, each giving its coerced size.
    const size_t a0 = 32, a1 = 32 + 288;
    EXPECT_EQ(Rd64(c, a0), 3999744u);
    EXPECT_EQ(c[a0 + 8], 2);
    EXPECT_EQ(Rd16(c, a0 + 10), 0);
    // Drive entries start 32 bytes into an array record and take 8 bytes each: id, seqNum and
    // state. The second drive is therefore at 40.
    EXPECT_EQ(Rd16(c, a0 + 32), 20);
    EXPECT_EQ(Rd16(c, a0 + 32 + 2), 3);  // seqNum
    EXPECT_EQ(Rd16(c, a0 + 32 + 4), 0x18);
    EXPECT_EQ(Rd16(c, a0 + 40), 21);
    EXPECT_EQ(c[a1 + 8], 3);
    EXPECT_EQ(Rd16(c, a1 + 10), 1);
    // Volume records: the RAID 5 uses part of its array.
    const size_t l1 = 32 + 2 * 288 + 256;
    EXPECT_EQ(c[l1], 5);
    EXPECT_EQ(c[l1 + 32], 5);
    EXPECT_EQ(c[l1 + 35], 9);
    EXPECT_EQ(c[l1 + 37], 1);
    // The first span starts at 64 in the volume record: start block, blocks per drive at +8 and
    // the array it lies on at +16. The volume takes 1000000 of the 8000000 blocks each drive
    // offers.
    EXPECT_EQ(Rd64(c, l1 + 64), 0u);
    EXPECT_EQ(Rd64(c, l1 + 64 + 8), 1000000u);
    EXPECT_EQ(Rd16(c, l1 + 64 + 16), 1);
    const size_t sp = 32 + 2 * 288 + 2 * 256;
    EXPECT_EQ(Rd16(c, sp), 25);
    EXPECT_EQ(c[sp + 4] & 1, 1);
}

TEST_F(SimModel, VolumeIdentificationPageIsAsLongAsItsDesignator) {
    for (uint8_t target : {3, 5}) {
        SCOPED_TRACE(int(target));
        auto vi = Read(0x03020000, 384, {target});
        const size_t p = 304;
        EXPECT_EQ(vi[p + 1], 0x83);
        EXPECT_EQ(vi[p + 2], 0);   // page length, big-endian:
        EXPECT_EQ(vi[p + 3], 20);  // a 4-byte designator header and 16 NAA bytes
        EXPECT_EQ(vi[p + 4], 0x01);
        EXPECT_EQ(vi[p + 5], 0x03);
        EXPECT_EQ(vi[p + 7], 16);
        EXPECT_EQ(vi[p + 3], 4 + vi[p + 7]);
        EXPECT_EQ(vi[p + 8] >> 4, 6);  // NAA 6
        EXPECT_EQ(vi[p + 8 + 13], 0);
        // The identifier ends with values taken from the volume. Bytes 13 to 15 are 0, 7, 5 for
        // target 5 and 0, 1, 3 for target 3, whose scenario entry gives no seqNum and so reads as
        // 1.
        EXPECT_EQ(vi[p + 8 + 14], target == 5 ? 7 : 1);  // seqNum
        EXPECT_EQ(vi[p + 8 + 15], target);
        // The page takes 4 header bytes and 20 more, so it ends at p + 24; the remainder of its
        // 64-byte field must stay zero.
        for (size_t i = p + 4 + 20; i < p + 64; ++i) EXPECT_EQ(vi[i], 0) << i;  // nothing past the page
    }
}

TEST_F(SimModel, SetStateChangesWhatTheDriveAndItsVolumeReport) {
    struct Case {
        uint16_t id, seq, state;
        uint8_t status;
    } cases[] = {
        {99, 1, 0x10, 0x0C},  // no such drive
        {20, 1, 0x10, 0x0D},  // seqNum of drive 20 is 3
        {20, 3, 0x77, 0x03},  // not a state code
        {20, 3, 0x10, 0x00},
    };
    // The order of the rows matters: the first three are each refused by a different check and
    // must change nothing, and only the last one takes effect.
    for (const auto& c : cases)
        EXPECT_EQ(Cmd(0x02030100, DriveRef(c.id, c.seq, c.state)), c.status) << c.id << " " << c.seq;
    EXPECT_EQ(Rd16(Read(0x02020000, 512, DriveRef(20, 0)), 184), 0x10);
    EXPECT_EQ(Read(0x03020000, 384, {3})[38], 2);  // the mirror is degraded
    // This field of the controller information counts degraded volumes.
    EXPECT_EQ(Rd16(Read(0x01010000, 2488), 1474), 1);
    // The same seqNum 3 is accepted again, so a state change does not advance it. With its drive
    // back online the mirror is optimal once more.
    EXPECT_EQ(Cmd(0x02030100, DriveRef(20, 3, 0x18)), 0);
    EXPECT_EQ(Read(0x03020000, 384, {3})[38], 3);
}

TEST_F(SimModel, RemovingAVolumeShrinksTheListAndFreesItsDrives) {
    // Target 5 exists but has seqNum 7, so 1 is refused as stale; target 6 does not exist at all.
    // Neither attempt may remove anything, or the third would fail.
    EXPECT_EQ(Cmd(0x03090000, VolRef(5, 1)), 0x0D);
    EXPECT_EQ(Cmd(0x03090000, VolRef(6, 7)), 0x0C);
    EXPECT_EQ(Cmd(0x03090000, VolRef(5, 7)), 0x00);
    auto ll = Read(0x03010000, 4104);
    ASSERT_EQ(Rd32(ll, 0), 1u);
    EXPECT_EQ(ll[8], 3);
    // Drive 22 belonged only to the removed volume, so its state falls from online 0x18 to 0x00,
    // and its array leaves the configuration.
    EXPECT_EQ(Rd16(Read(0x02020000, 512, DriveRef(22, 0)), 184), 0x00);
    EXPECT_EQ(Rd16(Read(0x04010000, 616), 4), 1);  // one array left
    EXPECT_EQ(Cmd(0x03090000, VolRef(5, 7)), 0x0C);
}

// Where a volume's spans lie, from the configuration record.
struct Placement {
    // Start and blocks per drive come from the volume's first span, size from the volume as a
    // whole. The defaulted comparison covers all three, so one check catches both a move and a
    // growth.
    uint64_t start = 0, blocks = 0, size = 0;
    bool operator==(const Placement&) const = default;
};

// Removing a volume leaves every other volume where it was and as large as it
// was, whether the volumes came from a scenario or were added by hand.
TEST_F(SimModel, RemovingAVolumeNeitherMovesNorGrowsTheOthers) {
    auto placements = [&] {
        auto head = Read(0x04010000, 32);
        auto c = Read(0x04010000, Rd32(head, 0));
        // Keyed by target id rather than by position, because the records behind a removed volume
        // move up in the list.
        std::map<uint8_t, Placement> out;
        // Volume records follow the arrays, so their base depends on the array count: one array
        // gives 32 + 288 = 320.
        const size_t base = 32 + Rd16(c, 4) * 288;
        for (size_t k = 0; k < Rd16(c, 8); ++k) {
            const size_t at = base + k * 256;
            out[c[at]] = {Rd64(c, at + 64), Rd64(c, at + 72), Rd64(c, at + 8)};
        }
        return out;
    };
    auto byHand = [](qx::sim::FirmwareState& f) {
        auto& m = f.Model();
        m.drives.clear();
        m.volumes.clear();
        for (uint16_t id : {40, 41, 42}) {
            qx::sim::Drive d;
            d.deviceId = id;
            d.state = 0x18;
            d.rawSize = d.coercedSize = 1000000;
            m.drives.push_back(d);
        }
        // The three volumes share one array, and 0 blocks per drive means whatever is left, which
        // makes volume 2 the one that could grow.
        for (auto [target, blocks] : {std::pair<uint8_t, uint64_t>{0, 300000}, {1, 200000}, {2, 0}}) {
            qx::sim::Volume v;
            v.targetId = target;
            v.raidLevel = 5;
            v.blocksPerDrive = blocks;
            v.drives = {40, 41, 42};
            m.volumes.push_back(v);
        }
    };
    constexpr const char* kThreeOnOneArray = R"({"ports": [{"port": 0, "class": "hardware", "population": {
      "drives": [{"deviceId": 40, "state": "online", "size": 1000000, "coercedSize": 1000000},
                 {"deviceId": 41, "state": "online", "size": 1000000, "coercedSize": 1000000},
                 {"deviceId": 42, "state": "online", "size": 1000000, "coercedSize": 1000000}],
      "volumes": [{"targetId": 0, "raidLevel": 5, "drives": [40, 41, 42], "blocksPerDrive": 300000},
                  {"targetId": 1, "raidLevel": 5, "drives": [40, 41, 42], "blocksPerDrive": 200000},
                  {"targetId": 2, "raidLevel": 5, "drives": [40, 41, 42]}]}}]})";
    // Both rounds must start from the same layout. The first leaves only volume 2 behind, which is
    // why the edit by hand empties both lists before filling them.
    for (bool scenario : {true, false}) {
        SCOPED_TRACE(scenario ? "scenario" : "by hand");
        if (scenario) {
            std::string err;
            ASSERT_TRUE(qx::sim::LoadScenarioText(*sys, kThreeOnOneArray, "three.json", &err)) << err;
        } else {
            sys->At(0)->Edit(byHand);
        }
        const auto before = placements();
        ASSERT_EQ(before.size(), 3u);
        // Volume 1 starts behind the 300000 blocks of volume 0. RAID 5 on three drives stores two
        // drives' worth of data, so 200000 blocks per drive give 400000. Volume 2 gets the
        // remaining 500000 per drive, hence 1000000.
        EXPECT_EQ(before.at(1), (Placement{300000, 200000, 400000}));
        EXPECT_EQ(before.at(2), (Placement{500000, 500000, 1000000}));

        // Removing the front volume leaves a gap. If the layout were worked out afresh, volume 1
        // would move to 0 and volume 2 would start at 200000 and grow to 800000 blocks per drive.
        ASSERT_EQ(Cmd(0x03090000, VolRef(0, 1)), 0);
        auto after = placements();
        ASSERT_EQ(after.size(), 2u);
        EXPECT_EQ(after.at(1), before.at(1));
        EXPECT_EQ(after.at(2), before.at(2));
        auto ll = Read(0x03010000, 4104);
        EXPECT_EQ(Rd64(ll, 8 + 8), 400000u);  // the list reports the same sizes
        EXPECT_EQ(Rd64(ll, 8 + 16 + 8), 1000000u);

        ASSERT_EQ(Cmd(0x03090000, VolRef(1, 1)), 0);
        after = placements();
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after.at(2), before.at(2));
        // Two volumes are gone, but drive 40 still carries volume 2 and so must not be freed.
        EXPECT_EQ(Rd16(Read(0x02020000, 512, DriveRef(40, 0)), 184), 0x18);  // still in use
    }
}

// RAID 10, 50 and 60 lose a span, not the volume, for each failed drive: a
// span goes offline when more of its drives are down than its level bears.
TEST_F(SimModel, SpannedVolumesAreJudgedPerSpan) {
    // Members are dealt to spans in list order: with 6 drives in 2 spans, positions 0 to 2 form
    // the first and 3 to 5 the second. Thus {0, 3} costs each RAID 5 span one drive, while {1, 2}
    // takes two from the first span and the volume goes offline.
    struct Case {
        uint8_t level, spans;
        uint16_t drives;
        std::vector<uint16_t> down;  // positions in the member list
        uint8_t state;               // 0 offline, 1 partially degraded, 2 degraded, 3 optimal
    } cases[] = {
        {1, 2, 4, {}, 3},
        {1, 2, 4, {0, 2}, 2},     // one drive of each mirror
        {1, 2, 4, {0, 1}, 0},     // a whole mirror
        {5, 2, 6, {0, 3}, 2},
        {5, 2, 6, {1, 2}, 0},
        {5, 3, 9, {0, 3, 6}, 2},  // one in each of three spans
        {6, 2, 8, {0, 4}, 1},     // one of two tolerated in each span
        {6, 2, 8, {0, 1}, 2},
        {6, 2, 8, {0, 1, 4}, 2},
        {6, 2, 8, {0, 1, 2}, 0},
        {6, 1, 4, {3}, 1},
        {0, 2, 4, {3}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "RAID " << int(c.level) << " x" << int(c.spans) << " down " << c.down.size());
        sys->At(0)->Edit([&](qx::sim::FirmwareState& f) {
            auto& m = f.Model();
            m.drives.clear();
            m.volumes.clear();
            qx::sim::Volume v;
            v.targetId = 9;
            v.raidLevel = c.level;
            v.spanCount = c.spans;
            for (uint16_t i = 0; i < c.drives; ++i) {
                qx::sim::Drive d;
                d.deviceId = uint16_t(100 + i);
                // Positions listed as down get state 0x11, the others the online state 0x18.
                // Position i becomes device 100 + i.
                d.state = std::count(c.down.begin(), c.down.end(), i) ? 0x11 : 0x18;
                d.rawSize = 4000000;
                m.drives.push_back(d);
                v.drives.push_back(d.deviceId);
            }
            m.volumes.push_back(v);
        });
        EXPECT_EQ(Read(0x03020000, 384, {9})[38], c.state);
        auto ci = Read(0x01010000, 2488);
        // States 1 and 2 both count as degraded here, so a RAID 6 volume that has lost one drive
        // is included. An offline volume is counted only in the next field.
        EXPECT_EQ(Rd16(ci, 1474), c.state == 1 || c.state == 2 ? 1 : 0);  // degraded
        EXPECT_EQ(Rd16(ci, 1476), c.state == 0 ? 1 : 0);                    // offline
    }
}

// A size past 64 bits, which only a population built by hand can hold,
// reads as the largest u64.
TEST_F(SimModel, VolumeSizeBeyondSixtyFourBitsSaturates) {
    sys->At(0)->Edit([](qx::sim::FirmwareState& f) {
        auto& m = f.Model();
        m.volumes.clear();
        m.drives.clear();
        qx::sim::Volume v;
        v.targetId = 1;
        // Three drives are needed: two of UINT64_MAX / 2 still add up to UINT64_MAX - 1, which
        // fits. The sum of three would wrap to 2^63 - 3, a believable but wrong size.
        for (uint16_t id : {1, 2, 3}) {
            qx::sim::Drive d;
            d.deviceId = id;
            d.state = 0x18;
            d.rawSize = d.coercedSize = UINT64_MAX / 2;
            m.drives.push_back(d);
            v.drives.push_back(id);
        }
        m.volumes.push_back(v);
    });
    // The list and the information record both report the size, so both must saturate.
    EXPECT_EQ(Rd64(Read(0x03010000, 4104), 8 + 8), UINT64_MAX);
    EXPECT_EQ(Rd64(Read(0x03020000, 384, {1}), 8), UINT64_MAX);
}

TEST_F(SimModel, GetSetPairsKeepWhatWasSet) {
    struct Pair {
        uint32_t get, set;
        // The mailboxes differ for volumes: the read names just the target, while the write also
        // carries its current seqNum.
        std::array<uint8_t, 12> getMbox, setMbox;
        uint32_t len;
    } pairs[] = {
        {0x01020100, 0x01020200, {0}, {0}, 64},
        {0x01020100, 0x01020200, {1}, {1}, 128},
        {0x01070200, 0x01070300, {}, {}, 208},
        {0x05050100, 0x05050200, {}, {}, 32},
        {0x03030000, 0x03040000, {3}, VolRef(3, 1), 32},
        {0x03070200, 0x03070100, {5}, VolRef(5, 7), 48},
    };
    uint8_t fill = 0x11;
    for (const auto& p : pairs) {
        std::vector<uint8_t> data(p.len, fill);
        data[0] = uint8_t(p.set >> 8);
        std::vector<uint8_t> before;
        ASSERT_EQ(Cmd(p.get, p.getMbox, p.len, 2, &before), 0) << std::hex << p.get;
        // The new data must differ from what was there before, or a set command that did nothing
        // would pass.
        EXPECT_NE(before, data);
        ASSERT_EQ(Cmd(p.set, p.setMbox, p.len, 1, nullptr, data), 0) << std::hex << p.set;
        std::vector<uint8_t> after;
        ASSERT_EQ(Cmd(p.get, p.getMbox, p.len, 2, &after), 0);
        EXPECT_EQ(after, data) << std::hex << p.get;
        // Each pair gets its own fill, 0x11, 0x22 and so on, so a record stored under another
        // pair's key would be noticed.
        fill = uint8_t(fill + 0x11);
    }
    // The two variants of 0x0102 are kept apart: variant 0 still reads its own.
    std::vector<uint8_t> v0;
    ASSERT_EQ(Cmd(0x01020100, {0}, 64, 2, &v0), 0);
    // Byte 1 is compared because byte 0 is the same for both variants; 0x11 is the fill of variant
    // 0, while variant 1 was written later with 0x22.
    EXPECT_EQ(v0[1], 0x11);
    // Per-volume records need the volume.
    EXPECT_EQ(Cmd(0x03040000, VolRef(9, 1), 32, 1, nullptr, std::vector<uint8_t>(32, 1)), 0x0C);
}

TEST_F(SimModel, RunOperationsAreAcceptedAndCheckTheirDevice) {
    for (uint32_t op : {0x01070400u, 0x01070500u, 0x01050000u, 0x05040000u, 0x05060100u, 0x04060500u})
        EXPECT_EQ(Cmd(op, {}), 0) << std::hex << op;
    EXPECT_EQ(Cmd(0x02040100, DriveRef(21, 1)), 0);
    // Drive 21 has no seqNum in the scenario and so has 1, which makes 2 a mismatch.
    EXPECT_EQ(Cmd(0x02040100, DriveRef(21, 2)), 0x0D);
    EXPECT_EQ(Cmd(0x02070100, DriveRef(21, 0x55)), 0);  // id only: 2..3 carry a parameter
    EXPECT_EQ(Cmd(0x02070100, DriveRef(77, 0)), 0x0C);
    EXPECT_EQ(Cmd(0x03050100, VolRef(3, 1)), 0);
    EXPECT_EQ(Cmd(0x09020000, {250, 0}), 0);
    EXPECT_EQ(Cmd(0x09020000, {251, 0}), 0x0C);
}

TEST_F(SimModel, FlashSequenceIsCheckedAndAProgramChangesTheVersion) {
    auto version = [&] { return Text(Read(0x01010000, 2488), 184 + 8, 32); };
    auto u32 = [](uint32_t v) { return std::array<uint8_t, 12>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
    // Sends one piece of the image, its offset in the mailbox and its bytes as data. The range
    // must lie inside img, as the iterators are not checked.
    auto piece = [&](uint32_t off, uint32_t len, const std::vector<uint8_t>& img) {
        std::vector<uint8_t> part(img.begin() + off, img.begin() + off + len);
        return Cmd(0x010F0200, u32(off), len, 1, nullptr, part);
    };
    std::vector<uint8_t> image(40000, 0xEE);
    const char tag[] = "QXFW-VERSION=7.2.0-0100";
    // The tag lies beyond the first 32768 bytes, so the version can be found only if the second
    // piece is kept too. sizeof includes the closing zero, which separates the text from the 0xEE
    // filler.
    std::memcpy(image.data() + 33000, tag, sizeof tag);

    EXPECT_EQ(piece(0, 100, image), 0x40);          // not open
    EXPECT_EQ(Cmd(0x010F0300, {}), 0x40);
    EXPECT_EQ(Cmd(0x010F0100, u32(0)), 0x42);       // size 0
    ASSERT_EQ(Cmd(0x010F0100, u32(40000)), 0);
    // After opening, the next piece must start exactly where the last one ended, at first 0. A
    // refused piece leaves the sequence open and that position unchanged.
    EXPECT_EQ(piece(100, 100, image), 0x41);        // gap
    ASSERT_EQ(piece(0, 32768, image), 0);
    EXPECT_EQ(piece(32000, 100, image), 0x41);      // overlap
    EXPECT_EQ(Cmd(0x010F0300, {}), 0x43);           // incomplete
    // Lengthened only so that the piece can be cut from it. The announced size stays 40000, and
    // 32768 + 17232 = 50000 goes past it.
    image.resize(50000, 0xEE);
    EXPECT_EQ(piece(32768, 50000 - 32768, image), 0x42);  // past the announced size
    // Nothing sent so far may show in the version; it changes when the program step succeeds.
    EXPECT_EQ(version(), "7.1.0-0009");
    ASSERT_EQ(piece(32768, 40000 - 32768, image), 0);
    ASSERT_EQ(Cmd(0x010F0300, {1}), 0);
    EXPECT_EQ(version(), "7.2.0-0100");
    EXPECT_EQ(Rd32(Read(0x01010000, 2488), 148), 1u);  // programs completed
    EXPECT_EQ(piece(0, 100, image), 0x40);          // programming ended the sequence

    // An image without a version tag raises the build number; close abandons.
    std::vector<uint8_t> plain(32768, 0x5A);
    ASSERT_EQ(Cmd(0x010F0100, u32(32768)), 0);
    ASSERT_EQ(piece(0, 32768, plain), 0);
    ASSERT_EQ(Cmd(0x010F0300, {}), 0);
    // The version continues from the one just programmed, with the build number going from 0100 to
    // 0101.
    EXPECT_EQ(version(), "7.2.0-0101");
    ASSERT_EQ(Cmd(0x010F0100, u32(32768)), 0);
    ASSERT_EQ(Cmd(0x010F0400, {}), 0);
    EXPECT_EQ(Cmd(0x010F0300, {}), 0x40);
}

// Through the library: initialise, the drive information through the
// pass-through direct command, and a firmware flash whose version the
// controller information then reports.
TEST_F(SimModel, LibraryPassThroughReadsTheModel) {
    QX_CTRL_LIST list{};
    QX_CMD_PACKET p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_INIT_LIB, 0, &list, sizeof list);
    // The library must be initialised first: the controller id used by the commands below comes
    // from the list it fills in.
    ASSERT_EQ(ProcessLibCommand(&p), 0u);
    ASSERT_EQ(list.count, 1);

    // A fill other than zero keeps untouched bytes from passing for an answer.
    std::vector<uint8_t> info(512, 0xCC);
    QX_DCMD_REQUEST rq{};
    rq.opcode = 0x02020000;
    rq.dataDirection = QX_DCMD_DIR_FROM_CTRL;
    rq.dataTransferLength = 512;
    rq.mbox[0] = 23;
    rq.pData = info.data();
    EXPECT_EQ(qxtest::PassThrough(list.ctrlId[0], rq), 0u);
    EXPECT_EQ(Rd16(info, 0), 23);
    EXPECT_EQ(Rd16(info, 184), 0x18);
    rq.mbox[0] = 200;
    EXPECT_EQ(qxtest::PassThrough(list.ctrlId[0], rq), 0x0Cu);  // the firmware's status reaches the caller

    EXPECT_EQ(Text(Read(0x01010000, 2488), 184 + 8, 32), "7.1.0-0009");
    std::vector<uint8_t> image(40000, 0x3C);
    const char tag[] = "QXFW-VERSION=7.4.2-0311";
    std::memcpy(image.data() + 36000, tag, sizeof tag);
    QX_CMD_PACKET f =
        qxtest::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_FLASH_FW, list.ctrlId[0], image.data(), uint32_t(image.size()));
    // The caller hands over the whole image in one command. The open, the pieces and the program
    // step that the previous test sends by hand are left to the library.
    EXPECT_EQ(ProcessLibCommand(&f), 0u);
    auto ci = Read(0x01010000, 2488);
    EXPECT_EQ(Text(ci, 184 + 8, 32), "7.4.2-0311");
    EXPECT_EQ(Rd32(ci, 148), 1u);  // one program step completed

    // Shuts the library down again, so that its state does not carry over into a later test.
    QX_CMD_PACKET c = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP);
    EXPECT_EQ(ProcessLibCommand(&c), 0u);
}

}  // namespace
