// array list, array show: arrays with their free space; volume ops, drive ops,
// config ops: allowed operations by name; drive spare: a drive's spare
// record; config import: a foreign configuration, behind a confirmation.
#include <algorithm>
#include <map>
#include <memory>

#include <CLI/CLI.hpp>

#include "args.h"
#include "bytes.h"
#include "views.h"

namespace qxctl {

namespace {

// Reads array, volume, drive and configuration records from a controller, decodes them by byte
// offset and shows them as JSON or text; it can also send a foreign-configuration import.
// AddConfigCommands only stores an action while the command line is parsed; the action later runs
// with a Context and does the reading. Array and foreign records are first turned into a JSON
// value, which is either printed as it is or handed to a text printer, so both outputs come from
// the same data. Counts and sizes taken from a record are capped before they drive a loop or a
// read. Import uses the same foreign view as the listing and sends its command only after that
// view, the index and the confirmation have been dealt with.
constexpr size_t kConfigProbe = 616;
constexpr size_t kConfigCap = 1024 * 1024;

// Assembles n bytes at off, lowest byte first: bytes 34 12 give 0x1234. Bytes past the end of b
// are skipped and so count as zero, which means a short record yields smaller numbers instead of a
// failure. n must not exceed 8, the width of the result.
uint64_t Le(std::span<const uint8_t> b, size_t off, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n && off + i < b.size(); ++i) v |= uint64_t{b[off + i]} << (8 * i);
    return v;
}

// ---- Named operations ------------------------------------------------------------

struct OpName {
    // A bit position, not a mask: PrintOps shifts the word right by it, so it must stay below 32.
    unsigned bit;
    const char* name;
};
constexpr OpName kLdOps[] = {
    {QX_LD_OP_INITIALIZE_BIT, "initialize"},   {QX_LD_OP_STOP_INIT_BIT, "stop-initialize"},
    {QX_LD_OP_CHECK_BIT, "check-consistency"}, {QX_LD_OP_STOP_BACKGROUND_BIT, "stop-background-task"},
    {QX_LD_OP_RECONSTRUCT_BIT, "reconstruct"}, {QX_LD_OP_DELETE_BIT, "delete"},
};
constexpr OpName kPdOps[] = {
    {QX_PD_OP_MAKE_ONLINE_BIT, "make-online"},
    {QX_PD_OP_MAKE_OFFLINE_BIT, "make-offline"},
    {QX_PD_OP_MARK_FAILED_BIT, "mark-failed"},
    {QX_PD_OP_MAKE_HOT_SPARE_BIT, "make-hot-spare"},
    {QX_PD_OP_MAKE_GOOD_BIT, "make-unconfigured-good"},
    {QX_PD_OP_MAKE_BAD_BIT, "make-unconfigured-bad"},
    {QX_PD_OP_REMOVE_SPARE_BIT, "remove-hot-spare"},
    {QX_PD_OP_REPLACE_MISSING_BIT, "replace-missing"},
    {QX_PD_OP_MARK_MISSING_BIT, "mark-missing"},
    {QX_PD_OP_REBUILD_BIT, "rebuild"},
    {QX_PD_OP_STOP_REBUILD_BIT, "stop-rebuild"},
    {QX_PD_OP_LOCATE_BIT, "locate"},
};
constexpr OpName kCfgOps[] = {
    {QX_CFG_OP_ADD_CONFIG_BIT, "add-config"},
    {QX_CFG_OP_REMOVE_CONFIG_BIT, "remove-config"},
};

// Splits the word by the names table. The report arrives by value, already holding the caller's
// identifying keys, and the result fields are added to it before printing.
void PrintOps(Context& c, std::span<const OpName> names, uint32_t word, json report, const std::string& title) {
    std::vector<std::string> allowed, refused;
    uint32_t named = 0;
    for (const OpName& n : names) {
        // Collects the mask of bits that have a name, whether they are set or not, so that what is
        // left of the word can be reported below.
        named |= 1u << n.bit;
        ((word >> n.bit) & 1 ? allowed : refused).push_back(n.name);
    }
    // Bits that are set but absent from the table are kept visible. With names for bits 0 and 1,
    // the mask is 0x3, and a word of 0x5 leaves 0x4 here.
    const uint32_t other = word & ~named;
    if (c.json) {
        report["word"] = word;
        report["allowed"] = allowed;
        report["notAllowed"] = refused;
        report["unnamedBits"] = other;
        PrintJson(c, report);
        return;
    }
    c.io.out << title << '\n';
    Table t({"Operation", "Allowed"});
    // The table follows the order of the names array, with allowed and refused operations mixed;
    // the JSON form has them in two separate lists.
    for (const OpName& n : names) t.Row({n.name, YesNo((word >> n.bit) & 1)});
    t.Print(c.io.out, TextWidth(c));
    if (other) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%08X", other);
        c.io.out << "Bits without a name set: " << buf << '\n';
    }
}

