// The seeded fabric generator (qxsim/fabric_gen.h).
#include "qxsim/fabric_gen.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qx::sim {

namespace {

using K = FabricEnd::Kind;

// Free phys of one expander (or of the controller), in random order.
struct Phys {
    // Take hands out the last element, so the end of this list is the next phy to be used.
    std::vector<uint8_t> free;
    // The list must not be empty; callers test `free` or bound their loop by its size first.
    uint8_t Take() {
        const uint8_t p = free.back();
        free.pop_back();
        return p;
    }
};

}  // namespace

// Adds expanders, drives and switches to whatever the population already holds and returns how
// many expanders were made, which can be fewer than the shape asks for. Every choice draws from
// one generator, so adding, dropping or moving a draw changes what the same seed yields from there
// on.
size_t GenerateFabric(Population& pop, const FabricShape& shape) {
    // mt19937_64's sequence is fixed by the standard; the distributions are
    // not, so ranges are taken by hand.
    std::mt19937_64 rng(shape.seed);
    // A range of 0 gives 0 without using up a draw.
    auto below = [&](uint64_t n) { return n ? rng() % n : 0; };
    auto percent = [&](unsigned p) { return below(100) < p; };
    Fabric& f = pop.fabric;
    // The low 16 bits of the seed go above the running index in each address. With seed 1 the
    // first expander gets 0x500A0B2C80100001.
    const uint64_t tag = (shape.seed & 0xFFFF) << 20;

    Phys ctrl;
    // Phys that already have a peer are left out, so existing cabling is kept.
    for (unsigned i = 0; i < f.controllerPhys; ++i)
        if (!f.Peer({K::Controller, 0, 0, static_cast<uint8_t>(i)})) ctrl.free.push_back(static_cast<uint8_t>(i));
    std::reverse(ctrl.free.begin(), ctrl.free.end());  // taken from phy 0 up

    // New ids start above every drive, enclosure and switch id in use. An id of 0xFFFF does not
    // raise the start, because adding one wraps to 0 in 16 bits.
    uint16_t nextId = 1;
    for (const auto& d : pop.drives) nextId = std::max<uint16_t>(nextId, static_cast<uint16_t>(d.deviceId + 1));
    for (const auto& e : pop.enclosures) nextId = std::max<uint16_t>(nextId, static_cast<uint16_t>(e.deviceId + 1));
    for (const auto& s : f.switches) nextId = std::max<uint16_t>(nextId, static_cast<uint16_t>(s.deviceHandle + 1));

    // Expanders: the first on the controller, each later one on the
    // controller while phys last and a coin says so, else behind a random
    // earlier expander with a free phy.
    std::vector<size_t> mine;  // indexes into f.expanders
    // Entry j belongs to expander mine[j], so both lists must grow in the same pass of the loop.
    std::vector<Phys> free;    // parallel to `mine`
    // Picks how many cables form one connection: 1 to 4, but no more than either side has free.
    // With 6 and 3 free phys the result is 1 to 3. Both counts must be at least 1, or the caller
    // would take from an empty list.
    auto width = [&](size_t a, size_t b) {
        return shape.widePorts ? static_cast<size_t>(1 + below(std::min<size_t>({4, a, b}))) : size_t{1};
    };
    // Raising hi to lo keeps the range below from going negative: a minimum of 20 with a maximum
    // of 12 gives 20 phys every time.
    const uint8_t lo = std::max<uint8_t>(1, shape.minPhys), hi = std::max(lo, shape.maxPhys);
    for (size_t i = 0; i < shape.expanders; ++i) {
        Expander x;
        x.sasAddress = 0x500A0B2C80000000ull | tag | (i + 1);
        x.phys = static_cast<uint8_t>(lo + below(hi - lo + 1u));
        x.fanout = percent(10);
        x.product = "QXE" + std::to_string(x.phys) + " Expander";
        Phys p;
        for (unsigned k = 0; k < x.phys; ++k) p.free.push_back(static_cast<uint8_t>(k));
        std::shuffle(p.free.begin(), p.free.end(), rng);
        // After an erase the next phy moves into position k, so k advances only when a phy is
        // kept. The size test leaves at least one phy for the uplink, even at 100 percent vacant.
        for (size_t k = 0; k < p.free.size();)
            if (percent(shape.vacantPercent) && p.free.size() > 1) {
                x.vacantPhys.push_back(p.free[k]);
                p.free.erase(p.free.begin() + static_cast<std::ptrdiff_t>(k));
            } else {
                ++k;
            }
        std::vector<size_t> parents;
        for (size_t j = 0; j < mine.size(); ++j)
            if (!free[j].free.empty()) parents.push_back(j);
        const bool onController = !ctrl.free.empty() && (mine.empty() || parents.empty() || percent(25));
        // Nothing has a free phy left, so this expander is dropped before it reaches the fabric
        // and generation of expanders ends.
        if (!onController && parents.empty()) break;
        f.expanders.push_back(x);
        // An index is kept rather than a pointer, since later push_backs may move the expanders.
        mine.push_back(f.expanders.size() - 1);
        if (onController) {
            // The width is drawn once, before Take shrinks the lists it was computed from.
            for (size_t w = width(ctrl.free.size(), p.free.size()); w; --w)
                f.links.push_back({{K::Controller, 0, 0, ctrl.Take()}, {K::Expander, x.sasAddress, 0, p.Take()}, kLinkRate12G});
        } else {
            const size_t j = parents[below(parents.size())];
            const uint64_t up = f.expanders[mine[j]].sasAddress;
            for (size_t w = width(free[j].free.size(), p.free.size()); w; --w)
                f.links.push_back({{K::Expander, up, 0, free[j].Take()}, {K::Expander, x.sasAddress, 0, p.Take()}, kLinkRate12G});
        }
        // Stored only after the uplink is cabled, so the list holds just the phys that remain and
        // an expander is never its own parent.
        free.push_back(std::move(p));
    }
    // Loops: cables between two expanders that already have a path.
    if (shape.loops)
        for (size_t n = mine.size(); n; --n) {
            // There is one try per expander, and a try that finds no free phy is not repeated.
            // Both ends may be the same expander, which then needs two free phys.
            const size_t a = below(mine.size()), b = below(mine.size());
            if (free[a].free.empty() || free[b].free.empty() || (a == b && free[a].free.size() < 2)) continue;
            const uint64_t xa = f.expanders[mine[a]].sasAddress, xb = f.expanders[mine[b]].sasAddress;
            const uint8_t pa = free[a].Take(), pb = free[b].Take();
            f.links.push_back({{K::Expander, xa, 0, pa}, {K::Expander, xb, 0, pb}, kLinkRate12G});
        }

    // A free SAS phy for a drive: on an expander, or on the controller when
    // no expander has one; none left: the drive stays uncabled.
    auto sasPhy = [&](size_t avoid) -> std::optional<FabricEnd> {
        // `avoid` is an index to skip; SIZE_MAX matches no index and so skips nothing.
        std::vector<size_t> open;
        for (size_t j = 0; j < mine.size(); ++j)
            if (j != avoid && !free[j].free.empty()) open.push_back(j);
        if (!open.empty()) {
            const size_t j = open[below(open.size())];
            return FabricEnd{K::Expander, f.expanders[mine[j]].sasAddress, 0, free[j].Take()};
        }
        if (!ctrl.free.empty()) return FabricEnd{K::Controller, 0, 0, ctrl.Take()};
        return std::nullopt;
    };
    // Gives the index that sasPhy can avoid, or SIZE_MAX for an end on the controller.
    auto expanderOf = [&](const FabricEnd& e) -> size_t {
        for (size_t j = 0; j < mine.size(); ++j)
            if (e.kind == K::Expander && f.expanders[mine[j]].sasAddress == e.expander) return j;
        return SIZE_MAX;
    };
    // The reference is good only until the next drive is added, as the vector may then move.
    auto newDrive = [&](uint8_t intf, uint64_t address) -> Drive& {
        Drive d;
        d.deviceId = nextId++;
        d.interface = intf;
        d.rawSize = 1u << 21;
        d.vendor = "QXSIM";
        d.product = intf == QX_PD_INTF_NVME ? "QXN1000NVME" : intf == QX_PD_INTF_SATA ? "QXE1000SSD" : "QXS1000HDD";
        d.serial = "GEN" + std::to_string(d.deviceId);
        d.sasAddress[0] = address;
        if (intf == QX_PD_INTF_SAS) d.sasAddress[1] = address + 1;
        pop.drives.push_back(d);
        return pop.drives.back();
    };
    for (size_t i = 0; i < shape.drives && pop.drives.size() < QX_PD_LIST_MAX; ++i) {
        const bool sata = percent(shape.sataPercent);
        // The phy is taken before the drive is made, so running out ends the loop without adding a
        // drive.
        const auto at = sasPhy(SIZE_MAX);
        if (!at) break;
        // The shift leaves the two low bits clear for the second SAS port: drive 1 ends in 4 and
        // 5, drive 2 in 8 and 9.
        Drive& d = newDrive(sata ? QX_PD_INTF_SATA : QX_PD_INTF_SAS, 0x5000C50080000000ull | tag | (i + 1) << 2);
        const uint16_t id = d.deviceId;
        f.links.push_back({*at, {K::Drive, 0, id, 0}, sata ? kLinkRate6G : kLinkRate12G});
        // The second path avoids the expander of the first one, and is left out when no other phy
        // is free.
        if (!sata && shape.dualPaths && percent(50))
            if (const auto second = sasPhy(expanderOf(*at)))
                f.links.push_back({*second, {K::Drive, 0, id, 1}, kLinkRate12G});
    }

    // Switches on one or two controller lanes each, their slots holding the
    // NVMe drives; NVMe drives left over go on lanes of their own.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> slots;  // switch, free slots
    for (size_t i = 0; i < shape.switches && !ctrl.free.empty(); ++i) {
        PcieSwitch s;
        s.sasAddress = 0x500A0B2C90000000ull | tag | (i + 1);
        s.deviceHandle = nextId++;
        // The clamp keeps slot numbers within the 8 bits that the link end and the free list use.
        s.slots = static_cast<uint16_t>(1 + below(std::clamp<uint16_t>(shape.maxSlots, 1, 255)));
        f.switches.push_back(s);
        for (uint8_t lane = 0, n = static_cast<uint8_t>(1 + below(2)); lane < n && !ctrl.free.empty(); ++lane)
            f.links.push_back({{K::Controller, 0, 0, ctrl.Take()}, {K::SwitchUpstream, s.sasAddress, 0, lane}, kLinkRate12G});
        std::vector<uint8_t> open;
        for (unsigned k = 0; k < s.slots; ++k) open.push_back(static_cast<uint8_t>(k));
        std::shuffle(open.begin(), open.end(), rng);
        slots.emplace_back(s.sasAddress, std::move(open));
    }
    for (size_t i = 0; i < shape.nvmeDrives && pop.drives.size() < QX_PD_LIST_MAX; ++i) {
        std::vector<size_t> open;
        for (size_t j = 0; j < slots.size(); ++j)
            if (!slots[j].second.empty()) open.push_back(j);
        FabricEnd at;
        if (!open.empty()) {
            // Bound by reference, so that pop_back removes the slot from the stored list and it is
            // not handed out twice.
            auto& [sw, left] = slots[open[below(open.size())]];
            at = {K::SwitchSlot, sw, 0, left.back()};
            left.pop_back();
        } else if (!ctrl.free.empty()) {
            at = {K::Controller, 0, 0, ctrl.Take()};
        } else {
            break;
        }
        Drive& d = newDrive(QX_PD_INTF_NVME, 0x500A0B2CA0000000ull | tag | (i + 1));
        f.links.push_back({at, {K::Drive, 0, d.deviceId, 0}, kLinkRate12G});
    }
    return mine.size();
}

}  // namespace qx::sim
