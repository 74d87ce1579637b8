// Views served from the model, and the host's disks as a scenario describes
// them: partition tables on volumes, explicit disk tables, image files and
// faults. Offsets of the view list: u32 count at 4, 144-byte views from 8,
// the volume's target id at 65 of a view, its identification page at 72.
#include "sim_devices_fixture.h"

#include <filesystem>
#include <fstream>
#include <set>

#include "qxplat/testing.h"
#include "qxsim/scenario.h"

namespace {

using namespace simtest;

constexpr uint32_t kRead = 0x80000000u, kWrite = 0x40000000u;

class SimHostScenario : public SimFixture {
protected:
    void TearDown() override {
        SimFixture::TearDown();
        qx::plat::testing::ResetAll();
    }
    // Without err, a failed load is a test failure that prints the loader's message. With err, the
    // caller receives the message and judges the result, which is how the refusal tests use it.
    // The name matters beyond messages: a relative image path is looked up in its directory.
    bool Load(const std::string& text, std::string* err = nullptr, const std::string& name = "host.json") {
        std::string e;
        const bool ok = qx::sim::LoadScenarioText(*sys, text, name, &e);
        if (err) *err = e;
        EXPECT_TRUE(ok || err) << e;
        return ok;
    }
    qx::plat::Handle Open(uint32_t n, uint32_t access = kRead | kWrite) {
        const std::string name = "\\\\.\\PhysicalDrive" + std::to_string(n);
        qx::plat::Handle h = qx::plat::DeviceOpen(name.c_str(), access, 3);
        if (h) opened.push_back(h);
        return h;
    }
    // Reads one whole sector at byte offset lba * size, so size has to be the disk's own sector
    // size: 4096 for disk 11 below. An empty vector means that the open or the read failed, which
    // is how the tests detect an unreadable sector.
    std::vector<uint8_t> Sector(uint32_t disk, uint64_t lba, uint32_t size = 512) {
        qx::plat::Handle h = Open(disk, kRead);
        if (!h) return {};
        std::vector<uint8_t> s(size);
        uint32_t got = 0;
        if (!qx::plat::DeviceReadAt(h, lba * size, s.data(), size, &got)) return {};
        return s;
    }
    // VPD page 0x83 of a disk through the pass-through-direct request.
    std::vector<uint8_t> DiskVpd83(uint32_t disk) {
        qx::plat::Handle h = Open(disk);
        if (!h) return {};
        // One buffer holds the request and both replies: the 56-byte header of the 64-bit request,
        // 32 sense bytes at 60, and 64 data bytes at 92 = 60 + 32.
        std::vector<uint8_t> r(92 + 64, 0);
        Wr16(r, 0, 56);
        r[6] = 6;
        r[7] = 32;
        r[8] = 1;
        Wr32(r, 12, 64);
        // The data pointer refers into r itself and is stored as two little-endian halves at 24
        // and 28, so r must not be resized or moved between here and the call.
        const uint64_t data = reinterpret_cast<uintptr_t>(r.data()) + 92;
        Wr32(r, 24, uint32_t(data));
        Wr32(r, 28, uint32_t(data >> 32));
        Wr32(r, 32, 60);
        const uint8_t cdb[6] = {0x12, 1, 0x83, 0, 64, 0};
        std::copy(cdb, cdb + 6, r.begin() + 36);
        uint32_t n = 0;
        // Success here means the request was carried out, not that the disk accepted the command.
        // A check condition leaves the zero-filled data area as it was, so callers look at byte 1
        // of the page for 0x83.
        EXPECT_TRUE(qx::plat::DeviceIoControl(h, 0x4D014, r.data(), 56, r.data(), uint32_t(r.size()), &n));
        return {r.begin() + 92, r.end()};
    }
    // The reply is a u32 length followed by port, path, target and unit number; the length is
    // dropped, so callers compare {port, path, target, lun}.
    std::vector<uint8_t> Address(uint32_t disk) {
        qx::plat::Handle h = Open(disk, kRead);
        if (!h) return {};
        std::vector<uint8_t> a(8);
        uint32_t n = 0;
        EXPECT_TRUE(qx::plat::DeviceIoControl(h, 0x41018, nullptr, 0, a.data(), 8, &n));
        return {a.begin() + 4, a.end()};
    }
};

// The views are listed as 5 and then 1, so a test can tell the order of the scenario's list from
// the order of the indexes. The volume is hidden, which leaves the views as the host's way to it.
const char* kViews = R"({"ports": [{"port": 1, "class": "hardware",
  "controller": {"views": true, "sasAddress": "0x500A0B2C3D4E9000"},
  "population": {
    "drives": [{"deviceId": 4, "state": "online", "size": "1TB"}, {"deviceId": 5, "state": "online", "size": "1TB"}],
    "volumes": [{"targetId": 2, "raidLevel": 1, "drives": [4, 5], "hidden": true,
                 "partitions": {"style": "mbr", "entries": [{"type": 7, "boot": true, "size": 204800}]}}],
    "views": [{"index": 5, "targetId": 2, "name": "host A"}, {"index": 1, "targetId": 2, "name": "host B"}]}}]})";

