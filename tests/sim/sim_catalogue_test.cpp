// Every direct command the library's catalogue sends is served by the
// simulated firmware; the configuration record a caller sends creates
// volumes; the records the library passes through, read at raw offsets.
#include <cstring>

#include "quorix/quorix.h"
#include "qxsim/scenario.h"
#include "sim_test_util.h"
#include "support/library_fixture.h"

namespace {

using namespace simtest;

using Mbox = std::array<uint8_t, 12>;

// Stores the low half first: 0x100000002 becomes the words 2 and 1.
void Wr64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
    Wr32(b, off, uint32_t(v));
    Wr32(b, off + 4, uint32_t(v >> 32));
}

// ---- Every catalogue opcode against the default scenario ----------------------

enum class Ref { None, Drive, DriveId, Volume, VolumeId, Encl };

// One request. ref decides which object reference fills the start of the mailbox, then at and
// value set one further byte. Rows without such a byte must say kNoAt: the default of 0 would
// write value over mailbox byte 0, where the drive, volume or enclosure number goes.
struct Row {
    uint32_t opcode;
    uint8_t dir;   // 0 none, 1 to the controller, 2 from it
    uint32_t len;  // the row's minimum or fixed length
    Ref ref;
    uint8_t at = 0, value = 0;  // one more mailbox byte
    uint8_t expected = 0;
};

// The catalogue's opcodes, in an order that keeps each command's object in
// place: the volume removal and the configuration clear come last, the flash
// steps in their sequence.
constexpr uint8_t kNoAt = 0xFF;
// The rows run one after another on the same system, so what one row changes is there for the
// next. An opcode listed twice is sent in both of its forms: 0x01020100 reads 64 bytes, or 128
// with mailbox byte 0 set to 1. The flash open passes its length in the mailbox low byte first, so
// 0x80 in byte 1 is 0x8000, the 32768 bytes that the next row sends.
const Row kCatalogue[] = {
    {0x01010000, 2, 2488, Ref::None, kNoAt},
    {0x01020100, 2, 64, Ref::None, kNoAt},
    {0x01020100, 2, 128, Ref::None, 0, 1},
    {0x01020200, 1, 64, Ref::None, kNoAt},
    {0x02010000, 2, 4, Ref::None, kNoAt},
    {0x09010000, 2, 4616, Ref::None, kNoAt},
    {0x01030100, 2, 1, Ref::None, kNoAt},
    {0x01030200, 0, 0, Ref::None, kNoAt},
    {0x01030300, 0, 0, Ref::None, kNoAt},
    {0x01030400, 0, 0, Ref::None, kNoAt},
    {0x03010000, 2, 4104, Ref::None, kNoAt},
    {0x01070100, 2, 16, Ref::None, kNoAt},
    {0x01070200, 2, 120, Ref::None, kNoAt},
    {0x01070300, 1, 120, Ref::None, kNoAt},
    {0x01070400, 0, 0, Ref::None, kNoAt},
    {0x01070500, 0, 0, Ref::None, kNoAt},
    {0x01120100, 0, 0, Ref::None, kNoAt},
    {0x01050000, 0, 0, Ref::None, 1, 1},
    {0x05010000, 2, 64, Ref::None, kNoAt},
    {0x05020000, 2, 4, Ref::None, kNoAt},
    {0x05030000, 2, 64, Ref::None, kNoAt},
    {0x05030000, 2, 128, Ref::None, 0, 1},
    {0x05040000, 0, 0, Ref::None, kNoAt},
    {0x05050100, 2, 32, Ref::None, kNoAt},
    {0x05050200, 1, 32, Ref::None, kNoAt},
    {0x05060100, 0, 0, Ref::None, kNoAt},
    {0x02020000, 2, 512, Ref::DriveId, kNoAt},
    {0x02080200, 0, 0, Ref::Drive, 6, 1},
    {0x02080100, 0, 0, Ref::Drive, kNoAt},
    {0x02040100, 0, 0, Ref::Drive, kNoAt},
    {0x02040200, 0, 0, Ref::Drive, kNoAt},
    {0x02060000, 2, 32, Ref::DriveId, kNoAt},
    {0x02070100, 0, 0, Ref::DriveId, 2, 5},
    {0x02070200, 0, 0, Ref::DriveId, kNoAt},
    {0x04040000, 1, 40, Ref::None, kNoAt},  // the drive reference travels in the data
    {0x04050000, 0, 0, Ref::Drive, kNoAt},
    {0x02090100, 0, 0, Ref::Drive, kNoAt},
    {0x02090200, 0, 0, Ref::Drive, kNoAt},
    {0x02050100, 0, 0, Ref::Drive, kNoAt},
    {0x02050200, 0, 0, Ref::Drive, kNoAt},
    {0x02030100, 0, 0, Ref::Drive, kNoAt},  // bytes 4..5: the drive's own state
    {0x03020000, 2, 384, Ref::VolumeId, kNoAt},
    {0x03030000, 2, 32, Ref::VolumeId, kNoAt},
    {0x03040000, 1, 32, Ref::Volume, kNoAt},
    {0x030A0100, 0, 0, Ref::VolumeId, 2, 3},
    {0x030A0200, 0, 0, Ref::VolumeId, kNoAt},
    {0x03050100, 0, 0, Ref::Volume, kNoAt},
    {0x03050200, 0, 0, Ref::Volume, kNoAt},
    {0x03080000, 2, 36, Ref::VolumeId, kNoAt},
    {0x03060100, 0, 0, Ref::Volume, 4, 2},
    {0x03060200, 0, 0, Ref::Volume, kNoAt},
    {0x03070100, 1, 1, Ref::Volume, kNoAt},
    {0x03070200, 2, 1, Ref::VolumeId, kNoAt},
    {0x04010000, 2, 16, Ref::None, kNoAt},
    {0x04020000, 1, 16, Ref::None, kNoAt},  // a record that adds nothing
    {0x04060100, 2, 196, Ref::None, kNoAt},
    // No foreign configuration in the default scenario: index 0 is unknown
    // (served with foreign drives in ForeignConfigurationRecords).
    {0x04060200, 2, 16, Ref::None, 0, 0, 0x0C},
    {0x04060300, 2, 16, Ref::None, 0, 0, 0x0C},
    {0x04060400, 0, 0, Ref::None, kNoAt},
    {0x04060500, 0, 0, Ref::None, kNoAt},
    {0x04060000, 1, 288, Ref::None, kNoAt},
    {0x09020000, 0, 0, Ref::Encl, kNoAt},
    {0x010F0100, 0, 0, Ref::None, 1, 0x80},  // open for 32768 bytes
    {0x010F0200, 1, 32768, Ref::None, kNoAt},
    {0x010F0300, 0, 0, Ref::None, kNoAt},
    {0x010F0400, 0, 0, Ref::None, kNoAt},
    {0x03090000, 0, 0, Ref::Volume, kNoAt},
    {0x04030000, 0, 0, Ref::None, kNoAt},
};