uint32_t ReadWord(Context& c, uint8_t type, uint8_t cmd, uint32_t ctrl, QX_CMD_REF ref, const std::string& what,
                  const std::string& absent = {}) {
    // The allowed-operations answer is used as one 32-bit little-endian word at offset 0. The
    // absent text is passed on to ReadRequired; the volume and drive commands fill it with a
    // message about an unknown id, the configuration command leaves it empty.
    return static_cast<uint32_t>(Le(ReadRequired(c.session, type, cmd, ctrl, QX_ALLOWED_OPS_SIZE, what, ref, absent), 0, 4));
}

// ---- Arrays ---------------------------------------------------------------------------

// The array references and members the configuration record names.
struct ArrayRef {
    uint16_t ref = 0;
    std::vector<uint16_t> members;
};

// Reads the configuration twice: a fixed-size probe to learn its size, then the size it gives. The
// array count and entries are taken from the second buffer, not from the probe.
std::vector<ArrayRef> ReadArrays(Context& c, uint32_t ctrl) {
    std::vector<uint8_t> head = ReadRequired(c.session, QX_CONFIG_CMD_TYPE, QX_CFG_GET_CONFIG, ctrl, kConfigProbe,
                                             "configuration");
    // The size field comes from the record, so it is bounded before it becomes a buffer length: 0
    // turns into 16, and 5,000,000 turns into 1,048,576.
    const size_t size = std::clamp<size_t>(Le(head, QX_CFG_OFF_SIZE, 4), 16, kConfigCap);
    std::vector<uint8_t> cfg =
        ReadRequired(c.session, QX_CONFIG_CMD_TYPE, QX_CFG_GET_CONFIG, ctrl, size, "configuration");
    const size_t count = Le(cfg, QX_CFG_OFF_ARRAY_COUNT, 2);
    std::vector<ArrayRef> out;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = QX_CFG_HEADER_SIZE + i * QX_CFG_ARRAY_SIZE;
        // The count may promise more entries than the buffer holds. Stopping at the first entry
        // that does not fit whole matters because Le would read the absent bytes as zeros and
        // produce an array with reference 0.
        if (at + QX_CFG_ARRAY_SIZE > cfg.size()) break;
        ArrayRef a;
        a.ref = static_cast<uint16_t>(Le(cfg, at + QX_ARRAY_OFF_REF, 2));
        // The drive count is one byte and could exceed the member slots of an entry; without the
        // cap the loop would read on into the bytes of the next entry.
        const size_t n = std::min<size_t>(Le(cfg, at + QX_ARRAY_OFF_DRIVE_COUNT, 1), QX_ARRAY_MEMBERS_MAX);
        for (size_t m = 0; m < n; ++m)
            a.members.push_back(static_cast<uint16_t>(Le(cfg, at + QX_ARRAY_OFF_MEMBERS + m * QX_ARRAY_MEMBER_SIZE, 2)));
        out.push_back(a);
    }
    return out;
}

// Block size of the first member drive that can be read.
std::optional<uint32_t> BlockSize(Context& c, uint32_t ctrl, const std::vector<uint16_t>& members) {
    for (uint16_t id : members) {
        // 0xFFFF stands for a missing member, so there is no drive to ask.
        if (id == 0xFFFF) continue;
        Part<PdInfo> p = ReadPdInfo(c.session, ctrl, id);
        // The first answer is taken for the whole array, so further drives are not read. If none
        // answers, the result is empty, and callers then show block counts without byte sizes.
        if (p.value) return p.value->blockSize;
    }
    return std::nullopt;
}

// A stretch of each member drive's share of the array: where it starts and
// how much of each drive it takes.
json Extent(uint64_t start, uint64_t blocks, std::optional<uint32_t> bs) {
    // PutBlocks builds its key from the given name, so "perDrive" becomes perDriveBlocks, the key
    // PrintArray reads back. An unknown block size still leaves the block numbers in place.
    json j = {{"startBlock", start}, {"startBytes", BytesJson(start, bs)}};
    PutBlocks(j, "perDrive", blocks, bs);
    return j;
}

