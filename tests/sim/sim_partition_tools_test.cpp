// The simulator's own MBR and GPT images, held against util-linux sfdisk
// (`--json`) and gdisk's sgdisk (`-v`), and tables those tools wrote read
// back through a simulated disk backed by their file. Linux only; a missing
// tool fails (fdisk and gdisk are in the native package set).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_devices_fixture.h"
#include "support/run_tool.h"

namespace {

using namespace simtest;
using qx::sim::GptEntry;
using qx::sim::HostDisk;
using qx::sim::MbrEntry;
using qx::sim::PartitionTable;

constexpr uint32_t kRead = 0x80000000u;

// A text that does not parse is recorded as a failure and turned into the all-zero Guid, so the
// caller runs on. Used on the tool's output too, which makes type comparisons byte for byte and
// independent of letter case.
qx::sim::Guid G(const char* text) {
    auto g = qx::sim::ParseGuid(text);
    EXPECT_TRUE(g.has_value()) << text;
    return g.value_or(qx::sim::Guid{});
}

const char* kEsp = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char* kMsr = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
const char* kBasic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const char* kLinux = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
// On disk this type begins with a zero byte (the first field is little-endian).
const char* kZeroLead = "5A3B2C00-1D2E-4F30-8142-536475869708";

class SimPartitionTools : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time in separate
        // directories. A parameterised name holds a slash, as in
        // "GptAgreesWithSfdiskAndSgdiskFindsNoProblem/windows", so the path can be nested and
        // needs create_directories.
        dir_ = std::filesystem::temp_directory_path() /
               ("qx_parts_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::filesystem::remove_all(dir_, ec);
    }
    // Writes the image to a sparse file of the disk's size.
    std::string Save(const qx::sim::SparseImage& img, uint32_t sectorSize, uint64_t sectors, const char* name) {
        const std::string path = (dir_ / name).string();
        {
            // Opening for both reading and writing does not create a file, so an empty one is made
            // here and closed by the scope before it is resized.
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
        }
        // Sets the full disk size before any data is written: what the image never wrote stays a
        // hole that reads as zeros, and the tools find the backup structures relative to the true
        // end.
        std::filesystem::resize_file(path, sectorSize * sectors);
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        std::vector<uint8_t> chunk(qx::sim::SparseImage::kChunk);
        for (uint64_t off : img.WrittenOffsets()) {
            img.Read(off, chunk);
            f.seekp(std::streamoff(off));
            f.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size()));
        }
        return path;
    }
    // Returns the object under "partitiontable". Unparsable output or a missing key is reported
    // together with what the tool printed, and the caller gets a null value instead.
    static nlohmann::json Sfdisk(const std::string& path) {
        const std::string out = qxtest::RunTool("sfdisk --json " + path);
        try {
            return nlohmann::json::parse(out).at("partitiontable");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << out;
            return {};
        }
    }

    std::filesystem::path dir_;
};

TEST_F(SimPartitionTools, MbrAgreesWithSfdisk) {
    PartitionTable t;
    // The partitions touch: 2048 + 40960 = 43008 and 43008 + 20480 = 63488. The last has 2047
    // sectors and ends at sector 65534, one short of the disk's last sector.
    t.mbr = {MbrEntry{0x07, true, 2048, 40960}, MbrEntry{0x00, false, 0, 0},  // slot 1 empty
             MbrEntry{0x0C, false, 43008, 20480}, MbrEntry{0x83, false, 63488, 65536 - 63488 - 1}};
    const uint64_t sectors = 65536;
    auto img = qx::sim::WritePartitionTable(t, 512, sectors);
    auto table = Sfdisk(Save(*img, 512, sectors, "mbr.img"));
    EXPECT_EQ(table.value("label", ""), "dos");
    // The table above sets no disk signature, so this is the value an image gets by default.
    EXPECT_EQ(table.value("id", ""), "0x51585349");
    const auto& parts = table.at("partitions");
    // The empty slot is not listed, so four entries give three partitions. The assertion stops the
    // test before the loop indexes a shorter list.
    ASSERT_EQ(parts.size(), 3u);
    struct Want {
        uint64_t start, size;
        const char* type;
        bool boot;
    };
    // The tool prints MBR types as lower-case hexadecimal without prefix or leading zero: 0x07 is
    // "7" and 0x0C is "c".
    const Want want[] = {{2048, 40960, "7", true}, {43008, 20480, "c", false}, {63488, 65536 - 63488 - 1, "83", false}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(parts[i].value("start", 0ull), want[i].start) << i;
        EXPECT_EQ(parts[i].value("size", 0ull), want[i].size) << i;
        EXPECT_EQ(parts[i].value("type", ""), want[i].type) << i;
        // The key is left out for a partition that is not bootable, hence the default of false.
        EXPECT_EQ(parts[i].value("bootable", false), want[i].boot) << i;
    }
    // Offsets of the published layout, independent of the writer.
    std::vector<uint8_t> b0(512);
    img->Read(0, b0);
    // Four entries of 16 bytes start at 446, 462, 478 and 494. Within an entry the boot flag is at
    // 0, the type at 4, the first sector at 8 and the sector count at 12; the signature follows at
    // 510.
    EXPECT_EQ(b0[446], 0x80);
    EXPECT_EQ(b0[446 + 4], 0x07);
    EXPECT_EQ(Rd32(b0, 446 + 8), 2048u);
    EXPECT_EQ(Rd32(b0, 462 + 12), 0u) << "slot 1 stays empty";
    EXPECT_EQ(b0[478 + 4], 0x0C);
    EXPECT_EQ(Rd16(b0, 510), 0xAA55);
}

