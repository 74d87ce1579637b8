// The host's disks: numbering, the SCSI address, the pass-through-direct
// INQUIRY with the buffer checks of the storage stack, and sector reads.
// Requests are written at the literal offsets of the 64-bit Windows layout
// (SCSI_ADDRESS 8 bytes, SCSI_PASS_THROUGH_DIRECT 56 bytes), not with the
// simulator's or the platform's constants.
#include "sim_devices_fixture.h"

#include "qxplat/testing.h"

namespace {

using namespace simtest;
using qx::sim::HostDisk;

// Both codes follow the Windows control code layout: device type in the high word, required access
// in bits 14 and 15, function number from bit 2. 0x41018 asks for no particular access, so a read
// handle is enough; 0x4D014 has both access bits set and needs a handle opened for read and write.
constexpr uint32_t kGetAddress = 0x41018;
constexpr uint32_t kPassThroughDirect = 0x4D014;
constexpr uint32_t kRead = 0x80000000u, kWrite = 0x40000000u;

std::string DiskName(uint32_t n) { return "\\\\.\\PhysicalDrive" + std::to_string(n); }

// A request the way the host-mapping code lays one out: the 56-byte request,
// 4 bytes of room, 32 bytes of sense at 60, the data at 92.
struct Request {
    std::vector<uint8_t> b;
    // The data field at 24 holds an absolute address into b, while the sense field at 32 holds an
    // offset from the start of the request. A copied Request would therefore still point at the
    // original's buffer, so requests are built in place and passed by reference. The CDB goes to
    // byte 36, and its size is stored unchecked at byte 6.
    explicit Request(std::vector<uint8_t> cdb, uint32_t length, size_t dataAt = 92, uint8_t senseLen = 32) {
        b.assign(92 + length, 0);
        Wr16(b, 0, 56);
        b[6] = uint8_t(cdb.size());
        b[7] = senseLen;
        b[8] = 1;  // data in
        Wr32(b, 12, length);
        Wr32(b, 16, 10);
        const uint64_t data = reinterpret_cast<uintptr_t>(b.data()) + dataAt;
        Wr32(b, 24, uint32_t(data));
        Wr32(b, 28, uint32_t(data >> 32));
        Wr32(b, 32, 60);
        std::copy(cdb.begin(), cdb.end(), b.begin() + 36);
    }
    uint8_t Status() const { return b[2]; }
    uint8_t SenseLength() const { return b[7]; }
    uint32_t Transferred() const { return Rd32(b, 12); }
    // Returns the whole data area whatever was transferred, so bytes the answer did not reach show
    // up as the zeros the constructor put there.
    std::vector<uint8_t> Data() const { return {b.begin() + 92, b.end()}; }
};

// The EVPD bit is set for a nonzero page, so page 0 gives the standard inquiry. A test that wants
// VPD page 0 has to set the bit in the CDB itself. The allocation length is one byte, at most 255.
std::vector<uint8_t> Inquiry(uint8_t page, uint8_t len) {
    return {0x12, uint8_t(page ? 1 : 0), page, 0, len, 0};
}

// Level 1 suits the two-drive lists most callers pass; a volume on a single drive has to change
// raidLevel afterwards.
qx::sim::Volume MakeVolume(uint8_t target, std::vector<uint16_t> drives) {
    qx::sim::Volume v;
    v.targetId = target;
    v.raidLevel = 1;
    v.drives = std::move(drives);
    return v;
}
// The size is counted in blocks, not bytes: the default 2^24 blocks of 512 bytes make 8 GiB. The
// SAS address is derived from the id, so drives with different ids get different addresses.
qx::sim::Drive MakeDrive(uint16_t id, uint16_t block = 512, uint64_t blocks = 1u << 24) {
    qx::sim::Drive d;
    d.deviceId = id;
    d.state = QX_PD_STATE_ONLINE;
    d.rawSize = blocks;
    d.blockSize = block;
    d.sasAddress[0] = 0x5000C50000000000ull + id;
    d.product = "DISK";
    return d;
}

// Two boards: port 0 with volumes 3 (visible), 0 (visible), 1 (hidden),
// 2 (withheld from the host), 4 (cache) listed out of order; port 2 with
// volume 0 on drives of 4096-byte sectors.
class SimHostDisk : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        auto& a = sys->AddHardwareRaid(0);
        a.Firmware().SetFirmwareVersion("7.38.0-0031");
        auto& pa = a.Firmware().Model();
        pa.ctrl.sasAddress = 0x500A0B2C3D4E5000ull;
        // Ten drives, ids 8 to 17, give each of the five mirrors its own pair.
        for (uint16_t id = 8; id < 18; ++id) pa.drives.push_back(MakeDrive(id));
        pa.volumes = {MakeVolume(3, {8, 9}), MakeVolume(0, {10, 11}), MakeVolume(1, {12, 13}),
                      MakeVolume(2, {14, 15}), MakeVolume(4, {16, 17})};
        // These indexes are positions in the list above, not target ids: entry 2 is target 1,
        // entry 3 is target 2 and entry 4 is target 4. Reordering the list would put the flags on
        // other volumes.
        pa.volumes[2].hidden = true;
        pa.volumes[3].notPresented = true;
        pa.volumes[4].sscd = true;
        pa.Place();
        auto& b = sys->AddHardwareRaid(2);
        auto& pb = b.Firmware().Model();
        // Both boards have a target 0, so they get different controller addresses; the identifier
        // test expects those two volumes to have different identifiers.
        pb.ctrl.sasAddress = 0x500A0B2C3D4E7000ull;
        pb.drives = {MakeDrive(4, 4096, 1u << 20), MakeDrive(5, 4096, 1u << 20)};
        pb.volumes = {MakeVolume(0, {4, 5})};
        pb.Place();
    }
    // The platform reset comes after the base class teardown. Faults turns virtual time on and
    // does not turn it off in its own body.
    void TearDown() override {
        SimFixture::TearDown();
        qx::plat::testing::ResetAll();
    }

    // A failed open returns null and is not recorded in opened, so tests can probe for disks that
    // should be missing and check the null themselves.
    qx::plat::Handle Open(uint32_t n, uint32_t access = kRead | kWrite) {
        qx::plat::Handle h = qx::plat::DeviceOpen(DiskName(n).c_str(), access, 3);
        if (h) opened.push_back(h);
        return h;
    }
    // IOCTL_SCSI_GET_ADDRESS of disk n: {port, path, target, lun}, or empty.
    std::vector<uint8_t> Address(uint32_t n) {
        qx::plat::Handle h = Open(n, kRead);
        if (!h) return {};
        std::vector<uint8_t> a(8, 0xEE);
        uint32_t ret = 0;
        EXPECT_TRUE(qx::plat::DeviceIoControl(h, kGetAddress, a.data(), 8, a.data(), 8, &ret));
        EXPECT_EQ(ret, 8u);
        EXPECT_EQ(Rd32(a, 0), 8u);
        return {a.begin() + 4, a.end()};
    }
    // True means that the request was carried out, not that the SCSI command succeeded; the caller
    // reads Status() for that. The input is the 56-byte structure and the output is the whole
    // buffer. This overload hides the fixture's Send for port frames, hence the qualified
    // SimFixture::Send calls below.
    bool Send(qx::plat::Handle h, Request& r, uint32_t* err = nullptr, uint32_t* ret = nullptr) {
        uint32_t n = 0;
        bool ok = qx::plat::DeviceIoControl(h, kPassThroughDirect, r.b.data(), 56, r.b.data(), uint32_t(r.b.size()), &n);
        if (err) *err = ok ? 0 : qx::plat::LastError();
        if (ret) *ret = n;
        return ok;
    }
    // The identification page of disk n (96 bytes asked, as the host mapping asks).
    std::vector<uint8_t> Vpd83(uint32_t n) {
        qx::plat::Handle h = Open(n);
        if (!h) return {};
        Request r(Inquiry(0x83, 96), 96);
        EXPECT_TRUE(Send(h, r));
        EXPECT_EQ(r.Status(), 0);
        return r.Data();
    }
    // The identification page of a volume through the controller (frame 3).
    std::vector<uint8_t> ControllerVpd83(uint32_t port, uint8_t target) {
        qx::plat::Handle p = OpenPort(port);
        auto b = BuildScsi({.command = 3, .target = target, .cdb = Inquiry(0x83, 96), .dataLength = 96});
        EXPECT_TRUE(SimFixture::Send(p, b));
        auto d = simtest::Data(b);
        // Cutting the data to the returned length makes the size part of any comparison: a 24-byte
        // page must come back as exactly 24 bytes.
        d.resize(FrameLength(b));
        return d;
    }
    // Volume information (opcode 0x03020000) bytes 304.. of a volume.
    std::vector<uint8_t> RecordVpd83(uint32_t port, uint8_t target) {
        qx::plat::Handle p = OpenPort(port);
        std::array<uint8_t, 12> mbox{};
        mbox[0] = target;
        auto b = BuildDcmd({.opcode = 0x03020000, .dataLength = 384, .direction = 2, .mbox = mbox});
        EXPECT_TRUE(SimFixture::Send(p, b));
        EXPECT_EQ(FrameStatus(b), 0);
        // Bytes 304 to 367 of the 384-byte answer; the embedded page takes the first 24 of these
        // 64.
        return Bytes(simtest::Data(b), 304, 64);
    }
};