// Builds the whole description of one array: its members, free segments and volumes. It issues one
// read for the array, then drive reads until a block size is found, then one read per volume
// entry.
json ArrayJson(Context& c, uint32_t ctrl, uint16_t ref) {
    QX_CMD_REF r{};
    // The array reference goes into bytes 2 and 3 of the command reference, low byte first: 0x0102
    // gives raw[2] = 0x02 and raw[3] = 0x01.
    r.raw[2] = static_cast<uint8_t>(ref);
    r.raw[3] = static_cast<uint8_t>(ref >> 8);
    const std::vector<uint8_t> a = ReadRequired(c.session, QX_CONFIG_CMD_TYPE, QX_CFG_GET_ARRAY_INFO, ctrl,
                                                QX_ARRAY_INFO_SIZE, "array " + std::to_string(ref), r);
    // A reference the configuration does not hold comes back as an array part
    // of zeros; an array has drives and carries its own reference.
    if (Le(a, QX_ARRAY_OFF_DRIVE_COUNT, 1) == 0 || Le(a, QX_ARRAY_OFF_REF, 2) != ref)
        throw CommandError(kExitFirmware, CtrlLabel(ctrl) + ": array " + std::to_string(ref) +
                                              ": the configuration holds no array " + std::to_string(ref));
    std::vector<uint16_t> members;
    const size_t n = std::min<size_t>(Le(a, QX_ARRAY_OFF_DRIVE_COUNT, 1), QX_ARRAY_MEMBERS_MAX);
    for (size_t m = 0; m < n; ++m)
        members.push_back(static_cast<uint16_t>(Le(a, QX_ARRAY_OFF_MEMBERS + m * QX_ARRAY_MEMBER_SIZE, 2)));
    const std::optional<uint32_t> bs = BlockSize(c, ctrl, members);
    json drives = json::array();
    // A missing member becomes null instead of being dropped, so the remaining drives keep their
    // positions in the array.
    for (uint16_t m : members) drives.push_back(m == 0xFFFF ? json(nullptr) : json(m));
    json free = json::array(), vols = json::array();
    // Both this count and the volume count below are limited to the slots the record has, since a
    // larger value would make the loop decode bytes that belong to other fields.
    const size_t fc = std::min<size_t>(Le(a, offsetof(QX_ARRAY_INFO, freeCount), 4), QX_ARRAY_FREE_MAX);
    for (size_t i = 0; i < fc; ++i) {
        const size_t at = offsetof(QX_ARRAY_INFO, free) + i * sizeof(QX_FREE_SEGMENT);
        // A free segment is two 8-byte numbers, the start block followed by the length in blocks,
        // both measured on one drive.
        free.push_back(Extent(Le(a, at, 8), Le(a, at + 8, 8), bs));
    }
    const size_t lc = std::min<size_t>(Le(a, offsetof(QX_ARRAY_INFO, ldCount), 4), QX_ARRAY_LD_MAX);
    json errors;
    for (size_t i = 0; i < lc; ++i) {
        const size_t at = offsetof(QX_ARRAY_INFO, ld) + i * sizeof(QX_ARRAY_LD_ENTRY);
        // The entry holds the target id in byte 0, the RAID level in byte 1, the start block at
        // offset 8 and the block count at offset 16.
        json v = Extent(Le(a, at + 8, 8), Le(a, at + 16, 8), bs);
        // The entry holds the primary level only; the spans that tell RAID 10
        // from RAID 1 are in the volume's own record.
        const Part<LdInfo> info = ReadLdInfo(c.session, ctrl, a[at]);
        std::optional<unsigned> spans;
        // If the volume's record cannot be read, spans stays empty and the volume is still listed
        // from the array's own entry, with a null spanCount, no size fields and the error noted on
        // it.
        if (info.value) spans = info.value->spanCount;
        v["targetId"] = a[at];
        v["raidLevel"] = RaidLevelJson(a[at + 1], spans);
        v["spanCount"] = spans ? json(*spans) : json(nullptr);
        // The volume's whole size, as volume show gives it; its share of
        // each drive here is perDriveBlocks.
        if (info.value) PutBlocks(v, "size", info.value->sizeBlocks, bs);
        NoteError(v, "volumeInformation", info);
        vols.push_back(v);
    }
    json out = {{"arrayRef", ref}, {"members", drives}, {"blockSize", bs ? json(*bs) : json(nullptr)},
                {"free", free}, {"volumes", vols}};
    // Unlike the free and volume extents, these are totals of the array record. Their keys again
    // gain the suffix Blocks, as in driveSizeBlocks.
    PutBlocks(out, "driveSize", Le(a, QX_ARRAY_OFF_DRIVE_SIZE, 8), bs);
    PutBlocks(out, "rawCapacity", Le(a, offsetof(QX_ARRAY_INFO, rawCapacity), 8), bs);
    PutBlocks(out, "usedCapacity", Le(a, offsetof(QX_ARRAY_INFO, usedCapacity), 8), bs);
    return out;
}

// The parameter named blocks is a key in e, not a number. A value of 2048 gives "2048 blocks",
// followed by a size in parentheses only when the block size is known.
std::string BlocksText(const json& e, const char* blocks, std::optional<uint32_t> bs) {
    std::string t = std::to_string(e[blocks].get<uint64_t>()) + " blocks";
    if (bs) t += " (" + SizeText(e[blocks].get<uint64_t>(), *bs) + ")";
    return t;
}

