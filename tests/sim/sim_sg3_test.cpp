// The SCSI data of the simulated targets as the library receives it through
// pass-through command 0, decoded by sg3-utils (sg_inq, sg_vpd --inhex): a
// decoder nobody here wrote must name what the model holds. A missing tool
// fails these tests.
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "qxsim/scenario.h"
#include "sim_devices_fixture.h"
#include "support/inhex_tool.h"
#include "support/library_fixture.h"

namespace {

using namespace simtest;

// Prints no leading zeros, so bytes 00 A5 E7 read as a number give "0xa5e7". HexDigits is the one
// that keeps the zeros.
std::string HexNumber(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}
// Two digits for each byte, leading zeros included: 00 A5 E7 gives "0x00a5e7".
std::string HexDigits(const std::vector<uint8_t>& b) {
    std::string s = "0x";
    for (uint8_t v : b) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", v);
        s += two;
    }
    return s;
}
// Big-endian read of n bytes, with n at most 8, since more would shift the first ones out. A range
// past the end throws through at().
uint64_t BeField(const std::vector<uint8_t>& b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b.at(at + i);
    return v;
}
// Also cuts: a string longer than width loses its tail, as a fixed-width field would.
std::string Padded(std::string s, size_t width) {
    s.resize(width, ' ');
    return s;
}

// One designator as sg_vpd prints it: the association heading it sits under,
// its type, and the lines that decode it.
struct Sg3Designator {
    std::string association, type, body;
};

// Reads the tool's text by indentation. A heading at column 2 sets the association, a "designator
// type" line opens an entry under it, and lines indented by more than 4 are added to the entry
// opened last.
std::vector<Sg3Designator> Sg3Designators(const std::string& text) {
    std::vector<Sg3Designator> out;
    std::string association;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Blank lines are skipped here, which also keeps rest non-empty for the back() call below.
        const size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) continue;
        const std::string rest = line.substr(indent);
        if (indent == 2 && rest.back() == ':') {
            // Kept until the next heading, because several designators can follow under one
            // association.
            association = rest.substr(0, rest.size() - 1);
        } else if (rest.rfind("designator type: ", 0) == 0) {
            // 17 is the length of "designator type: ". From "designator type: NAA,  code set:
            // Binary" this keeps "NAA"; without a code set the rest of the line is the type.
            const size_t end = rest.find(",  code set");
            out.push_back({association, rest.substr(17, end == std::string::npos ? std::string::npos : end - 17), ""});
        } else if (!out.empty() && indent > 4) {
            out.back().body += rest + "\n";
        }
    }
    return out;
}

// What sg_vpd must find: association, designator type, and texts its
// decoding shows (plain or with --long).
struct Want {
    std::string association, type;
    std::vector<std::string> shows;
};

class Sg3Test : public qxtest::LibraryTest {
protected:
    // The record goes both ways: callers fill in the request and read status, length and data from
    // the same vector afterwards. The return value is the library's own status, separate from the
    // SCSI or NVMe status in the record.
    uint32_t Pt(uint8_t cmd, uint32_t ctrl, std::vector<uint8_t>& rec) {
        QX_CMD_PACKET p = qxtest::Packet(QX_PASSTHRU_CMD_TYPE, cmd, ctrl, rec.data(), uint32_t(rec.size()));
        return ProcessLibCommand(&p);
    }