// Numbers are given without gaps, by port and then by target. The model lists port 0 as 3, 0, 1,
// 2, 4, so its disks 0 and 1 are targets 0 and 3, and the second board continues with 2. Opening
// disk 3 then fails with error 2, file not found.
TEST_F(SimHostDisk, ModelPresentsVisibleVolumesInPortAndTargetOrder) {
    struct Case {
        uint32_t disk;
        std::vector<uint8_t> address;  // port, path, target, lun
    };
    const Case cases[] = {
        {0, {0, 0, 0, 0}},  // port 0, target 0
        {1, {0, 0, 3, 0}},  // port 0, target 3; 1, 2 and 4 are not shown
        {2, {2, 0, 0, 0}},  // the second board's target 0
    };
    for (const Case& c : cases) EXPECT_EQ(Address(c.disk), c.address) << c.disk;
    qx::plat::SetLastError(0);
    EXPECT_EQ(qx::plat::DeviceOpen(DiskName(3).c_str(), kRead, 3), nullptr);
    EXPECT_EQ(qx::plat::LastError(), 2u);
    EXPECT_EQ(sys->HostDisks().size(), 3u);
}

TEST_F(SimHostDisk, IdentifierPageIsTheVolumesOwnOnEveryRoad) {
    struct Case {
        uint32_t disk, port;
        uint8_t target;
    };
    const Case cases[] = {{0, 0, 0}, {1, 0, 3}, {2, 2, 0}};
    std::vector<std::vector<uint8_t>> ids;
    for (const Case& c : cases) {
        auto page = Vpd83(c.disk);
        ASSERT_GE(page.size(), 24u);
        EXPECT_EQ(page[1], 0x83);
        // The page length is big-endian and leaves out the 4-byte page header. 20 is a 4-byte
        // designator header plus 16 identifier bytes, so the page ends at 24 and the identifier
        // occupies bytes 8 to 23.
        const size_t len = size_t(page[2]) << 8 | page[3];
        EXPECT_EQ(len, 20u);           // one 16-byte NAA designator
        EXPECT_EQ(page[5] & 0x0F, 3);  // NAA
        EXPECT_EQ(page[8] >> 4, 6);    // NAA-6
        auto ctrl = ControllerVpd83(c.port, c.target);
        EXPECT_EQ(std::vector<uint8_t>(page.begin(), page.begin() + 4 + len), ctrl) << "disk " << c.disk;
        auto rec = RecordVpd83(c.port, c.target);
        // The comparison with the volume record starts at byte 1, so byte 0 may differ between the
        // two.
        EXPECT_EQ(std::vector<uint8_t>(page.begin() + 1, page.begin() + 4 + len),
                  std::vector<uint8_t>(rec.begin() + 1, rec.begin() + 4 + len))
            << "disk " << c.disk;
        ids.emplace_back(page.begin() + 8, page.begin() + 24);
    }
    EXPECT_NE(ids[0], ids[2]) << "target 0 of two boards must not share an identifier";
    EXPECT_NE(ids[0], ids[1]);
}

