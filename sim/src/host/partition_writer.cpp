// The simulator's own MBR and GPT writer: what a host's partitioning tool
// leaves on a disk, so that partition discovery has real tables to read.
// Layouts as published for MBR and GPT (little-endian); the tests hold the
// result against sfdisk and sgdisk.
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "qxsim/host_disk.h"
#include "qxsim/wire.h"

namespace qx::sim {

namespace {

// Turns a PartitionTable description into a sparse disk image holding either an MBR or a complete
// GPT. The GPT path validates the geometry, fills the entry array, takes its checksum, and then
// writes the protective MBR, the primary header and array, and the backup pair at the end of the
// disk. Descriptions that fail a check throw std::invalid_argument before an image is returned.
// ParseGuid yields GUIDs in the stored byte order that the writer copies unchanged.
constexpr size_t kMbrEntries = 446;
constexpr size_t kMbrEntrySize = 16;
constexpr size_t kGptHeaderSize = 92;
constexpr uint32_t kGptRevision = 0x00010000;
constexpr size_t kGptNameChars = 36;

// A fixed disk GUID for tables that name none.
constexpr Guid kDefaultDiskGuid = {0x51, 0x58, 0x53, 0x49, 0x4D, 0x44, 0x49, 0x53,
                                   0x4B, 0x47, 0x55, 0x49, 0x44, 0x30, 0x30, 0x31};

// Rounds up without forming a + b - 1, which could overflow: 16384 / 512 gives 32 and 16385 / 512
// gives 33. b must not be zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Slot 1 starts at 446 + 16 = 462, and slot 3 ends just before byte 510, where the signature goes;
// slot must therefore stay below 4.
void PutMbrEntry(std::span<uint8_t> block, size_t slot, uint8_t status, uint8_t type, uint32_t first,
                 uint32_t sectors) {
    const size_t e = kMbrEntries + kMbrEntrySize * slot;
    Put8(block, e, status);
    // CHS fields say "use the LBA fields", as tools write for large disks.
    Put8(block, e + 1, 0xFE);
    Put8(block, e + 2, 0xFF);
    Put8(block, e + 3, 0xFF);
    Put8(block, e + 4, type);
    Put8(block, e + 5, 0xFE);
    Put8(block, e + 6, 0xFF);
    Put8(block, e + 7, 0xFF);
    Put32(block, e + 8, first);
    Put32(block, e + 12, sectors);
}

// The offsets are fixed rather than counted from the sector's end, so a 4096-byte sector also has
// its signature at 510.
void PutSignature(std::span<uint8_t> block) {
    Put8(block, 510, 0x55);
    Put8(block, 511, 0xAA);
}

}  // namespace

// Bitwise reflected CRC-32. The inversion on entry undoes the one on exit, so passing an earlier
// result as crc continues it over more bytes; a new sum starts from 0.
uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc) {
    crc = ~crc;
    for (uint8_t b : bytes) {
        crc ^= b;
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied without a branch.
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Accepts upper and lower case digits and returns nullopt for a wrong length, a misplaced dash or
// any other character. The length is tested first, which keeps the fixed dash positions in range.
std::optional<Guid> ParseGuid(std::string_view text) {
    // 8-4-4-4-12 hexadecimal digits.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
    std::array<uint8_t, 16> be{};
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        const char c = text[i];
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        // Two digits fill one byte, high half first: "C1" leaves 0x0C and then 0xC1.
        be[n / 2] = static_cast<uint8_t>(be[n / 2] << 4 | v);
        ++n;
    }
    // Stored order: the first three fields little-endian, the rest as written.
    Guid g{};
    // A text starting 00112233-4455-6677 is stored as 33 22 11 00 55 44 77 66.
    const size_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < 16; ++i) g[i] = be[order[i]];
    return g;
}