    // INQUIRY through pass-through command 0, the request record written at
    // its public offsets; returns the data the library handed back.
    std::vector<uint8_t> Inquiry(uint32_t ctrl, bool device, uint16_t target, bool evpd = false, uint8_t page = 0) {
        std::vector<uint8_t> rec(64 + 255, 0);
        Wr16(rec, 0, target);
        rec[2] = device ? 1 : 0;
        rec[4] = 2;  // from the device
        rec[11] = 6;
        // INQUIRY: bit 0 of byte 1 (EVPD) selects a vital product data page, byte 2 names it, and
        // byte 4 is the allocation length. That 255 must agree with the data area of the record
        // and with the length at offset 60.
        const uint8_t cdb[6] = {0x12, uint8_t(evpd ? 1 : 0), page, 0, 255, 0};
        std::copy(cdb, cdb + 6, rec.begin() + 12);
        rec[60] = 255;
        EXPECT_EQ(Pt(QX_PT_SCSI, ctrl, rec), 0u);
        EXPECT_EQ(rec[10], 0) << "SCSI status";
        // Offset 60 held the room offered and now holds the length returned. EXPECT_LE does not
        // stop the test, so the min below keeps the copy inside the record.
        const uint32_t n = qxtest::Le32(rec, 60);
        EXPECT_LE(n, 255u);
        return {rec.begin() + 64, rec.begin() + 64 + std::min<uint32_t>(n, 255)};
    }
    // Short form for fixtures that set ctrl_. SimSg3Default leaves it at 0 and passes the
    // controller explicitly.
    std::vector<uint8_t> Inquiry(bool device, uint8_t target, bool evpd = false, uint8_t page = 0) {
        return Inquiry(ctrl_, device, target, evpd, page);
    }

    // NVMe Identify (CNS 0 for namespace 1, CNS 1 for the controller) through
    // pass-through command 4; returns the 4096 bytes of data.
    std::vector<uint8_t> Identify(uint32_t ctrl, uint16_t device, uint8_t cns) {
        std::vector<uint8_t> rec(228 + 4096, 0);
        Wr16(rec, 0, device);
        rec[2] = 2;  // from the device
        Wr16(rec, 8, 64);
        // The NVMe command starts at offset 10 of the record, so the namespace id at its byte 4
        // lands at 14 and CNS, the low byte of dword 10, at 50.
        rec[10] = 0x06;                     // Identify
        if (cns == 0) Wr32(rec, 10 + 4, 1);  // namespace 1
        rec[10 + 40] = cns;
        Wr16(rec, 140, 32);
        Wr32(rec, 224, 4096);
        EXPECT_EQ(Pt(QX_PT_NVME, ctrl, rec), 0u);
        // Bit 0 of this half-word is the phase tag, not status, so it is shifted out before the
        // comparison.
        EXPECT_EQ(Rd16(rec, 142 + 14) >> 1, 0) << "completion status";
        return {rec.begin() + 228, rec.end()};
    }

    std::string Decode(const std::string& tool, const std::vector<uint8_t>& bytes, const std::string& options = "") {
        return qxtest::RunInhexTool(tool, {bytes}, options);
    }

    static std::string Lower(std::string s) {
        // tolower is undefined for negative values, which a plain char may hold; hence the cast.
        for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    // sg_vpd's decoding of a device's page 0x83, plain and long, against
    // what it must find there, in order.
    void ExpectDesignators(uint32_t ctrl, uint16_t device, const std::vector<Want>& want) {
        // Fetched once, so both decodings below describe the same bytes.
        const auto page = Inquiry(ctrl, true, device, true, 0x83);
        const std::string plain = Decode("sg_vpd", page, "--page=0x83");
        const std::string full = Decode("sg_vpd", page, "--page=0x83 --long");
        EXPECT_EQ(full.find("unexpected"), std::string::npos) << full;
        const auto a = Sg3Designators(plain), b = Sg3Designators(full);
        // Both counts are checked before the loop indexes a and b by want's size. A failure leaves
        // only this function, and the calling test goes on.
        ASSERT_EQ(a.size(), want.size()) << plain;
        ASSERT_EQ(b.size(), want.size()) << full;
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE("designator " + std::to_string(i));
            EXPECT_EQ(b[i].association, want[i].association) << full;
            EXPECT_EQ(b[i].type, want[i].type) << full;
            // Some details appear in just one of the two listings, so a text counts as found in
            // either. Association and type are taken from the long one.
            const std::string shown = a[i].body + b[i].body;
            for (const auto& s : want[i].shows) EXPECT_NE(shown.find(s), std::string::npos) << s << "\n" << full;
        }
    }