TEST_F(SimHostDisk, StandardAndOtherVpdPages) {
    qx::plat::Handle h = Open(0);
    ASSERT_NE(h, nullptr);
    // A local named std does not break std::string below, because name lookup in front of ::
    // ignores variables.
    Request std(Inquiry(0, 36), 36);
    ASSERT_TRUE(Send(h, std));
    EXPECT_EQ(std.Transferred(), 36u);
    auto d = std.Data();
    EXPECT_EQ(d[0], 0x00);
    EXPECT_EQ(std::string(d.begin() + 16, d.begin() + 25), "QX VOLUME");
    // Inquiry leaves EVPD clear for page 0 and the length was given as 0, so both CDB bytes are
    // patched here. The expected answer announces three pages: 0x00, 0x80 and 0x83.
    Request p0(Inquiry(0, 0), 64);
    p0.b[36 + 1] = 1;  // EVPD, page 0
    p0.b[36 + 4] = 64;
    ASSERT_TRUE(Send(h, p0));
    EXPECT_EQ(Bytes(p0.Data(), 0, 7), (std::vector<uint8_t>{0, 0, 0, 3, 0x00, 0x80, 0x83}));
    Request p80(Inquiry(0x80, 64), 64);
    ASSERT_TRUE(Send(h, p80));
    EXPECT_EQ(p80.Data()[1], 0x80);
    EXPECT_EQ(p80.Data()[3], 32);  // the identifier in hex
    // A short allocation cuts the answer, and the transfer says so.
    Request cut(Inquiry(0x83, 8), 96);
    ASSERT_TRUE(Send(h, cut));
    EXPECT_EQ(cut.Transferred(), 8u);
    EXPECT_EQ(cut.Data()[8], 0);
}

