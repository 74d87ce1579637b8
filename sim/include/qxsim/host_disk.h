// The host's disks: what "\\.\PhysicalDriveN" opens. Disk numbers are the
// host's, one table for the whole system, not per controller. A disk presents
// a volume, a view or a drive of a controller, or stands alone (a boot disk
// that matches nothing); what it answers to an identifier inquiry comes from
// the same model that answers the controller's pass-through, so the two can
// never disagree.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::sim {

// A disk's contents: zeros except where written, kept in 4 KiB chunks, so a
// multi-terabyte volume costs only the chunks its partition tables touch.
class SparseImage {
public:
    static constexpr uint64_t kChunk = 4096;

    void Write(uint64_t offset, std::span<const uint8_t> bytes);
    // Fills `out` with the bytes at `offset` (zeros where nothing was written).
    void Read(uint64_t offset, std::span<uint8_t> out) const;
    size_t Chunks() const { return chunks_.size(); }
    // Byte offsets of the chunks written, in order (to copy an image out).
    std::vector<uint64_t> WrittenOffsets() const;

private:
    std::map<uint64_t, std::vector<uint8_t>> chunks_;  // by chunk index, kChunk bytes each
};

// ---- Partition tables --------------------------------------------------------------
// GUIDs as a GPT stores them: the first three fields little-endian.
using Guid = std::array<uint8_t, 16>;
// "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" (either case); nullopt when malformed.
std::optional<Guid> ParseGuid(std::string_view text);

struct MbrEntry {
    uint8_t type = 0x07;
    bool boot = false;         // status byte 0x80
    uint32_t first = 2048;     // first sector
    uint32_t sectors = 0;
};

struct GptEntry {
    Guid type{};
    Guid unique{};             // all zero: one made from the disk GUID and the index
    uint64_t first = 0, last = 0;
    uint64_t attributes = 0;
    std::string name;          // ASCII, at most 36 characters
};

struct PartitionTable {
    enum class Style : uint8_t { Mbr, Gpt };
    Style style = Style::Mbr;
    std::vector<MbrEntry> mbr;  // at most 4, in table order (a zero sector count is an empty slot)
    uint32_t diskSignature = 0x51585349;
    Guid diskGuid{};            // all zero: a fixed one
    // Entries written in slot order from slot 0; `gptSlots` says which slot
    // each takes when given (so a table can have holes), else consecutive.
    std::vector<GptEntry> gpt;
    std::vector<uint32_t> gptSlots;
    uint32_t gptEntryCount = 128;  // slots in the array
    uint32_t gptEntrySize = 128;   // 128 * 2^n
    uint64_t gptEntryLba = 2;      // where the primary array begins (moved arrays start later)
};

// A disk image holding the table: an MBR, or a protective MBR with the
// primary GPT header at sector 1 and the backup array and header at the end,
// both with their checksums. Throws std::invalid_argument when the table
// does not fit the disk or breaks its own rules (more MBR entries than 4,
// GPT entries outside the usable sectors or overlapping, a bad entry size).
std::shared_ptr<SparseImage> WritePartitionTable(const PartitionTable& t, uint32_t sectorSize, uint64_t sectors);

// The CRC-32 that GPT checksums use (the IEEE polynomial, reflected).
uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

struct HostDisk {
    enum class Presents : uint8_t {
        Volume,      // a volume of the controller on `port` (`id` = target id)
        View,        // a view of that controller (`id` = the view's index)
        Drive,       // a drive exposed to the host (`id` = device id)
        Standalone,  // belongs to no controller; `port` is only its address
    };
    uint32_t number = 0;
    Presents presents = Presents::Volume;
    uint32_t port = 0;
    uint16_t id = 0;
    // SCSI address; unset: volumes on path 0 at their target id, drives on
    // path 2 at the low byte of their device id, views on path 3 at their
    // index, a standalone disk at path 0 target 0; LUN 0.
    std::optional<uint8_t> path, target, lun;
    // 0: what it presents (a standalone disk: 512-byte sectors, 1 GiB).
    uint32_t sectorSize = 0;
    uint64_t sectors = 0;
    // A standalone disk's identity (empty / 0: generated from its number).
    std::string vendor, product, serial;
    uint64_t wwn = 0;

    // Contents: an image file read on demand (a path; its size sets the
    // sector count unless `sectors` does), else `image`, else the contents
    // of the volume it presents (Volume::hostImage), else zeros.
    std::string imageFile;
    std::shared_ptr<const SparseImage> image;

    // ---- Faults ------------------------------------------------------------------
    uint32_t openError = 0;                                // Windows error of every open
    std::vector<std::pair<uint64_t, uint64_t>> unreadable;  // sector ranges [first, first + count)
    uint64_t visibleAfterMs = 0;  // absent until this long after the table was set (platform clock)
    bool identifierCheckCondition = false;  // INQUIRY VPD 0x83 answers CHECK CONDITION

    static HostDisk OfVolume(uint32_t number, uint32_t port, uint8_t targetId) {
        HostDisk d;
        d.number = number;
        d.port = port;
        d.id = targetId;
        return d;
    }
    static HostDisk OfDrive(uint32_t number, uint32_t port, uint16_t deviceId) {
        HostDisk d = OfVolume(number, port, 0);
        d.presents = Presents::Drive;
        d.id = deviceId;
        return d;
    }
    static HostDisk OfView(uint32_t number, uint32_t port, uint8_t viewIndex) {
        HostDisk d = OfVolume(number, port, viewIndex);
        d.presents = Presents::View;
        return d;
    }
    static HostDisk Standalone(uint32_t number) {
        HostDisk d;
        d.number = number;
        d.presents = Presents::Standalone;
        return d;
    }
};

}  // namespace qx::sim
