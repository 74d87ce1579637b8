// SCSI targets behind the controller: drives, the enclosure device and a
// volume, through frames 4 and 3. Offsets are those of SPC and SBC.
#include "sim_devices_fixture.h"

namespace {

using namespace simtest;

// Each test drives the simulated controller with a raw CDB sent through a command frame, then
// checks three layers of the reply in turn: the frame status, the SCSI status, and the bytes in
// the data area or the sense buffer. Command 4 reaches a physical target and command 3 a volume.
// GoogleTest builds a new fixture object for every test, so edits to the model in one test are not
// carried over through the fixture's members.
class SimScsi : public SimDevicesFixture {};

// The allocation length of 255 is well above the 36 bytes of a standard answer, so the reply
// arrives whole unless the data area is smaller.
const std::vector<uint8_t> kInquiry = {0x12, 0, 0, 0, 255, 0};
// Byte 1 sets EVPD, which makes byte 2 count as a page code; without that bit a nonzero page code
// is an error.
std::vector<uint8_t> Vpd(uint8_t page) { return {0x12, 1, page, 0, 255, 0}; }

TEST_F(SimScsi, StandardInquiryOfEachKindOfTarget) {
    struct Case {
        uint8_t command, target, type;
        std::string vendor, product;
        // Compared as a whole byte, so an unexpected extra flag fails as well as a missing one.
        uint8_t byte6;
    };
    const Case cases[] = {
        {4, 8, 0x00, "QXSIM   ", "QXS1200HDD10K   ", 0x10},  // two SAS ports
        {4, 15, 0x00, "ATA     ", "QXE960SSD       ", 0x00},  // through translation
        {4, 252, 0x0D, "QXSIM   ", "BP8 Backplane   ", 0x40},  // enclosure services
        {3, 0, 0x00, "QXSIM   ", "QX VOLUME       ", 0x00},
    };
    for (const Case& c : cases) {
        auto b = Scsi(c.command, c.target, kInquiry);
        ASSERT_EQ(FrameStatus(b), 0) << int(c.target);
        EXPECT_EQ(ScsiStatus(b), 0);
        EXPECT_EQ(FrameLength(b), 36u);
        auto d = Data(b);
        EXPECT_EQ(d[0], c.type);
        EXPECT_EQ(d[2], 0x06);
        EXPECT_EQ(d[3] & 0x0F, 2);
        // The additional length counts what follows byte 4: 5 + 31 gives the 36 bytes of the frame
        // length.
        EXPECT_EQ(d[4], 31);
        EXPECT_EQ(d[6], c.byte6) << int(c.target);
        EXPECT_EQ(Ascii(d, 8, 8), c.vendor);
        EXPECT_EQ(Ascii(d, 16, 16), c.product);
    }
    auto drive = Data(Scsi(4, 8, kInquiry));
    EXPECT_EQ(Ascii(drive, 32, 4), "Q204");
    auto vol = Data(Scsi(3, 0, kInquiry));
    EXPECT_EQ(Ascii(vol, 32, 4), "7.38") << "a volume's revision is the firmware's";
}

// Two limits apply and the smaller wins: first the CDB allows 5 bytes, then the CDB allows 255 but
// the data area holds 10.
TEST_F(SimScsi, AllocationLengthAndDataAreaCutTheAnswer) {
    auto b = Scsi(4, 8, {0x12, 0, 0, 0, 5, 0});
    EXPECT_EQ(FrameLength(b), 5u);
    auto small = Scsi(4, 8, kInquiry, 10);
    EXPECT_EQ(FrameLength(small), 10u);
    EXPECT_EQ(Data(small)[0], 0x00);
}

TEST_F(SimScsi, VpdPagesOfADrive) {
    auto p0 = Data(Scsi(4, 8, Vpd(0x00)));
    EXPECT_EQ(Bytes(p0, 0, 7), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83}));
    auto p80 = Data(Scsi(4, 8, Vpd(0x80)));
    EXPECT_EQ(p80[1], 0x80);
    EXPECT_EQ(p80[3], 8);
    EXPECT_EQ(Ascii(p80, 4, 8), "WFK0A1B2");

    auto b = Scsi(4, 8, Vpd(0x83));
    auto p83 = Data(b);
    EXPECT_EQ(p83[1], 0x83);
    // The page length is big-endian and leaves out the 4-byte page header, hence the 4 + len
    // below: 44 + 4 = 48 bytes.
    const size_t len = size_t(p83[2]) << 8 | p83[3];
    // LU name, target port (SAS), relative target port, target device name.
    ASSERT_EQ(len, 12u + 12u + 8u + 12u);
    EXPECT_EQ(FrameLength(b), 4 + len);
    // Each descriptor has a 4-byte header whose last byte is the payload length. With payloads of
    // 8, 8, 4 and 8 bytes the descriptors start at offsets 4, 16, 28 and 36.
    EXPECT_EQ(Bytes(p83, 4, 4), (std::vector<uint8_t>{0x01, 0x03, 0x00, 0x08}));
    EXPECT_EQ(Be64(p83, 8), 0x5000C50011223300ull);
    EXPECT_EQ(Bytes(p83, 16, 4), (std::vector<uint8_t>{0x61, 0x93, 0x00, 0x08}));
    // The port has its own address, one above the drive's name, while the target device descriptor
    // at 36 repeats the name itself.
    EXPECT_EQ(Be64(p83, 20), 0x5000C50011223301ull);
    EXPECT_EQ(Bytes(p83, 28, 8), (std::vector<uint8_t>{0x61, 0x94, 0x00, 0x04, 0, 0, 0, 1}));
    EXPECT_EQ(Bytes(p83, 36, 4), (std::vector<uint8_t>{0x61, 0xA3, 0x00, 0x08}));
    EXPECT_EQ(Be64(p83, 40), 0x5000C50011223300ull);

    // A drive without a name of its own is named by its first SAS address.
    auto other = Data(Scsi(4, 9, Vpd(0x83)));
    EXPECT_EQ(Be64(other, 8), 0x5000C50011223305ull);
}

