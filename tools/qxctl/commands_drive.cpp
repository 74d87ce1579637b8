// drive list, drive show: the physical drives of a controller.
#include <memory>
#include <set>

#include <CLI/CLI.hpp>

#include "args.h"
#include "views.h"

namespace qxctl {

namespace {

// Lists a controller's drives and shows a single one. The list is built once as JSON by
// DriveListView, which joins the list record with each drive's information record and collects
// truncation and contradictions as findings; PrintDriveList then renders its table from that same
// JSON, so both outputs agree. A drive whose information cannot be read stays in the list with
// nulls, whereas showing one drive fails if its record is unreadable or names another drive. In
// the text form, an enclosure id of 0xFFFF stands for no enclosure and shows as "-".
std::string EnclosureText(uint16_t encl, uint8_t slot) {
    if (encl == 0xFFFF) return "-";
    return std::to_string(encl) + ":" + std::to_string(slot);
}

}  // namespace

// Makes one further read per listed drive. Findings go into f for the caller to report, and
// contradictions are also put into the returned JSON.
json DriveListView(Session& s, uint32_t ctrl, Findings& f) {
    const std::string label = CtrlLabel(ctrl) + ": drive list";
    const PdList l = RequireDriveList(s, ctrl);
    if (l.truncated) f.Truncated(label, l.claimedCount, l.drives.size());
    // Problems and doubtful ids start with what the list itself contradicts; the comparisons below
    // add to both.
    std::vector<std::string> problems = l.contradictions;
    std::set<uint16_t> doubtful = l.doubtful;
    json drives = json::array();
    for (const PdListEntry& e : l.drives) {
        // State, size and product live in each drive's information record.
        const Part<PdInfo> p = ReadPdInfo(s, ctrl, e.deviceId);
        json d = ToJson(e);
        // From here on null means that the information record could not be read. All these fields
        // come from that one record, so they are null together, and PrintDriveList counts on it.
        d["state"] = p.value ? EnumJson(PdStateName(p.value->fwState), p.value->fwState) : json(nullptr);
        d["vendor"] = TextJson(Field(p, &PdInfo::vendor));
        d["product"] = TextJson(Field(p, &PdInfo::product));
        d["serial"] = TextJson(Field(p, &PdInfo::serial));
        d["firmwareVersion"] = TextJson(Field(p, &PdInfo::revision));
        d["blockSize"] = p.value ? json(p.value->blockSize) : json(nullptr);
        d["coercedSizeBlocks"] = p.value ? json(p.value->coercedSize) : json(nullptr);
        d["coercedSizeBytes"] = p.value ? BytesJson(p.value->coercedSize, p.value->blockSize) : json(nullptr);
        if (p.value) {
            // The list entry and the information record describe the same drive, so a difference
            // between them marks the drive as doubtful without dropping it.
            const std::vector<std::string> differ = CompareWithRecord(e, *p.value);
            if (!differ.empty()) doubtful.insert(e.deviceId);
            problems.insert(problems.end(), differ.begin(), differ.end());
        }
        NoteError(d, "driveInformation", p);
        drives.push_back(d);
    }
    // Done after the loop because doubtful is still growing inside it. If an id is listed twice
    // and only the second entry differs from the record, both rows get the mark.
    for (json& d : drives) d["inconsistent"] = doubtful.count(d["deviceId"].get<uint16_t>()) != 0;
    f.Inconsistent(label, problems);
    // The count is the number of entries held, countReported the number the record claims; they
    // are kept apart so that a cut-off list can be recognised.
    json out = {{"controller", ctrl}, {"count", l.drives.size()}, {"countReported", l.claimedCount},
                {"truncated", l.truncated}, {"drives", drives}};
    PutConsistency(out, problems);
    return out;
}

namespace {

// Null becomes "?" for unknown and an empty string "-" for nothing there; other values that are
// not strings print as JSON text.
std::string CellOf(const json& v) { return v.is_null() ? "?" : v.is_string() ? (v.get<std::string>().empty() ? "-" : v.get<std::string>()) : v.dump(); }

// Expects the object DriveListView returns. Keys such as "inconsistent" are read without a check,
// and on a const json a missing key is undefined behaviour, so the two functions have to change
// together.
void PrintDriveList(std::ostream& os, const json& d, size_t width) {
    os << CtrlLabel(d["controller"]) << ": " << d["drives"].size() << " drive(s)";
    // The claim is shown only if it says something new: the counts differ or the list was cut off.
    if (d["countReported"] != d["count"] || d["truncated"].get<bool>())
        os << " (record claims " << d["countReported"].get<uint64_t>() << (d["truncated"].get<bool>() ? "; truncated" : "")
           << ")";
    if (d["inconsistent"].get<bool>()) os << " (inconsistent)";
    os << '\n';
    Table t({"Device", "Encl:Slot", "Interface", "State", "Size", "Model", "Seq", "SAS address", "Serial", "Firmware"});
    t.Shortenable("Model").WideOnly("Seq").WideOnly("SAS address").WideOnly("Serial").WideOnly("Firmware");
    for (const json& e : d["drives"]) {
        std::string size = "?", model = "?";
        if (!e["coercedSizeBlocks"].is_null())
            size = SizeText(e["coercedSizeBlocks"].get<uint64_t>(), e["blockSize"].get<uint32_t>());
        if (!e["product"].is_null()) {
            // The vendor is not tested for null, since it comes from the same record as the
            // product. The space is added only between two non-empty parts: "" and "X1" give "X1",
            // and two empty ones give "-".
            const std::string v = e["vendor"], p = e["product"];
            model = v + (v.empty() || p.empty() ? "" : " ") + p;
            if (model.empty()) model = "-";
        }
        const std::string encl = e["enclosureId"].is_null()
                                     ? "-"
                                     : e["enclosureId"].dump() + ":" + e["slot"].dump();
        // The "!" after a device id ties the row to the lines beginning "inconsistent (!)" below
        // the table. An all-zero SAS address shows as "-".
        t.Row({e["deviceId"].dump() + (e["inconsistent"].get<bool>() ? "!" : ""), encl, e["interface"]["name"],
               e["state"].is_null() ? "?" : e["state"]["name"].get<std::string>(), size, model,
               e["seqNum"].dump(), e["sasAddresses"][0] == SasAddressJson(0) ? "-" : e["sasAddresses"][0].get<std::string>(),
               CellOf(e["serial"]), CellOf(e["firmwareVersion"])});
    }
    if (t.RowCount()) t.Print(os, width);
    if (d.contains("inconsistencies"))
        for (const json& p : d["inconsistencies"]) os << "inconsistent (!): " << p.get<std::string>() << '\n';
}

}  // namespace

// Findings are reported before the output and in both modes, so a JSON reader does not miss them.
void CmdDriveList(Context& c, uint32_t ctrl) {
    Findings f;
    const json d = DriveListView(c.session, ctrl, f);
    Report(c, f);
    if (c.json) {
        PrintJson(c, d);
        return;
    }
    PrintDriveList(c.io.out, d, TextWidth(c));
}

// Reads the one information record and needs it: without an answer there is nothing to show,
// unlike in the list.
void CmdDriveShow(Context& c, uint32_t ctrl, uint16_t deviceId) {
    QX_CMD_REF ref{};
    ref.pd.deviceId = deviceId;
    PdInfo d = DecodePdInfo(ReadRequired(c.session, QX_PD_CMD_TYPE, QX_PD_GET_INFO, ctrl, QX_PD_INFO_SIZE,
                                         "drive " + std::to_string(deviceId) + " information", ref,
                                         "the controller has no drive " + std::to_string(deviceId)));
    // The drive asked about is the one shown; a record that names another
    // is no answer about it.
    if (d.deviceId != deviceId)
        throw CommandError(kExitFirmware, CtrlLabel(ctrl) + ": drive " + std::to_string(deviceId) +
                                              " information: inconsistent: the record names drive " +
                                              std::to_string(d.deviceId));
    if (c.json) {
        PrintJson(c, {{"controller", ctrl}, {"drive", ToJson(d)}});
        return;
    }
    c.io.out << CtrlLabel(ctrl) << ", drive " << deviceId << '\n';
    KeyValues kv;
    kv.Add("Device id", std::to_string(d.deviceId));
    kv.Add("Sequence number", std::to_string(d.seqNum));
    kv.Add("Enclosure:slot", EnclosureText(d.enclDeviceId, d.slot));
    kv.Add("State", PdStateName(d.fwState));
    kv.Add("Vendor", d.vendor);
    kv.Add("Product", d.product);
    kv.Add("Firmware", d.revision);
    kv.Add("Serial", d.serial);
    kv.Add("Interface", PdInterfaceName(d.interface) + (d.solidState ? ", solid state" : ", rotating"));
    kv.Add("Temperature", std::to_string(d.temperatureC) + " C");
    kv.Add("SAS addresses", SasAddressText(d.sasAddress0) + " " + SasAddressText(d.sasAddress1));
    // Sizes are held in blocks, so the text size needs the block size too; the block count is
    // printed beside it as the exact figure.
    kv.Add("Raw size", SizeText(d.rawSize, d.blockSize) + " (" + std::to_string(d.rawSize) + " blocks)");
    kv.Add("Coerced size", SizeText(d.coercedSize, d.blockSize) + " (" + std::to_string(d.coercedSize) + " blocks)");
    kv.Add("Block size", std::to_string(d.blockSize) + " (physical " + std::to_string(d.physicalBlockSize) + ")");
    kv.Add("Errors", std::to_string(d.mediaErrors) + " media, " + std::to_string(d.otherErrors) + " other, " +
                         std::to_string(d.predictiveFailures) + " predictive failures");
    kv.Add("Foreign configuration", YesNo(d.foreign));
    kv.Print(c.io.out, "  ", TextWidth(c));
}

// Both subcommands write to the same ctrlNo. That works because exactly one of them is required
// per run.
void AddDriveCommands(CLI::App& app, Action& action) {
    auto* drive = app.add_subcommand("drive", "Physical drives");
    drive->require_subcommand(1);
    auto ctrlNo = std::make_shared<uint32_t>(0);
    auto* dlist = drive->add_subcommand("list", "List the drives of a controller");
    AddNumber(dlist, "ctrl", *ctrlNo, "Controller number")->required();
    dlist->callback([&action, ctrlNo] { action = [ctrlNo](Context& c) { CmdDriveList(c, *ctrlNo); }; });
    auto drv = std::make_shared<DriveArg>();
    auto* dshow = drive->add_subcommand("show", "Show one drive");
    AddNumber(dshow, "ctrl", *ctrlNo, "Controller number")->required();
    AddDrive(dshow, "deviceId", *drv, "Drive device id, or ENCLOSURE:SLOT")->required();
    dshow->callback([&action, ctrlNo, drv] {
        // The drive argument may be ENCLOSURE:SLOT, and finding its device id needs the Context,
        // so it is resolved when the action runs and not while parsing.
        action = [ctrlNo, drv](Context& c) { CmdDriveShow(c, *ctrlNo, ResolveDrive(c, *ctrlNo, *drv, "deviceId")); };
    });
}

}  // namespace qxctl