// Works only from the JSON that ArrayJson built and reads nothing from the controller. The keys
// must match on both sides: renaming one in ArrayJson means changing it here as well.
void PrintArray(Context& c, const json& a) {
    const std::optional<uint32_t> bs = a["blockSize"].is_null() ? std::nullopt
                                                                : std::optional<uint32_t>(a["blockSize"].get<uint32_t>());
    std::string drives;
    // Members are joined with blanks and null is spelled out, so 4, null, 7 prints as "4 missing
    // 7".
    for (const auto& d : a["members"]) drives += (drives.empty() ? "" : " ") + (d.is_null() ? std::string("missing") : d.dump());
    c.io.out << "Array " << a["arrayRef"].get<unsigned>() << '\n';
    KeyValues kv;
    kv.Add("Drives", drives.empty() ? "-" : drives);
    kv.Add("Per drive", BlocksText(a, "driveSizeBlocks", bs));
    kv.Add("Raw capacity", BlocksText(a, "rawCapacityBlocks", bs));
    kv.Add("Used", BlocksText(a, "usedCapacityBlocks", bs));
    kv.Print(c.io.out, "  ", TextWidth(c));
    // These figures cover one drive's share of the segment. They are not the capacity a new volume
    // would have, which also depends on the RAID level and the number of drives.
    Table f({"Free start", "Blocks per drive", "Start", "Per drive"});
    for (const auto& s : a["free"])
        f.Row({std::to_string(s["startBlock"].get<uint64_t>()), std::to_string(s["perDriveBlocks"].get<uint64_t>()),
               bs ? SizeText(s["startBlock"].get<uint64_t>(), *bs) : "?",
               bs ? SizeText(s["perDriveBlocks"].get<uint64_t>(), *bs) : "?"});
    if (f.RowCount()) {
        f.Print(c.io.out, TextWidth(c));
    } else {
        c.io.out << "No free space\n";
    }
    Table v({"Volume", "RAID", "Start block", "Blocks per drive", "Per drive", "Volume size"});
    for (const auto& e : a["volumes"]) {
        std::optional<unsigned> spans;
        // A null span count means the volume's record could not be read. It is passed on as an
        // empty optional, so that RaidLevelText can tell unknown from a real number.
        if (!e["spanCount"].is_null()) spans = e["spanCount"].get<unsigned>();
        v.Row({std::to_string(e["targetId"].get<unsigned>()),
               RaidLevelText(e["raidLevel"]["code"].get<uint8_t>(), spans),
               std::to_string(e["startBlock"].get<uint64_t>()), std::to_string(e["perDriveBlocks"].get<uint64_t>()),
               bs ? SizeText(e["perDriveBlocks"].get<uint64_t>(), *bs) : "?",
               bs && e.contains("sizeBlocks") ? SizeText(e["sizeBlocks"].get<uint64_t>(), *bs) : "?"});
    }
    // An array without volumes prints no table and no message, whereas an array without free
    // segments gets a line saying so.
    if (v.RowCount()) v.Print(c.io.out, TextWidth(c));
}

void CmdArrayList(Context& c, uint32_t ctrl) {
    json arrays = json::array();
    // The configuration record supplies only the references here; the details come from a separate
    // read per array. All arrays are collected before any output, so an error thrown by ArrayJson
    // for one of them leaves no partial list behind.
    for (const ArrayRef& a : ReadArrays(c, ctrl)) arrays.push_back(ArrayJson(c, ctrl, a.ref));
    if (c.json) {
        PrintJson(c, {{"controller", ctrl}, {"arrays", arrays}});
        return;
    }
    c.io.out << CtrlLabel(ctrl) << ": " << arrays.size() << " array(s)\n";
    for (const auto& a : arrays) PrintArray(c, a);
}

void CmdArrayShow(Context& c, uint32_t ctrl, uint16_t ref) {
    // The reference is not looked up in the configuration first; ArrayJson itself rejects one that
    // the controller answers with an empty or different array.
    const json a = ArrayJson(c, ctrl, ref);
    if (c.json) {
        PrintJson(c, {{"controller", ctrl}, {"array", a}});
        return;
    }
    // No line break here, because PrintArray begins with "Array N" and so completes the line.
    c.io.out << CtrlLabel(ctrl) << ", ";
    PrintArray(c, a);
}

// ---- Spare record and import ----------------------------------------------------------------