class LibraryOnDefault : public qxtest::LibraryTest {
protected:
    // The scenario has to be loaded between the base class's set-up, which provides sim_, and
    // Init, so that the library starts up on the default system's controllers.
    void SetUp() override {
        qxtest::LibraryTest::SetUp();
        std::string err;
        ASSERT_TRUE(qx::sim::LoadScenarioText(*sim_, qx::sim::DefaultScenarioText(), "default", &err)) << err;
        ASSERT_EQ(Init(), 0u);
        ASSERT_GE(list_.count, 1);
    }
    // The library is cleaned up before the base class takes its fixture down. EXPECT_ does not
    // leave the function, so the base tear-down runs even if the cleanup fails.
    void TearDown() override {
        QX_CMD_PACKET c = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP);
        EXPECT_EQ(ProcessLibCommand(&c), 0u);
        qxtest::LibraryTest::TearDown();
    }
    // Pass-through direct command to the first controller.
    uint32_t Dcmd(uint32_t opcode, uint8_t dir, std::vector<uint8_t>& data, const Mbox& mbox) {
        // The transfer length is the size of data, so a caller picks the length by sizing the
        // vector. For a read the bytes arrive in that same vector; an empty one is sent as a null
        // pointer.
        QX_DCMD_REQUEST rq{};
        rq.opcode = opcode;
        rq.dataDirection = dir;
        rq.dataTransferLength = uint32_t(data.size());
        std::memcpy(rq.mbox, mbox.data(), sizeof rq.mbox);
        rq.pData = data.empty() ? nullptr : data.data();
        return qxtest::PassThrough(list_.ctrlId[0], rq);
    }
    std::vector<uint8_t> Read(uint32_t opcode, uint32_t len, const Mbox& mbox = {}) {
        // A failed read marks the test as failed but still returns len bytes, so offsets below len
        // stay readable.
        std::vector<uint8_t> d(len);
        EXPECT_EQ(Dcmd(opcode, 2, d, mbox), 0u) << std::hex << opcode;
        return d;
    }
};

