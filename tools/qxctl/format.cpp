#include "format.h"

#include <algorithm>
#include <cstdio>

namespace qxctl {

using nlohmann::json;

std::string Hex(uint64_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return buf;
}

std::string SasAddressText(uint64_t v) {
    if (v == 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
    std::string out;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

std::string YesNo(bool b) { return b ? "yes" : "no"; }

json ToJson(const VersionShort& v) { return {{"major", v.major}, {"minor", v.minor}}; }

json ToJson(const LibVersion& v) { return {{"fields", v.fields}, {"text", v.joined}}; }

json ToJson(const LibParams& p) {
    return {{"debugLevel", p.debugLevel},
            {"flags", p.flags},
            {"overwrite", p.overwrite},
            {"logDir", p.logDir},
            {"disableLog", p.disableLog},
            {"oob",
             {{"pollInterval", p.oobPollInterval},
              {"maxWriteSize", p.oobMaxWriteSize},
              {"maxReadSize", p.oobMaxReadSize},
              {"maxReadWriteSize", p.oobMaxReadWriteSize}}}};
}

json ToJson(const CtrlInfo& c) {
    json images = json::array();
    for (const auto& i : c.images) images.push_back({{"name", i.name}, {"version", i.version}});
    return {
        {"firmwareVersion", c.firmwareVersion},
        {"imageComponents", images},
        {"imageCountReported", c.imageCountClaimed},
        {"capabilities",
         {{"supportEnclEnumeration", c.supportEnclEnumeration},
          {"viewSupport", c.viewSupport},
          {"generatedReconstruction", c.generatedReconstruction},
          {"extLdAllowedOps", c.extLdAllowedOps},
          {"suppressPdOpBit3", c.suppressPdBit3},
          {"suppressPdOpBits7And8", c.suppressPdBits7And8},
          {"extMailbox", c.extMailbox},
          {"pcieTopology", c.pcieTopology},
          {"batteryPresent", c.batteryPresent},
          {"maxLdsPerArray", c.maxLdsPerArray},
          {"words",
           {{"word1504", c.capsWord1504},
            {"supportFlags1508", c.supportFlags},
            {"pdOpFlags1516", c.pdOpFlags},
            {"word2024", c.word2024},
            {"byte2120", c.byte2120}}}}},
        {"counters",
         {{"drives", {{"total", c.drivesTotal}, {"subsetA", c.drivesSubsetA}, {"subsetB", c.drivesSubsetB}}},
          {"volumes", {{"total", c.volumesTotal}, {"subsetA", c.volumesSubsetA}, {"subsetB", c.volumesSubsetB}}},
          {"counter1494", c.counter1494}}},
    };
}

json ToJson(const PciLocation& p) {
    return {{"location", p.Text()}, {"bus", p.bus}, {"device", p.device}, {"function", p.function}, {"packed", p.packed}};
}

json ToJson(const PciInfo& p) {
    return {{"vendorId", p.vendorId}, {"deviceId", p.deviceId}, {"sortKey", p.sortKey}};
}

json ToJson(const DriverInfo& d) {
    return {{"osName", d.osName}, {"osVersion", d.osVersion}, {"driverName", d.driverName},
            {"driverVersion", d.driverVersion}};
}

json ToJson(const PdListEntry& e) {
    return {{"deviceId", e.deviceId}, {"sasAddress", {e.sasAddress0, e.sasAddress1}}};
}

json ToJson(const PdInfo& p) {
    return {{"deviceId", p.deviceId},
            {"fwState", p.fwState},
            {"sasAddress", p.sasAddress},
            {"coercedSize", p.coercedSize},
            {"enclDeviceId", p.enclDeviceId},
            {"userDataBlockSize", p.userDataBlockSize}};
}

json ToJson(const LdListEntry& e) { return {{"targetId", e.targetId}}; }

json ToJson(const LdInfo& l) {
    return {{"raidLevel", l.raidLevel},
            {"spanCount", l.spanCount},
            {"ldState", l.ldState},
            {"ldActivity", l.ldActivity},
            {"vpd83", HexBytes(l.vpd83)}};
}

json ToJson(const BbuStatus& b) { return {{"stateWord", b.stateWord}, {"state", b.state}}; }

void Table::Print(std::ostream& os) const {
    std::vector<size_t> width(header_.size(), 0);
    auto widen = [&](const std::vector<std::string>& cells) {
        for (size_t i = 0; i < cells.size() && i < width.size(); ++i) width[i] = std::max(width[i], cells[i].size());
    };
    widen(header_);
    for (const auto& r : rows_) widen(r);
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (size_t i = 0; i < width.size(); ++i) {
            std::string cell = i < cells.size() ? cells[i] : "";
            if (i + 1 < width.size()) cell.resize(width[i], ' ');
            out += cell;
            if (i + 1 < width.size()) out += "  ";
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        os << out << '\n';
    };
    line(header_);
    std::vector<std::string> rule;
    for (size_t w : width) rule.emplace_back(w, '-');
    line(rule);
    for (const auto& r : rows_) line(r);
}

void KeyValues::Print(std::ostream& os, const std::string& indent) const {
    size_t w = 0;
    for (const auto& [k, v] : items_) w = std::max(w, k.size());
    for (const auto& [k, v] : items_) {
        std::string key = k + ":";
        key.resize(w + 2, ' ');
        os << indent << key << v << '\n';
    }
}

}  // namespace qxctl
