/*
 * Carries out the commands that report on controllers, drives, volumes and the battery, that read
 * or change the library's parameters, and that flash firmware. A report fetches binary records
 * through the session in its Context, decodes them, and prints either JSON or text tables. Records
 * it can do without travel as a Part, which keeps the status of a failed read for the output;
 * those it needs go through ReadRequired or Require. The two commands that change something,
 * parameter setting and flashing, read the state first, send their request and read the state
 * again to show the result.
 */
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "format.h"
#include "quorix/quorix_records.h"
#include "status.h"

namespace qxctl {

using nlohmann::json;

namespace {

// Driver-level request for the controller's packed PCI location.
constexpr uint32_t kOpDriverPciLocation = 0xF0020300u;
// Goes along with the PCI location request as the third argument of DirectRead.
constexpr uint32_t kCtlDriverControl = 0xF0020000u;

constexpr uint8_t kCtrlInfoCmd = 0;
constexpr uint8_t kCtrlFlashCmd = 3;
constexpr uint8_t kCtrlPciInfoCmd = 11;
constexpr uint8_t kCtrlLdListCmd = 13;
constexpr uint8_t kCtrlDriverInfoCmd = 19;
constexpr uint8_t kPdInfoCmd = 0;
constexpr uint8_t kLdInfoCmd = 0;
constexpr uint8_t kBbuStatusCmd = 0;

std::string CtrlLabel(uint32_t ctrl) { return "controller " + std::to_string(ctrl); }

void PrintJson(Context& c, const json& j) { c.io.out << DumpJson(j) << '\n'; }

// An optional part of a report: the decoded record, or the status that kept
// it from being read.
template <typename T>
struct Part {
    // Empty exactly when the read did not succeed; the readers below decode after QX_SUCCESS
    // alone. Test this member before dereferencing it.
    std::optional<T> value;
    // Tells why `value` is empty. It starts as success, so a reader must store the real status
    // even when it has nothing to decode.
    uint32_t status = QX_SUCCESS;
};

template <typename T>
json PartJson(const Part<T>& p) {
    // A part that was not read becomes null, so its key stays in the document and a consumer need
    // not test for its presence.
    return p.value ? ToJson(*p.value) : json(nullptr);
}

// One text member of an optional part, none when the part was not read.
template <typename T, typename Get>
std::optional<std::string> Field(const Part<T>& p, Get get) {
    if (!p.value) return std::nullopt;
    // std::invoke lets `get` be a data member pointer such as &CtrlInfo::serial, a member function
    // pointer such as &PciLocation::Text, or a lambda that joins several members.
    return std::string(std::invoke(get, *p.value));
}

// Keeps an unread text (null) apart from one that was read and is empty (""). Cell draws the same
// distinction for tables with "?" and "-".
json TextJson(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A table cell: "?" for a part that was not read, "-" for an empty text.
std::string Cell(const std::optional<std::string>& v) { return !v ? "?" : v->empty() ? "-" : *v; }

// Adds the status that kept `p` from being read to the "errors" object of
// `report` under `key`; the object appears with its first entry.
template <typename T>
void NoteError(json& report, const char* key, const Part<T>& p) {
    // Indexing a JSON object with a missing key creates it, which is how "errors" comes into
    // being. A report whose parts were all read has no such key.
    if (!p.value) report["errors"][key] = StatusJson(p.status);
}

Part<PciLocation> ReadPciLocation(Session& s, uint32_t ctrl) {
    std::vector<uint8_t> buf;
    Part<PciLocation> p;
    // Does not go through ReadPart, because this request uses the session's direct route and asks
    // for 4 bytes.
    p.status = s.DirectRead(ctrl, kOpDriverPciLocation, kCtlDriverControl, buf, 4);
    if (p.status == QX_SUCCESS) p.value = DecodePciLocation(buf);
    return p;
}

// T is deduced from the decoder passed in, so the record type and its decoder cannot drift apart.
// `size` must match the record that `cmd` asks for, as the decoder sees just the bytes read here.
template <typename T>
Part<T> ReadPart(Session& s, uint8_t type, uint8_t cmd, uint32_t ctrl, size_t size,
                 T (*decode)(std::span<const uint8_t>)) {
    std::vector<uint8_t> buf;
    Part<T> p;
    p.status = s.Read(type, cmd, ctrl, buf, size);
    // The buffer is decoded on success alone; after a failure its content says nothing about the
    // controller, and the empty value is what callers check.
    if (p.status == QX_SUCCESS) p.value = decode(buf);
    return p;
}

Part<CtrlInfo> ReadCtrlInfo(Session& s, uint32_t ctrl) {
    return ReadPart(s, QX_CTRL_CMD_TYPE, kCtrlInfoCmd, ctrl, QX_CTRL_INFO_SIZE, DecodeCtrlInfo);
}
Part<DriverInfo> ReadDriverInfo(Session& s, uint32_t ctrl) {
    return ReadPart(s, QX_CTRL_CMD_TYPE, kCtrlDriverInfoCmd, ctrl, QX_DRIVER_INFO_SIZE, DecodeDriverInfo);
}
Part<PciInfo> ReadPciInfo(Session& s, uint32_t ctrl) {
    return ReadPart(s, QX_CTRL_CMD_TYPE, kCtrlPciInfoCmd, ctrl, QX_PCI_INFO_SIZE, DecodePciInfo);
}

template <typename T>
std::string OrUnavailable(const Part<T>& p, const std::string& text) {
    // `text` is evaluated by the caller before this function can look at `p`. A caller that builds
    // it from the part's value must therefore guard that access itself, as CmdCtrlShow does for
    // the PCI location.
    return p.value ? text : "unavailable (" + DescribeStatus(p.status) + ")";
}

// Reads one record that the command cannot do without. `absent` says in
// plain words what a not-found answer means for this record.
std::vector<uint8_t> ReadRequired(Session& s, uint8_t type, uint8_t cmd, uint32_t ctrl, size_t size,
                                  const std::string& what, QX_CMD_REF ref = {}, const std::string& absent = {}) {
    std::vector<uint8_t> buf;
    uint32_t status = s.Read(type, cmd, ctrl, buf, size, ref);
    // The explanation for a missing record is passed on for the not-found status alone. Another
    // failure must not be reported as, say, "the controller has no battery" when the battery was
    // merely unreadable.
    Require(status, CtrlLabel(ctrl) + ": " + what, status == QX_FW_STATUS_NOT_FOUND ? absent : std::string());
    return buf;
}

}  // namespace

// ---- ctrl list --------------------------------------------------------------------

void CmdCtrlList(Context& c) {
    Session& s = c.session;
    json list = json::array();
    Table t({"Ctrl", "PCI", "Product", "Firmware", "Driver"});
    // The three reads are independent: if one fails, the row still appears, with "?" in the cells
    // that depended on it, and the other controllers are still listed.
    for (uint32_t n : s.Controllers()) {
        auto pci = ReadPciLocation(s, n);
        auto info = ReadCtrlInfo(s, n);
        auto drv = ReadDriverInfo(s, n);
        // The JSON entry and the table row are built from the same parts in one pass, so both
        // output forms rest on the same reads.
        json e = {{"number", n},
                  {"pci", TextJson(Field(pci, &PciLocation::Text))},
                  {"productName", TextJson(Field(info, &CtrlInfo::productName))},
                  {"serial", TextJson(Field(info, &CtrlInfo::serial))},
                  {"firmwareVersion", TextJson(Field(info, &CtrlInfo::firmwareVersion))},
                  {"driverName", TextJson(Field(drv, &DriverInfo::driverName))},
                  {"driverVersion", TextJson(Field(drv, &DriverInfo::driverVersion))}};
        // The keys name the record that failed and not the members it feeds: one failed controller
        // information read explains the null product, serial and firmware version together.
        NoteError(e, "pciLocation", pci);
        NoteError(e, "controllerInformation", info);
        NoteError(e, "driverInformation", drv);
        list.push_back(e);
        t.Row({std::to_string(n), Cell(Field(pci, &PciLocation::Text)), Cell(Field(info, &CtrlInfo::productName)),
               Cell(Field(info, &CtrlInfo::firmwareVersion)),
               Cell(Field(drv, [](const DriverInfo& d) { return d.driverName + " " + d.driverVersion; }))});
    }
    if (c.json) {
        PrintJson(c, {{"count", s.Controllers().size()},
                      {"countReported", s.ControllerCountReported()},
                      {"controllers", list}});
        return;
    }
    c.io.out << s.Controllers().size() << " controller(s)";
    // The count shown first is the number of controllers the session lists. The record's own count
    // is added when it differs, so that a short list does not pass for a complete one.
    if (s.ControllerCountReported() != s.Controllers().size())
        c.io.out << " (record claims " << s.ControllerCountReported() << ")";
    c.io.out << '\n';
    if (t.RowCount()) t.Print(c.io.out);
}

// ---- ctrl show ----------------------------------------------------------------------

void CmdCtrlShow(Context& c, uint32_t ctrl) {
    Session& s = c.session;
    // Read before anything is printed, so a controller that cannot answer yields an error and no
    // half-finished report. The location, PCI and driver records are optional and are reported as
    // unavailable if they fail.
    CtrlInfo info = DecodeCtrlInfo(
        ReadRequired(s, QX_CTRL_CMD_TYPE, kCtrlInfoCmd, ctrl, QX_CTRL_INFO_SIZE, "controller information"));
    auto loc = ReadPciLocation(s, ctrl);
    auto pci = ReadPciInfo(s, ctrl);
    auto drv = ReadDriverInfo(s, ctrl);

    if (c.json) {
        json j = {{"number", ctrl},
                  {"controllerInformation", ToJson(info)},
                  {"pciLocation", PartJson(loc)},
                  {"pciInformation", PartJson(pci)},
                  {"driverInformation", PartJson(drv)}};
        NoteError(j, "pciLocation", loc);
        NoteError(j, "pciInformation", pci);
        NoteError(j, "driverInformation", drv);
        PrintJson(c, j);
        return;
    }

    std::ostream& o = c.io.out;
    o << "Controller " << ctrl << '\n';
    // Shows an empty text as "-", so that a blank field in the record is visible as such.
    auto dash = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
    KeyValues head;
    head.Add("Product", dash(info.productName));
    head.Add("Serial", dash(info.serial));
    head.Add("Package version", dash(info.packageVersion));
    head.Add("Firmware version", dash(info.firmwareVersion));
    head.Add("Cache memory", std::to_string(info.memoryMb) + " MiB");
    head.Add("SAS ports", std::to_string(info.portCount));
    head.Add("Firmware programs", std::to_string(info.flashCount));
    // The inner test is needed because arguments are evaluated before the call: without it an
    // unread location would be dereferenced before OrUnavailable could report its status.
    head.Add("PCI location", OrUnavailable(loc, loc.value ? loc.value->Text() : ""));
    head.Print(o);

    o << "\nFirmware image components";
    // `images` holds the components that were decoded, while `imageCountClaimed` is the record's
    // own statement. Both numbers are shown if they disagree, for example "(record claims 12, 8
    // fit)".
    if (info.imageCountClaimed != info.images.size())
        o << " (record claims " << info.imageCountClaimed << ", " << info.images.size() << " fit)";
    o << '\n';
    Table img({"#", "Name", "Version"});
    for (size_t i = 0; i < info.images.size(); ++i)
        img.Row({std::to_string(i), info.images[i].name, info.images[i].version});
    img.Print(o);

    o << "\nCapabilities\n";
    KeyValues caps;
    caps.Add("Enclosure enumeration", YesNo(info.supportEnclEnumeration));
    caps.Add("Volume views", YesNo(info.viewSupport));
    caps.Add("Generated reconstruction", YesNo(info.generatedReconstruction));
    caps.Add("Extended volume allowed ops", YesNo(info.extLdAllowedOps));
    caps.Add("Drive op bit 3 suppressed", YesNo(info.pdOpNoBit3));
    caps.Add("Drive op bits 7, 8 suppressed", YesNo(info.pdOpNoBits7And8));
    caps.Add("Extended mailbox", YesNo(info.extMailbox));
    caps.Add("PCIe topology", YesNo(info.pcieTopology));
    caps.Add("Battery present", YesNo(info.batteryPresent));
    caps.Add("Volumes per array", std::to_string(info.maxLdsPerArray));
    caps.Print(o);

    o << "\nCounters\n";
    KeyValues cnt;
    cnt.Add("Volumes", std::to_string(info.volumesTotal) + " (" + std::to_string(info.volumesDegraded) +
                           " degraded, " + std::to_string(info.volumesOffline) + " offline)");
    cnt.Add("Drives", std::to_string(info.drivesTotal) + " (" + std::to_string(info.drivesCritical) +
                          " critical, " + std::to_string(info.drivesFailed) + " failed)");
    cnt.Print(o);

    o << "\nPCI information\n";
    KeyValues p;
    // The section keeps its heading when the read failed and shows one Status line in place of the
    // values. The driver section below works the same way.
    if (pci.value) {
        p.Add("Vendor id", Hex(pci.value->vendorId, 4));
        p.Add("Device id", Hex(pci.value->deviceId, 4));
        p.Add("Sort key", Hex(pci.value->sortKey, 8));
    } else {
        // The text argument is empty because this branch runs without a value, in which case
        // OrUnavailable ignores it and describes the status.
        p.Add("Status", OrUnavailable(pci, ""));
    }
    p.Print(o);

    o << "\nDriver\n";
    KeyValues d;
    if (drv.value) {
        d.Add("OS name", drv.value->osName);
        d.Add("OS version", drv.value->osVersion);
        d.Add("Driver name", drv.value->driverName);
        d.Add("Driver version", drv.value->driverVersion);
    } else {
        d.Add("Status", OrUnavailable(drv, ""));
    }
    d.Print(o);
}

// ---- version --------------------------------------------------------------------------

void CmdVersion(Context& c) {
    Session& s = c.session;
    std::vector<uint8_t> shortRec, libRec;
    // Both records are required and both are read before any output, so the command prints the two
    // versions together or fails with the name of the record that was refused.
    Require(s.Read(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_VERSION_SHORT, 0, shortRec, sizeof(QX_VERSION_SHORT)),
            "short version record");
    Require(s.Read(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_VERSION, 0, libRec, sizeof(QX_LIB_VERSION)),
            "library version record");
    VersionShort v = DecodeVersionShort(shortRec);
    LibVersion l = DecodeLibVersion(libRec);
    if (c.json) {
        PrintJson(c, {{"versionShort", ToJson(v)}, {"libraryVersion", ToJson(l)}});
        return;
    }
    KeyValues kv;
    kv.Add("Library version", l.joined);
    // The two texts are joined as they stand, with no separator added.
    kv.Add("Short version", v.major + v.minor);
    kv.Print(c.io.out, "");
}

// ---- params -----------------------------------------------------------------------------

namespace {

// Returns the raw block and not the decoded form, because CmdParamsSet changes single fields in it
// and sends the remaining bytes back as the library delivered them.
std::vector<uint8_t> ReadParams(Session& s) {
    std::vector<uint8_t> block;
    Require(s.Read(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_PARAMS, 0, block, QX_LIB_PARAMS_SIZE),
            "get library parameters");
    return block;
}

// Serves both the get and the set command, so a change is confirmed in the same layout in which
// the parameters are queried.
void PrintParams(Context& c, const LibParams& p) {
    if (c.json) {
        PrintJson(c, ToJson(p));
        return;
    }
    KeyValues kv;
    kv.Add("Debug level", std::to_string(p.debugLevel));
    kv.Add("Overwrite log", YesNo(p.overwrite));
    kv.Add("Log directory", p.logDir.empty() ? "-" : p.logDir);
    kv.Add("Disable log", std::to_string(p.disableLog));
    kv.Add("OOB poll interval", std::to_string(p.oobPollInterval));
    kv.Add("OOB max write size", std::to_string(p.oobMaxWriteSize));
    kv.Add("OOB max read size", std::to_string(p.oobMaxReadSize));
    kv.Add("OOB max read/write size", std::to_string(p.oobMaxReadWriteSize));
    kv.Print(c.io.out, "");
}

// A machine without the system directory and without a DEBUGDIR setting
// hands out an empty log directory, and the library refuses to take that
// block back: say so instead of leaving the bare status.
void ExplainRefusedLogDir(const std::string& dir, bool given) {
    // Returns normally in one case: the directory is named and exists. The refusal then has
    // another cause, and the caller's Require reports the plain status. Otherwise it throws with
    // the reason worked out here.
    std::string what;
    if (dir.empty()) {
        what = "the block sent has an empty log directory";
        const char* env = std::getenv("QUORIX_SYSTEM_DIR");
        std::string sys = env != nullptr ? env : "/var/lib/quorix";
        // The error_code overload keeps is_directory from throwing; a path that cannot be examined
        // counts as not being a directory.
        std::error_code ec;
        // The hint about the missing setting is left out when the user gave a log directory in
        // this command, as the empty value then did not come from the defaults.
        if (!given && !std::filesystem::is_directory(sys, ec))
            what += " (no DEBUGDIR setting, and the system directory '" + sys + "' does not exist)";
    } else {
        std::error_code ec;
        if (std::filesystem::is_directory(dir, ec)) return;
        what = "the log directory '" + dir + "' does not exist";
    }
    // Carries the library's status as well as the explanation, so the JSON error still has its
    // status member and the exit code is the one for library refusals.
    throw CommandError(kExitLibrary,
                       "set library parameters: " + DescribeStatus(QX_ERR_INVALID_PARAM) +
                           "; the library refuses a log directory that is empty or does not exist, and " + what +
                           ": pass --log-dir DIR with an existing directory, or create the directory",
                       QX_ERR_INVALID_PARAM);
}

}  // namespace

void CmdParamsGet(Context& c) { PrintParams(c, DecodeLibParams(ReadParams(c.session))); }

void CmdParamsSet(Context& c, const ParamChanges& changes) {
    // Refused before the block is read: without a change, the command would only send the library
    // its own values.
    if (changes.Empty()) throw CommandError(kExitUsage, "params set: give at least one parameter to change");
    Session& s = c.session;
    // The whole block has to be sent even for one changed field, so it starts as a copy of the
    // current one. Starting from zeros would reset the parameters the user did not mention.
    std::vector<uint8_t> block = ReadParams(s);
    // A returned problem text means that a value was not acceptable. The command then ends as a
    // usage error, and the block, changed or not, is not sent.
    if (auto problem = ApplyParamChanges(block, changes)) throw CommandError(kExitUsage, "params set: " + *problem);
    QX_CMD_PACKET p = Session::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_SET_LIB_PARAMS, 0, block);
    uint32_t status = s.Send(p);
    // Must come before Require, which would report the bare status. The directory is taken from
    // the block that was sent, so the explanation also covers a value that was already there and
    // not given by the user.
    if (status == QX_ERR_INVALID_PARAM) ExplainRefusedLogDir(LogDirBytes(block), changes.logDir.has_value());
    Require(status, "set library parameters");
    // Read again from the library instead of printing the local block, so the user sees what the
    // library holds after the change.
    PrintParams(c, DecodeLibParams(ReadParams(s)));
}

// ---- drives, volumes, battery ---------------------------------------------------------------

namespace {

std::string SizeText(uint64_t blocks, uint32_t blockSize) {
    // Binary units, one decimal: what a person compares at a glance.
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Computed in long double because the product of a 64-bit and a 32-bit number can overflow 64
    // bits. 1953525168 blocks of 512 bytes are 1000204886016 bytes; three divisions by 1024 give
    // "931.5 GiB".
    long double v = static_cast<long double>(blocks) * blockSize;
    size_t u = 0;
    // The second condition keeps `u` inside the table: at EiB the loop stops, and a larger value
    // is printed in that unit. Zero blocks skip the loop and give "0.0 B".
    while (v >= 1024 && u + 1 < std::size(kUnits)) {
        v /= 1024;
        ++u;
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1Lf %s", v, kUnits[u]);
    return buf;
}

std::string EnclosureText(uint16_t encl, uint8_t slot) {
    // An enclosure id of 0xFFFF is shown as "-" and the slot is dropped with it. Other values give
    // "enclosure:slot": 32 and 5 become "32:5".
    if (encl == 0xFFFF) return "-";
    return std::to_string(encl) + ":" + std::to_string(slot);
}

std::string RaidText(uint8_t level) { return "RAID " + std::to_string(level); }

// The volume records give sizes in blocks but no block size: a volume's
// blocks are those of its member drives, as their drive information states.
// Each drive is asked once per command.
class MemberBlockSizes {
public:
    // Holds a reference to the session, so an instance must not outlive it. It is bound to one
    // controller because the cache is keyed by device id alone, and another controller may use the
    // same ids.
    MemberBlockSizes(Session& s, uint32_t ctrl) : s_(s), ctrl_(ctrl) {}

    // The block size the readable members agree on; none when no member can
    // be read or they disagree.
    std::optional<uint32_t> Of(const std::vector<uint16_t>& members) {
        // Stays empty until a member could be read. Members of 512, unreadable and 512 give 512;
        // members of 512 and 4096 give none; a list without members gives none as well.
        std::optional<uint32_t> common;
        for (uint16_t id : members) {
            std::optional<uint32_t> bs = Drive(id);
            // An unreadable member is skipped and does not spoil the answer of the others.
            if (!bs) continue;
            // One disagreement settles the result, so the remaining members are not asked.
            if (common && *common != *bs) return std::nullopt;
            common = bs;
        }
        return common;
    }

private:
    std::optional<uint32_t> Drive(uint16_t id) {
        auto it = known_.find(id);
        // A hit may be an empty optional: the drive was asked before and could not be read.
        // Testing the iterator and not the value is what prevents a second request to it.
        if (it != known_.end()) return it->second;
        QX_CMD_REF ref{};
        ref.pd.deviceId = id;
        std::vector<uint8_t> buf;
        std::optional<uint32_t> bs;
        if (s_.Read(QX_PD_CMD_TYPE, kPdInfoCmd, ctrl_, buf, QX_PD_INFO_SIZE, ref) == QX_SUCCESS)
            bs = DecodePdInfo(buf).blockSize;
        // Failures are stored too. A drive that does not answer and belongs to several volumes
        // would otherwise be asked again for each of them.
        known_.emplace(id, bs);
        return bs;
    }

    Session& s_;
    uint32_t ctrl_;
    std::map<uint16_t, std::optional<uint32_t>> known_;
};

json BlockSizeJson(std::optional<uint32_t> bs) { return bs ? json(*bs) : json(nullptr); }

std::string VolumeSizeText(uint64_t blocks, std::optional<uint32_t> bs) {
    // Without a block size no byte count can be worked out, so the plain number of blocks is shown
    // instead of a guess based on 512.
    return bs ? SizeText(blocks, *bs) : std::to_string(blocks) + " blocks";
}

}  // namespace

void CmdDriveList(Context& c, uint32_t ctrl) {
    // The direct command, not controller command 4: only this route says how
    // many bytes the firmware returned, and a short transfer must not show
    // the zeroed rest of the buffer as drives.
    std::vector<uint8_t> buf;
    // Set by DirectRead to the number of bytes that came back, which can be less than the size of
    // the buffer.
    size_t returned = 0;
    Require(c.session.DirectRead(ctrl, QX_OP_PD_LIST, 0, buf, QX_PD_LIST_SIZE, &returned),
            CtrlLabel(ctrl) + ": drive list");
    // The decoder gets the returned part alone, so entries beyond it count as missing and show up
    // as a gap between the claimed and the listed number. span::first requires `returned` to be no
    // larger than the buffer.
    PdList l = DecodePdList(std::span<const uint8_t>(buf).first(returned));
    if (c.json) {
        json drives = json::array();
        for (const auto& d : l.drives) drives.push_back(ToJson(d));
        PrintJson(c, {{"controller", ctrl}, {"count", l.drives.size()}, {"countReported", l.claimedCount},
                      {"drives", drives}});
        return;
    }
    c.io.out << CtrlLabel(ctrl) << ": " << l.drives.size() << " drive(s)";
    if (l.claimedCount != l.drives.size()) c.io.out << " (record claims " << l.claimedCount << ")";
    c.io.out << '\n';
    Table t({"Device", "Encl:Slot", "Interface", "Seq", "SAS address"});
    for (const auto& d : l.drives)
        t.Row({std::to_string(d.deviceId), EnclosureText(d.enclDeviceId, d.slot), PdInterfaceName(d.interface),
               std::to_string(d.seqNum), SasAddressText(d.sasAddress0)});
    if (t.RowCount()) t.Print(c.io.out);
}

void CmdDriveShow(Context& c, uint32_t ctrl, uint16_t deviceId) {
    // The drive is selected through the reference, zeroed before its device id is set.
    QX_CMD_REF ref{};
    ref.pd.deviceId = deviceId;
    PdInfo d = DecodePdInfo(ReadRequired(c.session, QX_PD_CMD_TYPE, kPdInfoCmd, ctrl, QX_PD_INFO_SIZE,
                                         "drive " + std::to_string(deviceId) + " information", ref,
                                         "the controller has no drive " + std::to_string(deviceId)));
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
    kv.Add("Revision", d.revision);
    kv.Add("Serial", d.serial);
    kv.Add("Interface", PdInterfaceName(d.interface) + (d.solidState ? ", solid state" : ", rotating"));
    kv.Add("Temperature", std::to_string(d.temperatureC) + " C");
    kv.Add("SAS addresses", SasAddressText(d.sasAddress0) + " " + SasAddressText(d.sasAddress1));
    // Record sizes are in blocks, so they are scaled with the block size of this same drive. The
    // raw block count is printed next to the rounded text because one decimal is too coarse for
    // comparing two drives.
    kv.Add("Raw size", SizeText(d.rawSize, d.blockSize) + " (" + std::to_string(d.rawSize) + " blocks)");
    kv.Add("Coerced size", SizeText(d.coercedSize, d.blockSize) + " (" + std::to_string(d.coercedSize) + " blocks)");
    kv.Add("Block size", std::to_string(d.blockSize) + " (physical " + std::to_string(d.physicalBlockSize) + ")");
    kv.Add("Errors", std::to_string(d.mediaErrors) + " media, " + std::to_string(d.otherErrors) + " other, " +
                         std::to_string(d.predictiveFailures) + " predictive failures");
    kv.Add("Foreign configuration", YesNo(d.foreign));
    kv.Print(c.io.out);
}

void CmdVolumeList(Context& c, uint32_t ctrl) {
    LdList l = DecodeLdList(ReadRequired(c.session, QX_CTRL_CMD_TYPE, kCtrlLdListCmd, ctrl, QX_LD_LIST_SIZE,
                                         "volume list"));
    // One instance serves the whole list, so a drive that is a member of several volumes is read
    // once.
    MemberBlockSizes sizes(c.session, ctrl);
    std::vector<std::optional<uint32_t>> blockSizes;
    for (const auto& v : l.volumes) {
        QX_CMD_REF ref{};
        ref.ld.targetId = v.targetId;
        std::vector<uint8_t> buf;
        uint32_t st = c.session.Read(QX_LD_CMD_TYPE, kLdInfoCmd, ctrl, buf, QX_LD_INFO_SIZE, ref);
        // One element is added per volume even when its information cannot be read. The loops
        // below pair `blockSizes[i]` with `volumes[i]`, and skipping a failed volume would shift
        // the sizes of those after it.
        blockSizes.push_back(st == QX_SUCCESS ? sizes.Of(DecodeLdInfo(buf).members) : std::nullopt);
    }
    if (c.json) {
        json vols = json::array();
        for (size_t i = 0; i < l.volumes.size(); ++i) {
            json v = ToJson(l.volumes[i]);
            // Added here because the list record has no block size. It is null when no size could
            // be determined, and a consumer must then not convert the volume's blocks to bytes.
            v["blockSize"] = BlockSizeJson(blockSizes[i]);
            vols.push_back(v);
        }
        PrintJson(c, {{"controller", ctrl}, {"count", l.volumes.size()}, {"countReported", l.claimedCount},
                      {"volumes", vols}});
        return;
    }
    c.io.out << CtrlLabel(ctrl) << ": " << l.volumes.size() << " volume(s)";
    if (l.claimedCount != l.volumes.size()) c.io.out << " (record claims " << l.claimedCount << ")";
    c.io.out << '\n';
    Table t({"Target", "RAID", "State", "Size", "Seq"});
    for (size_t i = 0; i < l.volumes.size(); ++i) {
        const LdListEntry& v = l.volumes[i];
        // Uses the size found for the same index; without one, the column shows a number of blocks
        // instead of a binary unit.
        t.Row({std::to_string(v.targetId), RaidText(v.raidLevel), LdStateName(v.state),
               VolumeSizeText(v.sizeBlocks, blockSizes[i]), std::to_string(v.seqNum)});
    }
    if (t.RowCount()) t.Print(c.io.out);
}

void CmdVolumeShow(Context& c, uint32_t ctrl, uint8_t targetId) {
    QX_CMD_REF ref{};
    ref.ld.targetId = targetId;
    LdInfo l = DecodeLdInfo(ReadRequired(c.session, QX_LD_CMD_TYPE, kLdInfoCmd, ctrl, QX_LD_INFO_SIZE,
                                         "volume " + std::to_string(targetId) + " information", ref,
                                         "the controller has no volume " + std::to_string(targetId)));
    // A temporary is enough, since just one volume is looked up; its cache still spares repeated
    // requests if the member list names a drive twice.
    std::optional<uint32_t> blockSize = MemberBlockSizes(c.session, ctrl).Of(l.members);
    if (c.json) {
        json v = ToJson(l);
        v["blockSize"] = BlockSizeJson(blockSize);
        PrintJson(c, {{"controller", ctrl}, {"volume", v}});
        return;
    }
    // Widened to unsigned because a stream prints a uint8_t as a character: target 65 would appear
    // as "A".
    c.io.out << CtrlLabel(ctrl) << ", volume " << unsigned{targetId} << '\n';
    std::string members;
    for (uint16_t m : l.members) members += (members.empty() ? "" : " ") + std::to_string(m);
    std::string activity;
    // Appends the description if its flag is set and puts a comma before all but the first, so
    // that several activities at once read as one list.
    auto act = [&](bool on, const char* what) {
        if (on) activity += (activity.empty() ? "" : ", ") + std::string(what);
    };
    act(l.checkActive, "consistency check");
    act(l.bgiActive, "background initialisation");
    act(l.initActive, "initialisation");
    act(l.reconActive, "reconstruction");
    // The record has a single progress value, so it is printed once after the list, and not at all
    // when nothing is running.
    if (!activity.empty()) {
        char pm[32];
        // The value is in thousandths: 375 splits into 37 and 5 and prints as " (37.5%)". Integer
        // arithmetic avoids rounding, so 999 shows as 99.9% and not as 100%.
        std::snprintf(pm, sizeof pm, " (%u.%u%%)", l.progressPerMille / 10u, l.progressPerMille % 10u);
        activity += pm;
    }
    KeyValues kv;
    kv.Add("Target id", std::to_string(l.targetId));
    kv.Add("Name", l.name.empty() ? "-" : l.name);
    kv.Add("RAID level", RaidText(l.raidLevel));
    kv.Add("State", LdStateName(l.state));
    kv.Add("Size", blockSize ? SizeText(l.sizeBlocks, *blockSize) + " (" + std::to_string(l.sizeBlocks) +
                                   " blocks of " + std::to_string(*blockSize) + " bytes)"
                             : std::to_string(l.sizeBlocks) + " blocks (block size unknown: no member drive "
                                                               "could be read, or they differ)");
    // The record stores the stripe as a power of two: 7 means 1 << 7, "128 blocks". The bound
    // keeps an odd value in the record from causing a shift by 64 or more, which is undefined; 32
    // and above show as "?".
    kv.Add("Stripe", l.stripeExp < 32 ? std::to_string(1ull << l.stripeExp) + " blocks" : "?");
    kv.Add("Spans", std::to_string(l.spanCount) + " x " + std::to_string(l.drivesPerSpan) + " drives");
    kv.Add("Members", members.empty() ? "-" : members);
    kv.Add("Activity", activity.empty() ? "none" : activity);
    // Either flag is enough for "yes"; the JSON form is the place to look for the details of the
    // volume record.
    kv.Add("Hidden from host", YesNo(l.hidden || l.notPresented));
    kv.Add("VPD 0x83 image", HexBytes(l.vpd83));
    kv.Print(c.io.out);
}

void CmdBattery(Context& c, uint32_t ctrl) {
    // No reference is needed beyond the controller number, so an empty one is passed. A not-found
    // answer is explained as a missing battery instead of a general failure.
    BbuStatus b = DecodeBbuStatus(ReadRequired(c.session, QX_BBU_CMD_TYPE, kBbuStatusCmd, ctrl, QX_BBU_STATUS_SIZE,
                                               "battery status", {}, "the controller has no battery"));
    if (c.json) {
        PrintJson(c, {{"controller", ctrl}, {"battery", ToJson(b)}});
        return;
    }
    c.io.out << CtrlLabel(ctrl) << ", battery\n";
    // The flags are tested one by one because several can be set together, for example "charging,
    // replace". If none is set, the state is shown as "idle".
    std::string state;
    if (b.charging) state += "charging";
    if (b.discharging) state += std::string(state.empty() ? "" : ", ") + "discharging";
    if (b.replace) state += std::string(state.empty() ? "" : ", ") + "replace";
    KeyValues kv;
    kv.Add("Type", BbuTypeName(b.type));
    kv.Add("Name", b.name.empty() ? "-" : b.name);
    kv.Add("Serial", b.serial.empty() ? "-" : b.serial);
    kv.Add("State", state.empty() ? "idle" : state);
    kv.Add("Charge", std::to_string(b.chargePct) + " % (" + std::to_string(b.remainingMah) + " of " +
                         std::to_string(b.capacityMah) + " mAh)");
    kv.Add("Voltage", std::to_string(b.voltageMv) + " mV");
    kv.Add("Current", std::to_string(b.currentMa) + " mA");
    kv.Add("Temperature", std::to_string(b.temperatureC) + " C");
    kv.Add("Cycles", std::to_string(b.cycleCount));
    kv.Print(c.io.out);
}

// ---- flash --------------------------------------------------------------------------------

namespace {

// Only a regular file is an image: a directory or a device would fail late
// with a stream error, or (/dev/zero) be read until memory runs out. The size
// is checked before anything is read, and no more than that is read.
std::vector<uint8_t> ReadImage(const std::string& path) {
    namespace fs = std::filesystem;
    const std::string name = "firmware image '" + path + "'";
    // Returns the error instead of throwing it, so that each `throw` stays visible at its check.
    // All of them end the command with the exit code for files.
    auto fail = [&](const std::string& what) { return CommandError(kExitFile, what); };
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    // exists() is false for a missing path and also when the lookup itself failed, for instance
    // for lack of permission; the system's message tells the two apart. status() follows symbolic
    // links, so a link to a regular file is accepted.
    if (!fs::exists(st)) throw fail("cannot open " + name + (ec ? ": " + ec.message() : ""));
    if (fs::is_directory(st)) throw fail("cannot read " + name + ": it is a directory");
    if (!fs::is_regular_file(st)) throw fail("cannot read " + name + ": not a regular file");
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) throw fail("cannot read " + name + ": " + ec.message());
    // A length of 4294967295 bytes is the largest accepted, so the size fits in 32 bits; one byte
    // more is refused.
    if (size > std::numeric_limits<uint32_t>::max())
        throw fail(name + " is " + std::to_string(size) + " bytes; an image must be smaller than 4 GiB");