void CmdDriveSpare(Context& c, uint32_t ctrl, uint16_t id) {
    QX_CMD_REF ref{};
    ref.pd.deviceId = id;
    const std::vector<uint8_t> s =
        ReadRequired(c.session, QX_PD_CMD_TYPE, QX_PD_GET_SPARE, ctrl, QX_SPARE_RECORD_SIZE,
                     "spare record of drive " + std::to_string(id), ref);
    // An empty or short record gives flags of 0, which reads as not valid and not dedicated.
    const uint8_t flags = s.size() > QX_SPARE_OFF_FLAGS ? s[QX_SPARE_OFF_FLAGS] : 0;
    json arrays = json::array();
    // The array references are two bytes apiece, and the one-byte count is capped at the slots the
    // record has for them.
    const size_t n = std::min<size_t>(Le(s, QX_SPARE_OFF_ARRAY_COUNT, 1), QX_SPARE_ARRAY_REFS_MAX);
    for (size_t i = 0; i < n; ++i) arrays.push_back(Le(s, QX_SPARE_OFF_ARRAY_REFS + 2 * i, 2));
    // Bit 0 of the flags is reported as valid and bit 1 as dedicated. Flags of 3 mean a valid
    // dedicated spare, flags of 1 a valid global one.
    const bool dedicated = (flags >> 1) & 1;
    if (c.json) {
        PrintJson(c, {{"controller", ctrl},
                      {"spare", {{"deviceId", Le(s, QX_SPARE_OFF_DEVICE_ID, 2)},
                                 {"seqNum", Le(s, QX_SPARE_OFF_SEQ_NUM, 2)},
                                 {"valid", (flags & 1) != 0},
                                 {"dedicated", dedicated},
                                 {"arrayRefs", arrays}}}});
        return;
    }
    c.io.out << CtrlLabel(ctrl) << ", drive " << id << ": hot spare\n";
    KeyValues kv;
    kv.Add("Kind", dedicated ? "dedicated" : "global");
    kv.Add("Sequence", std::to_string(Le(s, QX_SPARE_OFF_SEQ_NUM, 2)));
    std::string refs;
    for (const auto& a : arrays) refs += (refs.empty() ? "" : " ") + a.dump();
    // A dash stands for an empty reference list.
    kv.Add("Arrays", refs.empty() ? "-" : refs);
    kv.Print(c.io.out, "  ", TextWidth(c));
}

// ---- Foreign configurations ------------------------------------------------------------

struct ForeignEntry {
    // Holds one summary entry. The index selects the configuration in the drive-list command,
    // while the other two fields are what the summary claims and are compared with the drive list.
    uint8_t index = 0;
    uint8_t driveCount = 0;
    uint32_t configurationId = 0;
};

// The drives of one foreign configuration (configuration command 5): the
// header first for the size in use, then all of it.
json ForeignDrives(Session& s, uint32_t ctrl, const ForeignEntry& e, std::vector<std::string>& problems,
                   uint32_t& status) {
    // The same reference serves both reads below, so header and full list concern the same foreign
    // configuration.
    QX_CMD_REF r{};
    r.cfg.index = e.index;
    std::vector<uint8_t> head;
    status = s.Read(QX_CONFIG_CMD_TYPE, QX_CFG_GET_0406_3, ctrl, head, QX_FOREIGN_PD_OFF_ENTRIES, r);
    // Null means the list could not be read, which differs from an empty array for a list without
    // drives. The caller finds the reason in status, and the text output shows "?" for the one and
    // "-" for the other.
    if (status != QX_SUCCESS) return nullptr;
    // The lower limit is the header, so a reported size of 0 reads the header again and yields no
    // entries. The upper limit is the header plus the largest list accepted, which bounds the
    // buffer whatever the record says.
    const size_t inUse = std::clamp<size_t>(Le(head, QX_FOREIGN_PD_OFF_SIZE, 4), QX_FOREIGN_PD_OFF_ENTRIES,
                                            QX_FOREIGN_PD_OFF_ENTRIES + QX_FOREIGN_PD_ENTRY_SIZE * QX_PD_LIST_MAX);
    std::vector<uint8_t> b;
    status = s.Read(QX_CONFIG_CMD_TYPE, QX_CFG_GET_0406_3, ctrl, b, inUse, r);
    if (status != QX_SUCCESS) return nullptr;
    const ByteReader rd(b);
    const std::string what = "foreign configuration " + std::to_string(e.index);
    // Disagreements between the two records are collected and do not stop the decoding, so the
    // user sees the data together with the contradiction.
    if (rd.U32(QX_FOREIGN_PD_OFF_ID) != e.configurationId)
        problems.push_back(what + ": the summary says configuration id " + std::to_string(e.configurationId) +
                           ", its drive list " + std::to_string(rd.U32(QX_FOREIGN_PD_OFF_ID)));
    const uint32_t claimed = rd.U32(QX_FOREIGN_PD_OFF_COUNT);
    // Only entries that lie whole within the bytes read are decoded. If the header counts 12
    // drives and there is room for 10, n is 10 and the next check reports both numbers.
    const size_t n = rd.EntriesThatFit(QX_FOREIGN_PD_OFF_ENTRIES, QX_FOREIGN_PD_ENTRY_SIZE, claimed, QX_PD_LIST_MAX);
    if (n != claimed)
        problems.push_back(what + ": its drive list counts " + std::to_string(claimed) + " drives and holds " +
                           std::to_string(n));
    // Compared with the claimed count, not with n, so a drive list cut short is not also reported
    // as contradicting the summary.
    if (claimed != e.driveCount)
        problems.push_back(what + ": the summary counts " + std::to_string(e.driveCount) + " drives, its drive list " +
                           std::to_string(claimed));
    json drives = json::array();
    for (size_t i = 0; i < n; ++i) {
        const size_t at = QX_FOREIGN_PD_OFF_ENTRIES + QX_FOREIGN_PD_ENTRY_SIZE * i;
        const uint16_t state = rd.U16(at + QX_FOREIGN_PD_E_OFF_STATE);
        drives.push_back({{"deviceId", rd.U16(at + QX_FOREIGN_PD_E_OFF_DEVICE_ID)},
                          {"seqNum", rd.U16(at + QX_FOREIGN_PD_E_OFF_SEQ_NUM)},
                          {"state", EnumJson(PdStateName(state), state)},
                          {"slot", rd.U8(at + QX_FOREIGN_PD_E_OFF_SLOT)}});
    }
    return drives;
}

}  // namespace

