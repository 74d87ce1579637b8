// The SCSI data of the simulated targets as the library receives it through
// pass-through command 0, decoded by sg3-utils (sg_inq, sg_vpd --inhex): a
// decoder nobody here wrote must name what the model holds. A missing tool
// fails these tests.
#include <cstdio>
#include <fstream>

#include "sim_devices_fixture.h"
#include "support/inhex_tool.h"
#include "support/library_fixture.h"

namespace {

using namespace simtest;

class SimSg3 : public qxtest::LibraryTest {
protected:
    void SetUp() override {
        qxtest::LibraryTest::SetUp();
        auto& c = sim_->AddHardwareRaid(0);
        c.Firmware().SetFirmwareVersion("7.38.0-0031");
        PopulateDevices(c.Firmware().Model());
        ASSERT_EQ(Init(0, 1), 0u);
        ASSERT_EQ(list_.count, 1u);
        ctrl_ = list_.ctrlId[0];
    }

    // INQUIRY through pass-through command 0, the request record written at
    // its public offsets; returns the data the library handed back.
    std::vector<uint8_t> Inquiry(bool device, uint8_t target, bool evpd = false, uint8_t page = 0) {
        std::vector<uint8_t> rec(64 + 255, 0);
        rec[0] = target;
        rec[2] = device ? 1 : 0;
        rec[4] = 2;  // from the device
        rec[11] = 6;
        const uint8_t cdb[6] = {0x12, uint8_t(evpd ? 1 : 0), page, 0, 255, 0};
        std::copy(cdb, cdb + 6, rec.begin() + 12);
        rec[60] = 255;
        QX_CMD_PACKET p = qxtest::Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_SCSI, ctrl_, rec.data(), uint32_t(rec.size()));
        EXPECT_EQ(ProcessLibCommand(&p), 0u);
        EXPECT_EQ(rec[10], 0) << "SCSI status";
        const uint32_t n = qxtest::Le32(rec, 60);
        EXPECT_LE(n, 255u);
        return {rec.begin() + 64, rec.begin() + 64 + std::min<uint32_t>(n, 255)};
    }

    std::string Decode(const std::string& tool, const std::vector<uint8_t>& bytes, const std::string& options = "") {
        return qxtest::RunInhexTool(tool, {bytes}, options);
    }

    static std::string Lower(std::string s) {
        for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    uint32_t ctrl_ = 0;
};

TEST_F(SimSg3, StandardInquiryOfADriveVolumeAndEnclosure) {
    auto drive = Decode("sg_inq", Inquiry(true, 8));
    EXPECT_NE(drive.find("Vendor identification: QXSIM"), std::string::npos) << drive;
    EXPECT_NE(drive.find("Product identification: QXS1200HDD10K"), std::string::npos) << drive;
    EXPECT_NE(drive.find("Product revision level: Q204"), std::string::npos) << drive;
    EXPECT_NE(drive.find("MultiP=1"), std::string::npos) << drive;

    auto volume = Decode("sg_inq", Inquiry(false, 0));
    EXPECT_NE(volume.find("Product identification: QX VOLUME"), std::string::npos) << volume;
    EXPECT_NE(volume.find("Product revision level: 7.38"), std::string::npos) << volume;

    auto encl = Decode("sg_inq", Inquiry(true, 252));
    EXPECT_NE(encl.find("enclosure services device"), std::string::npos) << encl;
    EXPECT_NE(encl.find("EncServ=1"), std::string::npos) << encl;
    EXPECT_NE(encl.find("Product identification: BP8 Backplane"), std::string::npos) << encl;
}

TEST_F(SimSg3, SupportedPagesAndSerialNumbers) {
    auto pages = Decode("sg_vpd", Inquiry(true, 8, true, 0x00));
    EXPECT_NE(pages.find("Unit serial number"), std::string::npos) << pages;
    EXPECT_NE(pages.find("Device identification"), std::string::npos) << pages;

    auto serial = Decode("sg_vpd", Inquiry(true, 8, true, 0x80));
    EXPECT_NE(serial.find("Unit serial number: WFK0A1B2"), std::string::npos) << serial;

    const auto naa = Inquiry(false, 0, true, 0x83);
    ASSERT_GE(naa.size(), 24u);
    std::string hex;
    for (size_t i = 8; i < 24; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", naa[i]);
        hex += two;
    }
    auto volSerial = Decode("sg_vpd", Inquiry(false, 0, true, 0x80));
    EXPECT_NE(volSerial.find("Unit serial number: " + hex), std::string::npos) << volSerial;
}

TEST_F(SimSg3, DeviceIdentificationOfADrive) {
    auto text = Lower(Decode("sg_vpd", Inquiry(true, 8, true, 0x83)));
    EXPECT_NE(text.find("device identification vpd page"), std::string::npos) << text;
    EXPECT_NE(text.find("addressed logical unit"), std::string::npos) << text;
    EXPECT_NE(text.find("0x5000c50011223300"), std::string::npos) << text;  // logical unit and device name
    EXPECT_NE(text.find("target port"), std::string::npos) << text;
    EXPECT_NE(text.find("0x5000c50011223301"), std::string::npos) << text;  // the SAS port
    EXPECT_NE(text.find("transport: serial attached scsi"), std::string::npos) << text;
    EXPECT_NE(text.find("relative target port: 0x1"), std::string::npos) << text;
    EXPECT_NE(text.find("target device that contains addressed lu"), std::string::npos) << text;
}

TEST_F(SimSg3, DeviceIdentificationOfAVolumeAndTheSataDrive) {
    const auto page = Inquiry(false, 0, true, 0x83);
    auto text = Lower(Decode("sg_vpd", page));
    std::string hex = "0x";
    for (size_t i = 8; i < 24; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", page.at(i));
        hex += two;
    }
    EXPECT_EQ(hex.substr(0, 3), "0x6") << "NAA 6";
    EXPECT_NE(text.find("designator type: naa"), std::string::npos) << text;
    EXPECT_NE(text.find(hex), std::string::npos) << hex << "\n" << text;

    auto sata = Decode("sg_vpd", Inquiry(true, 15, true, 0x83));
    EXPECT_NE(Lower(sata).find("0x5002538e40a1b2c3"), std::string::npos) << sata;
    EXPECT_NE(sata.find("vendor id: ATA"), std::string::npos) << sata;
    EXPECT_NE(sata.find("QXE960SSD"), std::string::npos) << sata;
    EXPECT_NE(sata.find("S3EWNX0K"), std::string::npos) << sata;
}

}  // namespace