struct GptCase {
    const char* name;
    uint32_t sectorSize;
    uint64_t sectors;
    uint32_t entryCount;
    uint64_t entryLba;
    std::vector<GptEntry> entries;
    // Slot of the entry with the same index; when empty, entry i goes to slot i.
    std::vector<uint32_t> slots;
};

class SimGptTools : public SimPartitionTools, public ::testing::WithParamInterface<GptCase> {};

// Checks one image twice: through the tools, which judge the table as a whole, and by reading
// fields at fixed offsets, which also covers the sector size the tools are not asked about.
TEST_P(SimGptTools, GptAgreesWithSfdiskAndSgdiskFindsNoProblem) {
    const GptCase& c = GetParam();
    PartitionTable t;
    t.style = PartitionTable::Style::Gpt;
    t.gpt = c.entries;
    t.gptSlots = c.slots;
    t.gptEntryCount = c.entryCount;
    t.gptEntryLba = c.entryLba;
    auto img = qx::sim::WritePartitionTable(t, c.sectorSize, c.sectors);
    const std::string path = Save(*img, c.sectorSize, c.sectors, "gpt.img");

    // The tools read image files in 512-byte sectors; a 4096-byte disk is
    // checked at the offsets alone.
    if (c.sectorSize == 512) {
        auto table = Sfdisk(path);
        EXPECT_EQ(table.value("label", ""), "gpt");
        const auto& parts = table.at("partitions");
        ASSERT_EQ(parts.size(), c.entries.size());
        // sfdisk lists by slot; the cases give entries in slot order.
        for (size_t i = 0; i < c.entries.size(); ++i) {
            const GptEntry& e = c.entries[i];
            EXPECT_EQ(parts[i].value("start", 0ull), e.first) << i;
            // The last sector is inclusive, so 2048 to 206847 makes 204800 sectors.
            EXPECT_EQ(parts[i].value("size", 0ull), e.last - e.first + 1) << i;
            EXPECT_EQ(G(parts[i].value("type", "").c_str()), e.type) << i;
            if (!e.name.empty()) {
                EXPECT_EQ(parts[i].value("name", ""), e.name) << i;
            }
        }
        // Both headers, both arrays, their checksums and the protective MBR.
        const std::string v = qxtest::RunTool("sgdisk -v " + path);
        EXPECT_NE(v.find("No problems found"), std::string::npos) << v;
    }
    // The header where the published layout puts it.
    std::vector<uint8_t> hdr(92);
    // The primary header is in sector 1, which starts at byte 512 or 4096 depending on the sector
    // size.
    img->Read(c.sectorSize, hdr);
    EXPECT_EQ(std::string(hdr.begin(), hdr.begin() + 8), "EFI PART");
    EXPECT_EQ(Rd64(hdr, 72), c.entryLba);
    EXPECT_EQ(Rd32(hdr, 80), c.entryCount);
    EXPECT_EQ(Rd32(hdr, 84), 128u);
    // The backup header in the last sector points back at the primary.
    img->Read((c.sectors - 1) * c.sectorSize, hdr);
    EXPECT_EQ(std::string(hdr.begin(), hdr.begin() + 8), "EFI PART");
    // A header holds its own sector at offset 24 and that of its counterpart at 32, so the two
    // values are swapped between primary and backup.
    EXPECT_EQ(Rd64(hdr, 24), c.sectors - 1);
    EXPECT_EQ(Rd64(hdr, 32), 1u);
    // Each entry in its slot.
    for (size_t i = 0; i < c.entries.size(); ++i) {
        const uint64_t slot = c.slots.empty() ? i : c.slots[i];
        std::vector<uint8_t> e(128);
        // With the array at sector 64, slot 200 is at 64 * 512 + 200 * 128 = 58368. Empty slots
        // still take up their 128 bytes.
        img->Read(c.entryLba * c.sectorSize + slot * 128, e);
        // The type is the entry's first 16 bytes. Comparing them raw shows that a type with a
        // leading zero byte is stored like the others and not taken for an empty slot.
        EXPECT_EQ(Bytes(e, 0, 16), std::vector<uint8_t>(c.entries[i].type.begin(), c.entries[i].type.end())) << i;
        EXPECT_EQ(Rd64(e, 32), c.entries[i].first) << i;
    }
}

