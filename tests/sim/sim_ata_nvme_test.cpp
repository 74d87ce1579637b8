// SATA drives through STP (frame 8), NVMe drives through the encapsulation
// frame (frame 9) and the two-wire bus through the toolbox frame (frame 10).
// Offsets are those of ATA/ACS, NVMe and the frame layouts.
#include "sim_devices_fixture.h"

namespace {

using namespace simtest;

class SimAtaNvme : public SimDevicesFixture {
protected:
    // Sends one ATA command that reads. The reply FIS goes to byte 188 and the data right behind
    // it, at 208 with the default 20-byte FIS. A length of 0 leaves out that part's scatter-gather
    // element and lowers the element count to match. The buffer comes back with the firmware's
    // reply in it.
    std::vector<uint8_t> Stp(uint8_t target, uint8_t command, uint32_t dataLen = 512, uint32_t fisLen = 20) {
        auto b = BuildFrame(8, fisLen + dataLen, uint8_t((fisLen != 0) + (dataLen != 0)));
        b[28 + 4] = target;
        // The direction sits in bits 3 and 4: 1 is to the device, 2 is from it, and Transfer below
        // combines both. 2 << 3 is 0x10.
        Wr16(b, 28 + 16, 2 << 3);
        Wr32(b, 28 + 20, dataLen);
        b[28 + 24] = 0x27;  // host-to-device register FIS
        b[28 + 25] = 0x80;  // command
        b[28 + 26] = command;
        if (fisLen) PutSge(b, 48, 188, fisLen);
        if (dataLen) PutSge(b, 60, 188 + fisLen, dataLen);
        EXPECT_TRUE(Send(h, b));
        return b;
    }
    // Sends one NVMe command. The 212-byte area at 188 holds a four-byte head, the submission
    // entry at 192 and the completion entry at 320; the data follows at 400. With dataLen 0 there
    // is no data element and the count drops to 1.
    std::vector<uint8_t> Nvme(uint16_t device, uint8_t opcode, uint32_t cdw10, uint32_t nsid = 0,
                              uint32_t dataLen = 4096, uint8_t errRoom = 32) {
        std::vector<uint8_t> b(400 + size_t(dataLen), 0);
        Wr32(b, 0, 28);
        std::memcpy(b.data() + 4, "KORVANEX", 8);
        Wr32(b, 12, 180);
        // The length leaves out the 28-byte header: with 4096 data bytes the buffer is 4496 long
        // and the field says 4468.
        Wr32(b, 24, uint32_t(b.size() - 28));
        b[28] = 9;
        Wr16(b, 28 + 4, device);
        b[28 + 7] = dataLen ? 2 : 1;
        Wr16(b, 28 + 16, 2 << 3);
        Wr16(b, 28 + 18, 180);
        Wr32(b, 28 + 24, dataLen);
        PutSge(b, 28, 188, 212);
        if (dataLen) PutSge(b, 40, 400, dataLen);
        b[188] = 1;
        // The size of the submission entry, 64 bytes. The next byte works both ways: it goes in as
        // the room for the completion entry and comes back as the number of bytes written there.
        b[189] = 64;
        b[190] = errRoom;
        b[191] = 48;
        b[192] = opcode;
        Wr16(b, 192 + 2, 0x1234);  // command identifier
        Wr32(b, 192 + 4, nsid);
        // Command dword 10 lies at 10 * 4 = 40 bytes into the submission entry.
        Wr32(b, 192 + 40, cdw10);
        EXPECT_TRUE(Send(h, b));
        return b;
    }
};

// ATA strings put the first character of each pair in the high byte of a little-endian word, so
// the bytes are swapped pairwise: word 10 gives byte 21, then byte 20. at() throws if the range
// runs past the record.
std::string AtaString(const std::vector<uint8_t>& id, size_t word, size_t words) {
    std::string s;
    for (size_t i = 0; i < words; ++i) {
        s.push_back(char(id.at(2 * (word + i) + 1)));
        s.push_back(char(id.at(2 * (word + i))));
    }
    return s;
}

TEST_F(SimAtaNvme, IdentifyDeviceOfTheSataDrive) {
    auto b = Stp(15, 0xEC);
    ASSERT_EQ(FrameStatus(b), 0);
    EXPECT_EQ(FrameLength(b), 512u);
    auto fis = Bytes(b, 188, 20);
    EXPECT_EQ(fis[0], 0x34) << "device-to-host register FIS";
    EXPECT_EQ(fis[2] & 0x01, 0) << "no error";
    EXPECT_EQ(fis[2] & 0x40, 0x40) << "ready";
    EXPECT_EQ(fis[3], 0);
    auto id = Bytes(b, 208, 512);
    EXPECT_EQ(AtaString(id, 10, 10), "S3EWNX0K            ");
    EXPECT_EQ(AtaString(id, 23, 4), "Q204    ");
    EXPECT_EQ(AtaString(id, 27, 20).substr(0, 10), "QXE960SSD ");
    EXPECT_EQ(Rd16(id, 2 * 83) & 0x0400, 0x0400) << "48-bit addresses";
    // Words 100 to 103 hold the 48-bit sector count; 1875385008 sectors of 512 bytes are about 960
    // GB. That exceeds what the 28-bit field in words 60 and 61 can express, so that field holds
    // its maximum.
    EXPECT_EQ(Rd64(id, 2 * 100), 1875385008ull);
    EXPECT_EQ(Rd32(id, 2 * 60), 0x0FFFFFFFu) << "28-bit capacity saturates";
    EXPECT_EQ(Rd16(id, 2 * 217), 1) << "solid state";
    // Byte 510 is the signature that says byte 511 is a checksum; byte 511 is chosen so that the
    // 512 bytes add up to 0 modulo 256.
    EXPECT_EQ(id[510], 0xA5);
    uint8_t sum = 0;
    for (uint8_t v : id) sum = uint8_t(sum + v);
    EXPECT_EQ(sum, 0) << "integrity word";
    // World wide name, most significant word first.
    EXPECT_EQ(Rd16(id, 2 * 108), 0x5002);
    // The name fills words 108 to 111, so its first and last 16 bits are checked.
    EXPECT_EQ(Rd16(id, 2 * 111), 0xB2C3);
}

// Two levels of failure are kept apart. A command the drive rejects completes with frame status 0
// and the error in the FIS, while a target that is no SATA drive fails the frame itself with 0x0C.
TEST_F(SimAtaNvme, StpErrorsAndTargets) {
    auto b = Stp(15, 0xB0, 512);  // SMART: not served
    EXPECT_EQ(FrameStatus(b), 0);
    EXPECT_EQ(b[188 + 2] & 0x01, 0x01) << "ERR";
    EXPECT_EQ(b[188 + 3], 0x04) << "ABRT";
    EXPECT_EQ(b[28 + 3], b[188 + 2]) << "the frame's status byte is the ATA status";
    EXPECT_EQ(FrameLength(b), 0u);
    EXPECT_EQ(FrameStatus(Stp(8, 0xEC)), 0x0C) << "a SAS drive is no STP target";
    EXPECT_EQ(FrameStatus(Stp(77, 0xEC)), 0x0C);
    // A buffer shorter than the 512-byte record gets its first 100 bytes and no error; the frame
    // reports the shorter length.
    auto cut = Stp(15, 0xEC, 100);
    EXPECT_EQ(FrameLength(cut), 100u);
}

TEST_F(SimAtaNvme, IdentifyOfTheNvmeDrive) {
    // The low byte of dword 10 selects the structure: 0x01 is the controller, 0x00 the namespace
    // given by nsid.
    auto ctrl = Nvme(20, 0x06, 0x01);
    ASSERT_EQ(FrameStatus(ctrl), 0);
    EXPECT_EQ(Rd32(ctrl, 28 + 24), 4096u);
    EXPECT_EQ(ctrl[190], 16) << "completion queue entry written";
    EXPECT_EQ(Rd16(ctrl, 320 + 12), 0x1234) << "command identifier";
    // Bit 0 of this word is the phase tag, so the status starts one bit higher.
    EXPECT_EQ(Rd16(ctrl, 320 + 14) >> 1, 0) << "success";
    auto id = Bytes(ctrl, 400, 4096);
    EXPECT_EQ(Ascii(id, 4, 20), "NV00A1B2C3          ");
    EXPECT_EQ(Ascii(id, 24, 12), "QXN3840NVME ");
    EXPECT_EQ(Ascii(id, 64, 8), "N1.0    ");
    EXPECT_EQ(Rd32(id, 516), 1u) << "namespaces";
    EXPECT_EQ(Rd64(id, 280), 937684566ull * 4096) << "total capacity in bytes";

    auto ns = Nvme(20, 0x06, 0x00, 1);
    auto nid = Bytes(ns, 400, 4096);
    EXPECT_EQ(Rd64(nid, 0), 937684566ull);
    EXPECT_EQ(nid[26] & 0x0F, 0);
    // The low four bits of byte 26 pick a block format; format 0 is described at byte 128. Its
    // bits 16 to 23 hold the block size as a power of two, and 2^12 is 4096.
    EXPECT_EQ((Rd32(nid, 128) >> 16) & 0xFF, 12u) << "4096-byte blocks";
}

// The transport succeeds in these cases: the frame status is 0 and the error is found in the
// completion entry alone. With the phase bit set, code 0x0B is stored as 0x17.
TEST_F(SimAtaNvme, NvmeErrorsAreCompletionStatuses) {
    struct Case {
        const char* what;
        uint8_t opcode;
        uint32_t cdw10, nsid;
        uint16_t sc;
    };
    const Case cases[] = {
        {"an unknown opcode", 0xC5, 0, 0, 0x01},
        {"an unknown structure", 0x06, 0x55, 0, 0x02},
        {"a namespace that is not there", 0x06, 0x00, 2, 0x0B},
    };
    for (const Case& c : cases) {
        auto b = Nvme(20, c.opcode, c.cdw10, c.nsid);
        EXPECT_EQ(FrameStatus(b), 0) << c.what;
        EXPECT_EQ(Rd16(b, 320 + 14) >> 1, c.sc) << c.what;
        EXPECT_EQ(Rd16(b, 320 + 14) & 1, 1) << c.what;
        // The field went in as 4096, so 0 shows that the firmware rewrote it.
        EXPECT_EQ(Rd32(b, 28 + 24), 0u) << c.what;
    }
    // With room for 8 bytes the reported length is 8, not 16, and the bytes just past it keep the
    // zeros they were sent with.
    auto room = Nvme(20, 0x06, 0x01, 0, 4096, 8);
    EXPECT_EQ(room[190], 8) << "no more of the entry than the room given";
    EXPECT_EQ(Rd32(room, 320 + 8), 0u);
    EXPECT_EQ(FrameStatus(Nvme(8, 0x06, 0x01)), 0x0C) << "a SAS drive is no NVMe device";
}

class SimTwoWire : public SimDevicesFixture {
protected:
    struct Reply {
        std::vector<uint8_t> buffer;
        std::vector<uint8_t> rx;
        uint16_t ioc = 0, txCount = 0, rxCount = 0;
        uint8_t status = 0;
    };
    // Writes tx, then reads rxLen bytes, in one transaction. The 292-byte area at 188 holds the
    // message at 224 and the reply at 352. From 480 on come the bytes to write, followed directly
    // by the bytes read.
    Reply Transfer(uint8_t index, std::vector<uint8_t> tx, uint16_t rxLen, uint8_t action = 0x00) {
        const uint16_t txLen = uint16_t(tx.size());
        std::vector<uint8_t> b(480 + size_t(txLen) + rxLen, 0);
        Wr32(b, 0, 28);
        std::memcpy(b.data() + 4, "KORVANEX", 8);
        Wr32(b, 12, 180);
        Wr32(b, 24, uint32_t(b.size() - 28));
        b[28] = 10;
        // One element for the area and one for each part that is not empty: writing 1 byte and
        // reading 4 makes 3.
        b[28 + 7] = uint8_t(1 + (rxLen != 0) + (txLen != 0));
        Wr16(b, 28 + 16, uint16_t(((rxLen ? 2 : 0) | (txLen ? 1 : 0)) << 3));
        Wr32(b, 28 + 20, uint32_t(txLen) + rxLen);
        PutSge(b, 24, 188, 292);
        if (txLen && rxLen) {
            PutSge(b, 36, 480, txLen);
            PutSge(b, 48, 480 + txLen, rxLen);
        } else if (txLen || rxLen) {
            // One of the two lengths is 0 here, so their sum is the length of the part that
            // exists.
            PutSge(b, 36, 480, uint32_t(txLen) + rxLen);
        }
        b[188] = b[189] = 0x80;
        b[224] = 0x03;
        b[224 + 2] = 0x30;
        b[224 + 3] = 0x17;
        b[224 + 20] = index;
        b[224 + 21] = action;
        Wr16(b, 224 + 24, txLen);
        Wr16(b, 224 + 26, rxLen);
        std::copy(tx.begin(), tx.end(), b.begin() + 480);
        EXPECT_TRUE(Send(h, b));
        Reply r;
        r.ioc = Rd16(b, 352 + 14);
        r.status = b[352 + 22];
        r.txCount = Rd16(b, 352 + 24);
        r.rxCount = Rd16(b, 352 + 26);
        r.rx.assign(b.begin() + 480 + txLen, b.end());
        // The move comes last because the fields above are read out of b.
        r.buffer = std::move(b);
        return r;
    }
};

// The first byte written sets the address and further bytes are data. Byte n starts out as 0x10 +
// n. The write at 0xFE fills 0xFE, 0xFF and, after the wrap, 0x00, so reading four bytes from 0xFE
// ends with the untouched 0x11 at 0x01. The address is then 0x02, where the last read continues.
TEST_F(SimTwoWire, EepromWriteThenRead) {
    auto first = Transfer(0, {0x00}, 4);
    EXPECT_EQ(FrameStatus(first.buffer), 0);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.rx, (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13}));
    // The count includes the address byte, not just data.
    EXPECT_EQ(first.txCount, 1);
    EXPECT_EQ(first.rxCount, 4);
    auto w = Transfer(0, {0xFE, 0xA1, 0xA2, 0xA3}, 0);  // wraps past the last byte
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.txCount, 4);
    EXPECT_EQ(w.rxCount, 0);
    auto r = Transfer(0, {0xFE}, 4);
    EXPECT_EQ(r.rx, (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0x11}));
    // A read alone goes on from where the last one ended.
    auto next = Transfer(0, {}, 2);
    EXPECT_EQ(next.rx, (std::vector<uint8_t>{0x12, 0x13}));
    EXPECT_EQ(next.txCount, 0);
    EXPECT_EQ(FrameLength(next.buffer), 2u);
}