// Serves both the listing and the import. Data goes into the returned JSON, while truncation and
// contradictions also go into f, from which import decides whether it may go on.
json ForeignView(Session& s, uint32_t ctrl, Findings& f) {
    // The direct-command route says how much of the summary came back, so a
    // short answer cannot invent configurations.
    std::vector<uint8_t> buf;
    size_t returned = 0;
    const std::string label = CtrlLabel(ctrl) + ": foreign configurations";
    Require(s.DirectRead(ctrl, QX_OP_FOREIGN_SUMMARY, 0, buf, QX_FOREIGN_SUM_SIZE, &returned), label);
    // The reader covers just the bytes that were returned, not the whole buffer, so the checks
    // below measure against the real answer.
    const ByteReader r(std::span<const uint8_t>(buf).first(returned));
    // The header must be complete before the count in it is read; a shorter answer is an error,
    // not a list of zero configurations.
    if (!r.Fits(0, QX_FOREIGN_SUM_OFF_ENTRIES))
        throw CommandError(kExitFirmware, label + ": the firmware returned " + std::to_string(returned) +
                                              " bytes, shorter than the summary's " +
                                              std::to_string(QX_FOREIGN_SUM_OFF_ENTRIES) + "-byte header");
    const uint32_t claimed = r.U32(QX_FOREIGN_SUM_OFF_COUNT);
    const size_t n = r.EntriesThatFit(QX_FOREIGN_SUM_OFF_ENTRIES, QX_FOREIGN_SUM_ENTRY_SIZE, claimed,
                                      QX_FOREIGN_SUM_MAX);
    // A claim of 9 with 8 entries decoded is recorded as truncated, and the 8 are still shown.
    if (claimed > n) f.Truncated(label, claimed, n);
    std::vector<std::string> problems;
    std::map<uint8_t, size_t> seen;
    json configs = json::array();
    for (size_t i = 0; i < n; ++i) {
        const size_t at = QX_FOREIGN_SUM_OFF_ENTRIES + QX_FOREIGN_SUM_ENTRY_SIZE * i;
        ForeignEntry e{r.U8(at + QX_FOREIGN_E_OFF_INDEX), r.U8(at + QX_FOREIGN_E_OFF_DRIVES),
                       r.U32(at + QX_FOREIGN_E_OFF_ID)};
        // Testing for exactly 2 gives one message per repeated index, even if it appears three or
        // more times. Repeated entries stay in the list.
        if (++seen[e.index] == 2)
            problems.push_back("foreign configuration " + std::to_string(e.index) + " is listed more than once");
        uint32_t status = QX_SUCCESS;
        json j = {{"foreignIndex", e.index},
                  {"configurationId", e.configurationId},
                  {"driveCount", e.driveCount},
                  {"drives", ForeignDrives(s, ctrl, e, problems, status)}};
        // A failed drive list is noted on its own entry and the loop goes on, so the other
        // configurations still appear.
        if (status != QX_SUCCESS) j["errors"]["foreignDrives"] = {{"status", StatusJson(status)}};
        configs.push_back(j);
    }
    f.Inconsistent(label, problems);
    // count is the number of entries decoded, countReported the number the record claims; they
    // differ when the list was cut.
    json out = {{"controller", ctrl}, {"count", n}, {"countReported", claimed}, {"truncated", claimed > n},
                {"foreignConfigurations", configs}};
    // PrintForeign relies on the consistency fields added here, so the view must not be handed on
    // before this call.
    PutConsistency(out, problems);
    return out;
}