TEST_F(SimHostDisk, UnknownPageAnswersCheckConditionWithSenseBehindTheRequest) {
    qx::plat::Handle h = Open(0);
    Request r(Inquiry(0xB7, 64), 64);
    uint32_t ret = 0;
    // The device's refusal does not fail the control call itself: it succeeds and the status byte
    // carries check condition. The sense length drops from the 32 offered to the 18 written, and
    // with no data the returned count ends behind the sense, at 60 + 18 = 78.
    ASSERT_TRUE(Send(h, r, nullptr, &ret));
    EXPECT_EQ(r.Status(), 0x02);
    EXPECT_EQ(r.Transferred(), 0u);
    EXPECT_EQ(r.SenseLength(), 18);
    EXPECT_EQ(r.b[60], 0x70);
    EXPECT_EQ(r.b[60 + 2] & 0x0F, 0x05);  // illegal request
    EXPECT_EQ(r.b[60 + 12], 0x24);        // invalid field in CDB
    EXPECT_EQ(ret, 60u + 18u);
}

TEST_F(SimHostDisk, PassThroughBufferChecks) {
    struct Case {
        const char* what;
        void (*mend)(Request&);
        uint32_t inLen, outLenCut;  // outLenCut: bytes taken off the output length
        uint32_t access;
        uint32_t error;
    };
    // The whole buffer is 92 + 96 = 188 bytes. Cutting one byte off the output leaves the data a
    // byte short, and sense at 188 - 8 = 180 would run to 212. Error 87 answers a malformed
    // structure, 998 a data address outside the output, and 5 a handle without write access.
    const Case cases[] = {
        {"read-only handle", [](Request&) {}, 56, 0, kRead, 5},
        {"input shorter than the request", [](Request&) {}, 55, 0, kRead | kWrite, 87},
        {"output cannot take the data", [](Request&) {}, 56, 1, kRead | kWrite, 998},
        {"wrong structure length", [](Request& r) { Wr16(r.b, 0, 44); }, 56, 0, kRead | kWrite, 87},
        {"no CDB", [](Request& r) { r.b[6] = 0; }, 56, 0, kRead | kWrite, 87},
        {"CDB longer than 16", [](Request& r) { r.b[6] = 17; }, 56, 0, kRead | kWrite, 87},
        {"direction 3", [](Request& r) { r.b[8] = 3; }, 56, 0, kRead | kWrite, 87},
        {"sense inside the request", [](Request& r) { Wr32(r.b, 32, 40); }, 56, 0, kRead | kWrite, 87},
        {"sense past the output", [](Request& r) { Wr32(r.b, 32, uint32_t(r.b.size()) - 8); }, 56, 0,
         kRead | kWrite, 87},
        {"data overlapping the sense",
         [](Request& r) {
             const uint64_t a = reinterpret_cast<uintptr_t>(r.b.data()) + 64;
             Wr32(r.b, 24, uint32_t(a));
             Wr32(r.b, 28, uint32_t(a >> 32));
         },
         56, 0, kRead | kWrite, 87},
        {"data before the output",
         [](Request& r) {
             const uint64_t a = reinterpret_cast<uintptr_t>(r.b.data()) - 4096;
             Wr32(r.b, 24, uint32_t(a));
             Wr32(r.b, 28, uint32_t(a >> 32));
         },
         56, 0, kRead | kWrite, 998},
        {"null data", [](Request& r) { Wr32(r.b, 24, 0), Wr32(r.b, 28, 0); }, 56, 0, kRead | kWrite, 998},
    };
    for (const Case& c : cases) {
        Request r(Inquiry(0x83, 96), 96);
        c.mend(r);
        // The snapshot is taken after mend, so it holds the request as sent. The data address
        // inside still refers to r.b, which is why r.b is what gets passed to the call.
        const std::vector<uint8_t> sent = r.b;
        qx::plat::Handle h = Open(0, c.access);
        ASSERT_NE(h, nullptr) << c.what;
        uint32_t ret = 7;
        qx::plat::SetLastError(0);
        EXPECT_FALSE(qx::plat::DeviceIoControl(h, kPassThroughDirect, r.b.data(), c.inLen, r.b.data(),
                                               uint32_t(r.b.size()) - c.outLenCut, &ret))
            << c.what;
        EXPECT_EQ(qx::plat::LastError(), c.error) << c.what;
        EXPECT_EQ(r.b, sent) << c.what << ": a refused request leaves the buffer alone";
    }
}

