// disk list, disk partitions: the host's disks as the controllers' volumes
// and drives, like lsblk: which OS disk each volume or drive is, volumes the
// host shows no disk for, and the partitions on each volume's disk.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include <CLI/CLI.hpp>

#include "args.h"
#include "command_util.h"
#include "passthrough_records.h"

namespace qxctl {

namespace {

// Matches host disks to controller volumes and drives, and reads the partition table behind each
// mapped volume. Both commands go the same way: a map read gives the host disk number,
// ReadPartitions fetches and decodes the raw record, and PartitionsJson or PrintPartitions renders
// it. A failed read travels along as a status inside the result, so the list can show what it has,
// while the command for one volume stops on it. AddDiskCommands stores the chosen command in the
// action. The constant sizes the read buffer for a full GPT table, and the entry loop in
// ReadPartitions relies on it for its bounds.
constexpr uint32_t kPartitionBuffer = QX_MIN_PART_SIZE + QX_PARTITION_ENTRY_SIZE * QX_PARTITION_GPT_MAX;

// A page that yields no identifier shows as "-", which keeps it apart from the "?" that stands for
// a volume whose information could not be read.
std::string IdentifierText(const std::vector<uint8_t>& page) {
    const std::string id = LogicalUnitIdentifier(page);
    return id.empty() ? "-" : id;
}

// The defaults describe a volume that did not answer: "?" as identifier and no block size, which
// later turns the partitions' byte sizes into null.
struct VolumeFacts {
    std::string identifier = "?";        // from its volume information
    std::optional<uint32_t> blockSize;   // of its first readable member drive
};

// The volume's information gives its identifier and member ids; the members are then asked in turn
// until one answers, and its block size stands for the whole volume. With members 4, 5 and 6 where
// 4 does not answer, the size comes from 5 and 6 is not read. Failures are not reported here, they
// leave the defaults in place.
VolumeFacts ReadVolumeFacts(Session& s, uint32_t ctrl, uint8_t targetId) {
    VolumeFacts f;
    QX_CMD_REF ref{};
    ref.ld.targetId = targetId;
    std::vector<uint8_t> buf;
    if (s.Read(QX_LD_CMD_TYPE, QX_LD_GET_INFO, ctrl, buf, QX_LD_INFO_SIZE, ref) != QX_SUCCESS) return f;
    const LdInfo info = DecodeLdInfo(buf);
    f.identifier = IdentifierText(info.vpd83);
    for (uint16_t id : info.members) {
        QX_CMD_REF pd{};
        pd.pd.deviceId = id;
        std::vector<uint8_t> rec;
        if (s.Read(QX_PD_CMD_TYPE, QX_PD_GET_INFO, ctrl, rec, QX_PD_INFO_SIZE, pd) != QX_SUCCESS) continue;
        const uint16_t bs = DecodePdInfo(rec).blockSize;
        // A drive that reports 0 counts as having 512-byte blocks. PartitionsJson divides by this
        // value, so a 0 must not get through.
        f.blockSize = bs != 0 ? bs : 512;
        break;
    }
    return f;
}

// No value gives "?" and an empty identifier gives "-", the same two marks the volumes use.
std::string DriveIdentifierText(Session& s, uint32_t ctrl, uint16_t deviceId) {
    const std::optional<std::string> id = DriveIdentifier(s, ctrl, deviceId);
    return !id ? "?" : id->empty() ? "-" : *id;
}

// The first three fields are stored little-endian, so their bytes are swapped, while the last
// eight are taken in order: the leading bytes 28 73 2A C1 print as C12A7328. The digits must stay
// upper case and without braces, because GptTypeName looks the text up as an exact string. The
// text needs 36 characters and a terminator, which fits the 40 bytes.
std::string GuidText(const uint8_t* g) {
    char b[40];
    std::snprintf(b, sizeof b, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                  g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return b;
}

std::string GptTypeName(const std::string& guid) {
    static const std::map<std::string, std::string> kNames = {
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System"},
        {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
        {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data"},
        {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery"},
        {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
        {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
        {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
    };
    auto it = kNames.find(guid);
    return it == kNames.end() ? "unknown" : it->second;
}

// Several codes share one name (0x0B and 0x0C both give "FAT32"), so the callers put the code next
// to it.
std::string MbrTypeName(uint8_t t) {
    switch (t) {
        case 0x01: case 0x04: case 0x06: case 0x0E: return "FAT";
        case 0x05: case 0x0F: return "extended";
        case 0x07: return "NTFS/exFAT";
        case 0x0B: case 0x0C: return "FAT32";
        case 0x27: return "Windows recovery";
        case 0x82: return "Linux swap";
        case 0x83: return "Linux";
        case 0x8E: return "Linux LVM";
        case 0xEE: return "GPT protective";
        case 0xEF: return "EFI System";
        default: return "unknown";
    }
}

// One decoded entry of either table style. The flag means "boot" for MBR and "system" for GPT, and
// the type byte names the partition only when the style is not GPT, so an entry cannot be read
// without the style of its PartitionRead.
struct Partition {
    bool flag = false;
    uint8_t type = 0;
    uint64_t blocks = 0, mib = 0;
    std::string typeGuid;  // GPT only
};

// The style and parts count only when status is QX_SUCCESS. After a failure they are still zero
// and empty, which would look like a disk without partitions, so readers test the status first.
struct PartitionRead {
    uint32_t status = 0;
    uint32_t style = 0;
    std::vector<Partition> parts;
};

const char* StyleName(uint32_t style) {
    return style == QX_PART_STYLE_MBR ? "MBR" : style == QX_PART_STYLE_GPT ? "GPT" : "none";
}

// Sends one command and decodes the record it leaves in buf: a header, then fixed-size entries
// starting at QX_MIN_PART_SIZE. It does not throw on a failed status but hands it back for the
// caller to judge.
PartitionRead ReadPartitions(Session& s, uint32_t ctrl, uint32_t disk, uint8_t targetId) {
    std::vector<uint8_t> buf(kPartitionBuffer, 0);
    QX_CMD_PACKET p = Session::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_PARTITIONS, ctrl, buf);
    // The command takes the disk number and the target id as single bytes, in this order.
    p.cmdParam.u8[0] = static_cast<uint8_t>(disk);
    p.cmdParam.u8[1] = targetId;
    PartitionRead r;
    r.status = s.Send(p);
    if (r.status != QX_SUCCESS) return r;
    QX_PARTITION_INFO h;
    std::memcpy(&h, buf.data(), sizeof h);
    r.style = h.partitionStyle;
    // The count comes from the record, so it is capped at the number of entries kPartitionBuffer
    // was sized for; a larger one would take the copies below past the end of the buffer.
    const uint32_t n = std::min<uint32_t>(h.count, QX_PARTITION_GPT_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        QX_PARTITION_ENTRY e;
        // Copied out rather than cast in place, because a byte buffer promises no alignment for
        // the struct.
        std::memcpy(&e, buf.data() + QX_MIN_PART_SIZE + QX_PARTITION_ENTRY_SIZE * i, sizeof e);
        Partition x{e.bootOrSystem != 0, e.partitionType, e.numBlocks, e.sizeMiB, {}};
        if (r.style == QX_PART_STYLE_GPT) x.typeGuid = GuidText(e.typeGuid);
        r.parts.push_back(x);
    }
    return r;
}

// Null when the partitions could not be read; the caller notes why.
json PartitionsJson(const PartitionRead& r, std::optional<uint32_t> blockSize) {
    // A failed read must stay distinct from an empty table: null here, an object with count 0
    // there.
    if (r.status != QX_SUCCESS) return nullptr;
    json parts = json::array();
    for (const Partition& p : r.parts) {
        const bool gpt = r.style == QX_PART_STYLE_GPT;
        // The byte size is null when the block size is unknown or the product would not fit in 64
        // bits. Testing by division keeps the test itself from overflowing: with 512-byte blocks,
        // 2048 blocks give 1048576 bytes, and 2^55 - 1 is the largest count still converted.
        json j = {{"type", {{"name", gpt ? GptTypeName(p.typeGuid) : MbrTypeName(p.type)}, {"code", p.type}}},
                  {"sizeBlocks", p.blocks},
                  {"sizeBytes", blockSize && p.blocks <= UINT64_MAX / *blockSize ? json(p.blocks * *blockSize)
                                                                                 : json(nullptr)},
                  {"sizeMiB", p.mib}};
        if (gpt) {
            j["typeGuid"] = p.typeGuid;
            j["system"] = p.flag;
        } else {
            j["boot"] = p.flag;
        }
        parts.push_back(j);
    }
    return json{{"style", {{"name", StyleName(r.style)}, {"code", r.style}}},
                {"blockSize", blockSize ? json(*blockSize) : json(nullptr)},
                {"count", parts.size()},
                {"partitions", parts}};
}

// The text counterpart of PartitionsJson. A failed read becomes one line with its reason, so the
// list can go on to the next disk.
void PrintPartitions(std::ostream& os, const PartitionRead& r, const std::string& indent) {
    if (r.status != QX_SUCCESS) {
        os << indent << "partitions unavailable (" << DescribeStatus(r.status) << ")\n";
        return;
    }
    os << indent << "partition table: " << StyleName(r.style) << ", " << r.parts.size() << " partition(s)\n";
    for (size_t i = 0; i < r.parts.size(); ++i) {
        const Partition& p = r.parts[i];
        os << indent << (i + 1 == r.parts.size() ? "`-" : "|-") << " " << (i + 1) << ": ";
        if (r.style == QX_PART_STYLE_GPT)
            os << GptTypeName(p.typeGuid) << " {" << p.typeGuid << "}";
        else
            os << MbrTypeName(p.type) << " (type " << Hex(p.type, 2) << ")";
        os << ", " << p.mib << " MiB (" << p.blocks << " blocks)";
        if (p.flag) os << (r.style == QX_PART_STYLE_GPT ? ", system" : ", boot");
        os << '\n';
    }
}

// One line of the list. For a drive, partitions is empty because none were asked for; for a volume
// it is set even if the read failed, with the reason in its status.
struct DiskRow {
    uint32_t disk = 0;
    std::string name, kind;  // "volume" or "drive"
    uint32_t ctrl = 0, id = 0, path = 0, target = 0;
    std::string identifier;
    std::optional<PartitionRead> partitions;
    std::optional<uint32_t> blockSize;
};

// Gathers everything first and prints afterwards, since rows from several controllers have to be
// sorted together. Failed reads of maps, facts or partitions do not end the command; they show up
// as marks, notes or error entries beside the data that did arrive.
void CmdDiskList(Context& c) {
    Session& s = c.session;
    std::vector<DiskRow> rows;
    json unmapped = json::array(), maps = json::array();
    std::vector<std::string> unmappedText, mapText;
    std::optional<uint32_t> firstFailure;
    for (uint32_t ctrl : s.Controllers()) {
        const MapRead volumes = ReadMap(s, QX_CTRL_GET_LD_DISTRIBUTION, ctrl);
        const MapRead drives = ReadMap(s, QX_CTRL_GET_PD_DISTRIBUTION, ctrl);
        // Each controller's maps with the status they came with.
        maps.push_back({{"controller", ctrl},
                        {"volumeMap", {{"status", StatusJson(volumes.status)}}},
                        {"driveMap", {{"status", StatusJson(drives.status)}}}});
        for (const auto& [which, m] : {std::pair<const char*, const MapRead*>{"volume", &volumes}, {"drive", &drives}}) {
            // A map that came with a failure status may still hold entries. They are used below,
            // and the note tells the reader that some may be absent.
            if (m->status == QX_SUCCESS) continue;
            if (!firstFailure) firstFailure = m->status;
            mapText.push_back(CtrlLabel(ctrl) + ": " + which + " map incomplete: " + DescribeStatus(m->status));
        }
        for (const MapEntry& e : volumes.entries) {
            const uint8_t t = static_cast<uint8_t>(e.id);
            const VolumeFacts f = ReadVolumeFacts(s, ctrl, t);
            rows.push_back({e.disk, e.name, "volume", ctrl, e.id, e.path, e.target, f.identifier,
                            ReadPartitions(s, ctrl, e.disk, t), f.blockSize});
        }
        for (const MapEntry& e : drives.entries)
            rows.push_back({e.disk, e.name, "drive", ctrl, e.id, e.path, e.target,
                            DriveIdentifierText(s, ctrl, static_cast<uint16_t>(e.id)), std::nullopt, std::nullopt});
        // Volumes the controller has that no disk showed.
        const Part<LdList> list = ReadVolumeList(s, ctrl);
        if (!list.value) continue;
        for (const LdListEntry& v : list.value->volumes) {
            bool seen = false;
            // Compares by target id against this controller's map alone, since two controllers can
            // use the same id.
            for (const MapEntry& e : volumes.entries) seen = seen || e.id == v.targetId;
            if (seen) continue;
            unmapped.push_back({{"controller", ctrl}, {"targetId", v.targetId},
                                {"identifier", ReadVolumeFacts(s, ctrl, v.targetId).identifier}});
            unmappedText.push_back(CtrlLabel(ctrl) + ", volume " + std::to_string(v.targetId));
        }
    }
    // The sort must be stable: rows for the same disk number keep the order they were gathered in,
    // by controller and with volumes before drives.
    std::stable_sort(rows.begin(), rows.end(), [](const DiskRow& a, const DiskRow& b) { return a.disk < b.disk; });
    if (c.json) {
        json disks = json::array();
        for (const DiskRow& r : rows) {
            json d = {{"disk", r.disk},      {"name", r.name},         {"kind", r.kind},
                      {"controller", r.ctrl}, {"path", r.path},         {"target", r.target},
                      {"identifier", r.identifier}};
            // The same number is a target id for a volume and a device id for a drive, so the key
            // tells which.
            d[r.kind == "volume" ? "targetId" : "deviceId"] = r.id;
            if (r.partitions) {
                d["partitions"] = PartitionsJson(*r.partitions, r.blockSize);
                if (r.partitions->status != QX_SUCCESS)
                    d["errors"] = {{"partitions", {{"status", StatusJson(r.partitions->status)}}}};
            }
            disks.push_back(d);
        }
        json report = {{"disks", disks}, {"unmappedVolumes", unmapped}, {"maps", maps}};
        if (firstFailure) report["errors"]["maps"] = {{"status", StatusJson(*firstFailure)}};
        PrintJson(c, report);
        return;
    }
    Table t({"Disk", "Is", "Ctrl", "Path:Target", "Identifier"});
    t.Shortenable("Identifier");
    for (const DiskRow& r : rows)
        t.Row({r.name, r.kind + " " + std::to_string(r.id), std::to_string(r.ctrl),
               std::to_string(r.path) + ":" + std::to_string(r.target), r.identifier});
    if (t.RowCount())
        t.Print(c.io.out, TextWidth(c));
    else
        c.io.out << "No host disk is a volume or drive of these controllers.\n";
    for (const DiskRow& r : rows) {
        if (!r.partitions) continue;
        c.io.out << r.name << " (" << CtrlLabel(r.ctrl) << ", volume " << r.id << "):\n";
        PrintPartitions(c.io.out, *r.partitions, "  ");
    }
    for (const std::string& u : unmappedText) c.io.out << u << ": not mapped to a host disk\n";
    for (const std::string& m : mapText) c.io.out << m << '\n';
}

// Without a disk number the volume's own map supplies it; with one, the map is not read at all, so
// a volume whose map is empty can still be queried.
void CmdDiskPartitions(Context& c, uint32_t ctrl, uint8_t targetId, std::optional<uint32_t> disk) {
    Session& s = c.session;
    if (!disk) {
        const MapRead m = ReadMap(s, QX_CTRL_GET_LD_DISTRIBUTION, ctrl, QX_LD_MAP_ONE, targetId);
        if (m.entries.empty()) {
            // The order separates two causes: a failed map read is reported with its status, and
            // only a successful but empty map gets to the message about --disk.
            Require(m.status, CtrlLabel(ctrl) + ": volume " + std::to_string(targetId) + " map");
            throw CommandError(1, CtrlLabel(ctrl) + ": volume " + std::to_string(targetId) +
                                      " is not mapped to a host disk; name one with --disk");
        }
        // If the map holds several entries for the volume, the first one is used.
        disk = m.entries[0].disk;
    }
    const PartitionRead r = ReadPartitions(s, ctrl, *disk, targetId);
    Require(r.status, CtrlLabel(ctrl) + ": partitions of volume " + std::to_string(targetId) + " on disk " +
                          std::to_string(*disk));
    if (c.json) {
        json j = PartitionsJson(r, ReadVolumeFacts(s, ctrl, targetId).blockSize);
        // The status was checked above, so j is an object here and not the null PartitionsJson
        // returns for a failed read.
        j["controller"] = ctrl;
        j["targetId"] = targetId;
        j["disk"] = *disk;
        PrintJson(c, j);
        return;
    }
    c.io.out << "Disk " << *disk << " (" << CtrlLabel(ctrl) << ", volume " << unsigned{targetId} << ")\n";
    PrintPartitions(c.io.out, r, "  ");
}

}  // namespace

// The callbacks run during parsing and only store the work, which needs a Context to run. They
// keep a reference to action, so it must outlive the parsing.
void AddDiskCommands(CLI::App& app, Action& action) {
    auto* disk = app.add_subcommand("disk", "Host disks: which volume or drive each one is, and partitions");
    disk->require_subcommand(1);
    auto* list = disk->add_subcommand("list", "The host's disks as the controllers' volumes and drives");
    list->callback([&action] { action = [](Context& c) { CmdDiskList(c); }; });
    // The parser writes into these values after this function has returned, so they live on the
    // heap and the lambdas share their ownership.
    auto ctrlNo = std::make_shared<uint32_t>(0);
    auto targetId = std::make_shared<unsigned>(0);
    auto diskNo = std::make_shared<std::optional<unsigned>>();
    auto* parts = disk->add_subcommand("partitions", "Partitions on the host disk of a volume");
    AddNumber(parts, "ctrl", *ctrlNo, "Controller number")->required();
    // The range of 0 to 255 makes the later cast to uint8_t lossless.
    AddNumber(parts, "targetId", *targetId, "Volume target id", 0u, 255u)->required();
    AddNumber(parts, "--disk", *diskNo, "Host disk number (default: the volume's mapped disk)", 0u, 255u);
    parts->callback([&action, ctrlNo, targetId, diskNo] {
        action = [ctrlNo, targetId, diskNo](Context& c) {
            std::optional<uint32_t> d;
            if (*diskNo) d = **diskNo;
            CmdDiskPartitions(c, *ctrlNo, static_cast<uint8_t>(*targetId), d);
        };
    });
}

}  // namespace qxctl