TEST_F(SimTwoWire, SensorReadsButRefusesWrites) {
    auto r = Transfer(2, {0x00}, 2);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.rx, (std::vector<uint8_t>{41, 0x80}));
    // The address byte is accepted and counted; the data byte after it is refused.
    auto w = Transfer(2, {0x00, 0x55}, 0);
    EXPECT_NE(w.status, 0);
    EXPECT_EQ(w.txCount, 1) << "refused at the data byte";
    auto reg = Transfer(2, {0x03}, 2);
    EXPECT_NE(reg.status, 0);
    EXPECT_EQ(reg.rxCount, 0);
}

// A device that does not answer is no frame error: the frame status stays 0, the reply's status
// byte is set and both counts are 0.
TEST_F(SimTwoWire, SilentAndMissingDevices) {
    for (uint8_t index : {3, 9}) {
        auto r = Transfer(index, {0x00}, 4);
        EXPECT_EQ(FrameStatus(r.buffer), 0);
        EXPECT_NE(r.status, 0) << int(index);
        EXPECT_EQ(r.txCount, 0);
        EXPECT_EQ(r.rxCount, 0);
    }
    // An action the firmware does not know is reported in the reply's own status word, which is
    // separate from the device's status byte.
    auto action = Transfer(0, {0x00}, 4, 0x07);
    EXPECT_EQ(action.ioc, 0x0001) << "unknown action";
    EXPECT_EQ(action.rxCount, 0);
}

}  // namespace