TEST_F(SimHostDisk, AddressBufferAndUnknownRequests) {
    // The handle is opened for reading only, yet 0x4D008 below, which has both access bits set, is
    // expected to fail with 1 and not 5: being an unknown request counts before the missing
    // access.
    qx::plat::Handle h = Open(1, kRead);
    // One byte less than the 8-byte address structure, answered with 122, insufficient buffer.
    std::vector<uint8_t> a(7, 0);
    uint32_t ret = 0;
    qx::plat::SetLastError(0);
    EXPECT_FALSE(qx::plat::DeviceIoControl(h, kGetAddress, nullptr, 0, a.data(), 7, &ret));
    EXPECT_EQ(qx::plat::LastError(), 122u);
    // The miniport request belongs to port devices, not to disks.
    std::vector<uint8_t> mp(188, 0);
    EXPECT_FALSE(qx::plat::DeviceIoControl(h, 0x4D008, mp.data(), 188, mp.data(), 188, &ret));
    EXPECT_EQ(qx::plat::LastError(), 1u);
}

TEST_F(SimHostDisk, ReadsMoveWholeSectorsWithinTheDisk) {
    // Disk 0: 512-byte sectors; disk 2: 4096-byte sectors, 2^20 blocks per drive of a mirror.
    struct Case {
        uint32_t disk;
        uint64_t offset;
        uint32_t len;
        uint32_t error;  // 0: reads
    };
    // This is 4 GiB, one more than a 32-bit offset can hold. An offset cut to 32 bits would wrap
    // to 0 and read successfully, which the case at end2 would catch.
    const uint64_t end2 = (uint64_t{1} << 20) * 4096;  // the mirror holds one drive's blocks
    const Case cases[] = {
        {0, 0, 512, 0},
        {0, 512 * 7, 1024, 0},
        {0, 100, 512, 87},      // not on a sector
        {0, 0, 100, 87},        // not a whole sector
        {2, 0, 512, 87},        // a 4096-byte disk
        {2, 4096, 8192, 0},
        {2, end2 - 4096, 4096, 0},
        {2, end2, 4096, 27},        // past the end
        {2, end2 - 4096, 8192, 27}, // across the end
        {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        qx::plat::Handle h = Open(c.disk, kRead);
        ASSERT_NE(h, nullptr);
        // The extra byte is a guard behind the requested length, and the 0xAB fill tells zeros
        // that were read from bytes left untouched. With length 0 only the guard exists, and the
        // read still succeeds.
        std::vector<uint8_t> buf(c.len + 1, 0xAB);
        uint32_t got = 99;
        qx::plat::SetLastError(0);
        const bool ok = qx::plat::DeviceReadAt(h, c.offset, buf.data(), c.len, &got);
        EXPECT_EQ(ok, c.error == 0) << c.disk << " @" << c.offset << "+" << c.len;
        if (ok) {
            EXPECT_EQ(got, c.len);
            EXPECT_EQ(std::count(buf.begin(), buf.end() - 1, 0), std::ptrdiff_t(c.len)) << "an empty disk reads zeros";
            EXPECT_EQ(buf.back(), 0xAB) << "nothing past the length";
        } else {
            EXPECT_EQ(qx::plat::LastError(), c.error);
            EXPECT_EQ(got, 0u);
        }
    }
    // A handle opened without read access does not read.
    qx::plat::Handle w = Open(0, kWrite);
    ASSERT_NE(w, nullptr);
    uint8_t s[512];
    uint32_t got = 0;
    EXPECT_FALSE(qx::plat::DeviceReadAt(w, 0, s, 512, &got));
    EXPECT_EQ(qx::plat::LastError(), 5u);
}

TEST_F(SimHostDisk, ReadAtTheCurrentPositionFollowsThePreviousRead) {
    auto image = std::make_shared<qx::sim::SparseImage>();
    std::vector<uint8_t> marks(3 * 512);
    // Sector 0 is filled with 1, sector 1 with 2 and sector 2 with 3, so one byte tells which
    // sector was read.
    for (size_t i = 0; i < marks.size(); ++i) marks[i] = uint8_t(i / 512 + 1);
    image->Write(0, marks);
    HostDisk d = HostDisk::OfVolume(0, 0, 0);
    d.image = image;
    sys->SetHostDisks({d});
    qx::plat::Handle h = Open(0, kRead);
    uint8_t s[512];
    uint32_t got = 0;
    ASSERT_TRUE(qx::plat::DeviceRead(h, s, 512, &got));
    EXPECT_EQ(s[0], 1);
    ASSERT_TRUE(qx::plat::DeviceRead(h, s, 512, &got));
    EXPECT_EQ(s[511], 2);
    ASSERT_TRUE(qx::plat::DeviceReadAt(h, 0, s, 512, &got));
    EXPECT_EQ(s[0], 1);
    // The positioned read at 0 leaves the position at 512, so the next read returns sector 1. Had
    // it left the position alone, the read would start at 1024 and return 3.
    ASSERT_TRUE(qx::plat::DeviceRead(h, s, 512, &got));
    EXPECT_EQ(s[0], 2) << "a positioned read moves the position too";
}

TEST_F(SimHostDisk, EveryPathToAVolumeReadsTheVolumesContents) {
    qx::sim::PartitionTable t;
    t.mbr = {qx::sim::MbrEntry{0x07, true, 2048, 4096}};
    auto img = qx::sim::WritePartitionTable(t, 512, 1u << 20);
    // The image is attached to the volume and not to a HostDisk, so both disks that name target 3
    // read the same contents without an image of their own.
    sys->At(0)->Edit([&](qx::sim::FirmwareState& fw) { fw.Model().FindVolume(3)->hostImage = img; });
    HostDisk a = HostDisk::OfVolume(0, 0, 3), b = HostDisk::OfVolume(1, 0, 3), other = HostDisk::OfVolume(2, 0, 0);
    b.path = 1;
    sys->SetHostDisks({a, b, other});
    for (uint32_t n : {0u, 1u, 2u}) {
        qx::plat::Handle h = Open(n, kRead);
        ASSERT_NE(h, nullptr);
        std::vector<uint8_t> s(512);
        uint32_t got = 0;
        ASSERT_TRUE(qx::plat::DeviceReadAt(h, 0, s.data(), 512, &got));
        if (n < 2) {
            // The signature bytes 0x55 and 0xAA at 510 read as 0xAA55 in little-endian order. Byte
            // 446 begins the first partition entry, where 0x80 marks it active.
            EXPECT_EQ(Rd16(s, 510), 0xAA55) << n;
            EXPECT_EQ(s[446], 0x80) << n;
        } else {
            EXPECT_EQ(Rd16(s, 510), 0) << "another volume, other contents";
        }
    }
}

TEST_F(SimHostDisk, ExplicitTableWithGapsMultipathDrivesAndAStandaloneDisk) {
    HostDisk boot = HostDisk::Standalone(0);
    HostDisk pathA = HostDisk::OfVolume(7, 2, 0);
    pathA.path = 1;
    HostDisk pathB = HostDisk::OfVolume(3, 2, 0);  // numbered before its twin
    pathB.path = 3;
    HostDisk drive = HostDisk::OfDrive(5, 0, 8);
    // The table is passed out of number order on purpose: the numbers come from the entries, so 1,
    // 2, 4 and 6 stay unused, and HostDisks() lists the entries sorted by number.
    sys->SetHostDisks({pathA, boot, drive, pathB});

    EXPECT_EQ(Address(7), (std::vector<uint8_t>{2, 1, 0, 0}));
    EXPECT_EQ(Address(3), (std::vector<uint8_t>{2, 3, 0, 0}));
    // The drive's path was not set here; a drive shows up on path 2 with its device id as the
    // target.
    EXPECT_EQ(Address(5), (std::vector<uint8_t>{0, 2, 8, 0}));
    EXPECT_EQ(Address(0), (std::vector<uint8_t>{0, 0, 0, 0}));
    for (uint32_t gap : {1u, 2u, 4u, 6u, 8u}) EXPECT_EQ(Open(gap, kRead), nullptr) << gap;

    EXPECT_EQ(Vpd83(7), Vpd83(3)) << "two paths, one volume";
    auto driveId = Vpd83(5);
    qx::plat::Handle p = OpenPort(0);
    auto b = BuildScsi({.command = 4, .target = 8, .cdb = Inquiry(0x83, 96), .dataLength = 96});
    ASSERT_TRUE(SimFixture::Send(p, b));
    EXPECT_EQ(Bytes(driveId, 0, FrameLength(b)), Bytes(simtest::Data(b), 0, FrameLength(b)));
    auto bootId = Vpd83(0);
    EXPECT_EQ(bootId[1], 0x83);
    EXPECT_EQ(bootId[5] & 0x0F, 3);
    // The first 8 identifier bytes are compared, and they must already differ between the
    // standalone disk and the volume.
    EXPECT_NE(Bytes(bootId, 8, 8), Bytes(Vpd83(7), 8, 8));

    const auto listed = sys->HostDisks();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].number, 0u);
    EXPECT_EQ(listed[3].number, 7u);
    // The sector size was not set on this entry; it comes from the 4096-byte drives under its
    // volume.
    EXPECT_EQ(listed[3].sectorSize, 4096u);
    EXPECT_THROW(sys->SetHostDisks({boot, boot}), std::invalid_argument);
}

