// A port's "population": its enclosures, drives, volumes and battery, as
// the firmware will report them.
#include "loader.h"

namespace qx::sim::loader {

// Builds the model a port's firmware reports from, reading sections in the order they depend on
// each other: enclosures, then drives, then the volumes made of those drives, then the views of
// those volumes. ReadPopulation drives the whole sequence on one shared Population, which the
// readers check for duplicate ids and append to. The finished model is kept in the plan and also
// queued as an edit that copies it into the controller.
void ReadEnclosure(const json& e, const std::string& path, Population& pop) {
    Obj o(e, path);
    Enclosure x;
    x.deviceId = static_cast<uint16_t>(o.NeedUInt("deviceId", 0xFFFE));
    x.slots = static_cast<uint8_t>(o.UInt("slots", 255, 8));
    x.powerSupplies = static_cast<uint8_t>(o.UInt("powerSupplies", 255, 2));
    x.fans = static_cast<uint8_t>(o.UInt("fans", 255, 3));
    x.tempSensors = static_cast<uint8_t>(o.UInt("temperatureSensors", 255, 2));
    x.alarms = static_cast<uint8_t>(o.UInt("alarms", 255, 1));
    x.esms = static_cast<uint8_t>(o.UInt("controllers", 255, 1));
    x.vendor = o.Str("vendor", "QXSIM", QX_ENCL_LEN_VENDOR);
    x.product = o.Str("product", "Backplane", QX_ENCL_LEN_PRODUCT);
    x.revision = o.Str("revision", "0100", QX_ENCL_LEN_REVISION);
    x.serial = o.Str("serial", "", 32);
    x.sasAddress = o.UInt("sasAddress", UINT64_MAX, 0);
    ReadEnclosureSes(o, x);
    o.Done();
    if (pop.FindEnclosure(x.deviceId)) Fail(path + ".deviceId", "device id used twice");
    // Tested before the append, so the list can reach QX_ENCL_LIST_MAX but not pass it.
    if (pop.enclosures.size() >= QX_ENCL_LIST_MAX) Fail(path, "more than 32 enclosures");
    pop.enclosures.push_back(x);
}

void ReadBattery(const json& b, const std::string& path, Battery& x) {
    Obj o(b, path);
    x.present = true;
    x.type = static_cast<uint8_t>(o.UInt("type", 255, 1));
    x.voltageMv = static_cast<uint16_t>(o.UInt("voltageMv", 65535, 4100));
    x.temperature = static_cast<uint16_t>(o.UInt("temperature", 200, 28));
    x.chargePercent = static_cast<uint8_t>(o.UInt("chargePercent", 100, 100));
    x.capacityMah = static_cast<uint16_t>(o.UInt("capacityMah", 65535, 1200));
    // The product is computed as int, so 65535 * 100 does not overflow 16 bits. The division
    // rounds down: 1250 mAh at 33 percent leaves 412.
    x.remainingMah = static_cast<uint16_t>(x.capacityMah * x.chargePercent / 100);
    x.cycleCount = static_cast<uint16_t>(o.UInt("cycles", 65535, 12));
    x.designMah = static_cast<uint16_t>(o.UInt("designCapacityMah", 65535, 0));
    x.status = static_cast<uint32_t>(o.UInt("status", UINT32_MAX, 0));
    // The flags only add bits, so "charging": false does not clear a charging bit already given in
    // status.
    if (o.Bool("charging", false)) x.status |= 1u << QX_BBU_STATUS_CHARGING_BIT;
    if (o.Bool("replace", false)) x.status |= 1u << QX_BBU_STATUS_REPLACE_BIT;
    // Taken from the merged status, so the bit gives 350 mA whether it came from "status" or from
    // "charging".
    x.currentMa = (x.status & (1u << QX_BBU_STATUS_CHARGING_BIT)) ? 350 : 0;
    x.name = o.Str("name", "", QX_BBU_LEN_NAME);
    x.serial = o.Str("serial", "", QX_BBU_LEN_SERIAL);
    o.Done();
}

void ReadPopulation(Obj& p, PortPlan& plan, Controller::Kind kind) {
    auto pop = std::make_shared<Population>();
    // Uses plan.sasAddress if it is already set, so whatever fills the plan has to run before this
    // function.
    pop->ctrl.sasAddress = plan.sasAddress.value_or(DefaultControllerSasAddress(plan.port));
    EachOf(p, "enclosures", [&](const json& e, const std::string& path) { ReadEnclosure(e, path, *pop); });
    // Starts with the enclosures' ids and is then passed on to ReadDrive and ReadSwitch.
    Places places;
    for (const auto& e : pop->enclosures) places.ids.insert(e.deviceId);
    EachOf(p, "drives", [&](const json& e, const std::string& path) { ReadDrive(e, path, *pop, places); });
    EachOf(p, "volumes", [&](const json& e, const std::string& path) {
        ReadVolume(e, path, *pop, plan.volumesPerArray);
    });
    pop->Place();
    EachOf(p, "views", [&](const json& e, const std::string& path) { ReadView(e, path, *pop); });
    if (const json* b = p.Get("battery")) {
        if (kind != Controller::Kind::HardwareRaid) Fail(p.Sub("battery"), "only a hardware-RAID controller carries a battery");
        ReadBattery(*b, p.Sub("battery"), pop->battery);
    }
    pop->fabric.controllerPhys = static_cast<uint8_t>(p.UInt("controllerPhys", Fabric::kMaxControllerPhys, Fabric::kMaxControllerPhys));
    EachOf(p, "expanders", [&](const json& e, const std::string& path) { ReadExpander(e, path, *pop); });
    EachOf(p, "switches", [&](const json& e, const std::string& path) { ReadSwitch(e, path, *pop, places); });
    EachOf(p, "links", [&](const json& e, const std::string& path) { ReadLink(e, path, *pop); });
    // Giving this field, or expanders, switches or links, turns off the derived fabric below; that
    // test looks for the field, not for what it holds.
    if (const json* g = p.Get("generated")) ReadGenerated(*g, p.Sub("generated"), *pop);
    // A population that describes no fabric is cabled the plausible way.
    if (!p.Get("expanders") && !p.Get("switches") && !p.Get("links") && !p.Get("generated")) pop->DeriveFabric();
    EachOf(p, "twoWire", [&](const json& e, const std::string& path) { ReadTwoWire(e, path, *pop); });
    plan.population = pop;
    // The lambda shares ownership of pop, so the model outlives this call. It assigns the whole
    // model, so changes an earlier edit made to Model() would be lost; edits that amend it must be
    // pushed later.
    plan.edits.push_back([pop](Controller& c) { c.Firmware().Model() = *pop; });
}

}  // namespace qx::sim::loader