std::vector<GptEntry> Entries(std::initializer_list<std::tuple<const char*, uint64_t, uint64_t, const char*>> list) {
    std::vector<GptEntry> v;
    for (const auto& [type, first, last, name] : list) {
        GptEntry e;
        e.type = G(type);
        e.first = first;
        e.last = last;
        e.name = name;
        v.push_back(e);
    }
    return v;
}

// The first case fills the disk to its last usable sector: 128 entries of 128 bytes take 32
// sectors, the backup header one more, so partitions end at sectors - 34. The second has 256
// entries in sectors 64 to 127, with unused slots between the three used ones. The third needs
// just 4 sectors for its array, as its sectors hold 4096 bytes. The names may contain letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Tables, SimGptTools,
    ::testing::Values(
        GptCase{"windows", 512, 1u << 20, 128, 2,
                Entries({{kEsp, 2048, 206847, "EFI system partition"},
                         {kMsr, 206848, 239615, "Microsoft reserved partition"},
                         {kBasic, 239616, (1u << 20) - 34, "Basic data partition"}}),
                {}},
        GptCase{"moved_array_many_slots_holes", 512, 262144, 256, 64,
                Entries({{kLinux, 4096, 8191, "root"}, {kZeroLead, 8192, 12287, "zero-led"},
                         {kBasic, 12288, 16383, "late slot"}}),
                {0, 5, 200}},
        GptCase{"four_k_sectors", 4096, 32768, 128, 2,
                Entries({{kEsp, 256, 25855, ""}, {kZeroLead, 25856, 32000, "data"}}), {}}),
    [](const ::testing::TestParamInfo<GptCase>& i) { return std::string(i.param.name); });

