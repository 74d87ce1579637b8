// The SES processor of a simulated enclosure: RECEIVE DIAGNOSTIC RESULTS for
// the supported pages (0), configuration (1), enclosure status (2) and
// threshold in (5); SEND DIAGNOSTIC for enclosure control (2) and threshold
// out (5). Every page is generated from the model, and control pages change
// the model: identify lights, power supplies, thresholds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qxsim/model.h"
#include "scsi.h"

namespace qx::sim::ses {

inline constexpr uint8_t kOpReceiveDiagnostic = 0x1C;
inline constexpr uint8_t kOpSendDiagnostic = 0x1D;

inline constexpr uint8_t kPageSupported = 0x00;
inline constexpr uint8_t kPageConfiguration = 0x01;
inline constexpr uint8_t kPageEnclosure = 0x02;  // status in, control out
inline constexpr uint8_t kPageThreshold = 0x05;  // threshold in and out

// What the device answers: a SCSI status, the sense of a CHECK CONDITION
// (sense key, additional sense code and qualifier) and the data-in bytes.
struct Reply {
    uint8_t status = 0;  // 0 GOOD, 2 CHECK CONDITION
    uint8_t key = 0, asc = 0, ascq = 0;
    std::vector<uint8_t> data;
};

// One type descriptor header and its elements, in page order.
struct TypeGroup {
    uint8_t type;
    uint8_t count;
    uint8_t subenclosure;  // 0 primary
};
std::vector<TypeGroup> Layout(const Enclosure& e);

// Generated pages (no raw override); empty for a page not supported.
std::vector<uint8_t> Page(const Population& pop, const Enclosure& e, uint8_t pageCode);
// The four status bytes of individual element `index` of `type` in the
// primary subenclosure, as page 2 carries them.
std::array<uint8_t, 4> ElementStatus(const Population& pop, const Enclosure& e, uint8_t type, uint8_t index);
// Thresholds a sensor is judged by: its own, else the overall element's,
// else the kind's defaults.
SesThresholds EffectiveThresholds(const Enclosure& e, uint8_t type, uint8_t index);

// Answers the two diagnostic commands for enclosure `deviceId`; nullopt for
// any other command or when there is no such enclosure.
std::optional<Reply> Execute(Population& pop, uint16_t deviceId, std::span<const uint8_t> cdb,
                             std::span<const uint8_t> dataOut);

// The SCSI target's hook for an enclosure device.
std::optional<scsi::Answer> Serve(const scsi::Target& t, std::span<const uint8_t> cdb,
                                  std::span<const uint8_t> dataOut, FirmwareState& fw);

}  // namespace qx::sim::ses