TEST_F(LibraryOnDefault, EveryCatalogueOpcodeIsServed) {
    // References from the generated lists.
    auto pd = Read(0x02010000, 6152);
    ASSERT_GE(Rd32(pd, 4), 1u);
    // Records in the drive list start at byte 8, with the id in bytes 0 and 1 and the sequence
    // number in bytes 6 and 7.
    const uint16_t drive = Rd16(pd, 8), driveSeq = Rd16(pd, 8 + 6);
    // Read before the loop, because the set-state row has to send a state along with the drive.
    const uint16_t driveState = Rd16(Read(0x02020000, 512, {uint8_t(drive), uint8_t(drive >> 8)}), 184);
    auto ld = Read(0x03010000, 4104);
    ASSERT_GE(Rd32(ld, 0), 1u);
    const uint8_t target = ld[8];
    // Volume records also start at byte 8, but have a one-byte target id and the sequence number
    // at byte 2.
    const uint16_t targetSeq = Rd16(ld, 8 + 2);
    auto el = Read(0x09010000, 4616);
    ASSERT_GE(Rd32(el, 0), 1u);
    const uint16_t encl = Rd16(el, 8);

    for (const Row& r : kCatalogue) {
        SCOPED_TRACE(::testing::Message() << std::hex << "opcode 0x" << r.opcode << " length 0x" << r.len);
        Mbox m{};
        // Drive and Volume add the sequence number in bytes 2 and 3, then fall through to the case
        // that fills in the id. The other references go without a sequence number. Numbers are
        // split low byte first: drive 0x0108 gives 0x08, 0x01.
        switch (r.ref) {
            case Ref::None: break;
            case Ref::Drive: m[2] = uint8_t(driveSeq), m[3] = uint8_t(driveSeq >> 8); [[fallthrough]];
            case Ref::DriveId: m[0] = uint8_t(drive), m[1] = uint8_t(drive >> 8); break;
            case Ref::Volume: m[2] = uint8_t(targetSeq), m[3] = uint8_t(targetSeq >> 8); [[fallthrough]];
            case Ref::VolumeId: m[0] = target; break;
            case Ref::Encl: m[0] = uint8_t(encl), m[1] = uint8_t(encl >> 8); break;
        }
        // Applied after the reference, so the byte can sit beside it: opcode 0x02080200 has the
        // drive in bytes 0 to 3 and a 1 in byte 6.
        if (r.at != kNoAt) m[r.at] = r.value;
        if (r.opcode == 0x02030100) m[4] = uint8_t(driveState), m[5] = uint8_t(driveState >> 8);
        std::vector<uint8_t> data(r.len, 0);
        if (r.opcode == 0x04040000) Wr16(data, 0, drive), Wr16(data, 2, driveSeq);
        // A configuration of just a header: size 16, the three record sizes 288, 256 and 40, and
        // counts left at 0. Nothing is created, so the rows after it find the volume and drives as
        // before.
        if (r.opcode == 0x04020000) Wr32(data, 0, 16), Wr16(data, 6, 288), Wr16(data, 10, 256), Wr16(data, 14, 40);
        const uint32_t st = Dcmd(r.opcode, r.dir, data, m);
        // Status 0x01 means the firmware does not know the opcode. Testing it apart from the
        // expected status makes that kind of failure stand out in the log.
        EXPECT_NE(st, 0x01u) << "not served";
        EXPECT_EQ(st, r.expected);
    }
    // The last two rows took the volume and then the whole configuration away.
    EXPECT_EQ(Rd32(Read(0x03010000, 4104), 0), 0u);
}

// ---- Set configuration ------------------------------------------------------------

// One controller: a mirror on 20/21 (target 0), unconfigured drives 30-33
// (30 with seqNum 2, 32 the smallest), a hot spare, a foreign drive, a failed
// drive, a battery.
constexpr const char* kScenario = R"({
  "ports": [{
    "port": 0, "class": "hardware",
    "population": {
      "drives": [
        {"deviceId": 20, "state": "online", "size": 4000000, "coercedSize": 3999744},
        {"deviceId": 21, "state": "online", "size": 4000000, "coercedSize": 3999744},
        {"deviceId": 30, "seqNum": 2, "size": 9000000, "coercedSize": 8000000},
        {"deviceId": 31, "size": 9000000, "coercedSize": 8000000},
        {"deviceId": 32, "size": 9000000, "coercedSize": 7000000},
        {"deviceId": 33, "size": 9000000, "coercedSize": 8000000},
        {"deviceId": 34, "state": "hot-spare", "size": 9000000},
        {"deviceId": 35, "seqNum": 4, "slot": 6, "size": 9000000, "coercedSize": 6000000, "foreign": true,
         "mediaErrors": 3, "otherErrors": 5, "predictiveFailures": 1, "temperature": 41},
        {"deviceId": 36, "state": "failed", "size": 9000000}
      ],
      "volumes": [
        {"targetId": 0, "seqNum": 9, "raidLevel": 1, "drives": [20, 21], "activity": ["check", "reconstruction"], "progress": 250}
      ],
      "battery": {"type": 1, "chargePercent": 50, "capacityMah": 1400, "cycles": 41, "charging": true, "name": "QX-BBU", "serial": "B77"}
    }
  }]
})";