    // Cleared so that a number left by an earlier call is not reported as the reason if opening
    // the stream fails without setting errno.
    errno = 0;
    std::ifstream f(path, std::ios::binary);
    if (!f) throw fail("cannot open " + name + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
    std::vector<uint8_t> image;
    // The resize can fail for a large file. bad_alloc has to be caught before std::exception, its
    // base class, or the message naming the needed memory would not be reached.
    try {
        image.resize(static_cast<size_t>(size));
        f.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(size));
    } catch (const std::bad_alloc&) {
        throw fail("cannot read " + name + ": not enough memory for " + std::to_string(size) + " bytes");
    } catch (const std::exception& e) {
        throw fail("cannot read " + name + ": " + e.what());
    }
    // The file may have shrunk since its size was taken, or the device may fail midway. A partial
    // image must not reach the controller, so anything but the full length is an error.
    if (static_cast<uintmax_t>(f.gcount()) != size)
        throw fail("cannot read " + name + ": " +
                   (f.bad() ? std::string("read error") : "it ended after " + std::to_string(f.gcount()) +
                                                               " of " + std::to_string(size) + " bytes"));
    return image;
}

// Distinguishes three cases: the record could not be read ("unknown" with the status), it holds no
// version ("-"), or it holds one.
std::string VersionOf(const Part<CtrlInfo>& p) {
    if (!p.value) return "unknown (" + DescribeStatus(p.status) + ")";
    return p.value->firmwareVersion.empty() ? "-" : p.value->firmwareVersion;
}

void Confirm(Context& c, const FlashRequest& r, size_t size, const std::string& before) {
    // Tested before the terminal check, so that --yes allows flashing from a script whose input is
    // not a terminal.
    if (r.yes) return;
    if (!c.io.inIsTerminal)
        throw CommandError(kExitDeclined,
                           "flash: standard input is not a terminal, so the confirmation cannot be asked; "
                           "pass --yes to flash without it");
    // The question goes to standard error to keep standard output free for the report or JSON. The
    // flush makes it visible before the program waits for the answer.
    c.io.err << "About to replace the firmware of " << CtrlLabel(r.ctrl) << " (now " << before << ")\n"
             << "with the image '" << r.imagePath << "' (" << size << " bytes, option " << unsigned{r.option}
             << ").\n"
             << "Do not interrupt the process or power off the system while flashing.\n"
             << "Type 'yes' to continue: " << std::flush;
    std::string answer;
    // The answer is compared exactly: "Yes" or "yes " declines. The end of input declines too,
    // since getline then fails.
    if (!std::getline(c.io.in, answer) || (answer != "yes" && answer != "y"))
        throw CommandError(kExitDeclined, "flash: not confirmed; nothing was sent");
}

}  // namespace

void CmdFlash(Context& c, const FlashRequest& r) {
    Session& s = c.session;
    // The file is read in full before the controller is contacted, so a wrong path or an
    // unreadable image ends the command before any question is asked.
    std::vector<uint8_t> image = ReadImage(r.imagePath);
    auto before = ReadCtrlInfo(s, r.ctrl);
    // A controller that does not exist ends the command before the question. Other read failures
    // do not, so a controller whose information is unreadable can still be flashed; the question
    // then calls its version unknown.
    if (!before.value && before.status == QX_ERR_INVALID_CTRL)
        Require(before.status, CtrlLabel(r.ctrl));
    Confirm(c, r, image.size(), VersionOf(before));

    // The packet refers to the caller's buffer, so `image` has to stay alive and unchanged until
    // Send returns.
    QX_CMD_PACKET p = Session::Packet(QX_CTRL_CMD_TYPE, kCtrlFlashCmd, r.ctrl, image);
    p.cmdParam2 = r.option;
    uint32_t status = s.Send(p);
    // Read whatever the outcome was, because the failure message also states the version found
    // afterwards, which helps to tell whether a refused flash left the old firmware in place. An
    // unreadable record does not turn a successful flash into a failure.
    auto after = ReadCtrlInfo(s, r.ctrl);

    // JSON results are written here for a success alone. A refused flash passes both success
    // branches and reaches Require, so that the error is reported in one place for both output
    // forms.
    if (c.json && status == QX_SUCCESS) {
        PrintJson(c, {{"controller", r.ctrl},
                      {"image", r.imagePath},
                      {"imageSize", image.size()},
                      {"option", r.option},
                      {"result", StatusJson(status)},
                      {"firmwareVersionBefore", before.value ? json(before.value->firmwareVersion) : json(nullptr)},
                      {"firmwareVersionAfter", after.value ? json(after.value->firmwareVersion) : json(nullptr)}});
        return;
    }
    if (status == QX_SUCCESS) {
        c.io.out << CtrlLabel(r.ctrl) << ": firmware flashed (" << image.size() << " bytes)\n";
        KeyValues kv;
        kv.Add("Firmware before", VersionOf(before));
        kv.Add("Firmware after", VersionOf(after));
        kv.Print(c.io.out);
        return;
    }
    // Reached with a status other than success. The versions before and after are part of the
    // message because no report is printed in this case.
    Require(status, CtrlLabel(r.ctrl) + ": flash (firmware before " + VersionOf(before) + ", after " +
                        VersionOf(after) + ")");
}

}  // namespace qxctl
