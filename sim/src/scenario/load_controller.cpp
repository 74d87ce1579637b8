// A port's "controller" section: the firmware's own description of itself.
#include "loader.h"

namespace qx::sim::loader {

// Turns a port's controller section into deferred edits on the firmware, since no controller
// exists yet while the document is read. A field that is present is read and range-checked at
// once, then captured by value in a closure on fw. At the end fw and the image list become one
// entry of plan.edits, which later runs against the built controller. Values that the plan must
// know itself, such as the volumes per array and the SAS address, are also stored there directly.
void ReadController(Obj& c, PortPlan& plan) {
    std::vector<std::function<void(FirmwareState&)>> fw;
    auto text = [&](const char* key, size_t max, FirmwareState& (FirmwareState::*set)(std::string_view)) {
        if (c.Get(key)) {
            std::string s = c.Str(key, "", max);
            // The string and the setter are copied into the closure because it runs long after
            // this call has returned. An absent key adds no edit, so the firmware keeps its own
            // value.
            fw.push_back([s, set](FirmwareState& f) { (f.*set)(s); });
        }
    };
    text("productName", QX_CI_LEN_PRODUCT_NAME - 1, &FirmwareState::SetProductName);
    text("serial", QX_CI_LEN_SERIAL - 1, &FirmwareState::SetSerialNumber);
    text("packageVersion", QX_CI_LEN_PACKAGE_VERSION - 1, &FirmwareState::SetPackageVersion);
    text("firmwareVersion", QX_CI_IMAGE_LEN_VERSION, &FirmwareState::SetFirmwareVersion);
    std::vector<std::pair<std::string, std::string>> images;
    EachOf(c, "imageComponents", [&](const json& e, const std::string& p) {
        Obj o(e, p);
        images.emplace_back(o.Str("name", "", QX_CI_IMAGE_LEN_NAME), o.Str("version", "", QX_CI_IMAGE_LEN_VERSION));
        if (images.back().first.empty()) Fail(p, "missing field \"name\"");
        o.Done();
    });
    // One place of the firmware's limit is withheld from the scenario: were the limit 8, seven
    // components would pass and eight would fail.
    if (images.size() + 1 > FirmwareState::kMaxImageComponents)
        Fail(c.Sub("imageComponents"), "more than " + std::to_string(FirmwareState::kMaxImageComponents - 1) +
                                            " components");
    auto u32 = [&](const char* key, size_t off) {
        if (c.Get(key)) {
            uint32_t v = static_cast<uint32_t>(c.UInt(key, UINT32_MAX, 0));
            fw.push_back([v, off](FirmwareState& f) { f.SetU32(off, v); });
        }
    };
    u32("capabilities1504", QX_CI_OFF_CAPS_1504);
    u32("supportFlags", QX_CI_OFF_SUPPORT_FLAGS);
    u32("pdOpFlags", QX_CI_OFF_PD_OP_FLAGS);
    auto flag = [&](const char* key, std::function<void(FirmwareState&, bool)> set) {
        if (c.Get(key)) {
            bool on = c.Bool(key, false);
            // An explicit false is an edit too, so a scenario can switch a feature off, which
            // differs from leaving the key out.
            fw.push_back([on, set](FirmwareState& f) { set(f, on); });
        }
    };
    flag("extMailbox", [](FirmwareState& f, bool on) { f.SetExtMailboxSupport(on); });
    flag("extLdAllowedOps", [](FirmwareState& f, bool on) { f.SetExtLdAllowedOps(on); });
    flag("enclosureEnumeration", [](FirmwareState& f, bool on) { f.SetEnclosureEnumeration(on); });
    flag("views", [](FirmwareState& f, bool on) { f.SetViewSupport(on); });
    flag("pcieTopology", [](FirmwareState& f, bool on) { f.SetPcieTopology(on); });
    plan.answersAllowedOps = c.Bool("answersAllowedOps", false);
    if (c.Get("volumesPerArray")) {
        uint8_t n = static_cast<uint8_t>(c.UInt("volumesPerArray", 255, kDefaultVolumesPerArray));
        fw.push_back([n](FirmwareState& f) { f.SetVolumesPerArray(n); });
        // A given 0 still goes to the firmware as 0, while the plan falls back to the default and
        // so holds a nonzero count.
        plan.volumesPerArray = n ? n : kDefaultVolumesPerArray;
    }
    if (c.Get("memoryMB")) {
        uint16_t n = static_cast<uint16_t>(c.UInt("memoryMB", 65535, 0));
        fw.push_back([n](FirmwareState& f) { f.SetU16(QX_CI_OFF_MEMORY_MB, n); });
    }
    if (c.Get("portCount")) {
        uint8_t n = static_cast<uint8_t>(c.UInt("portCount", 255, 0));
        fw.push_back([n](FirmwareState& f) { f.SetU8(QX_CI_OFF_PORT_COUNT, n); });
    }
    if (c.Get("sasAddress")) {
        const uint64_t a = c.UInt("sasAddress", UINT64_MAX, 0);
        if (!a) Fail(c.Sub("sasAddress"), "a controller's SAS address is not 0");
        plan.sasAddress = a;
        fw.push_back([a](FirmwareState& f) { f.Model().ctrl.sasAddress = a; });
    }
    c.Done();
    // The images are added before the field edits, which then run in the order they were queued
    // above.
    plan.edits.push_back([fw = std::move(fw), images](Controller& ctl) {
        FirmwareState& f = ctl.Firmware();
        for (const auto& [n, v] : images) f.AddImageComponent(n, v);
        for (const auto& e : fw) e(f);
    });
}

// The volume just added must fit beside those before it: its drives in no
}  // namespace qx::sim::loader