// Sends commands straight to the simulated port, without the library in between.
class SimConfig : public SimPortFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        // The scenario is loaded before port 0 is opened, so that h belongs to the controller it
        // describes.
        std::string err;
        ASSERT_TRUE(qx::sim::LoadScenarioText(*sys, kScenario, "config.json", &err)) << err;
        h = OpenPort(0);
        ASSERT_NE(h, nullptr);
    }
    // The record's size depends on how many arrays, volumes and spares exist. A first read of 16
    // bytes fetches the size field at byte 0, and a second read takes exactly that many bytes.
    std::vector<uint8_t> Config() { return Read(0x04010000, Rd32(Read(0x04010000, 16), 0)); }
    // The state is the 16-bit word at byte 184 of the 512-byte drive record; the id goes into the
    // mailbox low byte first.
    uint16_t DriveState(uint16_t id) { return Rd16(Read(0x02020000, 512, {uint8_t(id), uint8_t(id >> 8)}), 184); }
    // len is separate from the record so that a test can announce a transfer shorter than c.
    uint8_t SetConfig(const std::vector<uint8_t>& c, uint32_t len) { return Cmd(0x04020000, {}, len, 1, nullptr, c); }

    // One array of 30, 31, 32; a RAID 5 (target 4) and after it a RAID 0
    // (target 5) filling the array; drive 33 as a global spare.
    static constexpr size_t kArr = 32, kLd0 = 32 + 288, kLd1 = kLd0 + 256, kSpare = kLd1 + 256, kSize = kSpare + 40;
    // Builds the record that the refusal cases start from. Its tables follow one another: the
    // header at 0, the array at 32, the volumes at 320 and 576 and the spare at 832, 872 bytes in
    // all. The drives must be unconfigured and their sequence numbers current, or the firmware
    // refuses it.
    static std::vector<uint8_t> ValidConfig() {
        std::vector<uint8_t> c(kSize, 0);
        Wr32(c, 0, uint32_t(kSize));
        // Count and record size for each table in turn: one array of 288 bytes, two volumes of
        // 256, one spare of 40.
        Wr16(c, 4, 1), Wr16(c, 6, 288), Wr16(c, 8, 2), Wr16(c, 10, 256), Wr16(c, 12, 1), Wr16(c, 14, 40);
        c[kArr + 8] = 3;
        // Drive id and sequence number. Drive 30 has sequence 2 in the scenario, and sending 1 for
        // it is refused as stale with 0x0D.
        const uint16_t members[3][2] = {{30, 2}, {31, 1}, {32, 1}};
        for (size_t j = 0; j < 3; ++j)
            Wr16(c, kArr + 32 + 8 * j, members[j][0]), Wr16(c, kArr + 32 + 8 * j + 2, members[j][1]);
        c[kLd0] = 4;
        std::memcpy(c.data() + kLd0 + 16, "fast", 4);
        // Level 5 at byte 32 and one span at byte 37. The span itself follows at byte 64: its
        // first block, its length in blocks per drive and, at byte 80, the index of its array in
        // this record.
        c[kLd0 + 32] = 5, c[kLd0 + 35] = 8, c[kLd0 + 37] = 1;
        Wr64(c, kLd0 + 64, 0), Wr64(c, kLd0 + 72, 1000000), Wr16(c, kLd0 + 80, 0);
        c[kLd1] = 5;
        c[kLd1 + 32] = 0, c[kLd1 + 35] = 7, c[kLd1 + 37] = 1, c[kLd1 + 47] = 1;
        // Starts where the first volume's span ends. 1000000 + 6000000 is 7000000, exactly the
        // coerced size of drive 32, the smallest member, so a single block more is refused.
        Wr64(c, kLd1 + 64, 1000000), Wr64(c, kLd1 + 72, 6000000), Wr16(c, kLd1 + 80, 0);
        Wr16(c, kSpare, 33), Wr16(c, kSpare + 2, 1);
        // 1 marks a global spare; the value 3, for a dedicated one, is refused.
        c[kSpare + 4] = 1;
        return c;
    }
};