namespace {

using namespace simtest;

class SimMalformed : public SimDevicesFixture {};

// Areas a device cannot read as its kind's request are refused by the
// firmware (0x03) before the device acts.
TEST_F(SimMalformed, AreasThatAreNotTheirKindsRequest) {
    // NVMe: marker byte not 1, a command shorter than a submission entry, an area under 212 bytes.
    for (int c = 0; c < 3; ++c) {
        // Each pass spoils one field and keeps the other two valid, so the 0x03 can be put down to
        // that field: marker 2, command length 40, or area length 100.
        std::vector<uint8_t> b(400, 0);
        Wr32(b, 0, 28);
        std::memcpy(b.data() + 4, "KORVANEX", 8);
        Wr32(b, 24, uint32_t(b.size() - 28));
        b[28] = 9;
        Wr16(b, 28 + 4, 20);
        b[28 + 7] = 1;
        PutSge(b, 28, 188, c == 2 ? 100 : 212);
        b[188] = c == 0 ? 2 : 1;
        b[189] = c == 1 ? 40 : 64;
        b[192] = 0x06;
        ASSERT_TRUE(Send(h, b));
        EXPECT_EQ(FrameStatus(b), 0x03) << "case " << c;
    }
    // Toolbox: the area's marker, and a data area shorter than the message says.
    for (int c = 0; c < 2; ++c) {
        // Case 0 clears the second marker byte while the lengths agree. Case 1 has both markers
        // right but asks to read 8 bytes into a 4-byte element.
        std::vector<uint8_t> b(480 + 4, 0);
        Wr32(b, 0, 28);
        std::memcpy(b.data() + 4, "KORVANEX", 8);
        Wr32(b, 24, uint32_t(b.size() - 28));
        b[28] = 10;
        b[28 + 7] = 2;
        PutSge(b, 24, 188, 292);
        PutSge(b, 36, 480, 4);
        b[188] = 0x80;
        b[189] = c == 0 ? 0x00 : 0x80;
        b[224] = 0x03;
        Wr16(b, 224 + 26, c == 0 ? 4 : 8);
        ASSERT_TRUE(Send(h, b));
        EXPECT_EQ(FrameStatus(b), 0x03) << "toolbox case " << c;
    }
    // SMP: no request area at all.
    auto smp = BuildFrame(7, 64, 1);
    // The 64-bit address goes in as two 32-bit halves, the low one first.
    Wr32(smp, 28 + 24, uint32_t(kExp0));
    Wr32(smp, 28 + 28, uint32_t(kExp0 >> 32));
    PutSge(smp, 32, 188, 64);
    ASSERT_TRUE(Send(h, smp));
    EXPECT_EQ(FrameStatus(smp), 0x03);
}

}  // namespace