TEST_F(SimHostScenario, ViewsAreServedFromTheModelAndShownToTheHost) {
    ASSERT_TRUE(Load(kViews));
    qx::plat::Handle port = OpenPort(1);
    ASSERT_NE(port, nullptr);
    // The first read is one view's worth, as the library's first read is.
    auto first = BuildDcmd({.opcode = 0x030F0A00, .dataLength = 152, .direction = 2});
    ASSERT_TRUE(Send(port, first));
    ASSERT_EQ(FrameStatus(first), 0);
    auto d = Data(first);
    // The count covers the whole list although the buffer has room for one view. A reader learns
    // from it how much to ask for next: 8 + 2 x 144 = 296 bytes.
    EXPECT_EQ(Rd32(d, 4), 2u);
    EXPECT_EQ(d[8 + 65], 2);
    auto whole = BuildDcmd({.opcode = 0x030F0A00, .dataLength = 8 + 2 * 144, .direction = 2});
    ASSERT_TRUE(Send(port, whole));
    auto list = Data(whole);
    EXPECT_EQ(Rd32(list, 0), 8u + 2 * 144);
    std::vector<std::vector<uint8_t>> images;
    for (size_t i = 0; i < 2; ++i) {
        const size_t v = 8 + 144 * i;
        EXPECT_EQ(list[v + 65], 2) << i;
        EXPECT_EQ(list[v + 72 + 1], 0x83) << i;
        EXPECT_EQ(list[v + 72 + 3], 20) << i;
        EXPECT_EQ(list[v + 72 + 5] & 0x0F, 3) << i;
        images.emplace_back(list.begin() + v + 72, list.begin() + v + 72 + 24);
    }
    EXPECT_EQ(Text(list, 8 + 8, 32), "host A");
    // Both views show volume 2, yet each needs an identifier of its own, or a host would take
    // their disks for two paths to one.
    EXPECT_NE(images[0], images[1]);

    // The hidden volume has no disk of its own; its views have one each, in
    // index order: view 1 first, then view 5.
    ASSERT_EQ(sys->HostDisks().size(), 2u);
    EXPECT_EQ(Address(0), (std::vector<uint8_t>{1, 3, 1, 0}));
    EXPECT_EQ(Address(1), (std::vector<uint8_t>{1, 3, 5, 0}));
    // The served list keeps the scenario's order, so images[0] belongs to view 5 and images[1] to
    // view 1. Disk 0 is view 1, which is why the indexes cross here.
    EXPECT_EQ(Bytes(DiskVpd83(0), 0, 24), images[1]);
    EXPECT_EQ(Bytes(DiskVpd83(1), 0, 24), images[0]);
    // What the volume holds is what each view reads.
    for (uint32_t disk : {0u, 1u}) {
        auto mbr = Sector(disk, 0);
        ASSERT_EQ(mbr.size(), 512u);
        EXPECT_EQ(mbr[446], 0x80) << disk;
        EXPECT_EQ(mbr[446 + 4], 0x07) << disk;
        EXPECT_EQ(Rd32(mbr, 446 + 12), 204800u) << disk;
    }
    // Removing the volume takes its views, and their disks, with it.
    std::array<uint8_t, 12> mbox{};
    mbox[0] = 2;
    mbox[2] = 1;  // its sequence number
    auto del = BuildDcmd({.opcode = 0x03090000, .direction = 1, .mbox = mbox});
    ASSERT_TRUE(Send(port, del));
    EXPECT_EQ(FrameStatus(del), 0);
    auto after = BuildDcmd({.opcode = 0x030F0A00, .dataLength = 152, .direction = 2});
    ASSERT_TRUE(Send(port, after));
    EXPECT_EQ(Rd32(Data(after), 4), 0u);
    EXPECT_TRUE(sys->HostDisks().empty());
}

