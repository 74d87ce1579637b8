// The fabric a population gets when its scenario describes none.
#include <set>
#include <string>

#include "qxsim/model.h"

namespace qx::sim {

// Adds expanders and cabling to the fabric from the population's enclosures and drives, filling in
// missing SAS addresses on the way. Enclosures come first, each taking four controller phys for a
// new expander that its drives hang from. Phys left over then go one each to loose and NVMe
// drives, until they run out. Addresses already in use are collected beforehand so that new ones
// cannot collide with them.
void Population::DeriveFabric() {
    using K = FabricEnd::Kind;
    const uint64_t base = ctrl.sasAddress & ~uint64_t{0xFFF};
    std::set<uint64_t> used{ctrl.sasAddress};
    for (const auto& d : drives) used.insert({d.sasAddress[0], d.sasAddress[1]});
    for (const auto& e : enclosures) used.insert(e.sasAddress);
    for (const auto& x : fabric.expanders) used.insert(x.sasAddress);
    for (const auto& s : fabric.switches) used.insert(s.sasAddress);
    // The address `tag` names below the controller's, or the next free one.
    auto fresh = [&](uint64_t tag) {
        // The insert both tests and reserves an address. Within the 4096-address block the search
        // wraps, so a taken 0xFFF is followed by 0x000; a full block moves the search past it.
        for (uint64_t i = 0; i < 0x1000; ++i) {
            const uint64_t a = base | ((tag + i) & 0xFFF);
            if (a && used.insert(a).second) return a;
        }
        for (uint64_t a = base + 0x1000;; ++a)
            if (used.insert(a).second) return a;
    };
    auto addressOf = [&](Drive& d, size_t index) {
        if (!d.sasAddress[0]) d.sasAddress[0] = fresh(0x400 + index);
    };
    auto cable = [&](FabricEnd a, FabricEnd b, uint8_t rate) { fabric.links.push_back(FabricLink{a, b, rate}); };
    const auto driveRate = [](const Drive& d) { return d.IsSata() ? kLinkRate6G : kLinkRate12G; };

    uint8_t next = 0;  // the next free controller phy
    std::set<uint16_t> cabled;
    // With 8 controller phys two enclosures get an expander and a third gets none.
    for (size_t k = 0; k < enclosures.size() && next + 4 <= fabric.controllerPhys; ++k) {
        Enclosure& encl = enclosures[k];
        Expander x;
        // The first expander asks for 0xF3F and the second for 0xEFF. An enclosure without an
        // address asks for 0x3F above its expander, so 0xF7E and 0xF3E, which keeps the pairs
        // apart.
        x.sasAddress = fresh(0xF3F - 0x40 * (k % 16));
        if (!encl.sasAddress) encl.sasAddress = fresh((x.sasAddress & 0xFFF) + 0x3F);
        // The cap keeps the phy count within a uint8_t: 4 + 250 + 1 = 255. With 24 slots there are
        // 29 phys: 0 to 3 go to the controller, 4 to 27 to the slots and 28 to the enclosure.
        const unsigned slots = std::min<unsigned>(encl.slots, 250);
        x.phys = static_cast<uint8_t>(4 + slots + 1);
        x.product = "QXE" + std::to_string(x.phys) + " Expander";
        x.enclosureLogicalId = encl.sasAddress;
        fabric.expanders.push_back(x);
        for (uint8_t i = 0; i < 4; ++i)
            cable({K::Controller, 0, 0, static_cast<uint8_t>(next + i)}, {K::Expander, x.sasAddress, 0, i}, kLinkRate12G);
        next = static_cast<uint8_t>(next + 4);
        for (size_t i = 0; i < drives.size(); ++i) {
            Drive& d = drives[i];
            // The enclosure may itself be listed as a drive and must not be cabled into its own
            // slot.
            if (d.enclDeviceId != encl.deviceId || d.deviceId == encl.deviceId || d.IsNvme() || d.slot >= slots) continue;
            addressOf(d, i);
            cable({K::Expander, x.sasAddress, 0, static_cast<uint8_t>(4 + d.slot)}, {K::Drive, 0, d.deviceId, 0},
                  driveRate(d));
            cabled.insert(d.deviceId);
        }
        cable({K::Expander, x.sasAddress, 0, static_cast<uint8_t>(4 + slots)}, {K::Enclosure, 0, encl.deviceId, 0},
              kLinkRate12G);
    }
    // Drives outside any enclosure, and NVMe drives on lanes of their own.
    for (size_t i = 0; i < drives.size() && next < fabric.controllerPhys; ++i) {
        Drive& d = drives[i];
        // A drive naming an enclosure that does not exist counts as loose. One whose enclosure
        // exists but got no expander does not, and stays uncabled unless it is NVMe.
        const bool loose = d.enclDeviceId == kNoEnclosure || !FindEnclosure(d.enclDeviceId);
        if (cabled.count(d.deviceId) || d.enclDeviceId == d.deviceId || !(loose || d.IsNvme())) continue;
        addressOf(d, i);
        cable({K::Controller, 0, 0, next++}, {K::Drive, 0, d.deviceId, 0}, driveRate(d));
    }
}

}  // namespace qx::sim