    // The names an NVMe namespace is known by, as sg_vpd decodes them: its
    // NGUID, else its EUI-64, as its own Identify Namespace data report them;
    // with neither, an NAA 6 name under the company id of its controller.
    std::vector<Want> NvmeWant(uint32_t ctrl, uint16_t device) {
        const auto ns = Identify(ctrl, device, 0);
        const std::vector<uint8_t> nguid(ns.begin() + 104, ns.begin() + 120);
        const std::vector<uint8_t> eui(ns.begin() + 120, ns.begin() + 128);
        const auto zero = [](const std::vector<uint8_t>& b) {
            return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
        };
        const std::string lu = "Addressed logical unit";
        // An NGUID is 8 bytes of extension, 3 of company id and 5 of vendor extension.
        // 3C100B7A55000001 00A5E7 0000001234 is expected as 0x3c100b7a55000001, 0xa5e7 and 0x1234.
        if (!zero(nguid))
            return {{lu, "EUI-64 based",
                     {"EUI-64 based 16 byte identifier", HexDigits(nguid),
                      "Identifier extension: " + HexNumber(BeField(nguid, 0, 8)),
                      "IEEE Company_id: " + HexNumber(BeField(nguid, 8, 3)),
                      "Vendor Specific Extension Identifier: " + HexNumber(BeField(nguid, 11, 5))}}};
        // Here the company id comes first: 00A5E7 0000001234 is expected as 0xa5e7 and 0x1234.
        if (!zero(eui))
            return {{lu, "EUI-64 based",
                     {"EUI-64 based 8 byte identifier", HexDigits(eui),
                      "IEEE Company_id: " + HexNumber(BeField(eui, 0, 3)),
                      "Vendor Specific Extension Identifier: " + HexNumber(BeField(eui, 3, 5))}}};
        const auto id = Identify(ctrl, device, 1);
        // Identify Controller stores the company id low byte first, unlike the EUI-64: E7 A5 00 is
        // 0x00A5E7. Only this part of the derived name is predicted.
        const uint32_t ieee = uint32_t(id[73]) | uint32_t(id[74]) << 8 | uint32_t(id[75]) << 16;
        return {{lu, "NAA", {"NAA 6, IEEE Company_id: " + HexNumber(ieee)}}};
    }

    uint32_t ctrl_ = 0;
};

// One board on port 0, filled with the fixture's devices before Init, so that discovery meets the
// finished board.
class SimSg3 : public Sg3Test {
protected:
    void SetUp() override {
        Sg3Test::SetUp();
        auto& c = sim_->AddHardwareRaid(0);
        c.Firmware().SetFirmwareVersion("7.38.0-0031");
        PopulateDevices(c.Firmware().Model());
        ASSERT_EQ(Init(0, 1), 0u);
        ASSERT_EQ(list_.count, 1u);
        ctrl_ = list_.ctrlId[0];
    }
    // The result refers to the live model, so a write through it shows in the next command. The id
    // must exist, as the lookup is dereferenced directly.
    qx::sim::Drive& ModelDrive(uint16_t id) { return *sim_->At(0)->Firmware().Model().FindDrive(id); }
};

TEST_F(SimSg3, StandardInquiryOfADriveVolumeAndEnclosure) {
    auto drive = Decode("sg_inq", Inquiry(true, 8));
    EXPECT_NE(drive.find("Vendor identification: QXSIM"), std::string::npos) << drive;
    EXPECT_NE(drive.find("Product identification: QXS1200HDD10K"), std::string::npos) << drive;
    EXPECT_NE(drive.find("Product revision level: Q204"), std::string::npos) << drive;
    EXPECT_NE(drive.find("MultiP=1"), std::string::npos) << drive;

    auto volume = Decode("sg_inq", Inquiry(false, 0));
    EXPECT_NE(volume.find("Product identification: QX VOLUME"), std::string::npos) << volume;
    // The revision field of standard INQUIRY data has four characters, so "7.38.0-0031" from SetUp
    // shows as "7.38".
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
    // The identifier starts at 8, after the 4-byte page header and the 4-byte designator header,
    // and an NAA 6 name is 16 bytes long. The volume's serial number must be those bytes in
    // upper-case hex.
    for (size_t i = 8; i < 24; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", naa[i]);
        hex += two;
    }
    auto volSerial = Decode("sg_vpd", Inquiry(false, 0, true, 0x80));
    EXPECT_NE(volSerial.find("Unit serial number: " + hex), std::string::npos) << volSerial;
}

