// The identifier images the maps compare, decoded by sg3-utils' sg_vpd:
// a volume's from its volume information, a drive's from the INQUIRY passed
// through the controller. Linux only; a missing tool fails.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "host/vpd83.h"
#include "host_fixture.h"
#include "support/inhex_tool.h"

namespace qxhost {
namespace {

// Pads to all sixteen digits because the result is searched for in the tool's text, where a
// dropped leading zero would not match: 0x00A5E70000002001 becomes 0x00a5e70000002001. Eighteen
// characters and the terminator fit the 24 bytes.
std::string Hex16(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%016llx", static_cast<unsigned long long>(v));
    return b;
}

// Prints the bytes in stored order, lower case and two digits each, so an NGUID beginning 3C 10 0B
// gives 0x3c100b and so on, up to 32 digits.
std::string HexBytes(const std::array<uint8_t, 16>& b) {
    std::string s = "0x";
    for (uint8_t v : b) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", v);
        s += h;
    }
    return s;
}

class IdentifierTools : public HostTest {};

// Each board's images are fetched in one call, then handed to the tool one 64-byte page at a time.
// The expected names come from the simulator's model, not from the library under test.
TEST_F(IdentifierTools, VolumeAndDriveImagesDecodeAsTheirNames) {
    Start(2, [](uint32_t port, qx::sim::FirmwareState& fw) {
        Volumes({0, 1})(port, fw);
        // Index 1 is device 9, the second drive Volumes adds. Its WWN is set apart from its SAS
        // address, which is 0x5000C50001000090 on board 0, so one designator cannot satisfy both
        // searches at the end of the loop.
        fw.Model().drives[1].wwn = 0x5000C500ABCD0000ull + port;
        // An NVMe drive named by its EUI-64, on the second board by its NGUID too.
        qx::sim::Drive nvme;
        nvme.deviceId = 20;
        nvme.interface = QX_PD_INTF_NVME;
        nvme.rawSize = 1ull << 24;
        nvme.blockSize = 4096;
        nvme.wwn = 0x00A5E70000002000ull + port;
        if (port == 1) nvme.nguid = {0x3C, 0x10, 0x0B, 0x7A, 0x55, 0, 0, 1, 0x00, 0xA5, 0xE7, 0, 0, 0, 0x20, 0x01};
        fw.Model().drives.push_back(nvme);
    });
    for (uint32_t board = 0; board < 2; ++board) {
        SCOPED_TRACE(board);
        auto ld = std::make_unique<QX_VPD83_MAP>();
        ASSERT_EQ(qx::GetAllLdVpd83(ctrl_[board], ld.get()), 0u);
        ASSERT_EQ(ld->count, 2u);
        const auto& model = sim_->At(board)->Firmware().Model();
        for (uint32_t i = 0; i < ld->count; ++i) {
            const std::vector<uint8_t> page(ld->entry[i].vpd83, ld->entry[i].vpd83 + 64);
            const std::string text = qxtest::RunInhexTool("sg_vpd", {page}, "--page=0x83", "ld.hex");
            const auto naa = model.VolumeNaa(*model.FindVolume(static_cast<uint8_t>(ld->entry[i].id)));
            std::string want = "0x";
            for (uint8_t b : naa) {
                char h[3];
                std::snprintf(h, sizeof h, "%02x", b);
                want += h;
            }
            EXPECT_NE(text.find("NAA"), std::string::npos) << text;
            EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
        }
        auto pd = std::make_unique<QX_VPD83_MAP>();
        ASSERT_EQ(qx::GetAllPdVpd83(ctrl_[board], pd.get()), 0u);
        // Devices 8 and 9 from Volumes, plus the NVMe drive pushed after them.
        ASSERT_EQ(pd->count, 3u);
        for (uint32_t i = 0; i < pd->count; ++i) {
            const std::vector<uint8_t> page(pd->entry[i].vpd83, pd->entry[i].vpd83 + 64);
            const std::string text = qxtest::RunInhexTool("sg_vpd", {page}, "--page=0x83", "pd.hex");
            const auto* d = model.FindDrive(static_cast<uint16_t>(pd->entry[i].id));
            ASSERT_NE(d, nullptr);
            if (d->IsNvme()) {
                // The namespace's NGUID when it has one, else its EUI-64.
                const bool nguid = board == 1;
                const std::string want = nguid ? HexBytes(d->nguid) : Hex16(d->Wwn());
                EXPECT_NE(text.find("designator type: EUI-64 based"), std::string::npos) << text;
                // The line break keeps a name from passing as the mere beginning of a longer
                // designator.
                EXPECT_NE(text.find(want + "\n"), std::string::npos) << want << "\n" << text;
                continue;
            }
            EXPECT_NE(text.find(Hex16(d->Wwn())), std::string::npos) << Hex16(d->Wwn()) << "\n" << text;
            // A drive that is not NVMe must show its first SAS address as well as its WWN.
            EXPECT_NE(text.find(Hex16(d->sasAddress[0])), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace qxhost