TEST_F(SimHostDisk, DiskFollowsItsVolume) {
    // SetHostDisks is not called in this test, so the table follows the model. The new target 9 on
    // port 2 sorts last and takes number 3 without moving the existing disks.
    EXPECT_EQ(Address(3), std::vector<uint8_t>{});
    sys->At(2)->Edit([](qx::sim::FirmwareState& fw) {
        auto& p = fw.Model();
        p.drives.push_back(MakeDrive(6, 4096, 1u << 20));
        p.drives.push_back(MakeDrive(7, 4096, 1u << 20));
        p.volumes.push_back(MakeVolume(9, {6, 7}));
        p.Place();
    });
    EXPECT_EQ(Address(3), (std::vector<uint8_t>{2, 0, 9, 0}));
    // An open handle whose volume goes is refused from then on.
    qx::plat::Handle h = Open(3, kRead);
    ASSERT_NE(h, nullptr);
    sys->At(2)->Edit([](qx::sim::FirmwareState& fw) { fw.Model().volumes.pop_back(); });
    std::vector<uint8_t> a(8);
    uint32_t ret = 0;
    // The handle was opened while the volume existed, but the volume is looked up again on each
    // request, so the call now fails with 2, the same error as opening a missing disk.
    EXPECT_FALSE(qx::plat::DeviceIoControl(h, kGetAddress, nullptr, 0, a.data(), 8, &ret));
    EXPECT_EQ(qx::plat::LastError(), 2u);
}

