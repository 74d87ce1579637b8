// System command 8: partition tables on the host disk of a volume, written
// here at the literal offsets of the published MBR and GPT layouts.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace qxhost {
namespace {

using Guid = std::array<uint8_t, 16>;
// On-disk byte order.
constexpr Guid kEsp = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
// The one type the listing is expected to drop: a partition of this type takes up a slot on disk,
// but no entry comes back for it.
constexpr Guid kMsr = {0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D, 0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE};
constexpr Guid kBasicData = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                             0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
// A type whose GUID begins with a zero byte (00000000-... is not all zero).
constexpr Guid kZeroLed = {0x00, 0x11, 0x22, 0x00, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Both block numbers are inclusive, so a partition holds end - start + 1 blocks: 2048 to 206847 is
// 204800.
struct GptPart {
    Guid type;
    uint64_t start, end;
    uint32_t slot;  // index in the entry array
};

// Builds a disk's contents field by field. Copies of an Image share one SparseImage through the
// pointer, so a write through one of them shows in the others and in a host disk that was given
// `bytes`.
struct Image {
    uint32_t blockSize = 512;
    std::shared_ptr<qx::sim::SparseImage> bytes = std::make_shared<qx::sim::SparseImage>();

    // Writes the low `width` bytes of `v`, least significant first: 2048 in four bytes becomes 00
    // 08 00 00. The width must not exceed 8, since a larger one would shift a 64-bit value by 64
    // bits or more.
    void Put(uint64_t off, uint64_t v, size_t width) {
        std::vector<uint8_t> b(width);
        for (size_t i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
        bytes->Write(off, b);
    }
    void PutBytes(uint64_t off, const uint8_t* p, size_t n) { bytes->Write(off, std::vector<uint8_t>(p, p + n)); }
    // Read as a little-endian 16-bit value the two bytes are 0xAA55. It is separate from Mbr() so
    // that a test can write entries without making block 0 a valid table.
    void Signature() {
        Put(510, 0x55, 1);
        Put(511, 0xAA, 1);
    }
    // Slots run from 0 to 3: slot 3 starts at 494 and ends at 510, right where the signature
    // begins. Each entry gets the same starting sector, 2048, so several entries overlap; the
    // record carries only sizes, which is all the tests compare.
    void Mbr(int slot, uint8_t status, uint8_t type, uint32_t sectors) {
        const uint64_t e = 446 + 16 * static_cast<uint64_t>(slot);
        Put(e, status, 1);
        Put(e + 4, type, 1);
        Put(e + 8, 2048, 4);
        Put(e + 12, sectors, 4);
    }
    // Writes a protective MBR, the header in block 1 and the given entries. Set `blockSize`
    // beforehand, because the header and array offsets are computed from it. Only the header
    // fields below are filled in, not its checksums, so a case that expects success also expects
    // the library to do without them.
    void Gpt(const std::vector<GptPart>& parts, uint64_t arrayLba = 2, uint32_t entries = 128,
             uint32_t entrySize = 128) {
        Signature();
        // Type 0xEE marks the MBR as protective, which is what tells a reader to look for a GPT;
        // the sector count is the largest the field can hold.
        Mbr(0, 0, 0xEE, 0xFFFFFFFF);
        const uint64_t h = blockSize;
        const char sig[] = "EFI PART";
        // Eight bytes leave out the string's terminating zero.
        PutBytes(h, reinterpret_cast<const uint8_t*>(sig), 8);
        Put(h + 72, arrayLba, 8);
        Put(h + 80, entries, 4);
        Put(h + 84, entrySize, 4);
        for (const GptPart& p : parts) {
            // With 512-byte blocks, array block 2 and 128-byte entries, slot 8 lands at 1024 +
            // 1024 = 2048, the start of block 4. The slot is widened first so that the product is
            // computed in 64 bits.
            const uint64_t e = arrayLba * blockSize + uint64_t{p.slot} * entrySize;
            PutBytes(e, p.type.data(), 16);
            Put(e + 32, p.start, 8);
            Put(e + 40, p.end, 8);
        }
    }
};

// QX_PARTITION_INFO read at its offsets: style at 0, count at 4, 112-byte
// entries from 8.
struct Part {
    // The flag means the EFI system partition on a GPT disk and the active partition on an MBR
    // disk. The type is the MBR type byte, or 0xEE for every GPT entry.
    uint8_t flag, type;
    // The size in MiB is rounded down, so 1000 blocks of 512 bytes give 0.
    uint64_t blocks, mib;
    Guid guid;
    std::string path;
    bool operator==(const Part& o) const {
        return flag == o.flag && type == o.type && blocks == o.blocks && mib == o.mib && guid == o.guid &&
               path == o.path;
    }
};
// Lets a failed comparison print readable entries. The casts to int keep the byte fields from
// being printed as characters. Only the first GUID byte is shown, so two entries that differ later
// in the GUID print alike.
std::ostream& operator<<(std::ostream& os, const Part& p) {
    return os << "{flag " << int(p.flag) << " type 0x" << std::hex << int(p.type) << std::dec << " " << p.blocks
              << " blocks " << p.mib << " MiB guid[0] " << int(p.guid[0]) << " '" << p.path << "'}";
}

// `count` is what the record claims and `parts` is what could be read from the buffer, so the two
// can differ; some tests check both.
struct Info {
    uint32_t style = 0xFFFFFFFF, count = 0xFFFFFFFF;
    std::vector<Part> parts;
};

// Needs a buffer that holds at least the 8-byte header; the tests that pass a shorter one compare
// its raw bytes instead.
Info Parse(const std::vector<uint8_t>& b) {
    Info in;
    in.style = static_cast<uint32_t>(GetLe(b, 0, 4));
    in.count = static_cast<uint32_t>(GetLe(b, 4, 4));
    // The second condition stops at the last entry that fits whole, whatever the count says: a
    // 120-byte buffer yields at most one entry, as 8 + 112 = 120.
    for (uint32_t i = 0; i < in.count && 8 + 112 * size_t{i + 1} <= b.size(); ++i) {
        const size_t e = 8 + 112 * size_t{i};
        Part p{b[e], b[e + 1], GetLe(b, e + 8, 8), GetLe(b, e + 16, 8), {}, {}};
        std::copy(b.begin() + static_cast<std::ptrdiff_t>(e + 24), b.begin() + static_cast<std::ptrdiff_t>(e + 40),
                  p.guid.begin());
        // The path field fills the entry's last 72 bytes (40 + 72 = 112), so a path without a
        // terminating zero still ends inside its own entry.
        for (size_t k = 0; k < 72 && b[e + 40 + k] != 0; ++k) p.path.push_back(static_cast<char>(b[e + 40 + k]));
        in.parts.push_back(p);
    }
    return in;
}

// The expected entry for a GPT partition. The product is taken before the shift: 204800 blocks of
// 512 bytes give 100 MiB. It would wrap for huge block counts, so the saturating case spells out
// its Part by hand.
Part G(const Guid& g, uint64_t blocks, uint32_t blockSize = 512, uint32_t disk = 3) {
    return Part{static_cast<uint8_t>(g == kEsp ? 1 : 0), 0xEE, blocks, blocks * blockSize >> 20, g,
                "\\\\.\\PhysicalDrive" + std::to_string(disk)};
}
// The expected entry for an MBR partition, whose GUID stays zero and whose path stays empty.
Part M(uint8_t flag, uint8_t type, uint64_t blocks, uint32_t blockSize = 512) {
    return Part{flag, type, blocks, blocks * blockSize >> 20, {}, ""};
}

// StartWith() boots a controller and attaches the image. `disk_` remembers that disk, so a test
// can copy it, add a fault and hand it back through Redo() without a restart.
class PartitionTest : public HostTest {
protected:
    // Volume 0 on a drive of `blockSize`-byte blocks, its host disk number 3
    // holding `img`.
    void StartWith(const Image& img, uint32_t blockSize = 512, bool log = false) {
        Start(1, [blockSize](uint32_t port, qx::sim::FirmwareState& fw) {
            // This has to come first, as the next lines change the drives and volumes it puts into
            // the model.
            Volumes({0, 1})(port, fw);
            for (auto& d : fw.Model().drives) d.blockSize = static_cast<uint16_t>(blockSize);
            // Target 1 becomes a cache volume, which gives the refusal test something to be
            // refused on; target 0 stays an ordinary one.
            fw.Model().volumes[1].sscd = true;
        }, log);
        HostDisk d = HostDisk::OfVolume(3, 0, 0);
        d.image = img.bytes;
        disk_ = d;
        sim_->SetHostDisks({d});
    }
    void Redo(const HostDisk& d) {
        disk_ = d;
        sim_->SetHostDisks({d});
    }
    HostDisk disk_;
};

TEST_F(PartitionTest, GptWithAReservedPartitionListsTheOthersAndFlagsTheEsp) {
    Image img;
    // The sizes follow from the inclusive ends: 206847 - 2048 + 1 = 204800 and 2097151 - 239616 +
    // 1 = 1857536.
    img.Gpt({{kEsp, 2048, 206847, 0}, {kMsr, 206848, 239615, 1}, {kBasicData, 239616, 2097151, 2}});
    StartWith(img);
    std::vector<uint8_t> out;
    ASSERT_EQ(Partitions(ctrl_[0], 3, 0, &out), 0u);
    const Info in = Parse(out);
    EXPECT_EQ(in.style, 1u);
    EXPECT_EQ(in.parts, (std::vector<Part>{G(kEsp, 204800), G(kBasicData, 1857536)}));
    // Past the entries written, the record stays as zeroed.
    EXPECT_EQ(out[8 + 112 * 2], 0);
}

struct GptCase {
    const char* name;
    uint32_t blockSize;
    std::vector<GptPart> parts;
    uint64_t arrayLba;
    uint32_t entries, entrySize;
    // Size in bytes of the caller's buffer. 8 + 112 holds a single entry; a buffer too small for
    // all the partitions still expects status 0, with the list cut short.
    uint32_t dataSize;
    uint32_t status;
    // Checked apart from the status, because a failed call may already have set it: an unreadable
    // entry array leaves 1, a refused entry size leaves 0.
    uint32_t style;
    std::vector<Part> expect;
};

class GptCases : public PartitionTest, public ::testing::WithParamInterface<GptCase> {};

TEST_P(GptCases, Parse) {
    const GptCase& c = GetParam();
    Image img;
    img.blockSize = c.blockSize;
    img.Gpt(c.parts, c.arrayLba, c.entries, c.entrySize);
    StartWith(img, c.blockSize);
    std::vector<uint8_t> out;
    // EXPECT rather than ASSERT, since the cases that fail go on to check what the buffer holds.
    EXPECT_EQ(Partitions(ctrl_[0], 3, 0, &out, c.dataSize), c.status);
    const Info in = Parse(out);
    EXPECT_EQ(in.style, c.style);
    EXPECT_EQ(in.parts, c.expect);
}

// Three cases rest on arithmetic. Block 2^56 times 512 is 2^65, which wraps to 0 in 64 bits, so an
// unchecked offset would read block 0 instead of failing. A partition from 0 to UINT64_MAX has
// 2^64 blocks, which would wrap to 0; the count must stay at UINT64_MAX. Its MiB value is that
// count shifted by 11, because 512 is 2^9 and 20 - 9 = 11, which avoids the overflowing product.
INSTANTIATE_TEST_SUITE_P(
    Cases, GptCases,
    ::testing::Values(
        GptCase{"ending_below_starting_is_skipped", 512, {{kBasicData, 5000, 4000, 0}, {kBasicData, 4096, 8191, 1}},
                2, 128, 128, 8 + 112 * 128, 0, 1, {G(kBasicData, 4096)}},
        // The header places the array far from block 2.
        GptCase{"entry_array_where_the_header_says", 512, {{kBasicData, 40960, 81919, 0}}, 32768, 128, 128,
                8 + 112 * 128, 0, 1, {G(kBasicData, 40960)}},
        GptCase{"type_guid_beginning_with_a_zero_byte", 512, {{kZeroLed, 2048, 4095, 0}, {kEsp, 4096, 6143, 3}},
                2, 128, 128, 8 + 112 * 128, 0, 1, {G(kZeroLed, 2048), G(kEsp, 2048)}},
        GptCase{"one_entry_buffer_still_gpt", 512, {{kBasicData, 2048, 4095, 0}, {kBasicData, 4096, 8191, 1}}, 2,
                128, 128, 8 + 112, 0, 1, {G(kBasicData, 2048)}},
        GptCase{"header_only_buffer", 512, {{kBasicData, 2048, 4095, 0}}, 2, 128, 128, 8, 0, 1, {}},
        // 256-byte entries: two per 512-byte block.
        GptCase{"entries_of_256_bytes", 512, {{kBasicData, 2048, 4095, 0}, {kEsp, 8192, 10239, 5}}, 2, 64, 256,
                8 + 112 * 128, 0, 1, {G(kBasicData, 2048), G(kEsp, 2048)}},
        GptCase{"entries_of_4096_bytes_on_4k_blocks", 4096, {{kBasicData, 256, 511, 0}, {kEsp, 512, 767, 2}}, 2, 4,
                4096, 8 + 112 * 128, 0, 1, {G(kBasicData, 256, 4096), G(kEsp, 256, 4096)}},
        GptCase{"entry_size_not_a_power_of_two_multiple", 512, {{kBasicData, 2048, 4095, 0}}, 2, 128, 384,
                8 + 112 * 128, QX_ERR_DEVICE_READ_FAILED, 0, {}},
        GptCase{"entry_size_above_the_block", 512, {{kBasicData, 2048, 4095, 0}}, 2, 128, 1024, 8 + 112 * 128,
                QX_ERR_DEVICE_READ_FAILED, 0, {}},
        GptCase{"entry_size_below_128", 512, {{kBasicData, 2048, 4095, 0}}, 2, 128, 64, 8 + 112 * 128,
                QX_ERR_DEVICE_READ_FAILED, 0, {}},
        GptCase{"no_entries", 512, {}, 2, 0, 128, 8 + 112 * 128, 0, 1, {}},
        // A partition in a slot past the 128th is still data on the disk.
        GptCase{"partition_past_slot_128", 512, {{kBasicData, 2048, 4095, 200}}, 2, 256, 128, 8 + 112 * 128, 0, 1,
                {G(kBasicData, 2048)}},
        GptCase{"entry_array_at_an_impossible_block", 512, {}, 0x0100000000000000ull, 128, 128, 8 + 112 * 128,
                QX_ERR_DEVICE_READ_FAILED, 1, {}},
        GptCase{"whole_disk_entry_saturates", 512, {{kBasicData, 0, UINT64_MAX, 0}}, 2, 128, 128, 8 + 112 * 128, 0,
                1, {Part{0, 0xEE, UINT64_MAX, UINT64_MAX >> 11, kBasicData, "\\\\.\\PhysicalDrive3"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PartitionTest, AtMost128PartitionsAreReported) {
    Image img;
    std::vector<GptPart> parts;
    // Back-to-back partitions of 16 blocks each. The 160-slot array fills blocks 2 to 41, well
    // below the first partition at 2048.
    for (uint32_t i = 0; i < 140; ++i) parts.push_back({kBasicData, 2048 + 16ull * i, 2048 + 16ull * i + 15, i});
    img.Gpt(parts, 2, 160, 128);
    StartWith(img);
    std::vector<uint8_t> out;
    // Room for 200 entries, so the limit of 128 cannot come from the buffer, nor from the array
    // with its 140 used slots.
    ASSERT_EQ(Partitions(ctrl_[0], 3, 0, &out, 8 + 112 * 200), 0u);
    const Info in = Parse(out);
    EXPECT_EQ(in.count, 128u);
    // The partitions all have the same size, so this shows that the last entry is filled in, not
    // which slot it came from.
    EXPECT_EQ(in.parts.back(), G(kBasicData, 16));
    EXPECT_EQ(out[8 + 112 * 128], 0);  // nothing past the 128th entry
}

TEST_F(PartitionTest, AnUnreadableEntryBlockCostsOnlyItsEntries) {
    Image img;
    // Four 128-byte entries per block: slot 0 in block 2, slot 8 in block 4.
    img.Gpt({{kEsp, 2048, 4095, 0}, {kBasicData, 4096, 8191, 8}});
    StartWith(img);
    HostDisk d = disk_;
    // Block 2 alone, which holds slots 0 to 3. The call still succeeds, so the lost ESP is not
    // reported as an error.
    d.unreadable = {{2, 1}};
    Redo(d);
    std::vector<uint8_t> out;
    EXPECT_EQ(Partitions(ctrl_[0], 3, 0, &out), 0u);
    EXPECT_EQ(Parse(out).parts, (std::vector<Part>{G(kBasicData, 4096)}));
}

TEST_F(PartitionTest, GptHeaderFaults) {
    Image img;
    img.Gpt({{kEsp, 2048, 4095, 0}});
    StartWith(img);
    HostDisk d = disk_;
    // Block 1 is the header. Block 0 can still be read and names the disk a GPT one, hence style 1
    // with no entries despite the failure.
    d.unreadable = {{1, 1}};
    Redo(d);
    std::vector<uint8_t> out;
    EXPECT_EQ(Partitions(ctrl_[0], 3, 0, &out), QX_ERR_DEVICE_READ_FAILED);
    EXPECT_EQ(Parse(out).style, 1u);
    EXPECT_EQ(Parse(out).count, 0u);

    Image bad;
    bad.Gpt({{kEsp, 2048, 4095, 0}});
    bad.Put(512, 'X', 1);  // "XFI PART"
    // Clears the read fault so that the damaged signature is the only cause left for the failure.
    d.unreadable.clear();
    d.image = bad.bytes;
    Redo(d);
    EXPECT_EQ(Partitions(ctrl_[0], 3, 0, &out), QX_ERR_DEVICE_READ_FAILED);
    EXPECT_EQ(GetLe(out, 0, 8), 0u);  // the header stays zero
}

struct MbrCase {
    const char* name;
    std::vector<std::array<uint32_t, 4>> entries;  // slot, status, type, sectors
    uint32_t blockSize, dataSize;
    std::vector<Part> expect;
};

class MbrCases : public PartitionTest, public ::testing::WithParamInterface<MbrCase> {};

TEST_P(MbrCases, Parse) {
    const MbrCase& c = GetParam();
    Image img;
    img.blockSize = c.blockSize;
    img.Signature();
    for (const auto& e : c.entries)
        img.Mbr(static_cast<int>(e[0]), static_cast<uint8_t>(e[1]), static_cast<uint8_t>(e[2]), e[3]);
    StartWith(img, c.blockSize);
    std::vector<uint8_t> out;
    ASSERT_EQ(Partitions(ctrl_[0], 3, 0, &out, c.dataSize), 0u);
    const Info in = Parse(out);
    // Style 0 stands for MBR, as 1 does for GPT.
    EXPECT_EQ(in.style, 0u);
    // The count is what the record holds, never more.
    EXPECT_EQ(in.count, c.expect.size());
    EXPECT_EQ(in.parts, c.expect);
}

// The first case shows that an empty slot 0 does not end the list. The largest entries need 64-bit
// arithmetic: 4294967295 sectors of 4096 bytes come to 16777215 MiB, far beyond what a 32-bit byte
// count can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, MbrCases,
    ::testing::Values(
        MbrCase{"second_entry_alone", {{1, 0x80, 0x07, 409600}}, 512, 8 + 112 * 4, {M(1, 0x07, 409600)}},
        MbrCase{"largest_entry", {{0, 0, 0x83, 0xFFFFFFFF}}, 512, 8 + 112 * 4, {Part{0, 0x83, 4294967295ull, 2097151, {}, ""}}},
        MbrCase{"largest_entry_of_4k_blocks", {{0, 0, 0x83, 0xFFFFFFFF}}, 4096, 8 + 112 * 4,
                {Part{0, 0x83, 4294967295ull, 16777215, {}, ""}}},
        MbrCase{"four_entries_two_slots",
                {{0, 0x80, 0x07, 1000}, {1, 0, 0x0C, 2000}, {2, 0, 0x83, 3000}, {3, 0, 0x05, 4000}}, 512, 8 + 112 * 2,
                {M(1, 0x07, 1000), M(0, 0x0C, 2000)}},
        MbrCase{"status_other_than_0x80_is_not_boot", {{0, 0x81, 0x07, 4096}, {2, 0x80, 0x83, 8192}}, 512,
                8 + 112 * 4, {M(0, 0x07, 4096), M(1, 0x83, 8192)}},
        MbrCase{"no_partitions", {}, 512, 8 + 112 * 4, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PartitionTest, BlockZeroWithoutSignature) {
    Image img;
    img.Mbr(0, 0x80, 0x07, 1000);  // entries, but no 0xAA55
    StartWith(img);
    std::vector<uint8_t> out;
    EXPECT_EQ(Partitions(ctrl_[0], 3, 0, &out), 0u);
    // Style 2 means that no table was recognised. That is a valid answer with status 0, not a
    // failure.
    EXPECT_EQ(Parse(out).style, 2u);
    EXPECT_EQ(Parse(out).count, 0u);
}

TEST_F(PartitionTest, BlockSizesThatCannotHoldTheTablesAreRefused) {
    // 256 bytes cannot hold the 512-byte table, and the other three are not powers of two.
    for (uint32_t bs : {256u, 520u, 1000u, 65535u}) {
        SCOPED_TRACE(bs);
        Image img;
        img.Signature();
        img.Mbr(0, 0, 0x07, 1000);
        // Each pass starts over with a new block size, so the library's state, the simulator and
        // the controller ids of the previous pass are all dropped first.
        qx::QX_ResetLibraryStateForTests();
        sim_->Reset();
        ctrl_.clear();
        StartWith(img, bs);
        // Forgets opens made during start-up, so that the count below covers command 8 alone and
        // shows the refusal comes before the host disk is opened.
        sim_->ClearOpens();
        std::vector<uint8_t> out;
        EXPECT_EQ(Partitions(ctrl_[0], 3, 0, &out), QX_ERR_INCORRECT_DATA_SIZE);
        EXPECT_EQ(DiskOpens(), 0u);
    }
}

TEST_F(PartitionTest, VolumeStatesAndRefusals) {
    Image img;
    img.Signature();
    img.Mbr(0, 0, 0x07, 1000);
    StartWith(img);
    std::vector<uint8_t> out;
    // A cache volume: refused before the buffer is touched.
    EXPECT_EQ(Partitions(ctrl_[0], 3, 1, &out), QX_ERR_LD_IS_SSCD);
    // 0xA5 is the fill the buffer has before the call; finding it intact proves nothing was
    // written, not even zeros.
    EXPECT_EQ(out, std::vector<uint8_t>(8 + 112 * 128, 0xA5));
    QX_CMD_PACKET p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_PARTITIONS, ctrl_[0], nullptr, 120);
    EXPECT_EQ(ProcessLibCommand(&p), QX_ERR_NULL_DATA_PTR);
    // One byte short of the 8-byte header.
    EXPECT_EQ(Partitions(ctrl_[0], 3, 0, &out, 7), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(out, std::vector<uint8_t>(7, 0xA5));
    // No such host disk.
    EXPECT_EQ(Partitions(ctrl_[0], 9, 0, &out), QX_ERR_DEVICE_READ_FAILED);

    // An initialising volume: bit 2 of the progress record's byte 0.
    std::vector<uint8_t> progress(36, 0);
    progress[0] = 0x04;
    sim_->At(0)->ReadRecord(0x03080000, progress);
    EXPECT_EQ(Partitions(ctrl_[0], 3, 0, &out), 0u);
    // The disk does hold a partition, yet the whole record is zero. A caller sees success, style 0
    // and no entries, the same as for an MBR disk without partitions.
    EXPECT_EQ(out, std::vector<uint8_t>(8 + 112 * 128, 0));
}

TEST_F(PartitionTest, OnlyAnInitialisingVolumeReadsAsEmpty) {
    // Target 4 has bit 2 set in its id: that must not read as initialising.
    Image img;
    img.Signature();
    img.Mbr(0, 0x80, 0x07, 4096);
    Start(1, [](uint32_t port, qx::sim::FirmwareState& fw) {
        Volumes({4, 5})(port, fw);
        fw.Model().volumes[1].activity = 1u << 2;  // foreground initialisation
    });
    // Both volumes show the same image, so only the state of the volume can make the two answers
    // differ.
    HostDisk a = HostDisk::OfVolume(0, 0, 4), b = HostDisk::OfVolume(1, 0, 5);
    a.image = b.image = img.bytes;
    sim_->SetHostDisks({a, b});
    std::vector<uint8_t> out;
    ASSERT_EQ(Partitions(ctrl_[0], 0, 4, &out), 0u);
    EXPECT_EQ(Parse(out).parts, (std::vector<Part>{M(1, 0x07, 4096)}));
    ASSERT_EQ(Partitions(ctrl_[0], 1, 5, &out), 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(8 + 112 * 128, 0));
}

TEST_F(PartitionTest, DiskFaults) {
    Image img;
    img.Signature();
    img.Mbr(0, 0, 0x07, 1000);
    StartWith(img);
    HostDisk d = disk_;
    d.unreadable = {{0, 1}};
    Redo(d);
    std::vector<uint8_t> out;
    EXPECT_EQ(Partitions(ctrl_[0], 3, 0, &out), QX_ERR_DEVICE_READ_FAILED);
    // Removes the read fault first, so the second failure comes from opening the disk alone.
    d.unreadable.clear();
    d.openError = 5;
    Redo(d);
    EXPECT_EQ(Partitions(ctrl_[0], 3, 0, &out), QX_ERR_DEVICE_READ_FAILED);
}

// The block size comes from the volume's first drive; only a target id that no
// volume of a readable configuration has is taken as a drive the host sees
// directly. Volume 1 lies on 4096-byte drive 9; drive 1 (512-byte blocks)
// would answer for target 1 if the library fell back wrongly, and reads its
// 2048-sector partition as 1 MiB instead of 8.
struct BlockSizeCase {
    const char* name;
    uint8_t disk, targetId;
    int configFailsFrom;  // the configuration read answers 0x03 from this command on (0: never)
    // 0x03 is the firmware's own status, expected to reach the caller unchanged.
    uint32_t status;
    bool untouched;            // the buffer as the caller left it
    std::vector<Part> expect;  // otherwise
};

class BlockSizeCases : public PartitionTest, public ::testing::WithParamInterface<BlockSizeCase> {};

TEST_P(BlockSizeCases, OnlyAVolumeMissingFromTheConfigurationFallsBack) {
    const BlockSizeCase& c = GetParam();
    Start(1, [](uint32_t port, qx::sim::FirmwareState& fw) {
        Volumes({1})(port, fw);
        fw.Model().drives[0].blockSize = 4096;
        for (uint16_t dev : {1, 20}) {
            qx::sim::Drive d = OnlineDrive(port, dev);
            d.state = QX_PD_STATE_UNCONFIGURED_GOOD;
            d.blockSize = dev == 1 ? 512 : 4096;
            fw.Model().drives.push_back(d);
        }
    }, true);
    Image img;
    img.Signature();
    img.Mbr(0, 0, 0x07, 2048);
    HostDisk volume = HostDisk::OfVolume(3, 0, 1), drive = HostDisk::OfDrive(4, 0, 20);
    volume.image = drive.image = img.bytes;
    sim_->SetHostDisks({volume, drive});
    // Failing from the first read stops the command at the cache-volume check, before it touches
    // the buffer. Failing later hits the block-size step, when the buffer is already zeroed.
    if (c.configFailsFrom == 1) {
        sim_->InjectFault(0, qx::sim::Fault::FirmwareStatus(0x03).ForOpcode(0x04010000).Always());
    } else if (c.configFailsFrom > 1) {
        // The first reads (the cache-volume check) get the firmware's answer.
        const qx::sim::DcmdHandler* own = qx::sim::Registry::Global().FindDcmd(0x04010000);
        ASSERT_NE(own, nullptr);
        // The counter is shared so that copies of the handler count together. With `from` at 3,
        // calls 1 and 2 go to the original handler and the third and later ones answer 0x03.
        auto n = std::make_shared<int>(0);
        sim_->At(0)->OnDcmd(0x04010000, [own, n, from = c.configFailsFrom](qx::sim::DcmdCall& call) {
            return ++*n >= from ? qx::sim::DcmdResult{0x03, 0} : (*own)(call);
        });
    }
    std::vector<uint8_t> out;
    EXPECT_EQ(Partitions(ctrl_[0], c.disk, c.targetId, &out), c.status);
    if (c.untouched) {
        EXPECT_EQ(out, std::vector<uint8_t>(8 + 112 * 128, 0xA5));
    } else {
        const Info in = Parse(out);
        EXPECT_EQ(in.count, c.expect.size());
        EXPECT_EQ(in.parts, c.expect);
    }
    if (c.status == 0x03) {
        EXPECT_GE(CountInLog("failed rval = 0x3"), 1u);
    }
}

// Both successful cases expect 2048 * 4096 >> 20 = 8 MiB, one through the volume's drive and one
// through drive 20 itself. The last case shows that target 20 must not be taken for a drive while
// the configuration cannot be read.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockSizeCases,
    ::testing::Values(
        BlockSizeCase{"volume_on_4k_drives", 3, 1, 0, 0, false, {M(0, 0x07, 2048, 4096)}},
        BlockSizeCase{"configuration_unreadable", 3, 1, 1, 0x03, true, {}},
        BlockSizeCase{"block_size_step_cannot_read_the_configuration", 3, 1, 3, 0x03, false, {}},
        BlockSizeCase{"no_such_volume_is_a_drive_the_host_sees", 4, 20, 0, 0, false, {M(0, 0x07, 2048, 4096)}},
        BlockSizeCase{"no_such_volume_but_the_configuration_unread", 4, 20, 3, 0x03, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PartitionTest, AnUnknownControllerFailsThroughItsFirmwareQueries) {
    Image img;
    img.Signature();
    img.Mbr(0, 0, 0x07, 1000);
    StartWith(img);
    sim_->ClearOpens();
    std::vector<uint8_t> out;
    // The disk number and target are valid, so the id is the only thing wrong; the command must
    // stop before it opens the disk or writes to the buffer.
    const uint32_t rv = Partitions(ctrl_[0] + 0x100, 3, 0, &out);
    EXPECT_EQ(rv, QX_ERR_INVALID_CTRL);
    EXPECT_EQ(DiskOpens(), 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(8 + 112 * 128, 0xA5));
}

}  // namespace
}  // namespace qxhost
