/*
 * Turns decoded records into JSON values and lays out plain text for a terminal. The JSON half
 * builds on shared shapes (a code with its name, blocks with bytes, addresses as strings), and a
 * result or error envelope goes around the finished value. The text half measures in characters,
 * not bytes: DisplayWidth underlies the cutting, the padding and the line breaking, so tables, key
 * lists and wrapped text agree on what fits. A table picks its columns, measures them, shrinks
 * them and only then writes a line. A line width of 0 means no limit in the printing functions.
 */
#include "format.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "status.h"

namespace qxctl {

using nlohmann::json;

// digits is a minimum, padded with zeros: 31 with 4 digits gives "0x001F", with 0 digits "0x1F".
std::string Hex(uint64_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return buf;
}

std::string SasAddressJson(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string SasAddressText(uint64_t v) { return v == 0 ? "-" : SasAddressJson(v); }

std::string HexBytes(const std::vector<uint8_t>& bytes) {
    std::string out;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

std::string DumpJson(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

std::string_view ToolVersion() { return QXCTL_VERSION; }

// nlohmann::json makes an object of a braced list when every element is a pair that starts with a
// string. The braced lists in the functions below rely on this too, so a new entry must keep that
// form.
json ResultDocument(std::string_view command, json data) {
    return {{"formatVersion", kJsonFormatVersion},
            {"tool", "qxctl"},
            {"toolVersion", ToolVersion()},
            {"command", command},
            {"data", std::move(data)}};
}

json ErrorDocument(std::optional<std::string_view> command, json error) {
    return {{"formatVersion", kJsonFormatVersion},
            {"tool", "qxctl"},
            {"toolVersion", ToolVersion()},
            {"command", command ? json(*command) : json(nullptr)},
            {"error", std::move(error)}};
}

json EnumJson(std::string_view name, uint64_t code) { return {{"name", name}, {"code", code}}; }

json StatusJson(uint32_t status) {
    // Three sources in order: success here, then StatusName, then FirmwareStatusName. If both come
    // back empty the name is null, while code and description are still given.
    std::string_view name = status == QX_SUCCESS ? std::string_view("QX_SUCCESS") : StatusName(status);
    if (name.empty()) name = FirmwareStatusName(status);
    return {{"name", name.empty() ? json(nullptr) : json(name)},
            {"code", status},
            {"description", DescribeStatus(status)}};
}

std::optional<std::string> RaidLevelName(uint8_t level, std::optional<unsigned> spanCount) {
    // Only these levels change name with spans: level 5 over 2 spans is "RAID 50", over 1 span
    // "RAID 5". Any other level, 0 for instance, is named even without a span count.
    const bool spannable = level == 1 || level == 5 || level == 6;
    if (spannable && !spanCount) return std::nullopt;
    if (spannable && *spanCount > 1) return "RAID " + std::to_string(level) + "0";
    return "RAID " + std::to_string(level);
}

json RaidLevelJson(uint8_t level, std::optional<unsigned> spanCount) {
    std::optional<std::string> name = RaidLevelName(level, spanCount);
    // code stays the primary level: level 1 over two spans reads "RAID 10" with code 1.
    return {{"name", name ? json(*name) : json(nullptr)}, {"code", level}};
}

std::string RaidLevelText(uint8_t level, std::optional<unsigned> spanCount) {
    return RaidLevelName(level, spanCount).value_or("RAID " + std::to_string(level) + " (spans unknown)");
}

json BytesJson(uint64_t blocks, std::optional<uint32_t> blockSize) {
    uint64_t bytes = 0;
    // The product is checked because a wrapped one would look like a plausible size: 2^55 blocks
    // of 512 bytes make 2^64, which gives null. A block size of 0 does not count as unknown and
    // gives 0.
    if (!blockSize || __builtin_mul_overflow(blocks, uint64_t{*blockSize}, &bytes)) return nullptr;
    return bytes;
}

void PutBlocks(json& j, const std::string& stem, uint64_t blocks, std::optional<uint32_t> blockSize) {
    j[stem + "Blocks"] = blocks;
    j[stem + "Bytes"] = BytesJson(blocks, blockSize);
}

std::string YesNo(bool b) { return b ? "yes" : "no"; }

std::string Printable(std::string_view text) {
    std::string out;
    auto escape = [&out](unsigned char ch) {
        static const char* const kDigits = "0123456789abcdef";
        out += "\\x";
        out += kDigits[ch >> 4];
        out += kDigits[ch & 0xF];
    };
    for (size_t i = 0; i < text.size();) {
        const auto ch = static_cast<unsigned char>(text[i]);
        if (ch < 0x80) {
            if (ch < 0x20 || ch == 0x7F) {
                escape(ch);
            } else if (ch == '\\') {
                out += "\\\\";
            } else {
                out += static_cast<char>(ch);
            }
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence that is not a C1 control passes whole.
        size_t len = ch >= 0xF0 && ch <= 0xF4 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC2 && ch < 0xE0 ? 2 : 0;
        // The 0xE0 test above gives 0xF5 to 0xFF a length of 3, though no sequence begins with
        // them. Bytes 0x80 to 0xC1 already have length 0: they are continuation bytes or would
        // begin an overlong two-byte form.
        if (ch >= 0xF5) len = 0;
        // A sequence cut off by the end of the text fails here, before any byte past the end is
        // read.
        bool ok = len != 0 && i + len <= text.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (ok) {
            // ok means len is at least 2, so the second byte exists. It alone settles the cases
            // below: E0 80 80, for example, has the right bit pattern but spends three bytes on
            // U+0000.
            const auto b1 = static_cast<unsigned char>(text[i + 1]);
            if (ch == 0xC2 && b1 < 0xA0) ok = false;                 // U+0080..U+009F
            if (ch == 0xE0 && b1 < 0xA0) ok = false;                 // overlong
            if (ch == 0xED && b1 >= 0xA0) ok = false;                // surrogates
            if (ch == 0xF0 && b1 < 0x90) ok = false;                 // overlong
            if (ch == 0xF4 && b1 >= 0x90) ok = false;                // past U+10FFFF
        }
        if (!ok) {
            // Only the lead byte is escaped and the scan resumes at the next one, so a valid
            // character after a stray byte is kept: 0xFF 0x41 gives "\xffA".
            escape(ch);
            ++i;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

json ToJson(const VersionShort& v) { return {{"major", v.major}, {"minor", v.minor}}; }

json ToJson(const LibVersion& v) { return {{"fields", v.fields}, {"text", v.joined}}; }

json ToJson(const LibParams& p) {
    return {{"debugLevel", p.debugLevel},
            {"flags", p.flags},
            {"overwrite", p.overwrite},
            {"logDir", p.logDir},
            {"disableLog", p.disableLog != 0},
            {"oob",
             {{"pollInterval", p.oobPollInterval},
              {"maxWriteSize", p.oobMaxWriteSize},
              {"maxReadSize", p.oobMaxReadSize},
              {"maxReadWriteSize", p.oobMaxReadWriteSize}}}};
}

json ToJson(const CtrlInfo& c) {
    json images = json::array();
    for (const auto& i : c.images) images.push_back({{"name", i.name}, {"version", i.version}});
    // memoryMb is widened to 64 bits before the multiplication: 8192 becomes 8589934592 bytes,
    // past what 32 bits hold. imageCountReported is a field of its own, not the length of
    // imageComponents.
    return {
        {"product", c.productName},
        {"serial", c.serial},
        {"packageVersion", c.packageVersion},
        {"memoryBytes", uint64_t{c.memoryMb} * 1024 * 1024},
        {"portCount", c.portCount},
        {"flashCount", c.flashCount},
        {"firmwareVersion", c.firmwareVersion},
        {"imageComponents", images},
        {"imageCountReported", c.imageCountClaimed},
        {"capabilities",
         {{"supportEnclEnumeration", c.supportEnclEnumeration},
          {"viewSupport", c.viewSupport},
          {"generatedReconstruction", c.generatedReconstruction},
          {"supportExtLDAllowedOps", c.extLdAllowedOps},
          {"hotSpareOperationSuppressed", c.hotSpareOpSuppressed},
          {"missingDriveOperationsSuppressed", c.missingDriveOpsSuppressed},
          {"extMailbox", c.extMailbox},
          {"pcieTopology", c.pcieTopology},
          {"batteryPresent", c.batteryPresent},
          {"maxLdsPerArray", c.maxLdsPerArray},
          {"words",
           {{"capabilityFlags", c.capabilityFlags},
            {"supportFlags", c.supportFlags},
            {"pdOpFlags", c.pdOpFlags},
            {"extendedMailboxFlags", c.extMboxWord},
            {"topologyFlags", c.topologyFlags}}}}},
        {"counters",
         {{"volumes", {{"total", c.volumesTotal}, {"degraded", c.volumesDegraded}, {"offline", c.volumesOffline}}},
          {"drives", {{"total", c.drivesTotal}, {"critical", c.drivesCritical}, {"failed", c.drivesFailed}}},
          {"healthCounter", c.healthCounter}}},
    };
}

json ToJson(const PciLocation& p) {
    return {{"location", p.Text()}, {"bus", p.bus}, {"device", p.device}, {"function", p.function}, {"packed", p.packed}};
}

json ToJson(const PciInfo& p) {
    return {{"pciVendorId", p.vendorId}, {"pciDeviceId", p.deviceId}, {"sortKey", p.sortKey}};
}

json ToJson(const DriverInfo& d) {
    return {{"osName", d.osName}, {"osVersion", d.osVersion}, {"driverName", d.driverName},
            {"driverVersion", d.driverVersion}};
}

// 0xFFFF becomes null, so a reader of the JSON does not take it for an enclosure's number.
json EnclosureIdJson(uint16_t id) { return id == 0xFFFF ? json(nullptr) : json(id); }

json SasAddressesJson(uint64_t a0, uint64_t a1) { return json::array({SasAddressJson(a0), SasAddressJson(a1)}); }

json ToJson(const PdListEntry& e) {
    return {{"deviceId", e.deviceId},
            {"enclosureId", EnclosureIdJson(e.enclDeviceId)},
            {"slot", e.slot},
            {"interface", EnumJson(PdInterfaceName(e.interface), e.interface)},
            {"seqNum", e.seqNum},
            {"sasAddresses", SasAddressesJson(e.sasAddress0, e.sasAddress1)}};
}

json ToJson(const PdInfo& p) {
    json j = {{"deviceId", p.deviceId},
              {"seqNum", p.seqNum},
              {"slot", p.slot},
              {"enclosureId", EnclosureIdJson(p.enclDeviceId)},
              {"vendor", p.vendor},
              {"product", p.product},
              {"firmwareVersion", p.revision},
              {"serial", p.serial},
              {"state", EnumJson(PdStateName(p.fwState), p.fwState)},
              {"interface", EnumJson(PdInterfaceName(p.interface), p.interface)},
              {"solidState", p.solidState},
              {"temperatureC", p.temperatureC},
              {"sasAddresses", SasAddressesJson(p.sasAddress0, p.sasAddress1)},
              {"blockSize", p.blockSize},
              {"physicalBlockSize", p.physicalBlockSize},
              {"mediaErrors", p.mediaErrors},
              {"otherErrors", p.otherErrors},
              {"predictiveFailures", p.predictiveFailures},
              {"foreign", p.foreign},
              {"notADisk", p.notADisk}};
    PutBlocks(j, "rawSize", p.rawSize, p.blockSize);
    PutBlocks(j, "nonCoercedSize", p.nonCoercedSize, p.blockSize);
    PutBlocks(j, "coercedSize", p.coercedSize, p.blockSize);
    return j;
}

json ToJson(const LdInfo& l) {
    json j = {{"targetId", l.targetId},
              {"seqNum", l.seqNum},
              {"name", l.name},
              {"kind", l.kind},
              {"raidLevel", RaidLevelJson(l.raidLevel, l.spanCount)},
              {"stripeSizeExp", l.stripeExp},
              {"drivesPerSpan", l.drivesPerSpan},
              {"spanCount", l.spanCount},
              {"state", EnumJson(LdStateName(l.state), l.state)},
              {"hidden", l.hidden},
              {"notPresented", l.notPresented},
              {"members", l.members},
              {"memberCountReported", l.memberCountClaimed},
              {"activityFlags", l.activity},
              {"activity",
               {{"consistencyCheck", l.checkActive},
                {"backgroundInit", l.bgiActive},
                {"init", l.initActive},
                {"reconstruction", l.reconActive}}},
              {"progressPerMille", l.progressPerMille},
              {"identificationPage", HexBytes(l.vpd83)}};
    // No block size is passed, so sizeBytes is always null here and sizeBlocks is the figure to
    // use.
    PutBlocks(j, "size", l.sizeBlocks, std::nullopt);
    return j;
}

json ToJson(const BbuStatus& b) {
    return {{"type", EnumJson(BbuTypeName(b.type), b.type)},
            {"name", b.name},
            {"serial", b.serial},
            {"voltageMv", b.voltageMv},
            {"currentMa", b.currentMa},
            {"temperatureC", b.temperatureC},
            {"statusFlags", b.status},
            {"charging", b.charging},
            {"discharging", b.discharging},
            {"replace", b.replace},
            {"chargePct", b.chargePct},
            {"capacityMah", b.capacityMah},
            {"remainingMah", b.remainingMah},
            {"cycleCount", b.cycleCount}};
}

size_t DisplayWidth(std::string_view text) {
    size_t n = 0;
    // Continuation bytes have the top bits 10 and are not counted: "é" is two bytes (C3 A9) and
    // adds 1. The comparison itself yields the 0 or 1.
    for (char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    return n;
}

std::string Shorten(std::string_view text, size_t width) {
    if (DisplayWidth(text) <= width) return std::string(text);
    if (width == 0) return {};
    // Whole characters up to width - 1 columns, then the mark.
    std::string out;
    size_t shown = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // Stops only at a byte that begins a character, so the continuation bytes of the last kept
        // one go along. "abcdef" at width 4 gives "abc~", at width 1 just "~".
        if (starts && shown == width - 1) break;
        if (starts) ++shown;
        out += text[i];
    }
    return out + "~";
}

Table& Table::Mark(std::string_view title, Fit f) {
    for (size_t i = 0; i < header_.size(); ++i)
        if (header_[i] == title) fit_[i] = f;
    return *this;
}

namespace {
// `text` in pieces of at most `room` columns, broken after the last blank
// that fits, or within a word that has none (a long hex image); 0: one piece.
std::vector<std::string_view> Pieces(std::string_view rest, size_t room) {
    // The pieces are views into the caller's text, which must outlive them. There is always at
    // least one, empty for empty text, so callers may take the first without a check.
    std::vector<std::string_view> out;
    while (room != 0 && DisplayWidth(rest) > room) {
        size_t cut = 0, shown = 0, lastBlank = std::string_view::npos;
        for (; cut < rest.size(); ++cut) {
            const bool starts = (static_cast<unsigned char>(rest[cut]) & 0xC0) != 0x80;
            if (starts && shown == room) break;
            if (starts) ++shown;
            if (rest[cut] == ' ') lastBlank = cut;
        }
        // With room 7, "alpha beta gamma" is scanned up to "alpha b", the last blank is at 5, and
        // the pieces come out as "alpha", "beta" and "gamma". A blank at position 0 does not
        // count, since cutting there would give an empty piece; the cut then falls where the room
        // ends.
        const size_t at = lastBlank != std::string_view::npos && lastBlank > 0 ? lastBlank : cut;
        out.push_back(rest.substr(0, at));
        rest.remove_prefix(at);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
    out.push_back(rest);
    return out;
}

// Too little room beside a lead to be worth breaking a value.
size_t RoomAfter(size_t lead, size_t width) { return width > lead + 16 ? width - lead : 0; }
}  // namespace

void Table::Print(std::ostream& os, size_t width) const {
    // cols holds the indices of the columns shown and w, entry by entry, their widths. Cells,
    // titles and fits are still looked up by the original index.
    std::vector<size_t> cols;
    for (size_t i = 0; i < header_.size(); ++i)
        if (width == 0 || fit_[i] != Fit::WideOnly) cols.push_back(i);
    std::vector<size_t> w(cols.size(), 0);
    // A row may have fewer cells than the header; the missing ones add no width and print as
    // blanks.
    auto widen = [&](const std::vector<std::string>& cells) {
        for (size_t k = 0; k < cols.size(); ++k)
            if (cols[k] < cells.size()) w[k] = std::max(w[k], DisplayWidth(cells[cols[k]]));
    };
    widen(header_);
    for (const auto& r : rows_) widen(r);
    if (width != 0) {
        auto total = [&] {
            size_t t = cols.empty() ? 0 : 2 * (cols.size() - 1);
            for (size_t x : w) t += x;
            return t;
        };
        // The widest shortenable column gives a column at a time, first down
        // to its title (at least 4), then down to 1.
        for (size_t floorOf : {size_t{4}, size_t{1}}) {
            while (total() > width) {
                size_t best = cols.size();
                for (size_t k = 0; k < cols.size(); ++k) {
                    if (fit_[cols[k]] != Fit::Shortenable) continue;
                    const size_t floor = floorOf == 1 ? 1 : std::max(DisplayWidth(header_[cols[k]]), floorOf);
                    // On a tie the leftmost column gives way. Widths 30, 20 and 50 make 104 with
                    // the gaps; for a width of 80, with the first two shortenable under short
                    // titles, the first falls to 20, then both in turn to 13.
                    if (w[k] > floor && (best == cols.size() || w[k] > w[best])) best = k;
                }
                if (best == cols.size()) break;
                --w[best];
            }
        }
    }
    // Still too wide: a last column that is no shortened kind (a description)
    // continues on the next lines under itself rather than being cut, when
    // it has room to.
    bool wrapLast = false;
    if (width != 0 && !cols.empty() && fit_[cols.back()] == Fit::Whole) {
        const size_t start = [&] {
            size_t t = 2 * (cols.size() - 1);
            for (size_t k = 0; k + 1 < cols.size(); ++k) t += w[k];
            return t;
        }();
        // RoomAfter gives 0 when 16 columns or fewer remain. At a width of 80, a last column that
        // starts at 30 is wrapped into 50, while one that starts at 64 is left to the cut at the
        // end of the line.
        if (start + w.back() > width && RoomAfter(start, width) != 0) {
            // The dashed rule takes its length from here too, so it ends at the width.
            w.back() = width - start;
            wrapLast = true;
        }
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out, last;
        for (size_t k = 0; k < cols.size(); ++k) {
            const std::string whole = cols[k] < cells.size() ? cells[cols[k]] : "";
            if (wrapLast && k + 1 == cols.size()) {
                last = whole;
                break;
            }
            std::string cell = Shorten(whole, w[k]);
            // Shorten never returns more than w[k] columns, so the subtraction cannot wrap below
            // zero. The last column gets no padding.
            if (k + 1 < cols.size()) cell.append(w[k] - DisplayWidth(cell), ' ');
            out += cell;
            if (k + 1 < cols.size()) out += "  ";
        }
        if (wrapLast) {
            // out ends with the gap before the last column, so its width is where the continued
            // lines start.
            const std::string lead(DisplayWidth(out), ' ');
            const auto pieces = Pieces(last, w.back());
            for (size_t i = 0; i < pieces.size(); ++i) {
                std::string l = (i == 0 ? out : lead) + std::string(pieces[i]);
                while (!l.empty() && l.back() == ' ') l.pop_back();
                os << l << '\n';
            }
            return;
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        // The last resort when shrinking was not enough and nothing was wrapped: the line itself
        // is cut and ends in "~".
        if (width != 0) out = Shorten(out, width);
        os << out << '\n';
    };
    line(header_);
    // Sized by all titles, hidden ones included, because line looks cells up by their original
    // index.
    std::vector<std::string> rule(header_.size());
    for (size_t k = 0; k < cols.size(); ++k) rule[cols[k]] = std::string(w[k], '-');
    line(rule);
    for (const auto& r : rows_) line(r);
}

void KeyValues::Print(std::ostream& os, const std::string& indent, size_t width) const {
    size_t w = 0;
    for (const auto& [k, v] : items_) w = std::max(w, DisplayWidth(k));
    // The 2 stands for the colon and at least one blank: with an indent of 2 and a widest key of 6
    // columns, values start at column 10 and have 70 of 80 columns.
    const size_t lead = DisplayWidth(indent) + w + 2;
    for (const auto& [k, v] : items_) {
        std::string key = k + ":";
        key.append(w + 2 - DisplayWidth(key), ' ');
        const auto pieces = Pieces(v, RoomAfter(lead, width));
        os << indent << key << pieces[0] << '\n';
        for (size_t i = 1; i < pieces.size(); ++i) os << std::string(lead, ' ') << pieces[i] << '\n';
    }
}

void PrintWrapped(std::ostream& os, const std::string& first, const std::string& rest, std::string_view text,
                  size_t width) {
    // The wider of the two leads sets the room, so that both the first line and the continued ones
    // fit when there is room to break. Empty text still prints first on a line of its own.
    const size_t lead = std::max(DisplayWidth(first), DisplayWidth(rest));
    const auto pieces = Pieces(text, RoomAfter(lead, width));
    for (size_t i = 0; i < pieces.size(); ++i) os << (i == 0 ? first : rest) << pieces[i] << '\n';
}

}  // namespace qxctl
