// The fabric graph behind a controller and the identities derived from the
// model that more than one device or record reports.
#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

#include "qxsim/model.h"

namespace qx::sim {

namespace {

struct EndHash {
    // Ends that compare equal must hash alike, so a field belongs in here just when equality
    // compares it too. Kind, device id and phy are shifted to separate bit positions before
    // mixing, so that phy 1 of device 0 and phy 0 of device 1 do not cancel out.
    size_t operator()(const FabricEnd& e) const {
        uint64_t h = e.expander * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t{static_cast<uint8_t>(e.kind)} << 40 | uint64_t{e.deviceId} << 8 | e.phy) + 0x632BE59BD9B4E019ull +
             (h << 6) + (h >> 2);
        return static_cast<size_t>(h);
    }
};

}  // namespace

// What the queries look up: each end's link, the expanders and switches by
// address, the expanders cabled to each expander, and what follows from the
// whole graph (each expander's hops from the controller and the controller
// phys it is reached through), worked out when first asked for after a
// change.
struct Fabric::Index {
    std::unordered_map<FabricEnd, size_t, EndHash> linkOf;  // first link holding the end
    // Positions in the fabric's vectors, not pointers. When an address occurs twice, emplace keeps
    // the first position.
    std::unordered_map<uint64_t, size_t> expanderAt, switchAt;
    // Holds one entry per cable, so a wide link of four cables lists the same neighbour four
    // times; Walk drops the repeats.
    std::unordered_map<uint64_t, std::vector<uint64_t>> neighbours;
    std::vector<uint64_t> roots;  // expanders cabled to a controller phy
    struct Reach {
        size_t depth = 0;
        uint32_t phys = 0;  // bit p: reached through controller phy p
    };
    // Filled from the links, so an address that is cabled but absent from the expander list can
    // have an entry. An expander that no walk gets to has none.
    std::unordered_map<uint64_t, Reach> reach;
    bool reachKnown = false;

    // The result points into f.links and goes stale when that vector changes.
    const FabricLink* LinkOf(const Fabric& f, const FabricEnd& end) const {
        auto it = linkOf.find(end);
        return it == linkOf.end() ? nullptr : &f.links[it->second];
    }
};

namespace {

// Breadth first from `starts`; loops end because each expander is entered once.
template <typename Visit>
void Walk(const Fabric::Index& ix, std::vector<uint64_t> starts, Visit&& visit) {
    // Maps each address to its depth and doubles as the visited set. With A cabled to B and B to
    // C, starting at A visits A at 0, B at 1 and C at 2; a further cable from C to A adds nothing.
    std::unordered_map<uint64_t, size_t> seen;
    std::deque<uint64_t> todo;
    for (uint64_t r : starts)
        if (seen.emplace(r, 0).second) todo.push_back(r);
    while (!todo.empty()) {
        const uint64_t at = todo.front();
        todo.pop_front();
        const size_t d = seen[at];
        visit(at, d);
        if (auto it = ix.neighbours.find(at); it != ix.neighbours.end())
            for (uint64_t n : it->second)
                if (seen.emplace(n, d + 1).second) todo.push_back(n);
    }
}

}  // namespace

// Runs f on an index that matches the current vectors, with the cache locked throughout. Callbacks
// therefore work on the index they are given and do not call the fabric's own queries, which would
// take the same lock again.
template <typename F>
auto Fabric::WithIndex(F&& f) const {
    // An edit in place changes neither a pointer nor a size, so epoch_ has to differ for it to be
    // noticed.
    const std::array<uintptr_t, 6> key{reinterpret_cast<uintptr_t>(expanders.data()), expanders.size(),
                                       reinterpret_cast<uintptr_t>(switches.data()),  switches.size(),
                                       static_cast<uintptr_t>(epoch_),               0};
    IndexCache& c = cache_;
    std::lock_guard lock(c.mu);
    // Links appended since (a scenario being loaded) extend the index;
    // anything else builds it again.
    const bool appended = c.index && c.key == key && links.size() >= c.links &&
                          (links.size() > c.links || links.data() == c.linksData);
    // Setting c.links to 0 makes the loop below read every link again. On the append path it
    // starts at the first new one: with 10 indexed and 12 present, it reads links 10 and 11.
    if (!appended) {
        c.index = std::make_unique<Index>();
        c.key = key;
        c.links = 0;
        for (size_t i = 0; i < expanders.size(); ++i) c.index->expanderAt.emplace(expanders[i].sasAddress, i);
        for (size_t i = 0; i < switches.size(); ++i) c.index->switchAt.emplace(switches[i].sasAddress, i);
    }
    Index& ix = *c.index;
    for (size_t i = c.links; i < links.size(); ++i) {
        const FabricLink& l = links[i];
        // emplace leaves an existing entry alone, so an end named by two links stays with the
        // earlier one.
        ix.linkOf.emplace(l.a, i);
        ix.linkOf.emplace(l.b, i);
        // Each link is taken in both directions, so the order in which its ends were stored does
        // not matter, and an expander-to-expander cable makes each the neighbour of the other.
        for (const auto& [x, y] : {std::pair{l.a, l.b}, std::pair{l.b, l.a}}) {
            if (x.kind != FabricEnd::Kind::Expander) continue;
            if (y.kind == FabricEnd::Kind::Expander) ix.neighbours[x.expander].push_back(y.expander);
            if (y.kind == FabricEnd::Kind::Controller) ix.roots.push_back(x.expander);
        }
        // One new cable can shorten paths or open new ones anywhere in the graph, so depths and
        // phy masks are worked out afresh.
        ix.reachKnown = false;
    }
    c.links = links.size();
    c.linksData = links.data();
    return f(ix);
}