TEST_F(SimConfig, AValidRecordCreatesItsVolumesAndSpare) {
    ASSERT_EQ(SetConfig(ValidConfig(), kSize), 0);

    auto ll = Read(0x03010000, 4104);
    // The mirror from the scenario is still there, beside the two new volumes.
    ASSERT_EQ(Rd32(ll, 0), 3u);
    // List entries are 16 bytes long from byte 8 on: the mirror is at 8, the new volumes at 24 and
    // 40.
    EXPECT_EQ(ll[8 + 16], 4);
    EXPECT_EQ(ll[8 + 16 + 4], 3);                 // optimal
    EXPECT_EQ(ll[8 + 16 + 5], 5);                 // RAID 5
    EXPECT_EQ(Rd64(ll, 8 + 16 + 8), 2000000u);    // two data drives of 1000000
    EXPECT_EQ(ll[8 + 32], 5);
    EXPECT_EQ(Rd64(ll, 8 + 32 + 8), 18000000u);   // RAID 0 of three times 6000000

    auto vi = Read(0x03020000, 384, {4});
    EXPECT_EQ(vi[32], 5);
    EXPECT_EQ(vi[35], 8);
    EXPECT_EQ(Text(vi, 64, 32), "fast");

    auto c = Config();
    // Two arrays, three volumes and two spares: 32 + 576 + 768 + 80 = 1456 bytes. The second spare
    // is drive 34, which was a hot spare from the start.
    ASSERT_EQ(Rd32(c, 0), 32u + 2 * 288 + 3 * 256 + 2 * 40);
    EXPECT_EQ(Rd16(c, 4), 2);
    EXPECT_EQ(Rd16(c, 8), 3);
    EXPECT_EQ(Rd16(c, 12), 2);
    // The mirror's array comes first at byte 32, so the new one begins at 320.
    const size_t a1 = 32 + 288;
    EXPECT_EQ(Rd64(c, a1), 7000000u);  // the smallest member's coerced size
    EXPECT_EQ(c[a1 + 8], 3);
    EXPECT_EQ(Rd16(c, a1 + 10), 1);
    EXPECT_EQ(Rd16(c, a1 + 32), 30);
    EXPECT_EQ(Rd16(c, a1 + 32 + 2), 2);
    // The third word of a member entry is the drive's state, the same 0x18 that DriveState gives
    // for drive 31 below.
    EXPECT_EQ(Rd16(c, a1 + 32 + 4), 0x18);
    // Members are 8 bytes apart from byte 32 of the array, so 32 + 2 * 8 is the third one.
    EXPECT_EQ(Rd16(c, a1 + 48), 32);
    // The mirror's volume takes the first place after the two arrays, at 608; the new volumes
    // follow at 864 and 1120.
    const size_t v1 = 32 + 2 * 288 + 256, v2 = v1 + 256;
    EXPECT_EQ(c[v1], 4);
    EXPECT_EQ(c[v1 + 32], 5);
    EXPECT_EQ(Rd64(c, v1 + 64), 0u);
    EXPECT_EQ(Rd64(c, v1 + 72), 1000000u);
    // The record sent said array 0, counting within itself. The controller stores 1 because the
    // mirror's array is already number 0.
    EXPECT_EQ(Rd16(c, v1 + 80), 1);
    EXPECT_EQ(c[v2], 5);
    EXPECT_EQ(c[v2 + 47], 1);  // isSscd
    EXPECT_EQ(Rd64(c, v2 + 64), 1000000u);
    EXPECT_EQ(Rd64(c, v2 + 72), 6000000u);
    const size_t s0 = 32 + 2 * 288 + 3 * 256;
    EXPECT_EQ(Rd16(c, s0), 33);
    EXPECT_EQ(c[s0 + 4] & 1, 1);
    EXPECT_EQ(Rd16(c, s0 + 40), 34);
    EXPECT_EQ(DriveState(31), 0x18);
    // Drive 33 has become a spare, state 0x02.
    EXPECT_EQ(DriveState(33), 0x02);

    // The same record again: its drives are in use now.
    EXPECT_EQ(SetConfig(ValidConfig(), kSize), 0x0E);
}

