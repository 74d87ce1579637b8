// volume list, volume show: the volumes (logical drives) of a controller.
#include <map>
#include <memory>
#include <set>

#include <CLI/CLI.hpp>

#include "args.h"
#include "views.h"

namespace qxctl {

namespace {



// The volume records give sizes in blocks but no block size: a volume's
// blocks are those of its member drives, as their drive information states.
// Each drive is asked once per command.
class MemberBlockSizes {
public:
    // Keeps a reference to the session, which must outlive this object. The cache key is the
    // device id alone, so one object serves one controller.
    MemberBlockSizes(Session& s, uint32_t ctrl) : s_(s), ctrl_(ctrl) {}

    // The block size the readable members agree on; none when no member can
    // be read or they disagree.
    std::optional<uint32_t> Of(const std::vector<uint16_t>& members) {
        std::optional<uint32_t> common;
        for (uint16_t id : members) {
            std::optional<uint32_t> bs = Drive(id);
            // A member that cannot be read is passed over and does not spoil the answer: 512,
            // unreadable, 512 gives 512. An empty list gives none.
            if (!bs) continue;
            // The first disagreement settles it, as with 512 then 4096, and the members after it
            // are not asked.
            if (common && *common != *bs) return std::nullopt;
            common = bs;
        }
        return common;
    }

private:
    // Remembers failures as well as sizes: an empty optional in the map means the drive was asked
    // and gave none, so it is not asked again when another volume shares it.
    std::optional<uint32_t> Drive(uint16_t id) {
        auto it = known_.find(id);
        if (it != known_.end()) return it->second;
        Part<PdInfo> p = ReadPdInfo(s_, ctrl_, id);
        std::optional<uint32_t> bs;
        if (p.value) bs = p.value->blockSize;
        known_.emplace(id, bs);
        return bs;
    }

