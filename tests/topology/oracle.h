// The graph oracle: the record, decoded at its literal offsets, compared as a
// graph with the simulator's own picture of the fabric (qxsim/fabric_view.h).
// Every controller phy's attachment, every expander phy and switch slot, each
// cable from both of its ends, each drive once with the paths the walk took to
// it, and nothing in the record that no link reaches.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qxsim/fabric_view.h"
#include "topology/topology_fixture.h"

namespace qxtopo {

using AK = qx::sim::FabricView::Attached::Kind;

inline std::string HexText(uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// Collects the disagreements found in one comparison; an empty list means the record matched as
// far as it was checked.
struct OracleReport {
    std::vector<std::string> problems;
    void Add(const std::string& p) {
        // Keeps the first 20 problems and drops the rest without a mark, so a full list may stand
        // for more. Whether the list is empty stays exact.
        if (problems.size() < 20) problems.push_back(p);
    }
    std::string Text() const {
        std::string s;
        for (const auto& p : problems) s += p + "\n";
        return s;
    }
};

// `complete`: the walk ended without a failure, so everything reachable must
// be there; otherwise only what is recorded is checked.
inline OracleReport CompareWithFabric(const Record& rec, const qx::sim::FabricView& v, bool complete) {
    OracleReport r;
    // A record that did not decode gives no elements worth comparing, so its decoding error is the
    // only problem reported.
    if (!rec.error.empty()) {
        r.Add("record: " + rec.error);
        return r;
    }
    // Accepts a null element, and reads an address slot only when addrCount covers it, so a
    // leftover value in an unused slot cannot match.
    auto endHas = [](const Element* e, uint64_t address) {
        return e && e->type == 4 &&
               ((e->addrCount >= 1 && e->addr[0] == address) || (e->addrCount >= 2 && e->addr[1] == address));
    };
    // Offsets that some controller phy or element phy links to. Both passes below must fill it
    // before the last loop looks for elements missing from it.
    std::set<uint16_t> referenced;
    // Checks one link to an end device. The type must be right even when the walk was cut short,
    // because a phy keeps what it saw; a link of 0 is a problem only after a complete walk.
    auto expectEnd = [&](const std::string& where, const PhyLink& l, uint8_t type, const qx::sim::FabricView::Attached& a) {
        if (l.type != type) r.Add(where + ": type " + std::to_string(l.type) + ", expected " + std::to_string(type));
        if (l.elem == 0) {
            if (complete) r.Add(where + ": drive " + HexText(a.address) + " not linked");
            return;
        }
        const Element* e = rec.At(l.elem);
        // A path past the two an element holds still names its drive.
        const bool extraPath = e && e->type == 4 && a.kind == AK::Drive && e->deviceId == a.deviceId && e->addrCount == 2;
        if (!endHas(e, a.address) && !extraPath) r.Add(where + ": links to no end device with " + HexText(a.address));
        // Only drives are held to their device id; an enclosure is matched by address alone.
        if (e && a.kind == AK::Drive && e->deviceId != a.deviceId)
            r.Add(where + ": device id " + std::to_string(e->deviceId) + ", expected " + std::to_string(a.deviceId));
    };

    // Controller phys.
    for (const auto& c : v.ctrlPhys) {
        // The comparison covers controller phys 0 to 23 and ends at the first entry past them.
        if (c.phy >= 24) break;
        const CtrlPhy& p = rec.ctrl[c.phy];
        const std::string where = "controller phy " + std::to_string(c.phy);
        // Noted before the attachment is judged, so an element linked from the wrong phy is
        // reported for that and not a second time as unreached.
        if (p.elem) referenced.insert(p.elem);
        const auto& a = c.attached;
        switch (a.kind) {
            case AK::Nothing:
                if (p.type != 0 || p.elem != 0) r.Add(where + ": records something where nothing is cabled");
                break;
            case AK::Expander: {
                const qx::sim::FabricView::ExpanderNode* n = v.FindExpander(a.address);
                // Link type 3 stands for a fanout expander and 2 for any other, including one the
                // fabric view cannot find.
                const uint8_t type = n && n->fanout ? 3 : 2;
                if (p.type != type) r.Add(where + ": type " + std::to_string(p.type));
                if (p.phyId != a.phy) r.Add(where + ": attached phy " + std::to_string(p.phyId));
                const Element* e = p.elem ? rec.At(p.elem) : nullptr;
                if (!e) {
                    if (complete) r.Add(where + ": expander " + HexText(a.address) + " not linked");
                    break;
                }
                if (e->sas != a.address) r.Add(where + ": links to " + HexText(e->sas));
                // The cable must read the same from the expander. With controller phy 5 on
                // expander phy 1, the controller's entry holds phyId 1, and the expander's phys[1]
                // must hold type 1 and phyId 5.
                if (a.phy < e->phys.size() && (e->phys[a.phy].type != 1 || e->phys[a.phy].phyId != c.phy))
                    r.Add(where + ": the expander's phy " + std::to_string(a.phy) + " does not face it");
                break;
            }
            case AK::Drive:
            // A PCIe device is type 5 on the link, yet the element it leads to must still be type
            // 4, as endHas requires.
            case AK::Enclosure: expectEnd(where, p, a.pcie ? 5 : 4, a); break;
            case AK::Switch: {
                if (p.type != 6) r.Add(where + ": type " + std::to_string(p.type) + ", expected a switch");
                const Element* e = p.elem ? rec.At(p.elem) : nullptr;
                // Unlike an expander or a drive, a switch with no link is a problem even when the
                // walk was not complete.
                if (!e || e->type != 6 || e->sas != a.address) r.Add(where + ": links to no switch " + HexText(a.address));
                break;
            }
            case AK::Controller: r.Add(where + ": cabled to the controller"); break;
        }
    }

    // Expanders and switches, phy by phy.
    std::map<uint64_t, size_t> copies;
    for (uint16_t off : rec.order) {
        const Element& e = rec.elems.at(off);
        for (const auto& ph : e.phys)
            if (ph.elem) referenced.insert(ph.elem);
        if (e.type == 6) {
            const qx::sim::FabricView::SwitchNode* s = v.FindSwitch(e.sas);
            if (!s) {
                // A switch element with address 0 that matches nothing in the fabric is passed
                // over, and its slots are not compared.
                if (e.sas != 0) r.Add("switch " + HexText(e.sas) + " is not in the fabric");
                continue;
            }
            // At most 128 slots are recorded: a switch with 200 must show numPhy 128, one with 16
            // must show 16.
            if (e.numPhy != std::min<size_t>(s->slots.size(), 128)) r.Add("switch " + HexText(e.sas) + ": slot count");
            for (size_t k = 0; k < e.phys.size() && k < s->slots.size(); ++k) {
                const auto& a = s->slots[k].attached;
                const std::string where = "switch " + HexText(e.sas) + " slot " + std::to_string(k);
                if (a.kind == AK::Drive) expectEnd(where, e.phys[k], 5, a);
                else if (e.phys[k].type != 0 || e.phys[k].elem != 0) r.Add(where + ": records something in an empty slot");
            }
            continue;
        }
        if (e.type != 2 && e.type != 3) continue;
        // Counted by address, since one expander has a separate element for each controller port
        // that reaches it.
        ++copies[e.sas];
        const qx::sim::FabricView::ExpanderNode* n = v.FindExpander(e.sas);
        const std::string name = "expander " + HexText(e.sas);
        if (!n || !n->reachable) {
            r.Add(name + " is not reachable in the fabric");
            continue;
        }
        if (e.numPhy != n->phys.size()) r.Add(name + ": " + std::to_string(e.numPhy) + " phys");
        for (size_t k = 0; k < e.phys.size() && k < n->phys.size(); ++k) {
            const PhyLink& l = e.phys[k];
            const auto& a = n->phys[k].attached;
            const std::string where = name + " phy " + std::to_string(k);
            if (n->phys[k].vacant || a.kind == AK::Nothing) {
                if (l.type != 0 || l.elem != 0) r.Add(where + ": records something where nothing is cabled");
                continue;
            }
            switch (a.kind) {
                case AK::Controller:
                    // The controller has no element of its own, so here a link of 0 is required
                    // and does not mean a missing one.
                    if (l.type != 1 || l.elem != 0) r.Add(where + ": does not lead back to the controller");
                    break;
                case AK::Expander: {
                    const qx::sim::FabricView::ExpanderNode* far = v.FindExpander(a.address);
                    const uint8_t type = far && far->fanout ? 3 : 2;
                    if (l.type != type) r.Add(where + ": type " + std::to_string(l.type));
                    if (l.phyId != a.phy) r.Add(where + ": attached phy " + std::to_string(l.phyId));
                    const Element* f = l.elem ? rec.At(l.elem) : nullptr;
                    if (!f) {
                        if (complete) r.Add(where + ": expander " + HexText(a.address) + " not linked");
                        break;
                    }
                    if (f->sas != a.address) r.Add(where + ": links to " + HexText(f->sas));
                    // The same cable from its other end.
                    if (a.phy < f->phys.size()) {
                        // The far phy must point to this very element's offset, not just to an
                        // element with the same address, so links cannot cross between the copies
                        // made for different ports. If A's phy 1 is cabled to B's phy 0, B's
                        // phys[0] must hold A's offset, phyId 1 and A's type.
                        const PhyLink& back = f->phys[a.phy];
                        if (back.elem != e.offset || back.phyId != k || back.type != e.type)
                            r.Add(where + ": the cable is not recorded from " + HexText(a.address) + " phy " +
                                  std::to_string(a.phy));
                    }
                    break;
                }
                case AK::Drive:
                case AK::Enclosure: expectEnd(where, l, 4, a); break;
                default: r.Add(where + ": unexpected attachment"); break;
            }
        }
    }

    // Expected element copies and drive paths: the walk runs once per
    // controller port and records what that port's phys reach.
    std::map<uint8_t, std::vector<uint8_t>> portPhys;
    // A phy without a port starts no walk and is left out.
    for (const auto& c : v.ctrlPhys)
        if (c.port) portPhys[*c.port].push_back(c.phy);
    std::map<uint64_t, size_t> expectedCopies;
    std::map<uint64_t, size_t> reachedBy;  // expander -> ports reaching it
    for (const auto& [port, phys] : portPhys) {
        // Fresh for each port, so an expander counts once per port however many phys or loops lead
        // to it. Inserting before queueing also makes the search end on looped cabling.
        std::set<uint64_t> seen;
        std::deque<uint64_t> todo;
        for (uint8_t p : phys) {
            // Indexes by phy number, which needs entry p of ctrlPhys to be phy p.
            const auto& a = v.ctrlPhys[p].attached;
            if (a.kind == AK::Expander && seen.insert(a.address).second) todo.push_back(a.address);
        }
        while (!todo.empty()) {
            const auto* n = v.FindExpander(todo.front());
            todo.pop_front();
            if (!n) continue;
            for (const auto& ph : n->phys)
                if (!ph.vacant && ph.attached.kind == AK::Expander && seen.insert(ph.attached.address).second)
                    todo.push_back(ph.attached.address);
        }
        // In HandBuiltFabrics the expanders a, b, c and d are all joined by cables, so port 0 and
        // port 1 each reach the four of them and every count becomes 2.
        for (uint64_t x : seen) ++reachedBy[x];
    }
    // Counts of elements and paths hold only for a finished walk; a partial record may rightly
    // lack some.
    if (complete) {
        for (const auto& [x, n] : reachedBy)
            if (copies[x] != n)
                r.Add("expander " + HexText(x) + ": " + std::to_string(copies[x]) + " elements, expected " +
                      std::to_string(n) + " (one per port reaching it)");
        for (const auto& d : v.endDevices) {
            size_t paths = 0;
            std::set<uint64_t> addresses;
            for (const auto& p : d.paths) {
                // A path behind an expander is taken once per port reaching that expander, and not
                // at all if none does; other paths count once. Drive 22 in HandBuiltFabrics has
                // one cable, to b, but two ports reach b, so it has 2 paths with a single address.
                const size_t times = p.at == AK::Expander ? reachedBy[p.atAddress] : 1;
                paths += times;
                if (times) addresses.insert(p.address);
            }
            // A device that no port reaches is not expected in the record.
            if (paths == 0) continue;
            const Element* found = nullptr;
            size_t elements = 0;
            for (uint16_t off : rec.order) {
                const Element& e = rec.elems.at(off);
                bool mine = false;
                // Folding the addresses into one flag counts a dual-ported drive's element once
                // even when both of its addresses match.
                for (uint64_t a : addresses) mine = mine || endHas(&e, a);
                if (mine) {
                    ++elements;
                    found = &e;
                }
            }
            const std::string name = (d.enclosure ? "enclosure device " : "drive ") + std::to_string(d.deviceId);
            // A drive found on several paths must still be one element. Enclosure devices are
            // exempt, so only they can get past here with nothing found.
            if (!d.enclosure && elements != 1) {
                r.Add(name + ": " + std::to_string(elements) + " elements, expected 1");
                continue;
            }
            if (!found) continue;
            // An element holds two paths at most: drive 20, cabled to both a and b with two ports
            // reaching each, has 4 paths and must show addrCount 2.
            if (!d.enclosure && found->addrCount != std::min<size_t>(paths, 2))
                r.Add(name + ": " + std::to_string(found->addrCount) + " paths recorded of " + std::to_string(paths));
        }
    }

    // Nothing in the record that no link reaches.
    for (uint16_t off : rec.order)
        if (!referenced.count(off)) r.Add("element at " + std::to_string(off) + " is reached by no link");
    return r;
}

}  // namespace qxtopo