// Each case edits a valid record. Comparing the whole configuration and the states of the four
// free drives afterwards shows whether a refused record was applied in part. The last case is
// accepted with status 0 and must change nothing either.
TEST_F(SimConfig, RefusedRecordsChangeNothing) {
    using Edit = void (*)(std::vector<uint8_t>&);
    // The edits are lambdas without captures, so they convert to a plain function pointer. In them
    // kArr + 34 is the first member's sequence number and kArr + 40 and 42 are the second member's
    // id and sequence. The foreign drive is given its current sequence 4, so that the answer is
    // 0x0E for its condition and not 0x0D for a stale number.
    struct Case {
        const char* name;
        Edit edit;
        uint32_t len;
        uint8_t status;
    } const cases[] = {
        {"volume count beyond the transfer", [](auto& c) { Wr16(c, 8, 3); }, kSize, 0x03},
        {"array count 0xFFFF", [](auto& c) { Wr16(c, 4, 0xFFFF); }, kSize, 0x03},
        {"transfer shorter than the record", [](auto&) {}, kSize - 1, 0x03},
        {"size field below the tables", [](auto& c) { Wr32(c, 0, kSize - 40); }, kSize, 0x03},
        {"array record size 287", [](auto& c) { Wr16(c, 6, 287); }, kSize, 0x03},
        {"volume record size 0", [](auto& c) { Wr16(c, 10, 0); }, kSize, 0x03},
        {"spare record size 24", [](auto& c) { Wr16(c, 14, 24); }, kSize, 0x03},
        {"unknown drive", [](auto& c) { Wr16(c, kArr + 40, 99); }, kSize, 0x0C},
        {"stale drive sequence", [](auto& c) { Wr16(c, kArr + 34, 1); }, kSize, 0x0D},
        {"drive online in the mirror", [](auto& c) { Wr16(c, kArr + 40, 20); }, kSize, 0x0E},
        {"hot-spare drive", [](auto& c) { Wr16(c, kArr + 40, 34); }, kSize, 0x0E},
        {"foreign drive", [](auto& c) { Wr16(c, kArr + 40, 35), Wr16(c, kArr + 42, 4); }, kSize, 0x0E},
        {"spare that is a member", [](auto& c) { Wr16(c, kSpare, 31); }, kSize, 0x03},
        {"dedicated spare", [](auto& c) { c[kSpare + 4] = 3; }, kSize, 0x03},
        {"span beyond the smallest drive", [](auto& c) { Wr64(c, kLd1 + 72, 6000001); }, kSize, 0x03},
        {"span overlapping the one before", [](auto& c) { Wr64(c, kLd1 + 64, 0); }, kSize, 0x03},
        {"span of no blocks", [](auto& c) { Wr64(c, kLd0 + 72, 0), Wr64(c, kLd1 + 64, 0); }, kSize, 0x03},
        {"span on array 1 of 1", [](auto& c) { Wr16(c, kLd1 + 80, 1); }, kSize, 0x03},
        {"target of the mirror", [](auto& c) { c[kLd1] = 0; }, kSize, 0x0F},
        {"two volumes on one target", [](auto& c) { c[kLd1] = 4; }, kSize, 0x0F},
        {"RAID level 7", [](auto& c) { c[kLd0 + 32] = 7; }, kSize, 0x03},
        {"RAID 6 on three drives", [](auto& c) { c[kLd0 + 32] = 6; }, kSize, 0x03},
        {"nine spans", [](auto& c) { c[kLd0 + 37] = 9; }, kSize, 0x03},
        {"array no volume uses", [](auto& c) { Wr32(c, 0, 32 + 288), Wr16(c, 8, 0), Wr16(c, 12, 0); }, 32 + 288, 0x03},
        {"record that adds nothing", [](auto& c) { Wr32(c, 0, 16), Wr16(c, 4, 0), Wr16(c, 8, 0), Wr16(c, 12, 0); }, 16, 0x00},
    };
    const auto before = Config();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = ValidConfig();
        k.edit(c);
        // c keeps its full 872 bytes; k.len decides how much of it is announced as the transfer.
        EXPECT_EQ(SetConfig(c, k.len), k.status);
        EXPECT_EQ(Config(), before);
        for (uint16_t id : {30, 31, 32, 33}) EXPECT_EQ(DriveState(id), 0x00) << id;
    }
    // Read, not written: the firmware refuses the wrong direction.
    std::vector<uint8_t> out;
    // Direction 2 asks for data from the controller, whereas this command takes data, direction 1.
    EXPECT_EQ(Cmd(0x04020000, {}, kSize, 2, &out), 0x03);
}

// Mailbox byte 0 decides about the spares: 1 keeps them, 0 frees them too. Members of the removed
// arrays go back to unconfigured, state 0x00, whether they came from the scenario or from the new
// record.
TEST_F(SimConfig, ClearingRemovesVolumesAndOptionallyTheSpares) {
    ASSERT_EQ(SetConfig(ValidConfig(), kSize), 0);
    ASSERT_EQ(Cmd(0x04030000, {0x01}), 0);  // keep the spares
    EXPECT_EQ(Rd32(Read(0x03010000, 4104), 0), 0u);
    auto c = Config();
    EXPECT_EQ(Rd16(c, 4), 0);
    EXPECT_EQ(Rd16(c, 8), 0);
    // Drives 33 and 34 are still spares.
    EXPECT_EQ(Rd16(c, 12), 2);
    for (uint16_t id : {20, 30, 32}) EXPECT_EQ(DriveState(id), 0x00) << id;
    EXPECT_EQ(DriveState(36), 0x11);  // failed stays failed
    // The second clear finds no volumes left and succeeds all the same, now freeing the spares.
    // After it the record from the start is accepted again with the same sequence numbers.
    ASSERT_EQ(Cmd(0x04030000, {}), 0);
    EXPECT_EQ(Rd16(Config(), 12), 0);
    EXPECT_EQ(DriveState(34), 0x00);
    // The freed drives take a new configuration.
    EXPECT_EQ(SetConfig(ValidConfig(), kSize), 0);
}