TEST_F(SimScsi, SataDriveIdentifiersThroughTranslation) {
    auto p83 = Data(Scsi(4, 15, Vpd(0x83)));
    EXPECT_EQ(Bytes(p83, 4, 4), (std::vector<uint8_t>{0x01, 0x03, 0x00, 0x08}));
    EXPECT_EQ(Be64(p83, 8), 0x5002538E40A1B2C3ull);
    // The 68 bytes are one ASCII identifier: 8 of vendor at offset 20, 40 of model at 28 and 20 of
    // serial number from 68 on.
    EXPECT_EQ(Bytes(p83, 16, 4), (std::vector<uint8_t>{0x02, 0x01, 0x00, 68}));
    EXPECT_EQ(Ascii(p83, 20, 8), "ATA     ");
    EXPECT_EQ(Ascii(p83, 28, 9), "QXE960SSD");
    EXPECT_EQ(Ascii(p83, 68, 8), "S3EWNX0K");
}

TEST_F(SimScsi, EnclosureDeviceIdentifiers) {
    auto p83 = Data(Scsi(4, 252, Vpd(0x83)));
    EXPECT_EQ(p83[0], 0x0D);
    EXPECT_EQ(Be64(p83, 8), kEnclSas);
    EXPECT_EQ(Be64(p83, 20), kEnclSas);
    auto cap = Scsi(4, 252, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    EXPECT_EQ(ScsiStatus(cap), 2) << "an enclosure device has no capacity";
    EXPECT_EQ(Sense(cap)[12], 0x20);
}

TEST_F(SimScsi, VolumeIdentifierIsUniquePerControllerAndVolume) {
    auto& other = sys->AddHardwareRaid(1);
    // Copying the whole model gives both controllers identical volumes. The SAS address must be
    // changed after the copy, which would overwrite it, and is then the difference the identifiers
    // have to reflect.
    other.Firmware().Model() = sys->At(0)->Firmware().Model();
    other.Firmware().Model().ctrl.sasAddress = kCtrlSas + 0x1000;
    auto h1 = OpenPort(1);
    ASSERT_NE(h1, nullptr);

    auto mine = Data(Scsi(3, 0, Vpd(0x83)));
    EXPECT_EQ(Bytes(mine, 0, 8), (std::vector<uint8_t>{0x00, 0x83, 0x00, 20, 0x01, 0x03, 0x00, 16}));
    EXPECT_EQ(mine[8] >> 4, 6) << "NAA 6";
    // The frame is built by hand so that it can go through the second controller's handle; Send
    // leaves the reply in the same buffer.
    auto b = BuildScsi({.command = 3, .target = 0, .cdb = Vpd(0x83), .dataLength = 255});
    ASSERT_TRUE(Send(h1, b));
    auto theirs = Data(b);
    EXPECT_NE(Bytes(mine, 8, 16), Bytes(theirs, 8, 16));

    // The volume information record reports the same identifier.
    std::array<uint8_t, 12> mbox{};
    auto info = Read(QX_OP_LD_INFO, QX_LD_INFO_SIZE, mbox);
    // The 8 skips the page header and the descriptor header, 4 bytes each, to reach the 16-byte
    // identifier.
    EXPECT_EQ(Bytes(info, QX_LD_INFO_OFF_VPD83 + 8, 16), Bytes(mine, 8, 16));

    // Its serial number is that identifier in hexadecimal.
    auto p80 = Data(Scsi(3, 0, Vpd(0x80)));
    // Two hexadecimal digits for each of the 16 identifier bytes; only the first pair is compared
    // below.
    EXPECT_EQ(p80[3], 32);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", mine[8]);
    EXPECT_EQ(Ascii(p80, 4, 2), hex);
}

TEST_F(SimScsi, ReadCapacityOfDrivesAndVolume) {
    auto c10 = Data(Scsi(4, 8, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8));
    // The answer is the last block address, not the count: 2344225968 blocks of 512 bytes end at
    // 2344225967.
    EXPECT_EQ(Be32(c10, 0), 2344225967u);
    EXPECT_EQ(Be32(c10, 4), 512u);
    // Service action 0x10 selects READ CAPACITY (16), and byte 13 is the low byte of its
    // allocation length.
    auto c16 = Scsi(4, 20, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
    EXPECT_EQ(FrameLength(c16), 32u);
    EXPECT_EQ(Be64(Data(c16), 0), 937684565ull);
    EXPECT_EQ(Be32(Data(c16), 8), 4096u);
    // Beyond 32 bits READ CAPACITY (10) saturates; (16) carries the whole size.
    sys->At(0)->Edit([](qx::sim::FirmwareState& f) { f.Model().FindDrive(20)->rawSize = 1ull << 33; });
    EXPECT_EQ(Be32(Data(Scsi(4, 20, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8)), 0), 0xFFFFFFFFu);
    EXPECT_EQ(Be64(Data(Scsi(4, 20, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32)), 0), (1ull << 33) - 1);
    auto vol = Data(Scsi(3, 0, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32));
    EXPECT_GT(Be64(vol, 0), 0u);
    // The limit is the block count of drive 8, so only a plausible range is checked, not an exact
    // volume size.
    EXPECT_LT(Be64(vol, 0), 2344225968ull);
}

TEST_F(SimScsi, UnsupportedCommandsAnswerCheckConditionWithFixedSense) {
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        // 0x20 means the operation code itself is not supported; 0x24 means the code is known but
        // a field of the CDB is not acceptable.
        uint8_t asc;
    };
    const Case cases[] = {
        {"READ (10)", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0x20},
        {"RECEIVE DIAGNOSTIC RESULTS", {0x1C, 1, 0x02, 0, 255, 0}, 0x20},
        {"SEND DIAGNOSTIC", {0x1D, 0x10, 0, 0, 0, 0}, 0x20},
        {"an unknown VPD page", Vpd(0x99), 0x24},
        {"a page code without EVPD", {0x12, 0, 0x80, 0, 255, 0}, 0x24},
        {"another service action", {0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 0x24},
        {"a CDB shorter than its group", {0x25, 0, 0, 0, 0, 0}, 0x24},
    };
    for (const Case& c : cases) {
        auto b = Scsi(4, 8, c.cdb);
        // The frame succeeds although the command fails: the target was reached and answered, so
        // the error shows only in the SCSI status and the sense data.
        EXPECT_EQ(FrameStatus(b), 0) << c.what;
        EXPECT_EQ(ScsiStatus(b), 2) << c.what;
        EXPECT_EQ(FrameLength(b), 0u) << c.what;
        EXPECT_EQ(b[28 + 1], 18) << c.what;
        auto s = Sense(b);
        EXPECT_EQ(s[0], 0x70) << c.what;
        EXPECT_EQ(s[2] & 0x0F, 0x05) << c.what;
        // This length counts the bytes after byte 7: 8 + 10 = 18, the sense length the frame gives
        // above.
        EXPECT_EQ(s[7], 10) << c.what;
        EXPECT_EQ(s[12], c.asc) << c.what;
        EXPECT_EQ(s[13], 0) << c.what;
    }
}

TEST_F(SimScsi, TestUnitReadyRequestSenseAndOtherLogicalUnits) {
    auto tur = Scsi(4, 8, {0, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(FrameStatus(tur), 0);
    EXPECT_EQ(ScsiStatus(tur), 0);
    // Sense goes with the command that raised it: nothing stays pending.
    Scsi(4, 8, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    auto rs = Scsi(4, 8, {0x03, 0, 0, 0, 18, 0}, 18);
    EXPECT_EQ(ScsiStatus(rs), 0);
    EXPECT_EQ(FrameLength(rs), 18u);
    EXPECT_EQ(Data(rs)[0], 0x70);
    // Sense key 0 although the READ just before failed.
    EXPECT_EQ(Data(rs)[2], 0x00);

    auto inq = Data(Scsi(4, 8, kInquiry, 255, 1));
    EXPECT_EQ(inq[0], 0x7F) << "no logical unit 1";
    // INQUIRY still returns data for a missing logical unit, with 0x7F in byte 0, whereas other
    // commands such as this one end in CHECK CONDITION.
    auto lunTur = Scsi(4, 8, {0, 0, 0, 0, 0, 0}, 0, 1);
    EXPECT_EQ(ScsiStatus(lunTur), 2);
    EXPECT_EQ(Sense(lunTur)[12], 0x25);
}

TEST_F(SimScsi, UnknownTargetsAreAFrameStatus) {
    for (auto [cmd, target] : {std::pair{4, 99}, std::pair{3, 7}}) {
        auto b = Scsi(uint8_t(cmd), uint8_t(target), kInquiry);
        EXPECT_EQ(FrameStatus(b), 0x0C) << cmd << "/" << target;
        // With no target to answer, the SCSI status stays 0, so a caller has to look at the frame
        // status first.
        EXPECT_EQ(ScsiStatus(b), 0);
    }
}

}  // namespace
