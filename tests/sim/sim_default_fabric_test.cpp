// The default scenario's devices through the library's pass-through
// commands, request records written at their public offsets: what a
// management tool sees of the first board's fabric.
#include "sim_test_util.h"
#include "qxsim/scenario.h"
#include "support/library_fixture.h"

namespace {

using namespace simtest;

constexpr uint64_t kExpander = 0x500A0B2C3D4E5F3Full;

// SetUp leaves ctrl_ naming the board behind port 0. The helpers build one flat record each, send
// it through Pt and return the same buffer, where the answer has replaced the request's fields.
class SimDefaultFabric : public qxtest::LibraryTest {
protected:
    // The scenario has to be in the simulator before Init, which discovers the controllers, and
    // FirstBoard can only walk list_ after Init.
    void SetUp() override {
        qxtest::LibraryTest::SetUp();
        std::string err;
        ASSERT_TRUE(qx::sim::LoadScenarioText(*sim_, qx::sim::DefaultScenarioText(), "default", &err)) << err;
        ASSERT_EQ(Init(0, 1), 0u);
        ctrl_ = FirstBoard();
    }
    // The controller id whose frames reach port 0 (discovery orders
    // controllers by PCI location, not by port).
    uint32_t FirstBoard() {
        for (uint32_t i = 0; i < list_.count; ++i) {
            // Without clearing, a frame left from an earlier probe could be taken for this
            // controller's. The probe's status is ignored, since only the port its frame reached
            // matters.
            sim_->ClearFrames();
            std::vector<uint8_t> tur(64, 0);
            tur[11] = 6;  // TEST UNIT READY; any target will do
            Pt(QX_PT_SCSI, tur, list_.ctrlId[i]);
            auto f = sim_->Frames();
            if (!f.empty() && f.back().port == 0) return list_.ctrlId[i];
        }
        ADD_FAILURE() << "no controller on port 0";
        return 0;
    }
    // The packet points into rec, so the answer lands in place. The return value is the library's
    // status only; a device's or expander's own result must be read from the record.
    uint32_t Pt(uint8_t cmd, std::vector<uint8_t>& rec, uint32_t ctrl) {
        QX_CMD_PACKET p = qxtest::Packet(QX_PASSTHRU_CMD_TYPE, cmd, ctrl, rec.data(), uint32_t(rec.size()));
        return ProcessLibCommand(&p);
    }
    // The record is a 64-byte header followed by len data bytes. The CDB starts at byte 12 with
    // its length in byte 11, and the field at 60 holds the buffer size going in and the count
    // transferred coming out.
    std::vector<uint8_t> Scsi(uint32_t ctrl, bool device, uint8_t target, std::vector<uint8_t> cdb, uint32_t len = 255) {
        std::vector<uint8_t> rec(64 + size_t(len), 0);
        rec[0] = target;
        rec[2] = device ? 1 : 0;
        rec[4] = 2;
        rec[11] = uint8_t(cdb.size());
        std::copy(cdb.begin(), cdb.end(), rec.begin() + 12);
        Wr32(rec, 60, len);
        EXPECT_EQ(Pt(QX_PT_SCSI, rec, ctrl), 0u);
        return rec;
    }
    // The response area comes before the request: with the default 128 bytes, the answer starts at
    // 24 and the request at 152. The expander's address goes in as two words, low word first.
    std::vector<uint8_t> Smp(std::vector<uint8_t> request, uint32_t responseLen = 128) {
        std::vector<uint8_t> rec(24 + responseLen + request.size(), 0);
        Wr32(rec, 0, uint32_t(kExpander));
        Wr32(rec, 4, uint32_t(kExpander >> 32));
        rec[8] = 2;
        Wr32(rec, 16, responseLen);
        Wr32(rec, 20, uint32_t(request.size()));
        std::copy(request.begin(), request.end(), rec.begin() + 24 + responseLen);
        EXPECT_EQ(Pt(QX_PT_SMP, rec, ctrl_), 0u);
        return rec;
    }
    uint32_t ctrl_ = 0;
};

std::vector<uint8_t> Sub(const std::vector<uint8_t>& b, size_t at, size_t n) { return {b.begin() + at, b.begin() + at + n}; }
// SCSI and SMP payloads are big-endian, unlike the record's own fields read with Rd32. Bytes 50 00
// C5 00 11 22 33 01 give 0x5000C50011223301.
uint64_t Be64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | b.at(at + i);
    return v;
}