// ---- Records the library passes through ----------------------------------------

TEST_F(SimConfig, AlarmFollowsItsSwitchesAndTheModel) {
    // Reads the alarm afresh on each call. Byte 0 is the setting, 0 disabled, 1 enabled and 2
    // silenced; byte 1 tells whether it sounds.
    auto alarm = [&] { return Read(0x01030100, 4); };
    EXPECT_EQ(alarm(), (std::vector<uint8_t>{1, 1, 0, 0}));  // enabled, sounding for drive 36
    // The steps build on one another, so their order matters: silencing an enabled alarm gives 2,
    // while the same command after a disable leaves 0.
    struct Step {
        uint32_t op;
        uint8_t setting, sounding;
    } const steps[] = {
        {0x01030400, 2, 0},  // silence
        {0x01030200, 1, 1},  // enable
        {0x01030300, 0, 0},  // disable
        {0x01030400, 0, 0},  // silencing a disabled alarm keeps it disabled
        {0x01030200, 1, 1},
    };
    for (const Step& s : steps) {
        ASSERT_EQ(Cmd(s.op, {}), 0) << std::hex << s.op;
        auto a = alarm();
        EXPECT_EQ(a[0], s.setting) << std::hex << s.op;
        EXPECT_EQ(a[1], s.sounding) << std::hex << s.op;
    }
    // Nothing left to report: quiet although enabled.
    ASSERT_EQ(Cmd(0x02030100, {36, 0, 1, 0, 0x00, 0}), 0);
    // Drive 36 was the failed drive that kept the alarm sounding. The command above names it with
    // sequence 1 and sets its state to 0x00.
    EXPECT_EQ(alarm()[1], 0);
    // The one-byte form of the read is accepted as well as the four-byte one.
    EXPECT_EQ(Read(0x01030100, 1).size(), 1u);
}

TEST_F(SimConfig, ClockBatteryDriveAndVolumeRecordsAtTheirOffsets) {
    auto clk = Read(0x01070100, 16);
    // Seconds since the start of 2000: 8920 days and 8 hours, which is 3 June 2024, 08:00, as the
    // separate fields below say.
    EXPECT_EQ(Rd32(clk, 0), 770716800u);
    EXPECT_EQ(clk[4], 0);   // second
    EXPECT_EQ(clk[5], 0);   // minute
    EXPECT_EQ(clk[6], 8);   // hour
    EXPECT_EQ(clk[7], 3);   // day
    EXPECT_EQ(clk[8], 6);   // month
    EXPECT_EQ(clk[9], 1);   // Monday
    EXPECT_EQ(Rd16(clk, 10), 2024);
    EXPECT_EQ(Rd32(clk, 12), 86400u);

    auto cap = Read(0x05020000, 16);
    EXPECT_EQ(cap[0], 50);
    EXPECT_EQ(cap[1], 50);
    // The scenario's 50 percent of 1400 mAh.
    EXPECT_EQ(Rd16(cap, 2), 700);
    EXPECT_EQ(Rd16(cap, 4), 1400);
    EXPECT_EQ(Rd16(cap, 6), 1400);
    EXPECT_EQ(Rd16(cap, 8), 0xFFFF);      // not discharging
    // Minutes until full: the missing 700 mAh at 350 mA take 120 minutes. The discharge time
    // before it has no meaning while charging and reads 0xFFFF.
    EXPECT_EQ(Rd16(cap, 10), 700 * 60 / 350);  // charging at 350 mA
    EXPECT_EQ(Rd16(cap, 12), 41);

    // Mailbox byte 0 selects the variant; variant 1 has further fields from byte 64 on.
    auto dsn = Read(0x05030000, 128, {1});
    EXPECT_EQ(Rd16(dsn, 0), 1400);
    EXPECT_EQ(Rd16(dsn, 2), 3700);
    EXPECT_EQ(dsn[4], 1);
    EXPECT_EQ(dsn[5], 1);
    EXPECT_EQ(Text(dsn, 16, 16), "QX-BBU");
    EXPECT_EQ(Text(dsn, 32, 16), "B77");
    EXPECT_EQ(Text(dsn, 48, 8), "LION");
    // Seven days after the controller clock read above.
    EXPECT_EQ(Rd32(dsn, 64), 770716800u + 7 * 86400);
    EXPECT_EQ(Rd16(dsn, 68), 30);
    std::vector<uint8_t> v0;
    // Asking variant 0 for 128 bytes is no error: the part past its 64 bytes reads as 0. A variant
    // that does not exist, 2, is refused with 0x03.
    ASSERT_EQ(Cmd(0x05030000, {0}, 128, 2, &v0), 0);
    EXPECT_EQ(v0[5], 0);
    EXPECT_EQ(Rd32(v0, 64), 0u);  // variant 0 ends at 64
    EXPECT_EQ(Cmd(0x05030000, {2}, 64, 2, &v0), 0x03);

    auto err = Read(0x02060000, 32, {35, 0, 0x77, 0x77});  // id only: 2..3 not checked
    EXPECT_EQ(Rd16(err, 0), 35);
    // The drive's real sequence number, 4, comes back although the request carried 0x7777. The
    // counters and the temperature below are those the scenario gives drive 35.
    EXPECT_EQ(Rd16(err, 2), 4);
    EXPECT_EQ(Rd32(err, 4), 3u);
    EXPECT_EQ(Rd32(err, 8), 5u);
    EXPECT_EQ(Rd32(err, 12), 1u);
    EXPECT_EQ(Rd16(err, 24), 41);
    EXPECT_EQ(err[26], 1);
    EXPECT_EQ(Cmd(0x02060000, {98, 0}, 32, 2, &v0), 0x0C);

    auto prg = Read(0x03080000, 36, {0});
    EXPECT_EQ(prg[0], 0);
    EXPECT_EQ(Rd16(prg, 2), 9);
    // A bit for each running activity: bit 0 for the check and bit 3 for the reconstruction make
    // 0x9. The progress of bit n is the word at 8 + 2 * n, so the two values are at 8 and 14, and
    // 0xFFFF marks the idle ones between them.
    EXPECT_EQ(Rd32(prg, 4), 0x9u);
    EXPECT_EQ(Rd16(prg, 8), 250);      // check
    EXPECT_EQ(Rd16(prg, 10), 0xFFFF);  // background init: not running
    EXPECT_EQ(Rd16(prg, 12), 0xFFFF);
    EXPECT_EQ(Rd16(prg, 14), 250);     // reconstruction
    EXPECT_EQ(Cmd(0x03080000, {7}, 36, 2, &v0), 0x0C);
}