    Session& s_;
    uint32_t ctrl_;
    std::map<uint16_t, std::optional<uint32_t>> known_;
};

json BlockSizeJson(std::optional<uint32_t> bs) { return bs ? json(*bs) : json(nullptr); }

std::string VolumeSizeText(uint64_t blocks, std::optional<uint32_t> bs) {
    return bs ? SizeText(blocks, *bs) : std::to_string(blocks) + " blocks";
}

}  // namespace

// Builds the one document that both the JSON and the text form of the list are made from, so a key
// renamed here must also change in PrintVolumeList. Truncation and contradictions go into f as
// well, for the caller to report.
json VolumeListView(Session& s, uint32_t ctrl, Findings& f) {
    const std::string label = CtrlLabel(ctrl) + ": volume list";
    const LdList l = RequireVolumeList(s, ctrl);
    if (l.truncated) f.Truncated(label, l.claimedCount, l.volumes.size());
    // Copies, because the comparison with each information record below adds to what the list
    // itself already contradicted.
    std::vector<std::string> problems = l.contradictions;
    std::set<uint8_t> doubtful = l.doubtful;
    // Name, span count and the members' block size come from each volume's
    // information record.
    MemberBlockSizes sizes(s, ctrl);
    json vols = json::array();
    for (const LdListEntry& e : l.volumes) {
        // A failed read does not end the list: the row keeps what the list entry gives, while span
        // count and block size stay null.
        const Part<LdInfo> info = ReadLdInfo(s, ctrl, e.targetId);
        std::optional<unsigned> spans;
        std::optional<uint32_t> blockSize;
        if (info.value) {
            spans = info.value->spanCount;
            blockSize = sizes.Of(info.value->members);
            const std::vector<std::string> differ = CompareWithRecord(e, *info.value);
            if (!differ.empty()) doubtful.insert(e.targetId);
            problems.insert(problems.end(), differ.begin(), differ.end());
        }
        json v = {{"targetId", e.targetId},
                  {"name", TextJson(Field(info, &LdInfo::name))},
                  {"seqNum", e.seqNum},
                  {"state", EnumJson(LdStateName(e.state), e.state)},
                  {"raidLevel", RaidLevelJson(e.raidLevel, spans)},
                  {"spanCount", spans ? json(*spans) : json(nullptr)},
                  {"blockSize", BlockSizeJson(blockSize)}};
        PutBlocks(v, "size", e.sizeBlocks, blockSize);
        NoteError(v, "volumeInformation", info);
        vols.push_back(v);
    }
    // Set in a second pass since a later row can cast doubt on an earlier one: when a target id is
    // listed twice and only the second entry differs from its record, both rows are marked.
    for (json& v : vols) v["inconsistent"] = doubtful.count(v["targetId"].get<uint8_t>()) != 0;
    f.Inconsistent(label, problems);
    json out = {{"controller", ctrl}, {"count", l.volumes.size()}, {"countReported", l.claimedCount},
                {"truncated", l.truncated}, {"volumes", vols}};
    PutConsistency(out, problems);
    return out;
}

namespace {

// Reads a const document, where indexing a missing key is not allowed, so the keys used with
// brackets must be there even when their value is null. Only the list of inconsistencies may be
// absent, hence the contains test.
void PrintVolumeList(std::ostream& os, const json& d, size_t width) {
    os << CtrlLabel(d["controller"]) << ": " << d["volumes"].size() << " volume(s)";
    // Three rows held against five claimed, with the truncated flag set, reads: 3 volume(s)
    // (record claims 5; truncated).
    if (d["countReported"] != d["count"] || d["truncated"].get<bool>())
        os << " (record claims " << d["countReported"].get<uint64_t>() << (d["truncated"].get<bool>() ? "; truncated" : "")
           << ")";
    if (d["inconsistent"].get<bool>()) os << " (inconsistent)";
    os << '\n';
    Table t({"Target", "Name", "RAID", "State", "Size", "Seq"});
    t.Shortenable("Name");
    for (const json& v : d["volumes"]) {
        // Nulls become empty optionals again before conversion, because get throws when a null is
        // asked for as a number or string.
        std::optional<unsigned> spans;
        if (!v["spanCount"].is_null()) spans = v["spanCount"].get<unsigned>();
        std::optional<uint32_t> bs;
        if (!v["blockSize"].is_null()) bs = v["blockSize"].get<uint32_t>();
        std::optional<std::string> name;
        if (!v["name"].is_null()) name = v["name"].get<std::string>();
        t.Row({v["targetId"].dump() + (v["inconsistent"].get<bool>() ? "!" : ""), Cell(name),
               RaidLevelText(v["raidLevel"]["code"].get<uint8_t>(), spans), v["state"]["name"],
               VolumeSizeText(v["sizeBlocks"].get<uint64_t>(), bs), v["seqNum"].dump()});
    }
    if (t.RowCount()) t.Print(os, width);
    if (d.contains("inconsistencies"))
        for (const json& p : d["inconsistencies"]) os << "inconsistent (!): " << p.get<std::string>() << '\n';
}

}  // namespace

void CmdVolumeList(Context& c, uint32_t ctrl) {
    Findings f;
    const json d = VolumeListView(c.session, ctrl, f);
    Report(c, f);
    if (c.json) {
        PrintJson(c, d);
        return;
    }
    PrintVolumeList(c.io.out, d, TextWidth(c));
}

// Asks for one volume's record by target id instead of going through the list, and checks that
// record before the first line of output.
void CmdVolumeShow(Context& c, uint32_t ctrl, uint8_t targetId) {
    QX_CMD_REF ref{};
    ref.ld.targetId = targetId;
    LdInfo l = DecodeLdInfo(ReadRequired(c.session, QX_LD_CMD_TYPE, QX_LD_GET_INFO, ctrl, QX_LD_INFO_SIZE,
                                         "volume " + std::to_string(targetId) + " information", ref,
                                         "the controller has no volume " + std::to_string(targetId)));
    // The volume asked about is the one shown; a record that names another
    // is no answer about it.
    if (l.targetId != targetId)
        throw CommandError(kExitFirmware, CtrlLabel(ctrl) + ": volume " + std::to_string(targetId) +
                                              " information: inconsistent: the record names volume " +
                                              std::to_string(l.targetId));
    std::optional<uint32_t> blockSize = MemberBlockSizes(c.session, ctrl).Of(l.members);
    // A member count the record cannot hold: the members that fit are shown.
    const bool membersTruncated = l.memberCountClaimed > l.members.size();
    if (membersTruncated)
        NoteTruncated(c, CtrlLabel(ctrl) + ": volume " + std::to_string(targetId) + " members", l.memberCountClaimed,
                      l.members.size());
    const std::string identifier = LogicalUnitIdentifier(l.vpd83);
    if (c.json) {
        json v = ToJson(l);
        v["membersTruncated"] = membersTruncated;
        v["blockSize"] = BlockSizeJson(blockSize);
        v["identifier"] = identifier.empty() ? json(nullptr) : json(identifier);
        PutBlocks(v, "size", l.sizeBlocks, blockSize);
        // The stripe is stored as a power of two in blocks: exponent 7 means 128 blocks, or 65536
        // bytes with 512-byte blocks. The one being shifted is 64 bits wide so that exponent 31
        // fits; from 32 up no stripe size is added here and the text form shows a question mark.
        if (l.stripeExp < 32) PutBlocks(v, "stripeSize", uint64_t{1} << l.stripeExp, blockSize);
        PrintJson(c, {{"controller", ctrl}, {"volume", v}});
        return;
    }
    // Widened because a stream would print an 8-bit value as a character.
    c.io.out << CtrlLabel(ctrl) << ", volume " << unsigned{targetId} << '\n';
    std::string members;
    for (uint16_t m : l.members) members += (members.empty() ? "" : " ") + std::to_string(m);
    std::string activity;
    // Several activities can be on at once; they are joined as in: consistency check,
    // reconstruction.
    auto act = [&](bool on, const char* what) {
        if (on) activity += (activity.empty() ? "" : ", ") + std::string(what);
    };
    act(l.checkActive, "consistency check");
    act(l.bgiActive, "background initialisation");
    act(l.initActive, "initialisation");
    act(l.reconActive, "reconstruction");
    if (!activity.empty()) {
        char pm[32];
        // Per mille to one decimal: 437 gives 43 and remainder 7, shown as 43.7%. The record's
        // single figure follows the whole list of activities, and is not shown when none is on.
        std::snprintf(pm, sizeof pm, " (%u.%u%%)", l.progressPerMille / 10u, l.progressPerMille % 10u);
        activity += pm;
    }
    KeyValues kv;
    kv.Add("Target id", std::to_string(l.targetId));
    kv.Add("Name", l.name.empty() ? "-" : l.name);
    kv.Add("RAID level", RaidLevelText(l.raidLevel, l.spanCount));
    kv.Add("State", LdStateName(l.state));
    kv.Add("Size", blockSize ? SizeText(l.sizeBlocks, *blockSize) + " (" + std::to_string(l.sizeBlocks) +
                                   " blocks of " + std::to_string(*blockSize) + " bytes)"
                             : std::to_string(l.sizeBlocks) + " blocks (block size unknown: no member drive "
                                                               "could be read, or they differ)");
    kv.Add("Stripe", l.stripeExp < 32 ? std::to_string(1ull << l.stripeExp) + " blocks" : "?");
    kv.Add("Spans", std::to_string(l.spanCount) + " x " + std::to_string(l.drivesPerSpan) + " drives");
    kv.Add("Members", (members.empty() ? "-" : members) +
                          (membersTruncated ? " (record claims " + std::to_string(l.memberCountClaimed) +
                                                  "; truncated)"
                                            : ""));
    kv.Add("Activity", activity.empty() ? "none" : activity);
    kv.Add("Hidden from host", YesNo(l.hidden || l.notPresented));
    kv.Add("Identifier", identifier.empty() ? "-" : identifier);
    // The whole page image is for the wide form; its identifier says the same.
    if (c.wide) kv.Add("Identification page", HexBytes(l.vpd83));
    kv.Print(c.io.out, "  ", TextWidth(c));
}

// Parsing only stores the chosen command in action, to be run later with a Context. The numbers
// live in shared pointers which the lambdas copy, since they are still needed after this function
// has returned.
void AddVolumeCommands(CLI::App& app, Action& action) {
    auto* volume = app.add_subcommand("volume", "Volumes (logical drives)");
    // Exactly one subcommand is demanded, so list and show can share the one controller number
    // without overwriting each other.
    volume->require_subcommand(1);
    auto ctrlNo = std::make_shared<uint32_t>(0);
    auto* vlist = volume->add_subcommand("list", "List the volumes of a controller");
    AddNumber(vlist, "ctrl", *ctrlNo, "Controller number")->required();
    vlist->callback([&action, ctrlNo] { action = [ctrlNo](Context& c) { CmdVolumeList(c, *ctrlNo); }; });
    auto targetId = std::make_shared<unsigned>(0);
    auto* vshow = volume->add_subcommand("show", "Show one volume");
    AddNumber(vshow, "ctrl", *ctrlNo, "Controller number")->required();
    // The bounds matter to the cast below: without them 256 would turn into volume 0.
    AddNumber(vshow, "targetId", *targetId, "Volume target id", 0u, 255u)->required();
    vshow->callback([&action, ctrlNo, targetId] {
        action = [ctrlNo, targetId](Context& c) { CmdVolumeShow(c, *ctrlNo, static_cast<uint8_t>(*targetId)); };
    });
}

}  // namespace qxctl