TEST_F(SimHostScenario, ExplicitDiskTable) {
    const auto dir = std::filesystem::temp_directory_path() / ("qx_hostscn_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir);
    {
        std::ofstream f(dir / "boot.img", std::ios::binary);
        std::vector<char> img(1 << 20, 0);
        img[510] = 0x55;
        img[511] = char(0xAA);
        img[4096] = 'Q';
        f.write(img.data(), std::streamsize(img.size()));
    }
    // Disks 2 and 3 are two paths to one volume, 7 is a bare drive with faults, and 11 describes
    // its own geometry. The GPT array is moved from its usual place to sector 40; 256 entries of
    // 128 bytes fill 64 sectors, 40 to 103, well before the first partition at 2048.
    const std::string text = R"({"ports": [
  {"port": 0, "class": "hardware",
   "population": {
     "drives": [{"deviceId": 8, "state": "online", "size": "100GB"}, {"deviceId": 9, "state": "online", "size": "100GB"},
                {"deviceId": 15, "size": "960GB"}],
     "volumes": [{"targetId": 0, "raidLevel": 1, "drives": [8, 9],
                  "partitions": {"style": "gpt", "entryCount": 256, "entryLba": 40,
                                 "entries": [{"type": "esp", "start": 2048, "size": 204800, "name": "EFI", "slot": 0},
                                             {"type": "5A3B2C00-1D2E-4F30-8142-536475869708", "start": 206848, "size": 8192, "slot": 200}]}}]}}],
 "hostDisks": [
   {"number": 0, "image": "boot.img"},
   {"number": 3, "port": 0, "volume": 0, "path": 1},
   {"number": 2, "port": 0, "volume": 0, "path": 2, "visibleAfterMs": 2000},
   {"number": 7, "port": 0, "drive": 15, "identifierCheckCondition": true, "unreadable": [{"first": 0}]},
   {"number": 9, "openError": "access-denied", "wwn": "0x5000000000000009"},
   {"number": 11, "sectorSize": 4096, "sectors": 4096,
    "partitions": {"style": "mbr", "entries": [{"type": 131, "start": 256, "size": 1024}]}}
 ]})";
    // Under virtual time the 2000 ms wait below advances the clock instead of delaying the test.
    qx::plat::testing::SetVirtualTime(true);
    ASSERT_TRUE(Load(text, nullptr, (dir / "host.json").string()));

    auto boot = Sector(0, 8);
    ASSERT_EQ(boot.size(), 512u);
    EXPECT_EQ(boot[0], 'Q') << "the image file, relative to the scenario's directory";
    EXPECT_EQ(Address(3), (std::vector<uint8_t>{0, 1, 0, 0}));
    EXPECT_EQ(Open(2, kRead), nullptr) << "not visible yet";
    qx::plat::SleepMs(2000);
    EXPECT_EQ(Address(2), (std::vector<uint8_t>{0, 2, 0, 0}));
    // Unlike two views, two paths to a volume must give the same identifier.
    EXPECT_EQ(DiskVpd83(2), DiskVpd83(3)) << "two paths";
    // The volume's GPT, read through either path: header at 1 naming the moved array.
    for (uint32_t disk : {2u, 3u}) {
        auto hdr = Sector(disk, 1);
        ASSERT_EQ(hdr.size(), 512u);
        EXPECT_EQ(std::string(hdr.begin(), hdr.begin() + 8), "EFI PART");
        EXPECT_EQ(Rd64(hdr, 72), 40u);
        EXPECT_EQ(Rd32(hdr, 80), 256u);
        // Slot 200 begins 200 x 128 = 25600 bytes into the array, which is 50 sectors on, so it
        // lies in sector 90 at offset 0.
        auto slot200 = Sector(disk, 40 + 200 * 128 / 512);
        // A GUID's first field is stored little-endian, so 5A3B2C00 becomes 00 2C 3B 5A. A reader
        // that judged a slot by its first byte would take this one for empty.
        EXPECT_EQ(slot200[(200 * 128) % 512], 0x00) << "the type's first byte on disk is zero";
        EXPECT_EQ(slot200[(200 * 128) % 512 + 1], 0x2C);
        EXPECT_EQ(Rd64(slot200, (200 * 128) % 512 + 32), 206848u);
    }
    EXPECT_TRUE(Sector(7, 0).empty()) << "sector 0 of disk 7 is unreadable";
    EXPECT_EQ(DiskVpd83(7)[1], 0) << "the identifier inquiry fails";
    EXPECT_EQ(Open(9, kRead), nullptr);
    // This is the Windows access-denied code; it has to be read before another platform call can
    // replace it.
    EXPECT_EQ(qx::plat::LastError(), 5u);
    auto mbr = Sector(11, 0, 4096);
    ASSERT_EQ(mbr.size(), 4096u);
    EXPECT_EQ(mbr[446 + 4], 131);
    EXPECT_EQ(Rd32(mbr, 446 + 8), 256u);
    for (uint32_t gap : {1u, 4u, 5u, 6u, 8u, 10u}) EXPECT_EQ(Open(gap, kRead), nullptr) << gap;
    // With an error code the cleanup reports failure without throwing, and a leftover directory
    // does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST_F(SimHostScenario, RefusedDiskDescriptions) {
    struct Case {
        const char* disks;
        const char* says;
    };
    // Each case adds one fault to a description over port 0, volume 0 and drive 8, and the text
    // looked for is part of the message. In the GPT case start 1 is the header's own sector; esp0
    // is neither the short name esp nor a GUID.
    const Case cases[] = {
        {R"([{"number": 1, "port": 0, "volume": 9}])", "hostDisks[0].volume: no volume with target id 9"},
        {R"([{"number": 1, "port": 4, "volume": 0}])", "hostDisks[0].port: no controller with a population on port 4"},
        {R"([{"number": 1}, {"number": 1}])", "hostDisks[1].number: disk number used twice"},
        {R"([{"number": 1, "port": 0, "volume": 0, "drive": 8}])", "a disk shows one volume, drive or view"},
        {R"([{"number": 1, "image": "no-such.img"}])", "hostDisks[0].image: no such file"},
        {R"([{"number": 1, "sectorSize": 1000}])", "hostDisks[0].sectorSize: a power of two"},
        {R"([{"number": 1, "partitions": {"style": "gpt", "entries": [{"type": "esp", "start": 1, "size": 10}]}}])",
         "GPT entry outside the usable sectors"},
        {R"([{"number": 1, "partitions": {"style": "gpt", "entries": [{"type": "esp0", "start": 2048, "size": 10}]}}])",
         "hostDisks[0].partitions.entries[0].type: not a GUID"},
        {R"([{"number": 1, "partitions": {"style": "apm"}}])", "hostDisks[0].partitions.style"},
        {R"([{"number": 1, "port": 0, "volume": 0, "partitions": {"entries": []}}])", "takes partitions with sectorSize and sectors"},
        {R"([{"number": 1, "unreadable": [{"first": 3, "count": 0}]}])", "hostDisks[0].unreadable[0].count: at least one sector"},
        {R"([{"number": 1, "speed": 3}])", "hostDisks[0].speed: unknown field"},
    };
    for (const Case& c : cases) {
        const std::string text = std::string(R"({"ports": [{"port": 0, "class": "hardware", "population": {
            "drives": [{"deviceId": 8, "state": "online", "size": "100GB"}],
            "volumes": [{"targetId": 0, "raidLevel": 0, "drives": [8]}]}}], "hostDisks": )") + c.disks + "}";
        std::string err;
        EXPECT_FALSE(Load(text, &err)) << c.disks;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    std::string err;
    EXPECT_FALSE(Load(R"({"ports": [{"port": 0, "class": "hardware", "population": {
        "drives": [{"deviceId": 8, "state": "online", "size": "100GB"}],
        "volumes": [{"targetId": 0, "raidLevel": 0, "drives": [8]}],
        "views": [{"index": 0, "targetId": 3}]}}]})", &err));
    EXPECT_NE(err.find("views[0].targetId: no volume with target id 3"), std::string::npos) << err;
}

TEST_F(SimHostScenario, BuiltInSystemGivesEveryVolumeItsOwnIdentifier) {
    std::string err;
    ASSERT_TRUE(qx::sim::LoadScenarioText(*sys, qx::sim::DefaultScenarioText(), qx::sim::kDefaultScenarioName, &err)) << err;
    const auto disks = sys->HostDisks();
    ASSERT_GE(disks.size(), 3u);
    std::set<uint32_t> ports;
    std::set<std::vector<uint8_t>> ids;
    for (const auto& d : disks) {
        ports.insert(d.port);
        auto page = DiskVpd83(d.number);
        ASSERT_EQ(page[1], 0x83);
        // Compares the header plus the announced length, 4 + 20 = 24 bytes for a page like those
        // above, leaving out the padding. The insert reports false when the same bytes are already
        // in the set.
        EXPECT_TRUE(ids.insert(Bytes(page, 0, 4 + page[3])).second) << "disk " << d.number << " repeats an identifier";
    }
    // With two ports or more, target ids can repeat, so identifiers built from the target alone
    // would collide.
    EXPECT_GE(ports.size(), 2u) << "volumes of two boards, target 0 on each";
}

}  // namespace