// Constructor and destructor are defined here because Index is a complete type only in this file,
// and destroying the held index needs that.
Fabric::IndexCache::IndexCache() = default;
Fabric::IndexCache::~IndexCache() = default;
// A copy starts without an index: the source's key holds the addresses of the source's vectors.
// The copy builds its own at its first query.
Fabric::IndexCache::IndexCache(const IndexCache&) {}
// Dropping the index is enough to force a rebuild, since WithIndex tests for it before it looks at
// the old key or link count.
Fabric::IndexCache& Fabric::IndexCache::operator=(const IndexCache&) {
    std::lock_guard lock(mu);
    index.reset();
    return *this;
}

bool Expander::Vacant(uint8_t phy) const {
    return std::find(vacantPhys.begin(), vacantPhys.end(), phy) != vacantPhys.end();
}

// The pointer refers into the expanders vector and lasts until that vector changes; null for an
// unknown address.
const Expander* Fabric::FindExpander(uint64_t sasAddress) const {
    return WithIndex([&](const Index& ix) -> const Expander* {
        auto it = ix.expanderAt.find(sasAddress);
        return it == ix.expanderAt.end() ? nullptr : &expanders[it->second];
    });
}

// The far end of the link that holds `end`, with the link's rate; empty when nothing is cabled
// there.
std::optional<std::pair<FabricEnd, uint8_t>> Fabric::Peer(const FabricEnd& end) const {
    return WithIndex([&](const Index& ix) -> std::optional<std::pair<FabricEnd, uint8_t>> {
        const FabricLink* l = ix.LinkOf(*this, end);
        if (!l) return std::nullopt;
        return std::pair{l->a == end ? l->b : l->a, l->rate};
    });
}