TEST_F(SimConfig, ForeignConfigurationRecords) {
    auto sum = Read(0x04060100, 196);
    // One foreign configuration, made of drive 35 alone. Its entry starts at byte 4 with index 0
    // and a drive count of 1; the drive ids follow from byte 12, and 0xFFFF fills an unused place.
    EXPECT_EQ(Rd32(sum, 0), 1u);
    EXPECT_EQ(sum[4], 0);
    EXPECT_EQ(sum[5], 1);
    EXPECT_NE(Rd32(sum, 8), 0u);
    EXPECT_EQ(Rd16(sum, 12), 35);
    EXPECT_EQ(Rd16(sum, 14), 0xFFFF);

    // The 16-byte read yields the full size first, as Config does: a header and one array record,
    // with no volumes.
    const uint32_t size = Rd32(Read(0x04060200, 16, {0}), 0);
    ASSERT_EQ(size, 32u + 288);
    auto fc = Read(0x04060200, size, {0});
    EXPECT_EQ(Rd16(fc, 4), 1);
    EXPECT_EQ(Rd16(fc, 6), 288);
    EXPECT_EQ(Rd16(fc, 8), 0);
    // The array's size is the coerced size of its one drive.
    EXPECT_EQ(Rd64(fc, 32), 6000000u);
    EXPECT_EQ(fc[32 + 8], 1);
    EXPECT_EQ(Rd16(fc, 64), 35);

    auto fd = Read(0x04060300, 24, {0});
    // A 16-byte head and one 8-byte drive entry make 24 bytes.
    EXPECT_EQ(Rd32(fd, 0), 24u);
    EXPECT_EQ(Rd32(fd, 4), 1u);
    // Both records carry the same identifier, which ties the drive list to its entry in the
    // summary.
    EXPECT_EQ(Rd32(fd, 8), Rd32(sum, 8));
    EXPECT_EQ(Rd16(fd, 16), 35);
    EXPECT_EQ(Rd16(fd, 18), 4);
    EXPECT_EQ(fd[22], 6);

    std::vector<uint8_t> none;
    // Index 0 is the one foreign configuration there is, so index 1 is answered with 0x0C, as
    // index 0 is when a system has none.
    EXPECT_EQ(Cmd(0x04060200, {1}, 16, 2, &none), 0x0C);
    EXPECT_EQ(Cmd(0x04060300, {1}, 16, 2, &none), 0x0C);
}

}  // namespace
