// A population's "expanders", "links" and "twoWire": the SAS fabric behind
// the controller, each cable declared once, and the devices on its two-wire bus.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "loader.h"
#include "qxsim/fabric_gen.h"

namespace qx::sim::loader {

namespace {

// Builds the fabric of a population from JSON: expanders, PCIe switches, the links between them
// and the end devices, a generated fabric, and the two-wire devices. Links name their ends by SAS
// address, device id or controller phy, so the expanders, switches, drives and enclosures they
// refer to must be in the population first. A link is checked in two stages: ReadEnd proves that
// each end exists by itself, then ReadLink decides whether the two may be joined. The readers for
// single items append to the population after their checks, so later items are tested against
// earlier ones.
const std::map<std::string, uint64_t> kRates = {
    {"1.5G", kLinkRate1G5}, {"3G", kLinkRate3G}, {"6G", kLinkRate6G}, {"12G", kLinkRate12G}};

std::string Hex(uint64_t v) {
    // The text needs 19 bytes: two for the prefix, sixteen digits and the closing null.
    char b[24];
    std::snprintf(b, sizeof b, "0x%016llX", static_cast<unsigned long long>(v));
    return b;
}

// Resolves one end of a link against the population. Which key is present decides the kind of end
// and which further fields are read. Rules that depend on the other end are left to ReadLink.
FabricEnd ReadEnd(const json& v, const std::string& path, const Population& pop) {
    Obj o(v, path);
    FabricEnd e;
    const bool ctrl = o.Get("controller"), exp = o.Get("expander"), drive = o.Get("drive"), encl = o.Get("enclosure"),
               sw = o.Get("switch");
    // The five flags add up as 0 or 1 each, so the sum is 1 when exactly one kind is named. An end
    // with both an expander and a drive gives 2 and is refused, and an empty one gives 0.
    if (ctrl + exp + drive + encl + sw != 1)
        Fail(path, "expected one of \"controller\", \"expander\", \"drive\", \"enclosure\", \"switch\"");
    if (ctrl) {
        e.kind = FabricEnd::Kind::Controller;
        // The value of this key is itself the phy number, counted from 0 and below the
        // controller's phy count.
        e.phy = static_cast<uint8_t>(o.NeedUInt("controller", 255));
        if (e.phy >= pop.fabric.controllerPhys)
            Fail(o.Sub("controller"), "the controller has " + std::to_string(pop.fabric.controllerPhys) + " phys");
    } else if (sw) {
        e.expander = o.NeedUInt("switch", UINT64_MAX);
        const PcieSwitch* x = pop.fabric.FindSwitch(e.expander);
        if (!x) Fail(o.Sub("switch"), "no switch with SAS address " + Hex(e.expander));
        if (o.Get("slot") && o.Get("lane")) Fail(path, "a switch end is a slot or an upstream lane, not both");
        if (o.Get("slot")) {
            e.kind = FabricEnd::Kind::SwitchSlot;
            e.phy = static_cast<uint8_t>(o.NeedUInt("slot", 255));
            if (e.phy >= x->slots) Fail(o.Sub("slot"), "the switch has " + std::to_string(x->slots) + " slots");
        } else {
            // A switch end with neither slot nor lane is taken as upstream lane 0.
            e.kind = FabricEnd::Kind::SwitchUpstream;
            e.phy = static_cast<uint8_t>(o.UInt("lane", 15, 0));
        }
    } else if (exp) {
        e.kind = FabricEnd::Kind::Expander;
        e.expander = o.NeedUInt("expander", UINT64_MAX);
        const Expander* x = pop.fabric.FindExpander(e.expander);
        if (!x) Fail(o.Sub("expander"), "no expander with SAS address " + Hex(e.expander));
        e.phy = static_cast<uint8_t>(o.NeedUInt("phy", 255));
        if (e.phy >= x->phys) Fail(o.Sub("phy"), "the expander has " + std::to_string(x->phys) + " phys");
        // The range check comes first, so Vacant is asked about a phy the expander has.
        if (x->Vacant(e.phy)) Fail(o.Sub("phy"), "phy " + std::to_string(e.phy) + " is vacant");
    } else if (drive) {
        e.kind = FabricEnd::Kind::Drive;
        e.deviceId = static_cast<uint16_t>(o.NeedUInt("drive", 0xFFFE));
        const Drive* d = pop.FindDrive(e.deviceId);
        if (!d) Fail(o.Sub("drive"), "no drive with device id " + std::to_string(e.deviceId));
        // A SAS drive may name port 0 or 1, any other drive just port 0. The port then picks the
        // address in sasAddress, and an unset address means that port cannot be cabled.
        e.phy = static_cast<uint8_t>(o.UInt("port", d->IsSas() ? 1 : 0, 0));
        // Where an NVMe drive may go is the link's to say; its address then.
        if (!d->IsNvme() && !d->sasAddress[e.phy])
            Fail(path, "drive " + std::to_string(e.deviceId) + " has no SAS address for port " + std::to_string(e.phy));
    } else {
        e.kind = FabricEnd::Kind::Enclosure;
        e.deviceId = static_cast<uint16_t>(o.NeedUInt("enclosure", 0xFFFE));
        const Enclosure* x = pop.FindEnclosure(e.deviceId);
        if (!x) Fail(o.Sub("enclosure"), "no enclosure with device id " + std::to_string(e.deviceId));
        if (!x->sasAddress) Fail(path, "enclosure " + std::to_string(e.deviceId) + " has no SAS address");
    }
    o.Done();
    return e;
}

}  // namespace

// Strings and component ids left out keep the values a fresh Expander starts with.
void ReadExpander(const json& v, const std::string& path, Population& pop) {
    Obj o(v, path);
    Expander x;
    x.sasAddress = o.NeedUInt("sasAddress", UINT64_MAX);
    if (!x.sasAddress) Fail(o.Sub("sasAddress"), "an expander needs a SAS address");
    // Expanders and switches share one set of addresses, so an address is looked up in both lists
    // before it is accepted. ReadSwitch makes the same check from its side.
    if (pop.fabric.FindExpander(x.sasAddress) || pop.fabric.FindSwitch(x.sasAddress))
        Fail(o.Sub("sasAddress"), "SAS address used twice");
    x.phys = static_cast<uint8_t>(o.UInt("phys", 255, 12));
    if (!x.phys) Fail(o.Sub("phys"), "an expander has at least one phy");
    x.fanout = o.Bool("fanout", false);
    EachOf(o, "vacantPhys", [&](const json& p, const std::string& pp) {
        const uint8_t phy = static_cast<uint8_t>(Obj::ToUInt(p, pp, 255));
        // The phy count must be known by now, since each vacant phy has to lie below it: with 12
        // phys, 11 is the last one allowed.
        if (phy >= x.phys) Fail(pp, "the expander has " + std::to_string(x.phys) + " phys");
        x.vacantPhys.push_back(phy);
    });
    x.changeCount = static_cast<uint16_t>(o.UInt("changeCount", 0xFFFF, 1));
    x.enclosureLogicalId = o.UInt("enclosureLogicalId", UINT64_MAX, 0);
    x.vendor = o.Str("vendor", x.vendor, 8);
    x.product = o.Str("product", x.product, 16);
    x.revision = o.Str("revision", x.revision, 4);
    x.componentVendor = o.Str("componentVendor", x.componentVendor, 8);
    x.componentId = static_cast<uint16_t>(o.UInt("componentId", 0xFFFF, x.componentId));
    x.componentRevision = static_cast<uint8_t>(o.UInt("componentRevision", 255, x.componentRevision));
    o.Done();
    pop.fabric.expanders.push_back(x);
}

void ReadSwitch(const json& v, const std::string& path, Population& pop, Places& places) {
    Obj o(v, path);
    PcieSwitch x;
    x.sasAddress = o.NeedUInt("sasAddress", UINT64_MAX);
    if (!x.sasAddress) Fail(o.Sub("sasAddress"), "a switch needs a SAS address");
    if (pop.fabric.FindExpander(x.sasAddress) || pop.fabric.FindSwitch(x.sasAddress))
        Fail(o.Sub("sasAddress"), "SAS address used twice");
    x.deviceHandle = static_cast<uint16_t>(o.NeedUInt("deviceHandle", 0xFFFE));
    // The handle goes into the same set as the drives' device ids, so a switch and a drive cannot
    // share a number.
    if (!places.ids.insert(x.deviceHandle).second)
        Fail(o.Sub("deviceHandle"), "device id " + std::to_string(x.deviceHandle) + " already names a device");
    x.slots = static_cast<uint16_t>(o.UInt("slots", 255, 8));
    x.vendor = o.Str("vendor", x.vendor, QX_ENCL_LEN_VENDOR);
    x.product = o.Str("product", x.product, QX_ENCL_LEN_PRODUCT);
    x.revision = o.Str("revision", x.revision, QX_ENCL_LEN_REVISION);
    o.Done();
    pop.fabric.switches.push_back(x);
}

// Both ends are resolved first, then the pair is tested, the rate chosen and the link stored. The
// checks on free ends look at earlier links, so the order of links in the document decides which
// of two clashing links is reported.
void ReadLink(const json& v, const std::string& path, Population& pop) {
    Obj o(v, path);
    FabricLink l;
    l.a = ReadEnd(o.Need("from"), o.Sub("from"), pop);
    l.b = ReadEnd(o.Need("to"), o.Sub("to"), pop);
    using K = FabricEnd::Kind;
    // PCIe ends (NVMe drives, switch slots and upstream lanes) meet a
    // controller phy or a switch slot; SAS ends meet a controller or an expander.
    auto pcie = [&](const FabricEnd& e) {
        if (e.kind == K::SwitchSlot || e.kind == K::SwitchUpstream) return true;
        const Drive* d = e.kind == K::Drive ? pop.FindDrive(e.deviceId) : nullptr;
        return d && d->IsNvme();
    };
    // Each end takes a turn as x with the other as y, so the NVMe rules hold whichever way round
    // the link is written. This is also where the missing address of an NVMe drive is caught,
    // after ReadEnd has let it through.
    for (const auto& [x, y, key] : {std::tuple{l.a, l.b, "from"}, std::tuple{l.b, l.a, "to"}}) {
        const Drive* d = x.kind == K::Drive ? pop.FindDrive(x.deviceId) : nullptr;
        if (!d || !d->IsNvme()) continue;
        if (y.kind != K::Controller && y.kind != K::SwitchSlot)
            Fail(o.Sub(key) + ".drive", "an NVMe drive is not on the SAS fabric");
        if (!d->sasAddress[0]) Fail(o.Sub(key), "drive " + std::to_string(d->deviceId) + " has no SAS address for port 0");
    }
    if (pcie(l.a) || pcie(l.b)) {
        // This tests the pair in one direction and is called both ways below. For a link from an
        // NVMe drive to a switch slot, the first call fails and the second, with the slot as x,
        // succeeds. A controller phy to a switch slot fails both ways, because a controller
        // reaches a switch through an upstream lane.
        auto ok = [&](const FabricEnd& x, const FabricEnd& y) {
            const bool drive = x.kind == K::Drive && pcie(x);
            return (x.kind == K::Controller && (drive || y.kind == K::SwitchUpstream)) ||
                   (x.kind == K::SwitchSlot && y.kind == K::Drive && pcie(y)) || (drive && y.kind == K::Controller);
        };
        if (!ok(l.a, l.b) && !ok(l.b, l.a))
            Fail(path, "a PCIe link joins a controller phy or a switch slot to an NVMe drive, or a controller phy to a "
                       "switch");
    }
    // A switch slot counts here so that its link to an NVMe drive passes the next check. Two SAS
    // drives, or a drive and an enclosure, have no such end and are refused.
    auto fabricSide = [](const FabricEnd& e) {
        return e.kind == K::Expander || e.kind == K::Controller || e.kind == K::SwitchSlot;
    };
    if (!fabricSide(l.a) && !fabricSide(l.b)) Fail(path, "a link needs a controller or an expander at one end");
    if (l.a.kind == K::Controller && l.b.kind == K::Controller) Fail(path, "a link between two controller phys");
    // The link being read is not in the list yet, so Peer finds earlier cables only.
    for (const auto& [end, key] : {std::pair{l.a, "from"}, std::pair{l.b, "to"}})
        if (pop.fabric.Peer(end)) Fail(o.Sub(key), "already cabled by an earlier link");
    // The search for earlier cables cannot see this case, since a free phy joined to itself has no
    // peer so far.
    if (l.a == l.b) Fail(o.Sub("to"), "a link from a phy to itself");
    const bool sata = [&] {
        for (const auto& e : {l.a, l.b})
            if (const Drive* d = e.kind == K::Drive ? pop.FindDrive(e.deviceId) : nullptr; d && d->IsSata()) return true;
        return false;
    }();
    // One SATA drive at either end lowers the default from 12G to 6G.
    l.rate = sata ? kLinkRate6G : kLinkRate12G;
    if (const json* r = o.Get("rate")) {
        l.rate = static_cast<uint8_t>(Named(*r, o.Sub("rate"), kRates, 0x0F, "link rate"));
        // The comparison relies on the rate codes rising with speed.
        if (sata && l.rate > kLinkRate6G) Fail(o.Sub("rate"), "a SATA drive links at 6G at most");
    }
    o.Done();
    pop.fabric.links.push_back(l);
}

// Fields left out keep the defaults of FabricShape. The whole shape is read and checked before
// GenerateFabric is called, so a fault in it is reported before anything is added to the
// population.
void ReadGenerated(const json& v, const std::string& path, Population& pop) {
    Obj o(v, path);
    FabricShape g;
    g.seed = o.UInt("seed", UINT64_MAX, g.seed);
    g.expanders = o.UInt("expanders", 1024, g.expanders);
    g.minPhys = static_cast<uint8_t>(o.UInt("minPhys", 255, g.minPhys));
    g.maxPhys = static_cast<uint8_t>(o.UInt("maxPhys", 255, g.maxPhys));
    // The test is on the final pair, defaults included. A minPhys given alone is thus refused if
    // it exceeds the default maxPhys, and the fault is reported under maxPhys.
    if (!g.minPhys || g.maxPhys < g.minPhys) Fail(o.Sub("maxPhys"), "expected 1 <= minPhys <= maxPhys");
    g.drives = o.UInt("drives", QX_PD_LIST_MAX, g.drives);
    g.nvmeDrives = o.UInt("nvmeDrives", QX_PD_LIST_MAX, g.nvmeDrives);
    g.switches = o.UInt("switches", Fabric::kMaxControllerPhys, g.switches);
    g.maxSlots = static_cast<uint16_t>(o.UInt("maxSlots", 255, g.maxSlots));
    if (!g.maxSlots) Fail(o.Sub("maxSlots"), "a switch has at least one slot");
    g.widePorts = o.Bool("widePorts", g.widePorts);
    g.loops = o.Bool("loops", g.loops);
    g.dualPaths = o.Bool("dualPaths", g.dualPaths);
    g.vacantPercent = static_cast<unsigned>(o.UInt("vacantPercent", 90, g.vacantPercent));
    g.sataPercent = static_cast<unsigned>(o.UInt("sataPercent", 100, g.sataPercent));
    o.Done();
    GenerateFabric(pop, g);
}

void ReadTwoWire(const json& v, const std::string& path, Population& pop) {
    Obj o(v, path);
    TwoWireDevice d;
    d.index = static_cast<uint8_t>(o.NeedUInt("index", 255));
    // The index identifies a device on the bus, whatever its kind, so a sensor cannot reuse the
    // index of an EEPROM.
    if (pop.FindTwoWire(d.index)) Fail(o.Sub("index"), "index used twice on the bus");
    static const std::map<std::string, uint64_t> kKinds = {{"eeprom", 0}, {"temperature", 1}};
    // Without a kind, the device keeps the one a fresh TwoWireDevice has.
    if (const json* k = o.Get("kind"); k && Named(*k, o.Sub("kind"), kKinds, 1, "two-wire device") == 1)
        d.kind = TwoWireDevice::Kind::TemperatureSensor;
    d.answers = o.Bool("answers", true);
    if (d.kind == TwoWireDevice::Kind::Eeprom) {
        // The length limit of two digits per byte keeps the loop below inside the EEPROM's memory.
        // Shorter contents fill the start and leave the rest at its initial value.
        const std::string hex = o.Str("contents", "", 2 * TwoWireDevice::kEepromSize);
        if (hex.size() % 2 || !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            Fail(o.Sub("contents"), "expected pairs of hexadecimal digits");
        // Two digits make one byte, in order: "0A1B" stores 10 at index 0 and 27 at index 1. The
        // digit check above means stoul meets no text it would throw on.
        for (size_t i = 0; i < hex.size() / 2; ++i) d.memory[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    } else if (const json* t = o.Get("celsius")) {
        // A value that is not a number becomes NAN, which fails both range comparisons and so ends
        // in the same message as one out of range.
        const double c = t->is_number() ? t->get<double>() : NAN;
        // Doubling must give a whole number: 21.5 becomes 43 and passes, while 21.3 becomes 42.6
        // and is refused.
        if (!(c >= -55 && c <= 125) || std::floor(c * 2) != c * 2)
            Fail(o.Sub("celsius"), "expected -55 to 125 in steps of 0.5");
        // The value is kept in half degrees, so -55 is stored as -110 and the cast drops no
        // fraction.
        d.temperatureHalfC = static_cast<int16_t>(c * 2);
    }
    o.Done();
    pop.twoWire.push_back(d);
}

}  // namespace qx::sim::loader
