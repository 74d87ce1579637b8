// What an enclosure's SES processor reports beyond its element counts: the
// slot kind, sensors, secondary subenclosures and the state of single
// elements ("elements").
#include "loader.h"

namespace qx::sim::loader {

namespace {

// Reads the SES part of an enclosure into x.ses: sensor counts, secondary subenclosures, and
// per-element states, readings and thresholds. The enclosure's basic counts of slots, fans,
// supplies and the like must be filled in beforehand, because they bound the element indexes. The
// reader then sets the array slot choice and the remaining counts before it goes through the
// elements. Element data is keyed by type and index, or by index alone where just one kind of
// element can have it.
const std::map<std::string, uint64_t> kElementTypes = {
    {"slot", kSesDeviceSlot},          {"powerSupply", kSesPowerSupply}, {"fan", kSesCooling},
    {"temperature", kSesTemperature},  {"alarm", kSesAlarm},             {"controller", kSesEscElectronics},
    {"voltage", kSesVoltage},          {"current", kSesCurrent},
};

const std::map<std::string, uint64_t> kStatuses = {
    {"unsupported", 0}, {"ok", 1},      {"critical", 2},      {"noncritical", 3},
    {"unrecoverable", 4}, {"not-installed", 5}, {"unknown", 6}, {"not-available", 7},
};

// Elements of a type in the primary subenclosure.
size_t CountOf(const Enclosure& x, uint8_t type) {
    // There is no case for kSesArrayDeviceSlot, which would count as 0. Callers must therefore ask
    // with the plain slot type.
    switch (type) {
        case kSesDeviceSlot: return x.slots;
        case kSesPowerSupply: return x.powerSupplies;
        case kSesCooling: return x.fans;
        case kSesTemperature: return x.tempSensors;
        case kSesAlarm: return x.alarms;
        case kSesEscElectronics: return x.esms;
        case kSesVoltage: return x.ses.voltageSensors;
        case kSesCurrent: return x.ses.currentSensors;
        default: return 0;
    }
}

// An entry adds to x.ses just what it mentions, so a field left out creates no record for that
// element. If two entries name the same element, the later status, speed, reading or thresholds
// replace the earlier ones.
void ReadElement(const json& v, const std::string& path, Enclosure& x) {
    Obj o(v, path);
    uint8_t type = static_cast<uint8_t>(Named(o.Need("type"), o.Sub("type"), kElementTypes, 0, "element type"));
    const size_t index = o.NeedUInt("index", 254);
    // The index counts from 0 within its own type: with 2 fans, 0 and 1 pass and 2 is refused.
    if (index >= CountOf(x, type)) Fail(o.Sub("index"), "beyond the enclosure's elements of that type");
    const auto i = static_cast<uint8_t>(index);
    const bool sensor = type == kSesTemperature || type == kSesVoltage || type == kSesCurrent;
    // The switch to the array slot type must follow the count check above and come before the maps
    // are written, so that the status is filed under the type this enclosure uses for its slots.
    if (type == kSesDeviceSlot && x.ses.arraySlots) type = kSesArrayDeviceSlot;
    if (const json* s = o.Get("status"))
        x.ses.status[{type, i}] = static_cast<uint8_t>(Named(*s, o.Sub("status"), kStatuses, 15, "element status"));
    if (const json* r = o.Get("rpm")) {
        if (type != kSesCooling) Fail(o.Sub("rpm"), "only fans have a speed");
        x.ses.fanRpm[i] = static_cast<uint16_t>(Obj::ToUInt(*r, o.Sub("rpm"), 20470));
    }
    if (const json* r = o.Get("reading")) {
        if (!sensor) Fail(o.Sub("reading"), "only sensors have a reading");
        if (!r->is_number_integer() || r->get<int64_t>() < -32768 || r->get<int64_t>() > 32767)
            Fail(o.Sub("reading"), "expected a whole number from -32768 to 32767");
        x.ses.reading[{type, i}] = static_cast<int16_t>(r->get<int64_t>());
    }
    if (const json* t = o.Get("thresholds")) {
        if (!sensor) Fail(o.Sub("thresholds"), "only sensors have thresholds");
        // The length is settled before the loop, which indexes four entries without looking again.
        if (!t->is_array() || t->size() != 4) Fail(o.Sub("thresholds"), "expected four bytes");
        uint8_t b[4];
        for (size_t k = 0; k < 4; ++k)
            b[k] = static_cast<uint8_t>(Obj::ToUInt((*t)[k], o.Sub("thresholds") + "[" + std::to_string(k) + "]", 255));
        x.ses.thresholds[{type, i}] = SesThresholds{b[0], b[1], b[2], b[3]};
    }
    if (o.Bool("identify", false)) {
        // Both slot types are accepted because type may have been changed above for an enclosure
        // with array slots.
        if (type != kSesDeviceSlot && type != kSesArrayDeviceSlot) Fail(o.Sub("identify"), "only slots have an identify light");
        x.ses.identify.push_back(i);
    }
    if (o.Bool("off", false)) {
        if (type != kSesPowerSupply) Fail(o.Sub("off"), "only power supplies are switched off");
        x.ses.psOff.push_back(i);
    }
    o.Done();
}

}  // namespace

void ReadEnclosureSes(Obj& o, Enclosure& x) {
    // This choice and the two sensor counts are used by ReadElement, so they must be set before
    // the elements are read.
    x.ses.arraySlots = o.Bool("arraySlots", false);
    x.ses.voltageSensors = static_cast<uint8_t>(o.UInt("voltageSensors", 255, 0));
    x.ses.currentSensors = static_cast<uint8_t>(o.UInt("currentSensors", 255, 0));
    x.ses.generation = static_cast<uint32_t>(o.UInt("generation", UINT32_MAX, 1));
    EachOf(o, "subenclosures", [&](const json& v, const std::string& path) {
        Obj s(v, path);
        SesSubenclosure sub;
        sub.powerSupplies = static_cast<uint8_t>(s.UInt("powerSupplies", 255, 0));
        sub.fans = static_cast<uint8_t>(s.UInt("fans", 255, 0));
        sub.tempSensors = static_cast<uint8_t>(s.UInt("temperatureSensors", 255, 0));
        sub.voltageSensors = static_cast<uint8_t>(s.UInt("voltageSensors", 255, 0));
        sub.currentSensors = static_cast<uint8_t>(s.UInt("currentSensors", 255, 0));
        s.Done();
        // The check comes before the append, so the 254th secondary is still taken and the 255th
        // is refused.
        if (x.ses.secondaries.size() >= 254) Fail(path, "more than 254 secondary subenclosures");
        x.ses.secondaries.push_back(sub);
    });
    // Elements come last because they depend on the fields above. They address the primary
    // subenclosure alone: a sensor count given for a secondary does not widen the range of an
    // index.
    EachOf(o, "elements", [&](const json& v, const std::string& path) { ReadElement(v, path, x); });
}

}  // namespace qx::sim::loader
