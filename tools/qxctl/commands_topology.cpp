// topology: the SAS and PCIe topology behind a controller as a tree of text,
// as JSON, or as a Graphviz graph (--dot) a person renders with `dot -Tsvg`.
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>

#include <CLI/CLI.hpp>

#include "args.h"
#include "bytes.h"
#include "command_util.h"

namespace qxctl {

namespace {


// One end of a cable as the record describes it: what is attached, which phy on the far side, and
// where the far element is described. elem is a byte offset into the record, not an index, and 0
// means there is none, since offset 0 belongs to the header.
struct TopoLink {
    uint8_t type = 0;
    uint8_t phyId = 0;
    uint16_t elem = 0;
};
struct TopoCtrlPhy : TopoLink {
    uint8_t phy = 0;
    // Set from a flag in the record, apart from the attached type. PrintText skips the phy on
    // either sign.
    bool nothing = false;
};
// Holds both kinds of element; IsEnd() tells which fields were filled, and the others keep their
// defaults. An end device thus has an empty phys list, which lets PrintDot walk all elements
// alike.
struct TopoElement {
    uint16_t offset = 0;
    uint8_t type = 0;
    uint32_t protocolFlags = 0;
    uint64_t sasAddress = 0;           // expanders and switches
    std::vector<TopoLink> phys;        // expanders and switches
    uint16_t deviceId = 0;             // end devices
    std::vector<uint64_t> addresses;   // end devices, one per path
    bool IsEnd() const { return type == QX_TOPO_TYPE_END_DEVICE; }
};
struct Topology {
    uint16_t totalSize = 0;
    std::vector<TopoCtrlPhy> ctrlPhys;
    std::vector<TopoElement> elements;  // in record order
    // Maps an element's offset to its index in elements. Indices stay right when the vector grows
    // while decoding, or when the whole Topology is copied, where pointers would not.
    std::map<uint16_t, size_t> byOffset;
    std::string damaged;                // why decoding stopped early, if it did

