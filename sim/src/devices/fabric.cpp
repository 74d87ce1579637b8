// The fabric graph behind a controller and the identities derived from the
// model that more than one device or record reports.
#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "qxsim/model.h"

namespace qx::sim {

bool Expander::Vacant(uint8_t phy) const {
    return std::find(vacantPhys.begin(), vacantPhys.end(), phy) != vacantPhys.end();
}

const Expander* Fabric::FindExpander(uint64_t sasAddress) const {
    for (const auto& e : expanders)
        if (e.sasAddress == sasAddress) return &e;
    return nullptr;
}

std::optional<std::pair<FabricEnd, uint8_t>> Fabric::Peer(const FabricEnd& end) const {
    for (const auto& l : links) {
        if (l.a == end) return std::pair{l.b, l.rate};
        if (l.b == end) return std::pair{l.a, l.rate};
    }
    return std::nullopt;
}

std::optional<size_t> Fabric::Depth(uint64_t expanderSasAddress) const {
    // Breadth first from every expander cabled to a controller phy; loops
    // end because each expander is entered once.
    std::map<uint64_t, size_t> depth;
    std::deque<uint64_t> todo;
    auto reach = [&](const FabricEnd& from, const FabricEnd& to, size_t d) {
        if (from.kind == FabricEnd::Kind::Controller && to.kind == FabricEnd::Kind::Expander &&
            depth.emplace(to.expander, d).second)
            todo.push_back(to.expander);
    };
    for (const auto& l : links) {
        reach(l.a, l.b, 0);
        reach(l.b, l.a, 0);
    }
    while (!todo.empty()) {
        const uint64_t at = todo.front();
        todo.pop_front();
        const size_t d = depth[at];
        for (const auto& l : links) {
            for (const auto& [x, y] : {std::pair{l.a, l.b}, std::pair{l.b, l.a}}) {
                if (x.kind == FabricEnd::Kind::Expander && x.expander == at && y.kind == FabricEnd::Kind::Expander &&
                    depth.emplace(y.expander, d + 1).second)
                    todo.push_back(y.expander);
            }
        }
    }
    if (auto it = depth.find(expanderSasAddress); it != depth.end()) return it->second;
    return std::nullopt;
}

bool Fabric::Reachable(uint64_t expanderSasAddress) const {
    return FindExpander(expanderSasAddress) && Depth(expanderSasAddress).has_value();
}

bool Fabric::ReachableThrough(uint64_t expanderSasAddress, const std::vector<uint8_t>& ctrlPhys) const {
    if (!FindExpander(expanderSasAddress)) return false;
    using K = FabricEnd::Kind;
    std::set<uint64_t> seen;
    std::deque<uint64_t> todo;
    for (uint8_t phy : ctrlPhys)
        if (auto p = Peer(FabricEnd{K::Controller, 0, 0, phy}); p && p->first.kind == K::Expander &&
                                                                seen.insert(p->first.expander).second)
            todo.push_back(p->first.expander);
    while (!todo.empty()) {
        const uint64_t at = todo.front();
        todo.pop_front();
        if (at == expanderSasAddress) return true;
        for (const auto& l : links)
            for (const auto& [x, y] : {std::pair{l.a, l.b}, std::pair{l.b, l.a}})
                if (x.kind == K::Expander && x.expander == at && y.kind == K::Expander && seen.insert(y.expander).second)
                    todo.push_back(y.expander);
    }
    return false;
}

const PcieSwitch* Fabric::FindSwitch(uint64_t sasAddress) const {
    for (const auto& s : switches)
        if (s.sasAddress == sasAddress) return &s;
    return nullptr;
}

const PcieSwitch* Fabric::FindSwitchByHandle(uint16_t deviceHandle) const {
    for (const auto& s : switches)
        if (s.deviceHandle == deviceHandle) return &s;
    return nullptr;
}

EndIdentity Population::Identify(const FabricEnd& far) const {
    using K = FabricEnd::Kind;
    EndIdentity a;
    switch (far.kind) {
        case K::Controller:
            a.sasType = kSasDeviceEnd;
            a.initiators = 0x0E;  // SSP, STP and SMP initiator
            a.address = ctrl.sasAddress;
            a.phy = far.phy;
            break;
        case K::Expander:
            if (const Expander* x = fabric.FindExpander(far.expander)) {
                a.sasType = x->fanout ? kSasDeviceFanout : kSasDeviceEdge;
                a.targets = 0x02;  // SMP target
                a.address = far.expander;
                a.phy = far.phy;
            }
            break;
        case K::Drive:
            if (const Drive* d = FindDrive(far.deviceId)) {
                a.address = d->sasAddress[far.phy & 1];
                if (d->IsNvme()) {
                    a.pcieType = kPcieDeviceEnd;
                    break;
                }
                a.sasType = kSasDeviceEnd;
                a.targets = d->IsSata() ? 0x01 : 0x08;  // SATA device or SSP target
                a.phy = d->IsSata() ? 0 : far.phy;
                a.name = d->IsSata() ? 0 : d->Wwn();
            }
            break;
        case K::Enclosure:
            if (const Enclosure* e = FindEnclosure(far.deviceId)) {
                a.sasType = kSasDeviceEnd;
                a.targets = 0x08;  // its SCSI device is an SSP target
                a.address = e->sasAddress;
            }
            break;
        case K::SwitchSlot:
        case K::SwitchUpstream:
            if (fabric.FindSwitch(far.expander)) {
                a.pcieType = kPcieDeviceSwitch;
                a.address = far.expander;
                a.phy = far.phy;
            }
            break;
    }
    return a;
}

std::vector<std::optional<uint8_t>> Population::ControllerPorts() const {
    const uint8_t n = std::min(fabric.controllerPhys, Fabric::kMaxControllerPhys);
    std::vector<std::optional<uint8_t>> ports(n);
    std::map<std::pair<bool, uint64_t>, uint8_t> byAddress;
    for (uint8_t i = 0; i < n; ++i) {
        const auto peer = fabric.Peer(FabricEnd{FabricEnd::Kind::Controller, 0, 0, i});
        if (!peer) continue;
        const EndIdentity id = Identify(peer->first);
        const auto [it, fresh] = byAddress.emplace(std::pair{id.Pcie(), id.address}, static_cast<uint8_t>(byAddress.size()));
        ports[i] = it->second;
    }
    return ports;
}

std::vector<uint8_t> Population::PhysOfPort(uint8_t port) const {
    std::vector<uint8_t> phys;
    const auto ports = ControllerPorts();
    for (size_t i = 0; i < ports.size(); ++i)
        if (ports[i] == port) phys.push_back(static_cast<uint8_t>(i));
    return phys;
}

bool Population::ReportsPcieTopology() const {
    for (const auto& l : fabric.links)
        for (const auto& [x, y] : {std::pair{l.a, l.b}, std::pair{l.b, l.a}})
            if (x.kind == FabricEnd::Kind::Controller && Identify(y).Pcie()) return true;
    return false;
}

TwoWireDevice* Population::FindTwoWire(uint8_t index) {
    for (auto& d : twoWire)
        if (d.index == index) return &d;
    return nullptr;
}

std::array<uint8_t, 16> Population::VolumeNaa(const Volume& v) const {
    // NAA 6 with the simulated part's company id, 36 vendor bits from the
    // controller's SAS address, then "QX", the sequence number and the target.
    const uint64_t c = ctrl.sasAddress & 0xFFFFFFFFFull;
    return {0x60, 0x0A, 0x5E, static_cast<uint8_t>(0x70 | (c >> 32)), static_cast<uint8_t>(c >> 24),
            static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c), 0x51, 0x58,
            0x00, 0x00, 0x00, static_cast<uint8_t>(v.seqNum >> 8), static_cast<uint8_t>(v.seqNum), v.targetId};
}

}  // namespace qx::sim
