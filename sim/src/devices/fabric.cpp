// The fabric graph behind a controller and the identities derived from the
// model that more than one device or record reports.
#include <algorithm>
#include <deque>
#include <map>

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