TEST_F(SimSg3, DeviceIdentificationOfADrive) {
    // Lower-cased once, so the texts searched for below must be in lower case too.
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
    // The first hex digit of the identifier is its NAA type.
    EXPECT_EQ(hex.substr(0, 3), "0x6") << "NAA 6";
    EXPECT_NE(text.find("designator type: naa"), std::string::npos) << text;
    EXPECT_NE(text.find(hex), std::string::npos) << hex << "\n" << text;

    auto sata = Decode("sg_vpd", Inquiry(true, 15, true, 0x83));
    EXPECT_NE(Lower(sata).find("0x5002538e40a1b2c3"), std::string::npos) << sata;
    EXPECT_NE(sata.find("vendor id: ATA"), std::string::npos) << sata;
    EXPECT_NE(sata.find("QXE960SSD"), std::string::npos) << sata;
    EXPECT_NE(sata.find("S3EWNX0K"), std::string::npos) << sata;
}

TEST_F(SimSg3, AnNvmeNamespaceIsNamedByWhatItsIdentifyDataReport) {
    struct Case {
        const char* what;
        uint64_t eui;
        std::array<uint8_t, 16> nguid;
        const char* type;
    } cases[] = {
        {"the EUI-64 alone", 0x00A5E70000001234ull, {}, "EUI-64 based"},
        {"the NGUID before the EUI-64", 0x00A5E70000001234ull,
         {0x3C, 0x10, 0x0B, 0x7A, 0x55, 0x00, 0x00, 0x01, 0x00, 0xA5, 0xE7, 0x00, 0x00, 0x00, 0x12, 0x34}, "EUI-64 based"},
        {"neither: the name the controller derives", 0, {}, "NAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both names are written in each case, so nothing carries over from the one before. The
        // change reaches the model after Init, without a new discovery.
        ModelDrive(20).wwn = c.eui;
        ModelDrive(20).nguid = c.nguid;
        const auto want = NvmeWant(ctrl_, 20);
        ASSERT_EQ(want.size(), 1u);
        // NvmeWant follows whatever Identify reports; this pins the branch it took to the one the
        // case is about.
        EXPECT_EQ(want[0].type, c.type);
        ExpectDesignators(ctrl_, 20, want);
    }
    // A derived name belongs to one drive: a second unnamed namespace, and
    // the volume, are named apart.
    const auto first = Inquiry(true, 20, true, 0x83);
    qx::sim::Drive other = ModelDrive(20);
    other.deviceId = 21;
    sim_->At(0)->Firmware().Model().drives.push_back(other);
    const auto second = Inquiry(true, 21, true, 0x83);
    const auto volume = Inquiry(false, 0, true, 0x83);
    // 4 bytes of page header, 4 of designator header and a 16-byte name: exactly one designator.
    // The comparisons below start at 8 to look at the name alone.
    ASSERT_EQ(first.size(), 24u);
    ASSERT_EQ(second.size(), 24u);
    ASSERT_EQ(volume.size(), 24u);
    EXPECT_NE(std::vector<uint8_t>(first.begin() + 8, first.end()), std::vector<uint8_t>(second.begin() + 8, second.end()));
    EXPECT_NE(std::vector<uint8_t>(first.begin() + 8, first.end()), std::vector<uint8_t>(volume.begin() + 8, volume.end()));
}

// Every device of the built-in scenario, on every board: what sg_vpd finds in
// its page 0x83 is what the model says the device is called.
class SimSg3Default : public Sg3Test {
protected:
    void SetUp() override {
        Sg3Test::SetUp();
        std::string err;
        ASSERT_TRUE(qx::sim::LoadScenarioText(*sim_, qx::sim::DefaultScenarioText(), "default", &err)) << err;
        ASSERT_EQ(Init(0, 1), 0u);
    }
    // The port whose frames a controller id reaches (discovery orders
    // controllers by PCI location, not by port).
    uint32_t PortOf(uint32_t ctrl) {
        sim_->ClearFrames();
        // The CDB stays all zero, opcode 0 being TEST UNIT READY, and no data area is needed. The
        // command's result is ignored because only the frame matters.
        std::vector<uint8_t> tur(64, 0);
        tur[11] = 6;  // TEST UNIT READY; any target will do
        Pt(QX_PT_SCSI, ctrl, tur);
        const auto f = sim_->Frames();
        EXPECT_FALSE(f.empty()) << "no frame from controller " << ctrl;
        return f.empty() ? 0 : f.back().port;
    }
};

TEST_F(SimSg3Default, EveryDeviceDecodesAsTheModelNamesIt) {
    const std::string lu = "Addressed logical unit", port = "Target port",
                      device = "Target device that contains addressed lu";
    // Matches the bracketed form with all 16 digits, which HexNumber would shorten for a name with
    // leading zeros.
    const auto naa = [](uint64_t v) {
        char b[24];
        std::snprintf(b, sizeof b, "[0x%016llx]", static_cast<unsigned long long>(v));
        return std::string(b);
    };
    // Collects the kinds of device met, so the final check fails if the scenario lacks one and its
    // branch never ran.
    std::set<std::string> kinds;
    for (uint32_t i = 0; i < list_.count; ++i) {
        const uint32_t ctrl = list_.ctrlId[i];
        const auto& model = sim_->At(PortOf(ctrl))->Firmware().Model();
        for (const auto& d : model.drives) {
            SCOPED_TRACE("controller " + std::to_string(ctrl) + ", drive " + std::to_string(d.deviceId));
            if (d.IsSas()) {
                kinds.insert("SAS");
                ExpectDesignators(ctrl, d.deviceId,
                                  {{lu, "NAA", {naa(d.Wwn())}},
                                   {port, "NAA", {naa(d.sasAddress[0]), "transport: Serial Attached SCSI"}},
                                   {port, "Relative target port", {"Relative target port: 0x1"}},
                                   {device, "NAA", {naa(d.Wwn())}}});
            } else if (d.IsSata()) {
                kinds.insert("SATA");
                // The T10 designator joins the model in 40 characters and the serial in 20, padded
                // with spaces. The padding is part of the text searched for, so a shifted serial
                // fails.
                ExpectDesignators(ctrl, d.deviceId,
                                  {{lu, "NAA", {naa(d.Wwn())}},
                                   {lu, "T10 vendor identification",
                                    {"vendor id: ATA", "vendor specific: " + Padded(d.product, 40) + Padded(d.serial, 20)}}});
            } else if (d.IsNvme()) {
                kinds.insert("NVMe");
                // NvmeWant compares page 0x83 with the Identify data only. This ties the Identify
                // data to the model; otherwise both could agree on a wrong name.
                EXPECT_EQ(BeField(Identify(ctrl, d.deviceId, 0), 120, 8), d.Wwn()) << "the namespace's EUI-64";
                ExpectDesignators(ctrl, d.deviceId, NvmeWant(ctrl, d.deviceId));
            } else {
                ADD_FAILURE() << "a drive of interface " << int(d.interface) << " this test does not know";
            }
        }
        for (const auto& e : model.enclosures) {
            SCOPED_TRACE("controller " + std::to_string(ctrl) + ", enclosure " + std::to_string(e.deviceId));
            kinds.insert("enclosure");
            // An enclosure has one address for logical unit and port alike, and no target device
            // designator, so three entries are expected where a SAS drive has four.
            ExpectDesignators(ctrl, e.deviceId,
                              {{lu, "NAA", {naa(e.sasAddress)}},
                               {port, "NAA", {naa(e.sasAddress)}},
                               {port, "Relative target port", {"Relative target port: 0x1"}}});
        }
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"SAS", "SATA", "NVMe", "enclosure"}));
}

}  // namespace