std::shared_ptr<SparseImage> WritePartitionTable(const PartitionTable& t, uint32_t sectorSize, uint64_t sectors) {
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 520 & 519 is 512
    // and is refused.
    if (sectorSize < 512 || (sectorSize & (sectorSize - 1)) != 0) throw std::invalid_argument("sector size");
    auto image = std::make_shared<SparseImage>();
    std::vector<uint8_t> block(sectorSize, 0);

    if (t.style == PartitionTable::Style::Mbr) {
        if (t.mbr.size() > 4) throw std::invalid_argument("an MBR holds four entries");
        if (sectors < 1) throw std::invalid_argument("no sectors");
        Put32(block, 440, t.diskSignature);
        for (size_t i = 0; i < t.mbr.size(); ++i) {
            const MbrEntry& e = t.mbr[i];
            // i still advances, so later entries keep their slot numbers.
            if (e.sectors == 0) continue;  // an empty slot
            // Sector 0 holds the table itself. The sum is 64-bit because first and sectors
            // together can exceed 32 bits.
            if (e.first == 0 || uint64_t{e.first} + e.sectors > sectors)
                throw std::invalid_argument("MBR entry outside the disk");
            PutMbrEntry(block, i, e.boot ? 0x80 : 0x00, e.type, e.first, e.sectors);
        }
        PutSignature(block);
        image->Write(0, block);
        return image;
    }

    // ---- GPT ----
    const uint32_t size = t.gptEntrySize;
    // Sizes that are powers of two and no larger than a sector keep an entry from straddling two
    // sectors.
    if (size < 128 || size > sectorSize || (size & (size - 1)) != 0) throw std::invalid_argument("GPT entry size");
    if (t.gptEntryCount == 0 || t.gptEntryCount < t.gpt.size()) throw std::invalid_argument("GPT entry count");
    if (!t.gptSlots.empty() && t.gptSlots.size() != t.gpt.size()) throw std::invalid_argument("GPT slots");
    const uint64_t arrayBytes = uint64_t{t.gptEntryCount} * size;
    const uint64_t arraySectors = CeilDiv(arrayBytes, sectorSize);
    if (t.gptEntryLba < 2) throw std::invalid_argument("GPT array over the header");
    // For 128 entries of 128 bytes, 512-byte sectors and an array at LBA 2, the array takes 32
    // sectors and the first usable one is 34. On a 2048-sector disk the backup header is at 2047,
    // its array at 2015 and the last usable sector is 2014.
    const uint64_t firstUsable = t.gptEntryLba + arraySectors;
    // The 2 stands for one usable sector and the backup header. In the layout above 68 sectors
    // just pass, with 34 as both first and last usable sector.
    if (sectors < firstUsable + arraySectors + 2) throw std::invalid_argument("disk too small for the GPT");
    const uint64_t backupHeader = sectors - 1;
    const uint64_t backupArray = backupHeader - arraySectors;
    const uint64_t lastUsable = backupArray - 1;
    const Guid disk = t.diskGuid == Guid{} ? kDefaultDiskGuid : t.diskGuid;

    std::vector<uint8_t> array(static_cast<size_t>(arrayBytes), 0);
    std::vector<std::pair<uint64_t, uint64_t>> used;
    for (size_t i = 0; i < t.gpt.size(); ++i) {
        const GptEntry& e = t.gpt[i];
        // gptSlots, when given, runs parallel to gpt and names each entry's place in the array.
        const uint32_t slot = t.gptSlots.empty() ? static_cast<uint32_t>(i) : t.gptSlots[i];
        if (slot >= t.gptEntryCount) throw std::invalid_argument("GPT slot beyond the array");
        if (e.type == Guid{}) throw std::invalid_argument("GPT entry without a type");
        if (e.first < firstUsable || e.last > lastUsable || e.last < e.first)
            throw std::invalid_argument("GPT entry outside the usable sectors");
        // Both ends are inclusive: 34 to 99 and 100 to 199 pass, but 34 to 100 and 100 to 199
        // overlap.
        for (const auto& [a, b] : used)
            if (e.first <= b && a <= e.last) throw std::invalid_argument("GPT entries overlap");
        used.emplace_back(e.first, e.last);
        // 36 characters of 2 bytes from offset 56 end at 128, the smallest entry size allowed.
        if (e.name.size() > kGptNameChars) throw std::invalid_argument("GPT name longer than 36 characters");
        const size_t at = size_t{slot} * size;
        // A written entry has a nonzero type GUID, as checked above, so any nonzero byte here
        // means the slot is taken.
        if (std::any_of(array.begin() + static_cast<std::ptrdiff_t>(at), array.begin() + static_cast<std::ptrdiff_t>(at + 16),
                        [](uint8_t b) { return b != 0; }))
            throw std::invalid_argument("GPT slot used twice");
        PutBytes(array, at, e.type.data(), 16);
        Guid unique = e.unique;
        // An all-zero GUID means none was given, so one is derived from the disk GUID and the
        // slot. The result is repeatable and differs between slots: with the default disk GUID,
        // slot 0 turns the last byte 0x31 into 0x30.
        if (unique == Guid{}) {
            unique = disk;
            unique[15] = static_cast<uint8_t>(unique[15] ^ (slot + 1));
            unique[14] = static_cast<uint8_t>(unique[14] ^ ((slot + 1) >> 8));
            unique[8] = static_cast<uint8_t>((unique[8] & 0x3F) | 0x80);  // RFC 4122 variant
        }
        PutBytes(array, at + 16, unique.data(), 16);
        Put64(array, at + 32, e.first);
        Put64(array, at + 40, e.last);
        Put64(array, at + 48, e.attributes);
        // The cast to uint8_t stops a negative char from being sign-extended into the 16-bit unit.
        for (size_t c = 0; c < e.name.size(); ++c) Put16(array, at + 56 + 2 * c, static_cast<uint8_t>(e.name[c]));
    }
    // Covers the whole array, empty entries included, so it must follow the last change to an
    // entry. Both headers carry this value.
    const uint32_t arrayCrc = Crc32(array);

    auto header = [&](uint64_t my, uint64_t alternate, uint64_t entries) {
        std::vector<uint8_t> h(sectorSize, 0);
        PutBytes(h, 0, "EFI PART", 8);
        Put32(h, 8, kGptRevision);
        Put32(h, 12, static_cast<uint32_t>(kGptHeaderSize));
        Put64(h, 24, my);
        Put64(h, 32, alternate);
        Put64(h, 40, firstUsable);
        Put64(h, 48, lastUsable);
        PutBytes(h, 56, disk.data(), 16);
        Put64(h, 72, entries);
        Put32(h, 80, t.gptEntryCount);
        Put32(h, 84, size);
        Put32(h, 88, arrayCrc);
        // Written last: the sum covers the first 92 bytes with its own field still zero, so a
        // field set after this would make it wrong.
        Put32(h, 16, Crc32(std::span<const uint8_t>(h).first(kGptHeaderSize)));
        return h;
    };

    // Protective MBR: one entry of type 0xEE over the whole disk (or as much
    // of it as 32 bits count).
    PutMbrEntry(block, 0, 0x00, 0xEE, 1, static_cast<uint32_t>(std::min<uint64_t>(sectors - 1, 0xFFFFFFFFu)));
    // Has to follow PutMbrEntry, which filled these three bytes with FE FF FF.
    Put8(block, kMbrEntries + 1, 0x00);  // CHS of sector 1: 0/0/2
    Put8(block, kMbrEntries + 2, 0x02);
    Put8(block, kMbrEntries + 3, 0x00);
    PutSignature(block);
    image->Write(0, block);
    image->Write(sectorSize, header(1, backupHeader, t.gptEntryLba));
    image->Write(t.gptEntryLba * sectorSize, array);
    image->Write(backupArray * sectorSize, array);
    // The backup names itself first, the primary at LBA 1 as its alternate, and its own copy of
    // the array, so its header checksum is computed separately.
    image->Write(backupHeader * sectorSize, header(backupHeader, 1, backupArray));
    return image;
}

}  // namespace qx::sim