namespace {

void PrintForeign(std::ostream& os, const json& d, size_t width) {
    os << CtrlLabel(d["controller"]) << ": " << d["count"].get<size_t>() << " foreign configuration(s)";
    if (d["truncated"].get<bool>()) os << " (record claims " << d["countReported"].get<uint64_t>() << "; truncated)";
    if (d["inconsistent"].get<bool>()) os << " (inconsistent)";
    os << '\n';
    Table t({"Index", "Configuration id", "Drives", "Device ids"});
    t.Shortenable("Device ids");
    for (const json& e : d["foreignConfigurations"]) {
        std::string ids;
        if (e["drives"].is_null()) ids = "?";
        // A null drive list is replaced by an empty array for the loop, leaving the "?" set above
        // as the cell's text.
        for (const json& x : e["drives"].is_null() ? json::array() : e["drives"])
            ids += (ids.empty() ? "" : " ") + x["deviceId"].dump();
        t.Row({e["foreignIndex"].dump(), Hex(e["configurationId"].get<uint32_t>(), 8), e["driveCount"].dump(),
               ids.empty() ? "-" : ids});
    }
    if (t.RowCount()) t.Print(os, width);
    if (d.contains("inconsistencies"))
        for (const json& p : d["inconsistencies"]) os << "inconsistent: " << p.get<std::string>() << '\n';
}

void CmdConfigForeign(Context& c, uint32_t ctrl) {
    Findings f;
    const json d = ForeignView(c.session, ctrl, f);
    // Findings are reported but do not hold back the list: a truncated or contradictory view is
    // still printed, unlike in the import command, which stops on it.
    Report(c, f);
    if (c.json) {
        PrintJson(c, d);
        return;
    }
    PrintForeign(c.io.out, d, TextWidth(c));
}

struct ImportRequest {
    uint32_t ctrl = 0;
    // Wider than the one-byte index in the command. The option limits it to 0 to 255, and the
    // import also requires a match with a listed entry.
    unsigned index = 0;
    bool yes = false;
};

void CmdConfigImport(Context& c, const ImportRequest& r) {
    // Only what the controller lists can be imported: the index is checked
    // before anything is asked or sent.
    Findings f;
    const json foreign = ForeignView(c.session, r.ctrl, f);
    Report(c, f);
    // A truncated or contradictory list might name the wrong configuration, so the import ends
    // here before the user is asked anything.
    if (f.exitCode != kExitOk)
        throw CommandError(f.exitCode, "config import: " + CtrlLabel(r.ctrl) +
                                           ": the foreign configurations cannot be told for certain; nothing was sent");
    std::string listed;
    bool found = false;
    for (const json& e : foreign["foreignConfigurations"]) {
        // The loop runs through the whole list without stopping at a match, because the error
        // message below needs all the indexes, for example "it has 0, 2".
        listed += (listed.empty() ? "" : ", ") + e["foreignIndex"].dump();
        found = found || e["foreignIndex"] == r.index;
    }
    if (!found)
        throw CommandError(kExitUsage, "config import: " + CtrlLabel(r.ctrl) + " has no foreign configuration " +
                                           std::to_string(r.index) + " (" +
                                           (listed.empty() ? std::string("it has none") : "it has " + listed) +
                                           "; see 'qxctl config foreign " + std::to_string(r.ctrl) + "')");
    // Placed after the checks, so the user is asked only about an index that is listed, and before
    // the packet is built and sent.
    Confirm(c, r.yes, "config import",
            "about to import foreign configuration " + std::to_string(r.index) + " into " + CtrlLabel(r.ctrl) +
                ".\nIts arrays and volumes become part of the controller's configuration.\n",
            "import without it");
    QX_CMD_PACKET p = Session::Packet(QX_CONFIG_CMD_TYPE, QX_CFG_IMPORT_FOREIGN, r.ctrl);
    // The cast loses nothing, since the index has just matched an entry whose own index is one
    // byte.
    p.ref.cfg.index = static_cast<uint8_t>(r.index);
    const uint32_t status = c.session.Send(p);
    // The status is checked before either form of output, so the line saying "imported" is not
    // reached on a refused command.
    Require(status, CtrlLabel(r.ctrl) + ": import of foreign configuration " + std::to_string(r.index));
    if (c.json) {
        PrintJson(c, {{"controller", r.ctrl}, {"foreignIndex", r.index}, {"result", StatusJson(status)}});
        return;
    }
    c.io.out << CtrlLabel(r.ctrl) << ": foreign configuration " << r.index << " imported\n";
}

}  // namespace

