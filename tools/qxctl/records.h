// Decoded forms of the records qxctl reads through ProcessLibCommand. The
// decoders take whatever bytes came back, read every field through ByteReader
// and clamp every count to what the buffer holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quorix/quorix.h"

namespace qxctl {

// ---- Controller list ---------------------------------------------------------
struct CtrlList {
    uint32_t claimedCount = 0;          // what the record says
    std::vector<uint32_t> numbers;      // controller numbers, low 24 bits
    bool truncated = false;             // the record holds fewer than it claims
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
inline constexpr size_t kParamLogDirOffset = offsetof(QX_LIB_PARAMS, logDir);
inline constexpr size_t kParamLogDirWidth = sizeof(QX_LIB_PARAMS::logDir);
inline constexpr size_t kParamDisableLogOffset = offsetof(QX_LIB_PARAMS, disableLog);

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
// The log directory bytes as the library will use them, unfiltered: for
// looking the directory up on this machine, never for printing.
std::string LogDirBytes(std::span<const uint8_t> rec);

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
struct ImageComponent {
    std::string name;
    std::string version;
};

struct CtrlInfo {
    std::string productName;
    std::string serial;
    std::string packageVersion;
    uint16_t memoryMb = 0;
    uint8_t portCount = 0;
    uint32_t flashCount = 0;

    uint32_t imageCountClaimed = 0;
    std::vector<ImageComponent> images;
    std::string firmwareVersion;  // the first component: the running firmware

    uint32_t capabilityFlags = 0;  // u32 at 1504
    uint32_t supportFlags = 0;
    uint32_t pdOpFlags = 0;
    uint32_t extMboxWord = 0;
    uint8_t topologyFlags = 0;
    uint8_t maxLdsPerArray = 0;

    bool supportEnclEnumeration = false;
    bool viewSupport = false;
    bool generatedReconstruction = false;
    bool extLdAllowedOps = false;
    bool hotSpareOpSuppressed = false;        // drive allowed-operation bit 3
    bool missingDriveOpsSuppressed = false;   // drive allowed-operation bits 7 and 8
    bool extMailbox = false;
    bool pcieTopology = false;
    bool batteryPresent = false;

    uint16_t volumesTotal = 0, volumesDegraded = 0, volumesOffline = 0;
    uint16_t drivesTotal = 0, drivesCritical = 0, drivesFailed = 0;
    uint16_t healthCounter = 0;  // u16 at 1494, carried by the health record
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
std::string PdStateName(uint16_t fwState);    // "online", ..., "unknown (0x05)"
std::string PdInterfaceName(uint8_t intf);    // "SAS", "SATA", "NVMe", "unknown"
std::string LdStateName(uint8_t ldState);     // "optimal", ..., "unknown (0x07)"

struct PdListEntry {
    uint16_t deviceId = 0;
    uint16_t enclDeviceId = 0;  // 0xFFFF: none
    uint8_t slot = 0;
    uint8_t interface = 0;
    uint16_t seqNum = 0;
    uint64_t sasAddress0 = 0;
    uint64_t sasAddress1 = 0;
};
struct PdList {
    uint32_t claimedCount = 0;
    std::vector<PdListEntry> drives;
    size_t received = 0;       // bytes that came back
    bool headerShort = false;  // not even the count came back
    bool truncated = false;    // fewer entries came back than the count says
    // What the entries say of each other that cannot all be true (a device
    // id twice, two drives in one enclosure slot), and the device ids of the
    // entries concerned.
    std::vector<std::string> contradictions;
    std::set<uint16_t> doubtful;
};
// `rec` is what came back; a non-zero size in use at its start bounds it further.
PdList DecodePdList(std::span<const uint8_t> rec);

struct LdListEntry {
    uint8_t targetId = 0;
    uint16_t seqNum = 0;
    uint8_t state = 0;
    uint8_t raidLevel = 0;
    uint64_t sizeBlocks = 0;
};
struct LdList {
    uint32_t claimedCount = 0;
    std::vector<LdListEntry> volumes;
    size_t received = 0;       // bytes that came back
    bool headerShort = false;  // not even the count came back
    bool truncated = false;
    // A target id given twice, and the target ids concerned.
    std::vector<std::string> contradictions;
    std::set<uint8_t> doubtful;
};
// `rec` is what came back.
LdList DecodeLdList(std::span<const uint8_t> rec);

struct PdInfo {
    uint16_t deviceId = 0;
    uint16_t seqNum = 0;
    uint8_t slot = 0;
    std::string vendor, product, revision, serial;
    uint32_t mediaErrors = 0, otherErrors = 0, predictiveFailures = 0;
    bool foreign = false;
    uint16_t fwState = 0;
    uint8_t interface = 0;
    bool solidState = false;
    uint16_t temperatureC = 0;
    uint64_t sasAddress0 = 0, sasAddress1 = 0;
    uint64_t rawSize = 0, nonCoercedSize = 0, coercedSize = 0;  // blocks
    uint16_t enclDeviceId = 0;  // 0xFFFF: not in an enclosure
    bool notADisk = false;
    uint16_t blockSize = 0;     // a 0 in the record reads as 512
    uint16_t physicalBlockSize = 0;
};
PdInfo DecodePdInfo(std::span<const uint8_t> rec);

struct LdInfo {
    uint8_t targetId = 0;
    uint16_t seqNum = 0;
    uint64_t sizeBlocks = 0;
    uint8_t kind = 0;
    uint8_t raidLevel = 0;
    uint8_t stripeExp = 0;
    uint8_t drivesPerSpan = 0;
    uint8_t spanCount = 0;
    uint8_t state = 0;
    bool hidden = false;
    bool notPresented = false;
    std::string name;
    uint16_t memberCountClaimed = 0;
    std::vector<uint16_t> members;  // device ids
    uint32_t activity = 0;
    bool checkActive = false, bgiActive = false, initActive = false, reconActive = false;
    uint16_t progressPerMille = 0;
    std::vector<uint8_t> vpd83;
};
LdInfo DecodeLdInfo(std::span<const uint8_t> rec);

// Where a list entry and the object's own record disagree on what identifies
// the object (its id, sequence number, place or level); empty when they
// agree. A state may change between the two reads and is not compared.
std::vector<std::string> CompareWithRecord(const PdListEntry& entry, const PdInfo& record);
std::vector<std::string> CompareWithRecord(const LdListEntry& entry, const LdInfo& record);

struct BbuStatus {
    uint8_t type = 0;  // 0 none, 1 lithium-ion pack, 2 capacitor module
    uint16_t voltageMv = 0;
    int16_t currentMa = 0;  // negative while discharging
    uint16_t temperatureC = 0;
    uint32_t status = 0;
    bool charging = false, discharging = false, replace = false;
    uint8_t chargePct = 0;
    uint16_t capacityMah = 0, remainingMah = 0, cycleCount = 0;
    std::string name, serial;
};
std::string BbuTypeName(uint8_t type);
BbuStatus DecodeBbuStatus(std::span<const uint8_t> rec);

}  // namespace qxctl