TEST_F(SimPartitionTools, WriterRefusesTablesThatCannotBe) {
    struct Case {
        const char* what;
        PartitionTable t;
        uint64_t sectors;
    };
    auto gpt = [](std::vector<GptEntry> e) {
        PartitionTable t;
        t.style = PartitionTable::Style::Gpt;
        t.gpt = std::move(e);
        return t;
    };
    PartitionTable five;
    five.mbr.resize(5, MbrEntry{0x07, false, 2048, 8});
    PartitionTable past;
    // Starts inside the disk but runs to sector 102048, past the 65536 the case gives.
    past.mbr = {MbrEntry{0x07, false, 2048, 100000}};
    PartitionTable badSize = gpt({});
    // 192 lies between the permitted sizes 128 and 256.
    badSize.gptEntrySize = 192;
    // Each table breaks one rule. Sector 10 lies within an array of 128 entries that starts at
    // sector 2, 65535 is the sector of the backup header, and 4095 belongs to both neighbours
    // because ends are inclusive. Two such arrays, two headers and the MBR need 67 sectors, more
    // than 60.
    const Case cases[] = {
        {"five MBR entries", five, 65536},
        {"MBR entry past the end", past, 65536},
        {"GPT entry in the header's sectors", gpt(Entries({{kLinux, 10, 4000, ""}})), 65536},
        {"GPT entry over the backup array", gpt(Entries({{kLinux, 2048, 65535, ""}})), 65536},
        {"overlapping GPT entries", gpt(Entries({{kLinux, 2048, 4095, ""}, {kLinux, 4095, 8191, ""}})), 65536},
        {"entry size not 128 * 2^n", badSize, 65536},
        {"disk too small", gpt({}), 60},
    };
    for (const Case& c : cases) EXPECT_THROW(qx::sim::WritePartitionTable(c.t, 512, c.sectors), std::invalid_argument) << c.what;
    // Refused in turn: a last group one digit short, a separator that is not a dash, and a letter
    // outside the hexadecimal digits. Lower case is accepted; the first three groups are stored
    // with their bytes reversed, the last two as written.
    EXPECT_FALSE(qx::sim::ParseGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93").has_value());
    EXPECT_FALSE(qx::sim::ParseGuid("C12A7328xF81F-11D2-BA4B-00A0C93EC93B").has_value());
    EXPECT_FALSE(qx::sim::ParseGuid("G12A7328-F81F-11D2-BA4B-00A0C93EC93B").has_value());
    EXPECT_EQ(G("c12a7328-f81f-11d2-ba4b-00a0c93ec93b"),
              (qx::sim::Guid{0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}));
}

// A table sfdisk wrote into a file, read through a simulated disk that the
// file backs: the disk reads what the file holds, sector for sector, and is
// as large as the file.
class SimImageFileDisk : public SimPartitionTools {
protected:
    void SetUp() override {
        SimPartitionTools::SetUp();
        // The backend is handed over as a plain pointer, so sys has to stay alive for as long as
        // it is installed.
        qx::plat::InstallDeviceBackend(sys.get());
    }
    void TearDown() override {
        // Uninstalled while sys still exists, as the member is destroyed after this method.
        qx::plat::InstallDeviceBackend(nullptr);
        SimPartitionTools::TearDown();
    }
    std::shared_ptr<qx::sim::System> sys = std::make_shared<qx::sim::System>();
};

TEST_F(SimImageFileDisk, DiskReadsTheFileOnDemand) {
    const std::string path = (dir_ / "tool.img").string();
    {
        std::ofstream f(path, std::ios::binary);
    }
    std::filesystem::resize_file(path, 32ull << 20);
    // The doubled backslashes leave \n for the shell's printf to expand. The script asks for one
    // partition of 8192 sectors and lets the tool choose its start.
    qxtest::RunTool("printf 'label: gpt\\nsize=8192, type=" + std::string(kLinux) + "\\n' | sfdisk -q " + path);

    HostDisk d = HostDisk::Standalone(4);
    d.imageFile = path;
    sys->SetHostDisks({d});
    auto listed = sys->HostDisks();
    ASSERT_EQ(listed.size(), 1u);
    // The test gives no size, so these 65536 sectors come from the length of the file.
    EXPECT_EQ(listed[0].sectors, (32ull << 20) / 512);

    qx::plat::Handle h = qx::plat::DeviceOpen("\\\\.\\PhysicalDrive4", kRead, 3);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> hdr(512);
    uint32_t got = 0;
    ASSERT_TRUE(qx::plat::DeviceReadAt(h, 512, hdr.data(), 512, &got));
    EXPECT_EQ(std::string(hdr.begin(), hdr.begin() + 8), "EFI PART");
    // Reads the same sector past the simulator, so the comparison covers all 512 bytes and not
    // just the signature.
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> want(512);
    f.seekg(512);
    f.read(reinterpret_cast<char*>(want.data()), 512);
    EXPECT_EQ(hdr, want);
    // The last sector reads; one more does not.
    const uint64_t last = (32ull << 20) - 512;
    EXPECT_TRUE(qx::plat::DeviceReadAt(h, last, hdr.data(), 512, &got));
    EXPECT_EQ(std::string(hdr.begin(), hdr.begin() + 8), "EFI PART") << "the backup header";
    EXPECT_FALSE(qx::plat::DeviceReadAt(h, last + 512, hdr.data(), 512, &got));
    EXPECT_EQ(qx::plat::LastError(), 27u);
    qx::plat::CloseHandle(h);

    // The file goes: so does the disk.
    std::filesystem::remove(path);
    // The disk list was not set again, so the file's presence is looked up when the disks are
    // listed.
    EXPECT_TRUE(sys->HostDisks().empty());
}

}  // namespace
