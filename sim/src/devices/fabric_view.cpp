// The fabric graph as a picture for tests (qxsim/fabric_view.h).
#include "qxsim/fabric_view.h"

#include <algorithm>

namespace qx::sim {

namespace {

using K = FabricEnd::Kind;
using AK = FabricView::Attached::Kind;

FabricView::Attached Describe(const Population& pop, const std::optional<std::pair<FabricEnd, uint8_t>>& peer) {
    FabricView::Attached a;
    if (!peer) return a;
    const FabricEnd& e = peer->first;
    const EndIdentity id = pop.Identify(e);
    a.address = id.address;
    // Taken from the link end, not from Identify, which reports 0 for a SATA drive whichever phy
    // it is cabled by.
    a.phy = e.phy;
    a.pcie = id.Pcie();
    switch (e.kind) {
        case K::Controller: a.kind = AK::Controller; break;
        case K::Expander: a.kind = AK::Expander; break;
        case K::SwitchSlot:
        case K::SwitchUpstream: a.kind = AK::Switch; break;
        case K::Drive: a.kind = AK::Drive; a.deviceId = e.deviceId; break;
        case K::Enclosure: a.kind = AK::Enclosure; a.deviceId = e.deviceId; break;
    }
    return a;
}

}  // namespace

const FabricView::ExpanderNode* FabricView::FindExpander(uint64_t a) const {
    auto it = std::find_if(expanders.begin(), expanders.end(), [&](const auto& x) { return x.sasAddress == a; });
    return it == expanders.end() ? nullptr : &*it;
}

const FabricView::SwitchNode* FabricView::FindSwitch(uint64_t a) const {
    auto it = std::find_if(switches.begin(), switches.end(), [&](const auto& x) { return x.sasAddress == a; });
    return it == switches.end() ? nullptr : &*it;
}

// Drives and enclosures share the endDevices list, so the flag is tested along with the id.
const FabricView::EndDevice* FabricView::FindDrive(uint16_t id) const {
    auto it = std::find_if(endDevices.begin(), endDevices.end(),
                           [&](const auto& d) { return !d.enclosure && d.deviceId == id; });
    return it == endDevices.end() ? nullptr : &*it;
}

// The order matters: ctrlPhys must be complete before the switches, whose upstream lists are
// picked out of it. End devices are built from the links, so a drive with no cable is absent.
FabricView DescribeFabric(const Population& pop) {
    FabricView v;
    const Fabric& f = pop.fabric;
    v.controllerSasAddress = pop.ctrl.sasAddress;
    const auto ports = pop.ControllerPorts();
    for (uint8_t i = 0; i < ports.size(); ++i)
        v.ctrlPhys.push_back({i, ports[i], Describe(pop, f.Peer({K::Controller, 0, 0, i}))});
    for (const auto& x : f.expanders) {
        FabricView::ExpanderNode n{x.sasAddress, x.fanout, f.Reachable(x.sasAddress), {}};
        // A uint8_t counter would wrap from 255 to 0 instead of passing it, so the loop counts
        // wider and narrows for each phy.
        for (unsigned p = 0; p < x.phys; ++p) {
            const auto phy = static_cast<uint8_t>(p);
            n.phys.push_back({phy, x.Vacant(phy), Describe(pop, f.Peer({K::Expander, x.sasAddress, 0, phy}))});
        }
        v.expanders.push_back(std::move(n));
    }
    for (const auto& s : f.switches) {
        FabricView::SwitchNode n{s.sasAddress, s.deviceHandle, {}, {}};
        for (const auto& c : v.ctrlPhys)
            if (c.attached.kind == AK::Switch && c.attached.address == s.sasAddress) n.upstream.push_back(c.phy);
        for (unsigned p = 0; p < s.slots; ++p) {
            const auto slot = static_cast<uint8_t>(p);
            // The flag that an expander phy takes from Vacant is fixed at false for a slot; an
            // empty slot shows as one with nothing attached.
            n.slots.push_back({slot, false, Describe(pop, f.Peer({K::SwitchSlot, s.sasAddress, 0, slot}))});
        }
        v.switches.push_back(std::move(n));
    }
    for (const auto& l : f.links) {
        for (const auto& [dev, at] : {std::pair{l.a, l.b}, std::pair{l.b, l.a}}) {
            if (dev.kind != K::Drive && dev.kind != K::Enclosure) continue;
            const bool encl = dev.kind == K::Enclosure;
            // A structured binding cannot be captured by clang 14: copy it.
            const uint16_t id = dev.deviceId;
            // A drive cabled by both ports appears in two links: the first makes its entry, the
            // second finds it and adds only a path.
            auto it = std::find_if(v.endDevices.begin(), v.endDevices.end(), [&](const auto& d) {
                return d.enclosure == encl && d.deviceId == id;
            });
            if (it == v.endDevices.end()) {
                // A link may name a drive the model lacks; it still gets an entry, marked as not
                // NVMe.
                const Drive* d = encl ? nullptr : pop.FindDrive(dev.deviceId);
                v.endDevices.push_back({encl, dev.deviceId, d && d->IsNvme(), {}});
                // push_back may move the array, so the old iterator cannot be used for the path.
                it = v.endDevices.end() - 1;
            }
            FabricView::Path p;
            p.at = at.kind == K::Controller ? AK::Controller : at.kind == K::Expander ? AK::Expander : AK::Switch;
            // A controller is given as 0 here; its address stands in controllerSasAddress.
            p.atAddress = at.kind == K::Controller ? 0 : at.expander;
            p.atPhy = at.phy;
            p.port = dev.phy;
            // Kept per path because a dual-port drive has an address for each port.
            p.address = pop.Identify(dev).address;
            it->paths.push_back(p);
        }
    }
    return v;
}

}  // namespace qx::sim