TEST_F(SimHostDisk, Faults) {
    // With virtual time on, SleepMs moves the clock without a real wait, so the 3000 ms limit can
    // be tested to the millisecond: still missing at 2999, present at 3000.
    qx::plat::testing::SetVirtualTime(true);
    HostDisk late = HostDisk::OfVolume(0, 0, 0);
    late.visibleAfterMs = 3000;
    HostDisk locked = HostDisk::OfVolume(1, 0, 3);
    locked.openError = 5;
    HostDisk noId = HostDisk::OfVolume(2, 2, 0);
    noId.identifierCheckCondition = true;
    // A start sector and a count, so sectors 34 and 35 cannot be read.
    noId.unreadable = {{34, 2}};
    sys->SetHostDisks({late, locked, noId});

    EXPECT_EQ(Open(0, kRead), nullptr);
    EXPECT_EQ(qx::plat::LastError(), 2u);
    qx::plat::SleepMs(2999);
    EXPECT_EQ(Open(0, kRead), nullptr);
    qx::plat::SleepMs(1);
    EXPECT_NE(Open(0, kRead), nullptr) << "visible once its time has come";

    EXPECT_EQ(Open(1, kRead), nullptr);
    EXPECT_EQ(qx::plat::LastError(), 5u);

    qx::plat::Handle h = Open(2);
    ASSERT_NE(h, nullptr);
    Request id(Inquiry(0x83, 96), 96);
    ASSERT_TRUE(Send(h, id));
    EXPECT_EQ(id.Status(), 0x02);
    EXPECT_EQ(id.Transferred(), 0u);
    EXPECT_EQ(id.Data()[1], 0) << "no page came back";
    Request stdInq(Inquiry(0, 36), 36);
    ASSERT_TRUE(Send(h, stdInq));
    EXPECT_EQ(stdInq.Status(), 0) << "only the identifier inquiry fails";

    struct Case {
        uint64_t sector;
        uint32_t count;
        bool ok;
    };
    // A read fails as a whole if it touches a bad sector: 30+4 ends at 33 and passes, 30+5 reaches
    // 34 and fails, and 33+8 fails although it starts and ends on good sectors.
    const Case reads[] = {{0, 8, true}, {30, 4, true}, {30, 5, false}, {35, 1, false}, {36, 1, true}, {33, 8, false}};
    for (const Case& c : reads) {
        std::vector<uint8_t> buf(size_t(c.count) * 4096);
        uint32_t got = 0;
        EXPECT_EQ(qx::plat::DeviceReadAt(h, c.sector * 4096, buf.data(), uint32_t(buf.size()), &got), c.ok)
            << c.sector << "+" << c.count;
        if (!c.ok) {
            EXPECT_EQ(qx::plat::LastError(), 23u);
        }
    }
}

}  // namespace