// The volume and drive groups must already be registered on app, because two of the commands below
// are attached to them.
void AddConfigCommands(CLI::App& app, Action& action) {
    // Option values live in shared storage because parsing fills them after this function has
    // returned; the lambdas hold copies of the pointer to keep it alive. The subcommands can share
    // one number since a single command is chosen per run.
    auto ctrlNo = std::make_shared<uint32_t>(0);
    auto* array = app.add_subcommand("array", "Arrays and their free space");
    array->require_subcommand(1);
    auto* alist = array->add_subcommand("list", "List the arrays of a controller with drives, usage, free space and volumes");
    AddNumber(alist, "ctrl", *ctrlNo, "Controller number")->required();
    // Two steps: the callback runs during parsing and only sets action, which is captured by
    // reference and must outlive the parse; the inner lambda does the work once a Context exists.
    alist->callback([&action, ctrlNo] { action = [ctrlNo](Context& c) { CmdArrayList(c, *ctrlNo); }; });
    auto ref = std::make_shared<unsigned>(0);
    auto* ashow = array->add_subcommand("show", "Show one array");
    AddNumber(ashow, "ctrl", *ctrlNo, "Controller number")->required();
    AddNumber(ashow, "arrayRef", *ref, "Array reference", 0u, 65535u)->required();
    ashow->callback([&action, ctrlNo, ref] {
        // The option's range of 0 to 65535 makes this narrowing exact.
        action = [ctrlNo, ref](Context& c) { CmdArrayShow(c, *ctrlNo, static_cast<uint16_t>(*ref)); };
    });

    // Allowed operations join the volume and drive groups.
    auto id = std::make_shared<unsigned>(0);
    // CLI11 throws if the group does not exist, which is why the order of registration matters.
    auto* vops = app.get_subcommand("volume")->add_subcommand("ops", "Operations a volume allows now");
    AddNumber(vops, "ctrl", *ctrlNo, "Controller number")->required();
    AddNumber(vops, "targetId", *id, "Volume target id", 0u, 255u)->required();
    vops->callback([&action, ctrlNo, id] {
        action = [ctrlNo, id](Context& c) {
            QX_CMD_REF r{};
            // The target id is one byte in the command, matching the 0 to 255 range set on the
            // option.
            r.ld.targetId = static_cast<uint8_t>(*id);
            const std::string what = "allowed operations of volume " + std::to_string(*id);
            const uint32_t w = ReadWord(c, QX_LD_CMD_TYPE, QX_LD_GET_ALLOWED_OPS, *ctrlNo, r, what,
                                        "the controller has no volume " + std::to_string(*id));
            PrintOps(c, kLdOps, w, {{"controller", *ctrlNo}, {"targetId", *id}},
                     CtrlLabel(*ctrlNo) + ", volume " + std::to_string(*id) + ": allowed operations");
        };
    });
    auto* drive = app.get_subcommand("drive");
    auto* dops = drive->add_subcommand("ops", "Operations a drive allows now");
    AddNumber(dops, "ctrl", *ctrlNo, "Controller number")->required();
    auto drv = std::make_shared<DriveArg>();
    AddDrive(dops, "deviceId", *drv, "Drive device id, or ENCLOSURE:SLOT")->required();
    dops->callback([&action, ctrlNo, drv] {
        action = [ctrlNo, drv](Context& c) {
            // An ENCLOSURE:SLOT argument has to be turned into a device id with the controller's
            // help, so this happens when the action runs and not during parsing.
            const uint16_t id = ResolveDrive(c, *ctrlNo, *drv, "deviceId");
            QX_CMD_REF r{};
            r.pd.deviceId = id;
            const uint32_t w = ReadWord(c, QX_PD_CMD_TYPE, QX_PD_GET_ALLOWED_OPS, *ctrlNo, r,
                                        "allowed operations of drive " + std::to_string(id),
                                        "the controller has no drive " + std::to_string(id));
            PrintOps(c, kPdOps, w, {{"controller", *ctrlNo}, {"deviceId", id}},
                     CtrlLabel(*ctrlNo) + ", drive " + std::to_string(id) + ": allowed operations");
        };
    });
    auto* dspare = drive->add_subcommand("spare", "Show a drive's hot-spare record");
    AddNumber(dspare, "ctrl", *ctrlNo, "Controller number")->required();
    AddDrive(dspare, "deviceId", *drv, "Drive device id, or ENCLOSURE:SLOT")->required();
    dspare->callback([&action, ctrlNo, drv] {
        action = [ctrlNo, drv](Context& c) { CmdDriveSpare(c, *ctrlNo, ResolveDrive(c, *ctrlNo, *drv, "deviceId")); };
    });

    auto* config = app.add_subcommand("config", "The controller's configuration");
    config->require_subcommand(1);
    auto* cops = config->add_subcommand("ops", "Configuration operations allowed now");
    AddNumber(cops, "ctrl", *ctrlNo, "Controller number")->required();
    cops->callback([&action, ctrlNo] {
        action = [ctrlNo](Context& c) {
            // The empty reference is a zeroed one: this question concerns the controller's
            // configuration as a whole, not a single volume or drive.
            const uint32_t w = ReadWord(c, QX_CONFIG_CMD_TYPE, QX_CFG_GET_ALLOWED_OPS, *ctrlNo, {},
                                        "allowed configuration operations");
            PrintOps(c, kCfgOps, w, {{"controller", *ctrlNo}}, CtrlLabel(*ctrlNo) + ": allowed configuration operations");
        };
    });
    auto* cforeign = config->add_subcommand("foreign", "Foreign configurations the controller can import");
    AddNumber(cforeign, "ctrl", *ctrlNo, "Controller number")->required();
    cforeign->callback([&action, ctrlNo] { action = [ctrlNo](Context& c) { CmdConfigForeign(c, *ctrlNo); }; });
    // Import keeps its values in a request of its own, including the controller number, instead of
    // the number shared by the other commands.
    auto imp = std::make_shared<ImportRequest>();
    auto* cimport = config->add_subcommand("import", "Import a foreign configuration (asks for confirmation)");
    AddNumber(cimport, "ctrl", imp->ctrl, "Controller number")->required();
    AddNumber(cimport, "index", imp->index, "Foreign configuration index", 0u, 255u)->required();
    cimport->add_flag("--yes", imp->yes, "Do not ask for confirmation");
    cimport->callback([&action, imp] { action = [imp](Context& c) { CmdConfigImport(c, *imp); }; });
}

}  // namespace qxctl