TEST_F(SimDefaultFabric, InquiryAndIdentifiersOfADriveAndAVolume) {
    auto inq = Scsi(ctrl_, true, 8, {0x12, 0, 0, 0, 255, 0});
    // 255 bytes were allowed, but standard INQUIRY data is 36 long, so the field now holds the
    // smaller count.
    EXPECT_EQ(Rd32(inq, 60), 36u);
    EXPECT_EQ(std::string(inq.begin() + 64 + 16, inq.begin() + 64 + 29), "QXS1200HDD10K");
    auto p83 = Scsi(ctrl_, true, 8, {0x12, 1, 0x83, 0, 255, 0});
    // Page 0x83 has a 4-byte page header and a 4-byte descriptor header, so the first identifier
    // starts at data byte 8.
    EXPECT_EQ(Be64(p83, 64 + 8), 0x5000C50011223301ull);
    auto vol = Scsi(ctrl_, false, 1, {0x12, 1, 0x83, 0, 255, 0});
    // Descriptor header: binary code set, NAA type, 16 bytes long. The next check wants format 6
    // in the identifier's top four bits.
    EXPECT_EQ(Sub(vol, 64 + 4, 4), (std::vector<uint8_t>{0x01, 0x03, 0x00, 0x10}));
    EXPECT_EQ(vol[64 + 8] >> 4, 6);
    // The second board's volume 0 has an identifier of its own.
    auto mine = Scsi(ctrl_, false, 0, {0x12, 1, 0x83, 0, 255, 0});
    size_t others = 0;
    for (uint32_t i = 0; i < list_.count; ++i) {
        if (list_.ctrlId[i] == ctrl_) continue;
        // Built by hand because Scsi expects status 0, while a board lacking volume 0 may refuse
        // here.
        std::vector<uint8_t> other(64 + 255, 0);
        other[4] = 2;
        other[11] = 6;
        const uint8_t cdb[6] = {0x12, 1, 0x83, 0, 255, 0};
        std::copy(cdb, cdb + 6, other.begin() + 12);
        Wr32(other, 60, 255);
        if (Pt(QX_PT_SCSI, other, list_.ctrlId[i]) != 0) continue;  // a board without volume 0
        ++others;
        EXPECT_NE(Sub(other, 64 + 8, 16), Sub(mine, 64 + 8, 16));
    }
    EXPECT_EQ(others, 1u) << "the second board has a volume 0 too";
}