namespace {

using namespace simtest;

// The progress record's byte 0 holds state bits (bit 2: initialising), so a
// target id must never land there.
TEST_F(SimPortFixture, ProgressRecordKeepsTheTargetIdOutOfTheStateByte) {
    auto& c = sys->AddHardwareRaid(0);
    auto& p = c.Firmware().Model();
    struct Case {
        uint8_t target;
        uint32_t activity;
        uint8_t byte0;
    };
    // Target 4 is the telling case: its id has bit 2 set, so an id written to byte 0 would look
    // like an initialisation. For target 13 the activity is 0x5, of which only the 0x4 shows up in
    // byte 0.
    const Case cases[] = {
        {0, 0, 0x00},
        {4, 0, 0x00},          // bit 2 of the id
        {7, 0x2, 0x00},        // background initialisation leaves the data readable
        {12, 0x4, 0x04},       // initialisation
        {13, 0x1 | 0x4, 0x04}, // check and initialisation
        {255, 0x8, 0x00},
    };
    uint16_t drive = 8;
    for (const Case& k : cases) {
        p.drives.push_back(MakeDrive(drive));
        qx::sim::Volume v = MakeVolume(k.target, {drive});
        // Each volume sits on a single drive, so the mirror level set by MakeVolume is replaced by
        // 0.
        v.raidLevel = 0;
        v.activity = k.activity;
        p.volumes.push_back(v);
        ++drive;
    }
    p.Place();
    h = OpenPort(0);
    ASSERT_NE(h, nullptr);
    // Reading starts once all six volumes exist, so each request has to pick its record by the
    // target id it sends. Byte 1 returns that id, and the word at 4 carries the full activity
    // mask.
    for (const Case& k : cases) {
        auto prg = Read(0x03080000, 36, {k.target});
        EXPECT_EQ(prg[0], k.byte0) << int(k.target);
        EXPECT_EQ(prg[1], k.target);
        EXPECT_EQ(Rd32(prg, 4), k.activity);
    }
}

}  // namespace
