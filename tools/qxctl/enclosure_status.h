// Enclosure records as qxctl reads them: the enclosure list and the compact
// and extended status records, shared by the enclosure views, health and the
// monitoring export.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "session.h"

namespace qxctl {

QX_CMD_REF EnclRef(uint16_t encl);

struct EnclListEntry {
    uint16_t id = 0;
    std::string vendor, product, revision;
    uint8_t ps = 0, fans = 0, temps = 0, alarms = 0, escs = 0, slots = 0;
};

struct EnclList {
    std::vector<EnclListEntry> entries;  // those that came back
    uint32_t claimed = 0;                 // the count the record states
    bool Truncated() const { return claimed > entries.size(); }
    // An enclosure id listed twice, and the ids concerned.
    std::vector<std::string> contradictions;
    std::set<uint16_t> doubtful;
};
// Read through the direct-command route, which says how many bytes came
// back. Throws CommandError when the list cannot be read or is shorter than
// its header.
EnclList ReadEnclList(Session& s, uint32_t ctrl);

// One element of a status record.
struct Element {
    uint8_t b[4] = {};
    uint32_t code = 0;
};

// Groups of the compact record, in entry order.
enum EnclGroup : size_t {
    kGroupSlots = 0,
    kGroupPowerSupplies = 1,
    kGroupFans = 2,
    kGroupTemperatureSensors = 3,
    kGroupAlarms = 4,
    kGroupControllers = 5,
};

// A status record read with the two-call protocol: the size first, then the
// entries. `counts` are the element counts the header states, in entry
// order; `groups` hold the elements that came back, which are fewer than the
// counts when the record is `truncated`.
struct StatusRecord {
    uint32_t status = QX_SUCCESS;
    std::vector<uint32_t> counts;
    std::vector<std::vector<Element>> groups;
    bool truncated = false;
    uint64_t claimedElements = 0;
    size_t heldElements = 0;
};

StatusRecord ReadStatus(Session& s, uint32_t ctrl, uint16_t encl, bool extended);

// "OK", "critical", ..., "reserved (9)": the SES element status code.
std::string ElementStatusName(uint32_t code);

// A temperature sensor's reading (SES: byte 2 is degrees C + 20, 0 no reading).
inline int TemperatureC(const Element& e) { return int{e.b[2]} - 20; }
// A cooling element's actual speed (SES: 11 bits in units of 10 rpm).
inline unsigned FanRpm(const Element& e) { return ((e.b[1] & 0x07u) << 8 | e.b[2]) * 10u; }

}  // namespace qxctl