TEST_F(SimDefaultFabric, DiscoverEveryPhyOfTheExpander) {
    auto general = Smp({0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
    ASSERT_EQ(general[24 + 2], 0);
    // REPORT GENERAL gives the number of phys in byte 9. The 13 are 0 to 3 for the controller, 4
    // to 10 for SAS drives, 11 for the SATA drive and 12 for the enclosure.
    const uint8_t phys = general[24 + 9];
    ASSERT_EQ(phys, 13);
    for (uint8_t phy = 0; phy < phys; ++phy) {
        auto d = Smp({0x40, 0x10, 0x18, 0x02, 0, 0, 0, 0, 0, phy, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(d[9], 0) << "SMP status of phy " << int(phy);
        // The request allows 0x18 dwords, 96 bytes; the 4-byte header and 4-byte CRC make 104.
        EXPECT_EQ(Rd32(d, 16), 104u);
        EXPECT_EQ(d[24 + 2], 0);
        EXPECT_EQ(d[24 + 9], phy);
        EXPECT_EQ((d[24 + 12] >> 4) & 7, 1) << "an end device on phy " << int(phy);
        const uint64_t attached = Be64(d, 24 + 24);
        if (phy < 4) {
            EXPECT_EQ(attached, 0x500A0B2C3D4E5000ull) << "the controller's wide port";
            EXPECT_EQ(d[24 + 32], phy);
            // Initiator bits for SSP, STP and SMP. Byte 15 holds the target bits: 0x01 for SATA,
            // 0x08 for SSP.
            EXPECT_EQ(d[24 + 14], 0x0E);
        } else if (phy == 11) {
            EXPECT_EQ(attached, 0x500A0B2C3D4E5F07ull) << "the SATA drive";
            EXPECT_EQ(d[24 + 15], 0x01);
        } else if (phy == 12) {
            EXPECT_EQ(attached, 0x500A0B2C3D4E5F7Eull) << "the enclosure device";
        } else {
            EXPECT_EQ(attached >> 32, 0x5000C500u) << "a SAS drive on phy " << int(phy);
            EXPECT_EQ(d[24 + 15], 0x08);
        }
    }
    // Phys count from 0, so 13 is the first one past the end. The command still succeeds; the
    // expander itself answers 0x10, phy does not exist.
    auto beyond = Smp({0x40, 0x10, 0x18, 0x02, 0, 0, 0, 0, 0, 13, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(beyond[24 + 2], 0x10);
}

TEST_F(SimDefaultFabric, IdentifyTheSataAndTheNvmeDrive) {
    // A 40-byte header, 20 bytes for the returned FIS, then one 512-byte sector, which is why the
    // identify data starts at 60.
    std::vector<uint8_t> stp(40 + 20 + 512, 0);
    stp[0] = 15;
    stp[1] = 2;
    // A host-to-device register FIS with its command bit set, carrying IDENTIFY DEVICE (0xEC). The
    // reply checked below is a device-to-host FIS, 0x34.
    stp[8] = 0x27;
    stp[9] = 0x80;
    stp[10] = 0xEC;
    Wr32(stp, 32, 20);
    Wr32(stp, 36, 512);
    ASSERT_EQ(Pt(QX_PT_STP, stp, ctrl_), 0u);
    EXPECT_EQ(stp[40], 0x34);
    EXPECT_EQ(Rd32(stp, 36), 512u);
    const size_t id = 60;
    std::string serial;
    // ATA strings keep the first character of each word in the high byte, so each pair is swapped.
    // Words 10 to 13 are the first 8 of the serial number's 20 characters.
    for (size_t w = 10; w < 14; ++w) {
        serial.push_back(char(stp[id + 2 * w + 1]));
        serial.push_back(char(stp[id + 2 * w]));
    }
    EXPECT_EQ(serial, "S3EWNX0K");

    std::vector<uint8_t> nvme(228 + 4096, 0);
    Wr16(nvme, 0, 16);
    nvme[2] = 2;
    Wr16(nvme, 8, 64);
    nvme[10] = 0x06;       // Identify
    // Byte 40 of the 64-byte submission entry is the low byte of CDW10, which selects the Identify
    // structure.
    nvme[10 + 40] = 0x01;  // the controller
    Wr16(nvme, 140, 32);
    Wr32(nvme, 224, 4096);
    ASSERT_EQ(Pt(QX_PT_NVME, nvme, ctrl_), 0u);
    // Bit 0 of this completion field is the phase tag, not status, so it is shifted out.
    EXPECT_EQ(Rd16(nvme, 142 + 14) >> 1, 0) << "completion status";
    EXPECT_EQ(std::string(nvme.begin() + 228 + 4, nvme.begin() + 228 + 16), "NVQ0A1B2C3D4");
    EXPECT_EQ(std::string(nvme.begin() + 228 + 24, nvme.begin() + 228 + 35), "QXN3840NVME");
}

TEST_F(SimDefaultFabric, TwoWireWriteThenRead) {
    auto transfer = [&](std::vector<uint8_t> tx, uint16_t rxLen, std::vector<uint8_t>* rx) {
        std::vector<uint8_t> rec(128, 0);
        // The 0xEE fill keeps bytes that were never written from passing as data. Sizing comes
        // before the address is taken below, as assign may move the buffer.
        rx->assign(rxLen, 0xEE);
        rec[9] = 0;     // the EEPROM
        rec[10] = 0x00; // action 0: write, then read
        Wr16(rec, 12, uint16_t(tx.size()));
        Wr16(rec, 14, rxLen);
        void* rp = rxLen ? rx->data() : nullptr;
        void* tp = tx.empty() ? nullptr : tx.data();
        // The data stays outside the record, which carries raw pointers to both buffers; they must
        // live until Pt returns.
        std::memcpy(rec.data() + 32, &rp, sizeof rp);
        std::memcpy(rec.data() + 40, &tp, sizeof tp);
        EXPECT_EQ(Pt(QX_PT_ISTWI, rec, ctrl_), 0u);
        return rec;
    };
    std::vector<uint8_t> rx;
    auto first = transfer({0x00}, 4, &rx);
    EXPECT_EQ(first[112], 0);
    EXPECT_EQ(rx, (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x01}));
    // The first byte sent is the offset, so this stores CA FE at 0x40, and the sent count is 3.
    // The next transfer sends the offset alone and reads both bytes back, so the order matters.
    auto w = transfer({0x40, 0xCA, 0xFE}, 0, &rx);
    EXPECT_EQ(w[112], 0);
    EXPECT_EQ(Rd16(w, 120), 3);
    auto r = transfer({0x40}, 2, &rx);
    EXPECT_EQ(rx, (std::vector<uint8_t>{0xCA, 0xFE}));
    EXPECT_EQ(Rd16(r, 122), 2);
    std::vector<uint8_t> rec(128, 0);
    rec[9] = 7;
    rec[10] = 0x00;
    Wr16(rec, 14, 1);
    void* rp = rx.data();
    std::memcpy(rec.data() + 32, &rp, sizeof rp);
    // The library call succeeds even when no device answers; the failure shows only in status byte
    // 112.
    EXPECT_EQ(Pt(QX_PT_ISTWI, rec, ctrl_), 0u);
    EXPECT_NE(rec[112], 0) << "nothing answers at index 7";
}

}  // namespace
