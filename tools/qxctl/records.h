// Decoded forms of the records qxctl reads through ProcessLibCommand. The
// decoders take whatever bytes came back, read every field through ByteReader
// and clamp every count to what the buffer holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qxctl {

// ---- Controller list ---------------------------------------------------------
struct CtrlList {
    uint32_t claimedCount = 0;          // what the record says
    std::vector<uint32_t> numbers;      // controller numbers, low 24 bits
};
CtrlList DecodeCtrlList(std::span<const uint8_t> rec);

// ---- Version records -----------------------------------------------------------
struct VersionShort {
    std::string major;  // "06-"
    std::string minor;  // "07"
};
VersionShort DecodeVersionShort(std::span<const uint8_t> rec);

struct LibVersion {
    std::vector<std::string> fields;  // seven fields
    std::string joined;               // "07.3806.0100.0000"
};
LibVersion DecodeLibVersion(std::span<const uint8_t> rec);

// ---- Library parameters ----------------------------------------------------------
inline constexpr size_t kParamLogDirOffset = 9;
inline constexpr size_t kParamLogDirWidth = 1024;
inline constexpr size_t kParamDisableLogOffset = 2089;

struct LibParams {
    uint8_t debugLevel = 0;
    uint8_t flags = 0;
    bool overwrite = false;
    uint8_t oobPollInterval = 0;
    uint8_t oobMaxWriteSize = 0;
    uint8_t oobMaxReadSize = 0;
    uint8_t oobMaxReadWriteSize = 0;
    std::string logDir;
    uint8_t disableLog = 0;
};
LibParams DecodeLibParams(std::span<const uint8_t> rec);

struct ParamChanges {
    std::optional<uint8_t> debugLevel;
    std::optional<bool> overwrite;
    std::optional<std::string> logDir;
    std::optional<uint8_t> disableLog;
    bool Empty() const { return !debugLevel && !overwrite && !logDir && !disableLog; }
};
// Writes the changes into a parameter block read from the library; the other
// bytes stay as they were. Returns an error text when a change cannot be
// represented (a directory longer than the field allows), leaving the block
// unchanged.
std::optional<std::string> ApplyParamChanges(std::span<uint8_t> block, const ParamChanges& changes);

// ---- Controller information ----------------------------------------------------------
inline constexpr size_t kImageCountOffset = 180;
inline constexpr size_t kImageTableOffset = 184;
inline constexpr size_t kImageEntrySize = 72;
inline constexpr size_t kImageNameWidth = 8;
inline constexpr size_t kImageVersionOffset = 8;
inline constexpr size_t kImageVersionWidth = 32;

struct ImageComponent {
    std::string name;
    std::string version;
};

struct CtrlInfo {
    uint32_t imageCountClaimed = 0;
    std::vector<ImageComponent> images;
    std::string firmwareVersion;  // the "APP" component, else the first one

    uint32_t capsWord1504 = 0;
    uint32_t supportFlags = 0;    // u32 at 1508
    uint32_t pdOpFlags = 0;       // u32 at 1516
    uint32_t word2024 = 0;
    uint8_t byte2120 = 0;
    uint8_t maxLdsPerArray = 0;   // byte 1928

    bool supportEnclEnumeration = false;  // 1504 bit 21
    bool viewSupport = false;             // 1504 bit 30
    bool generatedReconstruction = false; // 1508 bit 5
    bool extLdAllowedOps = false;         // 1508 bit 25
    bool suppressPdBit3 = false;          // 1516 bit 4
    bool suppressPdBits7And8 = false;     // 1516 bit 5
    bool extMailbox = false;              // 2024 bit 5
    bool pcieTopology = false;            // 2120 bit 4
    bool batteryPresent = false;          // 1456 bit 0

    uint16_t drivesTotal = 0, drivesSubsetA = 0, drivesSubsetB = 0;   // 1472, 1474, 1476
    uint16_t volumesTotal = 0, volumesSubsetA = 0, volumesSubsetB = 0; // 1480, 1482, 1484
    uint16_t counter1494 = 0;
};
CtrlInfo DecodeCtrlInfo(std::span<const uint8_t> rec);

// ---- PCI location, PCI information, driver information --------------------------------------
struct PciLocation {
    uint32_t packed = 0;
    uint32_t bus = 0;
    uint32_t device = 0;
    uint32_t function = 0;
    std::string Text() const;  // "05:00.0"
};
PciLocation DecodePciLocation(std::span<const uint8_t> rec);

struct PciInfo {
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    uint32_t sortKey = 0;  // u32 at 80
};
PciInfo DecodePciInfo(std::span<const uint8_t> rec);

struct DriverInfo {
    std::string osName;
    std::string osVersion;
    std::string driverName;
    std::string driverVersion;
};
DriverInfo DecodeDriverInfo(std::span<const uint8_t> rec);

// ---- Drives, volumes, battery ------------------------------------------------------------------
inline constexpr size_t kMaxListedDrives = 256;
inline constexpr size_t kMaxListedVolumes = 256;

struct PdListEntry {
    uint16_t deviceId = 0;
    uint64_t sasAddress0 = 0;
    uint64_t sasAddress1 = 0;
};
struct PdList {
    uint32_t claimedCount = 0;
    std::vector<PdListEntry> drives;
};
PdList DecodePdList(std::span<const uint8_t> rec);

struct LdListEntry {
    uint8_t targetId = 0;
};
struct LdList {
    uint32_t claimedCount = 0;
    std::vector<LdListEntry> volumes;
};
LdList DecodeLdList(std::span<const uint8_t> rec);

struct PdInfo {
    uint16_t deviceId = 0;
    uint16_t fwState = 0;
    uint64_t sasAddress = 0;
    uint64_t coercedSize = 0;     // blocks
    uint16_t enclDeviceId = 0;    // 0xFFFF: not in an enclosure
    uint16_t userDataBlockSize = 0;
};
PdInfo DecodePdInfo(std::span<const uint8_t> rec);

struct LdInfo {
    uint8_t raidLevel = 0;
    uint8_t spanCount = 0;
    uint8_t ldState = 0;
    uint32_t ldActivity = 0;
    std::vector<uint8_t> vpd83;  // 64-byte identifier image
};
LdInfo DecodeLdInfo(std::span<const uint8_t> rec);

struct BbuStatus {
    uint32_t stateWord = 0;  // u32 at 8
    uint8_t state = 0;       // bits 0 to 2
};
BbuStatus DecodeBbuStatus(std::span<const uint8_t> rec);

}  // namespace qxctl
