// A port of the scenario: the adapter's class, its driver view (PCI, sort
// key, driver information), its inquiry buses, and the sections it holds.
#include "loader.h"

namespace qx::sim::loader {

namespace {

// Turns one port of the scenario into a PortPlan: values the plan holds directly, plus a list of
// edits to be applied to a Controller. Edits are used because no controller exists here to change,
// and their order in the list matters where one replaces what another sets. ReadPort settles the
// class first, since it decides which sections are allowed, and hands the larger sections to their
// own readers.
const std::map<std::string, uint64_t> kOpenErrors = {
    {"access-denied", kErrAccessDenied}, {"not-found", kErrFileNotFound}, {"busy", kErrBusy},
    {"no-resources", kErrNoSystemResources}};

}  // namespace

std::vector<Bus> ReadBuses(const json& v, const std::string& path) {
    if (!v.is_array()) Fail(path, "expected a list of buses");
    if (v.size() > kMaxBuses) Fail(path, std::to_string(v.size()) + " buses: at most " + std::to_string(kMaxBuses));
    std::vector<Bus> buses;
    for (size_t i = 0; i < v.size(); ++i) {
        Obj b(v[i], path + "[" + std::to_string(i) + "]");
        Bus bus;
        bus.initiatorId = static_cast<uint8_t>(b.UInt("initiatorId", 255, 7));
        // The length is checked before any entry is parsed. A value that is not a list is not
        // judged here but goes on to EachOf.
        if (const json* e = b.Get("entries"); e && e->is_array() && e->size() > kMaxBusEntries)
            Fail(b.Sub("entries"), std::to_string(e->size()) + " entries: at most " + std::to_string(kMaxBusEntries) +
                                       " on a bus");
        EachOf(b, "entries", [&](const json& e, const std::string& p) {
            Obj o(e, p);
            // Path and target must be given; only the lun has a default, 0.
            InquiryEntry en = InquiryEntry::At(static_cast<uint8_t>(o.NeedUInt("path", 255)),
                                               static_cast<uint8_t>(o.NeedUInt("target", 255)),
                                               static_cast<uint8_t>(o.UInt("lun", 255, 0)));
            en.claimed = o.Bool("claimed", false);
            o.Done();
            bus.entries.push_back(en);
        });
        b.Done();
        buses.push_back(std::move(bus));
    }
    return buses;
}

PortPlan ReadPort(const json& v, const std::string& path) {
    Obj o(v, path);
    PortPlan s;
    s.port = static_cast<uint32_t>(o.NeedUInt("port", kMaxPorts - 1));
    if (const json* e = o.Get("openError")) s.openError = static_cast<uint32_t>(Named(*e, o.Sub("openError"), kOpenErrors, UINT32_MAX, "open error"));
    if (const json* c = o.Get("class")) {
        // These numbers index kKinds below, so the order of both must match and the limit passed
        // to Named must stay the last index, 2.
        static const std::map<std::string, uint64_t> kClasses = {{"hardware", 0}, {"software", 1}, {"foreign", 2}};
        if (!c->is_string()) Fail(o.Sub("class"), "expected \"hardware\", \"software\" or \"foreign\"");
        static const Controller::Kind kKinds[] = {Controller::Kind::HardwareRaid, Controller::Kind::SoftwareRaid,
                                                  Controller::Kind::Foreign};
        s.kind = kKinds[Named(*c, o.Sub("class"), kClasses, 2, "class")];
    } else if (!s.openError) {
        Fail(path, "missing field \"class\" (a port without an adapter only makes sense with \"openError\")");
    }
    s.target = static_cast<uint8_t>(o.UInt("target", 255, 0x40));
    // 64 is the default 0x40, and 254 is 0xFE.
    if (s.target != 0x40 && s.target != 0xFE) Fail(o.Sub("target"), "expected 64 or 254");
    if (const json* b = o.Get("inquiry")) s.buses = ReadBuses(*b, o.Sub("inquiry"));
    if (const json* pci = o.Get("pci")) {
        Obj p(*pci, o.Sub("pci"));
        uint32_t bus = static_cast<uint32_t>(p.NeedUInt("bus", 255));
        uint32_t dev = static_cast<uint32_t>(p.UInt("device", 31, 0));
        uint32_t fn = static_cast<uint32_t>(p.UInt("function", 7, 0));
        p.Done();
        // The values are captured by copy because the edit is stored in the plan and runs after
        // these locals are gone.
        s.edits.push_back([=](Controller& c) { c.Pci(bus, dev, fn); });
    }
    if (o.Get("sortKey")) {
        uint32_t key = static_cast<uint32_t>(o.UInt("sortKey", UINT32_MAX, 0));
        s.edits.push_back([key](Controller& c) { c.SortKey(key); });
    }
    // An empty "driver" object still queues an edit: it reports Windows 10.0.20348 with an empty
    // driver name and version.
    if (const json* d = o.Get("driver")) {
        Obj p(*d, o.Sub("driver"));
        // Each text leaves room for its terminator.
        std::string os = p.Str("osName", "Windows", kDrvOsNameLen - 1),
                    osv = p.Str("osVersion", "10.0.20348", kDrvOsVersionLen - 1);
        std::string name = p.Str("name", "", kDrvNameLen - 1), ver = p.Str("version", "", kDrvVersionLen - 1);
        p.Done();
        s.edits.push_back([=](Controller& c) { c.DriverInfo(os, osv, name, ver); });
    }
    // A port without a class counts as foreign from here on, so controller, population and events
    // are refused for it as well. s.kind itself stays unset, which the last check relies on.
    const Controller::Kind kind = s.kind.value_or(Controller::Kind::Foreign);
    // Read before the population, because ReadPopulation takes the SAS address and the
    // volumes-per-array limit from the plan as it stands when called.
    if (const json* c = o.Get("controller")) {
        if (kind == Controller::Kind::Foreign) Fail(o.Sub("controller"), "a foreign adapter has no firmware to describe");
        Obj co(*c, o.Sub("controller"));
        ReadController(co, s);
    }
    if (const json* pop = o.Get("population")) {
        if (kind == Controller::Kind::Foreign) Fail(o.Sub("population"), "a foreign adapter has no firmware to describe");
        Obj po(*pop, o.Sub("population"));
        ReadPopulation(po, s, kind);
        po.Done();
    }
    // Read on its own, so a port may have events without describing a population.
    if (const json* ev = o.Get("events")) {
        if (kind == Controller::Kind::Foreign) Fail(o.Sub("events"), "a foreign adapter has no firmware to describe");
        Obj eo(*ev, o.Sub("events"));
        ReadEvents(eo, s);
        eo.Done();
    }
    // After the population, which replaces the whole model.
    if (s.answersAllowedOps) s.edits.push_back([](Controller& c) { c.Firmware().Model().ctrl.answersAllowedOps = true; });
    // Faults are kept in the plan rather than queued as edits, and they are accepted for every
    // class, even on a port with only an open error.
    EachOf(o, "faults", [&](const json& f, const std::string& p) { s.faults.push_back(ReadFault(f, p)); });
    // Covers the adapter fields that the foreign checks above do not. Edits may already have been
    // queued by now, but s is not returned when this fails.
    if (!s.kind && (o.Get("pci") || o.Get("driver") || o.Get("sortKey") || o.Get("inquiry")))
        Fail(path, "adapter fields on a port without \"class\"");
    o.Done();
    return s;
}
}  // namespace qx::sim::loader