namespace {

// Must be called from within WithIndex, as it writes to the shared index. The returned entry
// belongs to that index, so callers take what they need from it before the lock is released.
const Fabric::Index::Reach* ReachOf(const Fabric& f, Fabric::Index& ix, uint64_t expanderSasAddress) {
    if (!ix.reachKnown) {
        // Hops from the nearest expander cabled to the controller, and per
        // controller phy every expander its frames reach: once per change,
        // so that a frame's routing questions cost a lookup each.
        ix.reach.clear();
        // All roots start at depth 0, so an expander with several paths gets the shortest. With
        // controller phys 0 to 3 cabled to A, and A to B, A ends with depth 0, B with depth 1, and
        // both with mask 0x0F.
        Walk(ix, ix.roots, [&](uint64_t at, size_t d) { ix.reach[at].depth = d; });
        for (uint8_t phy = 0; phy < Fabric::kMaxControllerPhys; ++phy) {
            // The lookup uses zero for the expander and device id, so links must store controller
            // ends that way to be found.
            const FabricLink* l = ix.LinkOf(f, FabricEnd{FabricEnd::Kind::Controller, 0, 0, phy});
            if (!l) continue;
            const FabricEnd& far = l->a.kind == FabricEnd::Kind::Controller && l->a.phy == phy ? l->b : l->a;
            if (far.kind != FabricEnd::Kind::Expander) continue;
            // The far expander is also a root, so this walk meets just entries that already have a
            // depth. The mask has 32 bits, which bounds kMaxControllerPhys.
            Walk(ix, {far.expander}, [&](uint64_t at, size_t) { ix.reach[at].phys |= 1u << phy; });
        }
        ix.reachKnown = true;
    }
    auto it = ix.reach.find(expanderSasAddress);
    return it == ix.reach.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<size_t> Fabric::Depth(uint64_t expanderSasAddress) const {
    return WithIndex([&](Index& ix) -> std::optional<size_t> {
        const Index::Reach* r = ReachOf(*this, ix, expanderSasAddress);
        if (!r) return std::nullopt;
        return r->depth;
    });
}

// Both tests are needed: the first rejects an address known from cabling alone, the second an
// expander with no path to the controller. Each takes the lock in turn.
bool Fabric::Reachable(uint64_t expanderSasAddress) const {
    return FindExpander(expanderSasAddress) && Depth(expanderSasAddress).has_value();
}

// True when at least one listed phy leads to the expander. Phys 0 and 2 give mask 0x5; an expander
// reached through phys 2 and 3 has 0xC, and bit 2 is shared. An empty list gives false.
bool Fabric::ReachableThrough(uint64_t expanderSasAddress, const std::vector<uint8_t>& ctrlPhys) const {
    if (!FindExpander(expanderSasAddress)) return false;
    uint32_t mask = 0;
    for (uint8_t phy : ctrlPhys)
        if (phy < kMaxControllerPhys) mask |= 1u << phy;
    return WithIndex([&](Index& ix) {
        const Index::Reach* r = ReachOf(*this, ix, expanderSasAddress);
        return r && (r->phys & mask) != 0;
    });
}

const PcieSwitch* Fabric::FindSwitch(uint64_t sasAddress) const {
    return WithIndex([&](const Index& ix) -> const PcieSwitch* {
        auto it = ix.switchAt.find(sasAddress);
        return it == ix.switchAt.end() ? nullptr : &switches[it->second];
    });
}

// Handles are not indexed, so this scans; the first match wins.
const PcieSwitch* Fabric::FindSwitchByHandle(uint16_t deviceHandle) const {
    for (const auto& s : switches)
        if (s.deviceHandle == deviceHandle) return &s;
    return nullptr;
}

// Describes a link's far end as the device there would report itself. An end whose device is not
// in the model keeps the defaults of EndIdentity.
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
                // The low bit of the phy picks one of the drive's two addresses and keeps the
                // subscript in range. It is set before the NVMe branch, so NVMe drives report it
                // too.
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
        // Both kinds of switch end carry the switch's address in the expander field.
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
    return *derived_.Get<std::vector<std::optional<uint8_t>>>(DerivedCache::Slot::ControllerPorts, 0,
                                                               [this] { return ComputeControllerPorts(); });
}

// Phys whose peers share an address form one port, and ports are numbered in the order their first
// phy appears. With phys 0 to 3 on one expander, phy 4 on a drive and phy 5 empty, the result is
// 0, 0, 0, 0, 1 and no port.
std::vector<std::optional<uint8_t>> Population::ComputeControllerPorts() const {
    const uint8_t n = std::min(fabric.controllerPhys, Fabric::kMaxControllerPhys);
    std::vector<std::optional<uint8_t>> ports(n);
    std::map<std::pair<bool, uint64_t>, uint8_t> byAddress;
    for (uint8_t i = 0; i < n; ++i) {
        const auto peer = fabric.Peer(FabricEnd{FabricEnd::Kind::Controller, 0, 0, i});
        if (!peer) continue;
        const EndIdentity id = Identify(peer->first);
        // The size is read before the insertion, so the first peer gets 0. For a known peer
        // emplace changes nothing and returns the number given earlier. The PCIe flag in the key
        // keeps a SAS and a PCIe peer with equal addresses apart.
        const auto [it, fresh] = byAddress.emplace(std::pair{id.Pcie(), id.address}, static_cast<uint8_t>(byAddress.size()));
        ports[i] = it->second;
    }
    return ports;
}

std::vector<uint8_t> Population::PhysOfPort(uint8_t port) const {
    std::vector<uint8_t> phys;
    // `kept` holds the cache's result for as long as `ports` refers into it. The slot is shared
    // with ControllerPorts, so both must pass the same computation.
    const auto kept = derived_.Get<std::vector<std::optional<uint8_t>>>(
        DerivedCache::Slot::ControllerPorts, 0, [this] { return ComputeControllerPorts(); });
    const auto& ports = *kept;
    // A phy without a port holds an empty optional, which equals no number. The phys come out in
    // ascending order.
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
    // Byte 3 joins the company id's low four bits to the top four of c. For c = 0x123456789 its
    // low half is 1, and bytes 4 to 7 are 23 45 67 89 in hex.
    return {static_cast<uint8_t>(0x60 | (kCompanyId >> 20)), static_cast<uint8_t>(kCompanyId >> 12),
            static_cast<uint8_t>(kCompanyId >> 4), static_cast<uint8_t>((kCompanyId & 0xF) << 4 | (c >> 32)),
            static_cast<uint8_t>(c >> 24), static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
            static_cast<uint8_t>(c), 0x51, 0x58, 0x00, 0x00, 0x00, static_cast<uint8_t>(v.seqNum >> 8),
            static_cast<uint8_t>(v.seqNum), v.targetId};
}

std::array<uint8_t, 16> Population::ViewNaa(const View& v) const {
    // The default volume supplies the shared prefix; its sequence number and target are
    // overwritten in bytes 13 to 15.
    auto naa = VolumeNaa(Volume{});
    naa[10] = 0x56;  // 'V': never equal to a volume's, whose byte 10 is 0
    naa[13] = v.index;
    naa[14] = 0;
    naa[15] = v.targetId;
    return naa;
}

std::array<uint8_t, 16> Population::DriveNaa(const Drive& d) const {
    auto naa = VolumeNaa(Volume{});
    naa[10] = 0x44;  // 'D': apart from volumes (0) and views ('V')
    naa[13] = 0;
    // The device id takes the last two bytes, high byte first: 0x0123 ends the name with 01 23.
    naa[14] = static_cast<uint8_t>(d.deviceId >> 8);
    naa[15] = static_cast<uint8_t>(d.deviceId);
    return naa;
}

const View* Population::FindView(uint8_t index) const {
    for (const auto& v : views)
        if (v.index == index) return &v;
    return nullptr;
}

}  // namespace qx::sim