    // Returns null for an offset at which no element was decoded, as happens with links into the
    // part behind a damaged spot. The pointer is valid only while elements is unchanged.
    const TopoElement* At(uint16_t off) const {
        auto it = byOffset.find(off);
        return it == byOffset.end() ? nullptr : &elements[it->second];
    }
};

// The record as the library returns it; every read is bounded by the bytes
// received and by totalSize.
Topology DecodeTopology(std::span<const uint8_t> bytes) {
    const ByteReader r(bytes);
    Topology t;
    t.totalSize = r.U16(offsetof(QX_TOPOLOGY, totalSize));
    // The smaller of the claimed and the received length limits the element walk, so neither a too
    // large totalSize nor trailing bytes are taken for elements.
    const uint32_t end = std::min<size_t>(t.totalSize, bytes.size());
    // The controller phy table has a fixed capacity, so a larger count must not lead the loop into
    // the elements that follow.
    const uint8_t n = std::min<uint8_t>(r.U8(offsetof(QX_TOPOLOGY, numCtrlPhy)), QX_TOPO_MAX_CTRL_PHY);
    for (uint8_t i = 0; i < n; ++i) {
        const size_t e = offsetof(QX_TOPOLOGY, ctrlPhy) + size_t{i} * QX_TOPO_CTRL_PHY_SIZE;
        TopoCtrlPhy p;
        p.phy = i;
        p.phyId = r.U8(e + offsetof(QX_TOPO_CTRL_PHY, attachedPhyId));
        p.type = r.U8(e + offsetof(QX_TOPO_CTRL_PHY, attachedDeviceType));
        p.elem = r.U16(e + offsetof(QX_TOPO_CTRL_PHY, elemOffset));
        p.nothing = (r.U8(e + offsetof(QX_TOPO_CTRL_PHY, flags)) & QX_TOPO_CTRL_PHY_FLAG_NOTHING) != 0;
        t.ctrlPhys.push_back(p);
    }
    // Elements follow the header without gaps, and each one's size depends on its type. The walk
    // can go on only while it knows that size, so an unknown type has to stop it. What was decoded
    // up to there is kept and shown.
    size_t at = QX_TOPO_HEADER_SIZE;
    while (at < end) {
        TopoElement x;
        x.offset = static_cast<uint16_t>(at);
        x.type = r.U8(at);
        size_t size = 0;
        if (x.type == QX_TOPO_TYPE_END_DEVICE) {
            size = QX_TOPO_END_DEVICE_SIZE;
            // Leaves before the element is stored. As at has not moved, it is still below end
            // after the loop, and that is how the truncation is noticed and reported.
            if (at + size > end) break;
            // At most two paths are read, whatever the count says.
            const uint8_t count = std::min<uint8_t>(r.U8(at + offsetof(QX_TOPO_END_DEVICE, addressCount)), 2);
            x.deviceId = r.U16(at + offsetof(QX_TOPO_END_DEVICE, deviceId));
            x.protocolFlags = r.U32(at + offsetof(QX_TOPO_END_DEVICE, protocolFlags));
            for (uint8_t k = 0; k < count; ++k)
                x.addresses.push_back(r.U64(at + offsetof(QX_TOPO_END_DEVICE, address) + k * sizeof(QX_TOPO_PATH)));
        } else if (x.type == QX_TOPO_TYPE_EDGE_EXPANDER || x.type == QX_TOPO_TYPE_FANOUT_EXPANDER ||
                   x.type == QX_TOPO_TYPE_PCIE_SWITCH) {
            const uint8_t numPhy = r.U8(at + offsetof(QX_TOPO_EXPANDER, numPhy));
            // The size comes from the element's own phy count, so it has to be checked against end
            // before the phy table is read.
            size = QX_TOPO_EXPANDER_HDR_SIZE + size_t{numPhy} * QX_TOPO_EXPANDER_PHY_SIZE;
            if (at + size > end) break;
            x.protocolFlags = r.U32(at + offsetof(QX_TOPO_EXPANDER, protocolFlags));
            x.sasAddress = r.U64(at + offsetof(QX_TOPO_EXPANDER, sasAddress));
            for (uint8_t k = 0; k < numPhy; ++k) {
                const size_t p = at + QX_TOPO_EXPANDER_HDR_SIZE + size_t{k} * QX_TOPO_EXPANDER_PHY_SIZE;
                x.phys.push_back({r.U8(p + offsetof(QX_TOPO_EXPANDER_PHY, attachedDeviceType)),
                                  r.U8(p + offsetof(QX_TOPO_EXPANDER_PHY, attachedPhyId)),
                                  r.U16(p + offsetof(QX_TOPO_EXPANDER_PHY, elemOffset))});
            }
        } else {
            t.damaged = "unknown element type " + std::to_string(x.type) + " at offset " + std::to_string(at);
            break;
        }
        t.byOffset[x.offset] = t.elements.size();
        t.elements.push_back(std::move(x));
        at += size;
    }
    // Reaching this with at below end and no message means that one of the size checks broke the
    // loop; a complete walk ends with at equal to end.
    if (t.damaged.empty() && at < end) t.damaged = "element at offset " + std::to_string(at) + " runs past the record";
    return t;
}

const char* TypeName(uint8_t type) {
    switch (type) {
        case QX_TOPO_TYPE_NONE: return "nothing";
        case QX_TOPO_TYPE_CONTROLLER: return "controller";
        case QX_TOPO_TYPE_EDGE_EXPANDER: return "edge expander";
        case QX_TOPO_TYPE_FANOUT_EXPANDER: return "fanout expander";
        case QX_TOPO_TYPE_END_DEVICE: return "end device";
        case QX_TOPO_TYPE_PCIE_DEVICE: return "PCIe device";
        case QX_TOPO_TYPE_PCIE_SWITCH: return "PCIe switch";
        default: return "reserved";
    }
}

std::string DeviceIdText(uint16_t id) {
    return id == QX_TOPO_NO_DEVICE_ID ? std::string("not in the drive list") : "device " + std::to_string(id);
}

std::string ProtocolText(uint32_t f) {
    static const char* const kNames[] = {"SSP initiator", "STP initiator", "SMP initiator", "SATA host",
                                         "SSP target",    "STP target",    "SMP target",    "SATA device"};
    std::string s;
    // Bit b stands for kNames[b]: 0x50 has bits 4 and 6 set and gives "SSP target, SMP target".
    // Higher bits are ignored, and a value with none of the low eight gives "-".
    for (unsigned b = 0; b < 8; ++b)
        if (f & (1u << b)) s += std::string(s.empty() ? "" : ", ") + kNames[b];
    return s.empty() ? "-" : s;
}

// "edge expander 0x500a... @200", "device 10 (0x5000...) @552": what a
// link leads to.
std::string Target(const Topology& t, const TopoLink& l) {
    // The controller has no element in the record, so its links are recognised by type before any
    // lookup.
    if (l.type == QX_TOPO_TYPE_CONTROLLER) return "controller phy " + std::to_string(l.phyId);
    const TopoElement* x = l.elem ? t.At(l.elem) : nullptr;
    // Without an element only the link's own type is known. Once one is found, its recorded type
    // is used instead of the link's.
    if (x == nullptr) return std::string(TypeName(l.type)) + (l.type == QX_TOPO_TYPE_NONE ? "" : ", not recorded");
    if (x->IsEnd())
        return DeviceIdText(x->deviceId) + " (" + SasAddressText(x->addresses.empty() ? 0 : x->addresses[0]) + ")";
    return std::string(TypeName(x->type)) + " " + SasAddressText(x->sasAddress) + " phy " + std::to_string(l.phyId);
}

json LinkJson(const TopoLink& l) {
    return {{"attached", EnumJson(TypeName(l.type), l.type)},
            {"attachedPhy", l.phyId},
            {"element", l.elem ? json(l.elem) : json(nullptr)}};
}

// Lists every phy, including empty ones that the text output leaves out, so a script can count on
// one entry per phy. A status other than success adds an errors member but keeps the decoded part.
json TopologyJson(uint32_t ctrl, const Topology& t, uint32_t status) {
    json phys = json::array();
    for (const auto& p : t.ctrlPhys) {
        json j = LinkJson(p);
        j["phy"] = p.phy;
        j["nothingAttached"] = p.nothing;
        phys.push_back(j);
    }
    json elements = json::array();
    for (const auto& x : t.elements) {
        json j = {{"offset", x.offset},
                  {"type", EnumJson(TypeName(x.type), x.type)},
                  {"protocolFlags", x.protocolFlags}};
        if (x.IsEnd()) {
            // The marker for a missing id becomes null, so that a reader does not take it for a
            // real device number.
            j["deviceId"] = x.deviceId == QX_TOPO_NO_DEVICE_ID ? json(nullptr) : json(x.deviceId);
            json a = json::array();
            for (uint64_t v : x.addresses) a.push_back(SasAddressJson(v));
            j["sasAddresses"] = a;
        } else {
            j["sasAddress"] = SasAddressJson(x.sasAddress);
            json ps = json::array();
            for (size_t k = 0; k < x.phys.size(); ++k) {
                json pj = LinkJson(x.phys[k]);
                pj["phy"] = k;
                ps.push_back(pj);
            }
            j[x.type == QX_TOPO_TYPE_PCIE_SWITCH ? "slots" : "phys"] = ps;
        }
        elements.push_back(j);
    }
    json out = {{"controller", ctrl},
                {"totalBytes", t.totalSize},
                {"controllerPhys", phys},
                {"elements", elements}};
    // Only part of the topology could be recorded: the part is shown, and
    // what kept the rest out is named as for any part of a report.
    if (status != QX_SUCCESS) out["errors"]["topology"]["status"] = StatusJson(status);
    out["damaged"] = t.damaged.empty() ? json(nullptr) : json(t.damaged);
    return out;
}

void PrintText(Context& c, uint32_t ctrl, const Topology& t) {
    std::ostream& os = c.io.out;
    os << CtrlLabel(ctrl) << ", topology (" << t.totalSize << " bytes)\n\nController phys\n";
    Table phys({"Phy", "Attached", "Phy", "Leads to"});
    phys.Shortenable("Leads to");
    for (const auto& p : t.ctrlPhys) {
        // A phy with type "nothing" but a nonzero offset is still shown, unless its flag says that
        // it is empty, because the record then points somewhere.
        if (p.nothing || (p.type == QX_TOPO_TYPE_NONE && p.elem == 0)) continue;
        phys.Row({std::to_string(p.phy), TypeName(p.type), std::to_string(p.phyId), Target(t, p)});
    }
    if (phys.RowCount() == 0) os << "  nothing attached\n";
    else phys.Print(os, TextWidth(c));
    // The elements are walked twice: expanders and switches each get a table of their own here,
    // and the end devices are collected into one table afterwards. Links name their targets, so
    // the order does not matter to the reader.
    for (const auto& x : t.elements) {
        if (x.IsEnd()) continue;
        const bool sw = x.type == QX_TOPO_TYPE_PCIE_SWITCH;
        os << "\n" << (sw ? "PCIe switch " : x.type == QX_TOPO_TYPE_FANOUT_EXPANDER ? "Fanout expander " : "Edge expander ")
           << SasAddressText(x.sasAddress) << " (" << x.phys.size() << (sw ? " slots" : " phys") << ", @" << x.offset
           << ")\n";
        Table tab({sw ? "Slot" : "Phy", "Attached", "Leads to"});
        tab.Shortenable("Leads to");
        for (size_t k = 0; k < x.phys.size(); ++k) {
            const TopoLink& l = x.phys[k];
            if (l.type == QX_TOPO_TYPE_NONE && l.elem == 0) continue;
            tab.Row({std::to_string(k), TypeName(l.type), Target(t, l)});
        }
        if (tab.RowCount() == 0) os << "  nothing attached\n";
        else tab.Print(os, TextWidth(c));
    }
    Table ends({"Device", "SAS addresses", "Protocols", "@"});
    ends.Shortenable("SAS addresses");
    for (const auto& x : t.elements) {
        if (!x.IsEnd()) continue;
        std::string addrs;
        for (uint64_t a : x.addresses) addrs += (addrs.empty() ? "" : ", ") + SasAddressText(a);
        ends.Row({x.deviceId == QX_TOPO_NO_DEVICE_ID ? "-" : std::to_string(x.deviceId), addrs,
                  ProtocolText(x.protocolFlags), std::to_string(x.offset)});
    }
    os << "\nEnd devices\n";
    if (ends.RowCount() == 0) os << "  none\n";
    else ends.Print(os, TextWidth(c));
    if (!t.damaged.empty()) os << "\nThe record is damaged: " << t.damaged << "\n";
}

std::string DotQuote(const std::string& s) {
    std::string o = "\"";
    for (char ch : s) {
        if (ch == '\n') {
            o += "\\n";  // a line break inside the label
            continue;
        }
        // Quotes and backslashes would otherwise end the DOT string or change its meaning: a"b
        // comes out as "a\"b". The line break is handled first so that its own backslash is not
        // doubled.
        if (ch == '"' || ch == '\\') o += '\\';
        o += ch;
    }
    return o + "\"";
}

// One node per element and the controller, one edge per cable: a cable
// between two expanders appears in both of their phy tables and is drawn once.
void PrintDot(Context& c, uint32_t ctrl, const Topology& t) {
    std::ostream& os = c.io.out;
    // Offsets are unique within a record, so they serve as node names; the letter in front makes
    // them valid DOT identifiers.
    auto node = [](uint16_t off) { return "e" + std::to_string(off); };
    os << "graph topology {\n  rankdir=LR;\n  node [fontname=\"Helvetica\", fontsize=10];\n"
       << "  edge [fontname=\"Helvetica\", fontsize=8];\n";
    os << "  ctrl [shape=box3d, label=" << DotQuote("Controller " + std::to_string(ctrl)) << "];\n";
    for (const auto& x : t.elements) {
        std::string label, shape;
        if (x.IsEnd()) {
            label = x.deviceId == QX_TOPO_NO_DEVICE_ID ? std::string("unlisted device")
                                                       : "device " + std::to_string(x.deviceId);
            for (uint64_t a : x.addresses) label += "\n" + SasAddressText(a);
            shape = "ellipse";
        } else {
            label = std::string(TypeName(x.type)) + "\n" + SasAddressText(x.sasAddress);
            shape = x.type == QX_TOPO_TYPE_PCIE_SWITCH ? "hexagon" : "box";
        }
        os << "  " << node(x.offset) << " [shape=" << shape << ", label=" << DotQuote(label) << "];\n";
    }
    for (const auto& p : t.ctrlPhys) {
        // Graphviz would invent a bare node for a name it has not seen, so a link to an element
        // that was not decoded is left out.
        if (p.elem == 0 || t.At(p.elem) == nullptr) continue;
        const bool pcie = p.type == QX_TOPO_TYPE_PCIE_SWITCH || p.type == QX_TOPO_TYPE_PCIE_DEVICE;
        os << "  ctrl -- " << node(p.elem) << " [label=" << DotQuote("phy " + std::to_string(p.phy))
           << (pcie ? ", style=dashed" : "") << "];\n";
    }
    // Remembers the cables between two phy tables, each as near offset, near phy, far offset, far
    // phy.
    std::set<std::tuple<uint16_t, size_t, uint16_t, size_t>> drawn;
    for (const auto& x : t.elements) {
        for (size_t k = 0; k < x.phys.size(); ++k) {
            const TopoLink& l = x.phys[k];
            const TopoElement* to = l.elem ? t.At(l.elem) : nullptr;
            if (to == nullptr) continue;
            // An end device has no phy table and cannot list the cable a second time, so its far
            // phy is set to 0 and its edges are not remembered.
            const size_t far = to->IsEnd() ? 0 : l.phyId;
            auto key = std::make_tuple(x.offset, k, to->offset, far);
            if (!to->IsEnd()) {
                // Looks for the same cable as seen from the other side. Phy 3 of the element at
                // 200 linked to phy 5 at 300 is stored as (200, 3, 300, 5). When 300 is reached
                // with k = 5, the swapped key is that same tuple and the edge is skipped. Parallel
                // cables differ in their phys and are each drawn.
                if (drawn.count(std::make_tuple(to->offset, far, x.offset, k))) continue;
                drawn.insert(key);
            }
            const bool sw = x.type == QX_TOPO_TYPE_PCIE_SWITCH;
            std::string label = (sw ? "slot " : "phy ") + std::to_string(k);
            if (!to->IsEnd()) label += " : " + std::to_string(l.phyId);
            os << "  " << node(x.offset) << " -- " << node(to->offset) << " [label=" << DotQuote(label)
               << (sw ? ", style=dashed" : "") << "];\n";
        }
    }
    os << "}\n";
}

}  // namespace

void CmdTopology(Context& c, uint32_t ctrl, bool dot) {
    // One output format per run: a script asking for JSON must not get DOT.
    if (dot && c.json) throw CommandError(kExitUsage, "topology --dot writes Graphviz DOT; --json does not apply");
    std::vector<uint8_t> buf(QX_TOPO_LIMIT + 1, 0);
    QX_CMD_PACKET p = Session::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_TOPOLOGY, ctrl, buf);
    uint32_t status = c.session.Send(p);
    // The first call uses a buffer that suits the usual limit. If the record is larger, the packet
    // reports the size needed, and one more call is made with that; a second refusal is treated
    // like any other error.
    if (status == QX_ERR_INCORRECT_DATA_SIZE && p.dataSize > buf.size()) {
        buf.assign(p.dataSize, 0);
        // The packet was built for the old buffer, and assign may have moved the storage, so it
        // has to be built anew.
        p = Session::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_TOPOLOGY, ctrl, buf);
        status = c.session.Send(p);
    }
    // QX_ERR_INVALID_FW_DATA comes with the part of the topology that could
    // be recorded; anything else leaves nothing to show.
    const bool partial = status == QX_ERR_INVALID_FW_DATA && p.dataSize >= QX_TOPO_HEADER_SIZE;
    if (status != QX_SUCCESS && !partial) Require(status, CtrlLabel(ctrl) + ": topology");
    // Drops the unused tail, so that the decoder measures its limits against the bytes received
    // and not against the size of the buffer.
    buf.resize(std::min<size_t>(buf.size(), p.dataSize));
    const Topology t = DecodeTopology(buf);
    if (dot) PrintDot(c, ctrl, t);
    else if (c.json) PrintJson(c, TopologyJson(ctrl, t, status));
    else PrintText(c, ctrl, t);
    // The partial result is already printed at this point. The warning goes to the error stream,
    // which leaves the JSON or DOT output parseable, and the exit code still tells a script that
    // something is missing.
    if (partial) {
        c.io.err << "qxctl: " << CtrlLabel(ctrl) << ": the topology is incomplete: " << DescribeStatus(status) << "\n";
        c.exitCode = ExitCodeFor(status);
    }
}

void AddTopologyCommand(CLI::App& app, Action& action) {
    auto* topo = app.add_subcommand("topology", "SAS and PCIe topology behind a controller");
    // Shared pointers, because the options write into these values during parsing and the stored
    // action reads them after this function has returned.
    auto ctrlNo = std::make_shared<uint32_t>(0);
    auto dot = std::make_shared<bool>(false);
    AddNumber(topo, "ctrl", *ctrlNo, "Controller number")->required();
    topo->add_flag("--dot", *dot, "Graphviz DOT on standard output (render with dot -Tsvg)");
    topo->callback([&action, ctrlNo, dot] {
        action = [ctrlNo, dot](Context& c) { CmdTopology(c, *ctrlNo, *dot); };
    });
}

}  // namespace qxctl
