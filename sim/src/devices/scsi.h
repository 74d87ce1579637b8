// SCSI targets behind the simulated controller: drives and enclosure devices
// (frame 4, by device id) and volumes (frame 3, by target id).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices.h"

namespace qx::sim::scsi {

inline constexpr uint8_t kGood = 0x00;
inline constexpr uint8_t kCheckCondition = 0x02;

inline constexpr uint8_t kKeyNoSense = 0x0;
inline constexpr uint8_t kKeyIllegalRequest = 0x5;
inline constexpr uint8_t kAscInvalidOpcode = 0x20;
inline constexpr uint8_t kAscInvalidField = 0x24;
inline constexpr uint8_t kAscLunNotSupported = 0x25;

inline constexpr uint8_t kTypeDisk = 0x00;
inline constexpr uint8_t kTypeEnclosure = 0x0D;

inline constexpr size_t kFixedSenseSize = 18;

// What a command answers: a status, the sense of a CHECK CONDITION, and the
// data a data-in command returns (cut to what the CDB allocates by the caller).
struct Answer {
    uint8_t status = kGood;
    uint8_t key = kKeyNoSense, asc = 0, ascq = 0;
    std::vector<uint8_t> data;

    static Answer Check(uint8_t key, uint8_t asc, uint8_t ascq = 0) { return {kCheckCondition, key, asc, ascq, {}}; }
    static Answer Data(std::vector<uint8_t> bytes) { return {kGood, kKeyNoSense, 0, 0, std::move(bytes)}; }
};

std::vector<uint8_t> FixedSense(uint8_t key, uint8_t asc, uint8_t ascq);

// One designator of an identification page: code set and protocol, type and
// association, then the value with its length.
void AddDesignator(std::vector<uint8_t>& p, uint8_t codeSetAndProtocol, uint8_t typeAndAssoc,
                   std::span<const uint8_t> value);
std::array<uint8_t, 8> Be64(uint64_t v);

// Everything a target reports about itself, drawn from the model.
struct Target {
    uint8_t peripheralType = kTypeDisk;
    std::string vendor, product, revision, serial;
    std::vector<uint8_t> designators;  // body of the identification page
    bool multiPort = false;            // two SAS ports
    bool enclosureServices = false;
    uint64_t blocks = 0;               // 0: no medium (READ CAPACITY is not served)
    uint32_t blockSize = 0;
    uint16_t deviceId = 0;
    // Commands this kind serves beyond the common set (an SES device's
    // diagnostic pages): nullopt answers "invalid command operation code".
    std::optional<Answer> (*extra)(const Target&, std::span<const uint8_t> cdb, std::span<const uint8_t> dataOut,
                                   FirmwareState&) = nullptr;

    bool operator==(const Target&) const = default;
};

// The target the frame names, or nullopt when there is none; kept with the
// model's derived values until it changes.
std::optional<Target> DeviceTarget(const Population& pop, uint16_t deviceId);
std::optional<Target> VolumeTarget(const Population& pop, uint8_t targetId, std::string_view firmwareVersion);

// What the CDB lets the device return (INQUIRY and REQUEST SENSE carry an
// allocation length; other commands answer what they have, up to 0xFFFF).
uint16_t AllocationLength(std::span<const uint8_t> cdb);

// The answer of `t` to one CDB (logical unit `lun`).
Answer Execute(const Target& t, uint8_t lun, std::span<const uint8_t> cdb, std::span<const uint8_t> dataOut,
               FirmwareState& fw);

}  // namespace qx::sim::scsi
