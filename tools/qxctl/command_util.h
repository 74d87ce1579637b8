// What the command groups share: reading a record as an optional part of a
// report or as one the command cannot do without, and the texts and JSON
// pieces several reports print the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "format.h"
#include "quorix/quorix_records.h"
#include "status.h"

namespace qxctl {

using nlohmann::json;


std::string CtrlLabel(uint32_t ctrl);

// The width tables and key-value lines keep to: kTextWidth, none with --wide.
inline size_t TextWidth(const Context& c) { return c.wide ? 0 : kTextWidth; }

// Prints `j` as the data of the command's JSON document.
void PrintJson(Context& c, const json& j);

// An optional part of a report: the decoded record, or the status that kept
// it from being read.
template <typename T>
struct Part {
    std::optional<T> value;
    uint32_t status = QX_SUCCESS;
};

template <typename T>
json PartJson(const Part<T>& p) {
    return p.value ? ToJson(*p.value) : json(nullptr);
}

// One text member of an optional part, none when the part was not read.
template <typename T, typename Get>
std::optional<std::string> Field(const Part<T>& p, Get get) {
    if (!p.value) return std::nullopt;
    return std::string(std::invoke(get, *p.value));
}

json TextJson(const std::optional<std::string>& v);

// A table cell: "?" for a part that was not read, "-" for an empty text.
std::string Cell(const std::optional<std::string>& v);

// Adds the status that kept `p` from being read to the "errors" object of
// `report` under `key`; the object appears with its first entry.
template <typename T>
void NoteError(json& report, const char* key, const Part<T>& p) {
    if (!p.value) report["errors"][key] = {{"status", StatusJson(p.status)}};
}

Part<PciLocation> ReadPciLocation(Session& s, uint32_t ctrl);

template <typename T>
Part<T> ReadPart(Session& s, uint8_t type, uint8_t cmd, uint32_t ctrl, size_t size,
                 T (*decode)(std::span<const uint8_t>), QX_CMD_REF ref = {}) {
    std::vector<uint8_t> buf;
    Part<T> p;
    p.status = s.Read(type, cmd, ctrl, buf, size, ref);
    if (p.status == QX_SUCCESS) p.value = decode(buf);
    return p;
}

Part<CtrlInfo> ReadCtrlInfo(Session& s, uint32_t ctrl);
Part<DriverInfo> ReadDriverInfo(Session& s, uint32_t ctrl);
Part<PciInfo> ReadPciInfo(Session& s, uint32_t ctrl);
Part<PdInfo> ReadPdInfo(Session& s, uint32_t ctrl, uint16_t deviceId);
Part<LdInfo> ReadLdInfo(Session& s, uint32_t ctrl, uint8_t targetId);

template <typename T>
std::string OrUnavailable(const Part<T>& p, const std::string& text) {
    return p.value ? text : "unavailable (" + DescribeStatus(p.status) + ")";
}

// Reads one record that the command cannot do without. `absent` says in
// plain words what a not-found answer means for this record.
std::vector<uint8_t> ReadRequired(Session& s, uint8_t type, uint8_t cmd, uint32_t ctrl, size_t size,
                                  const std::string& what, QX_CMD_REF ref = {}, const std::string& absent = {});

// The drive and volume lists through the direct-command route: only it says
// how many bytes the firmware returned, so a short answer cannot turn the
// zeroed rest of the buffer into entries.
Part<PdList> ReadDriveList(Session& s, uint32_t ctrl);
Part<LdList> ReadVolumeList(Session& s, uint32_t ctrl);
// The same, or a CommandError when the list cannot be read or is shorter
// than its header (without its count an answer says nothing, not "none").
// `purpose` follows the list's name in messages ("to find drive 200:3").
PdList RequireDriveList(Session& s, uint32_t ctrl, const std::string& purpose = {});
LdList RequireVolumeList(Session& s, uint32_t ctrl, const std::string& purpose = {});

// Controller numbers the initialise command listed more than once.
std::vector<std::string> ControllerListContradictions(const std::vector<uint32_t>& numbers);

// What a view found wrong beside what it reports: the lines for standard
// error and the exit code they call for. A record cut short or one that
// contradicts itself is never reported as a healthy answer: both end with
// the firmware's exit code (3).
struct Findings {
    std::vector<std::string> notes;
    int exitCode = kExitOk;
    void Truncated(const std::string& what, uint64_t claimed, size_t held);
    void Inconsistent(const std::string& what, const std::vector<std::string>& problems);
};
// Writes the notes to standard error and keeps the exit code in the context
// (the first non-zero one stays).
void Report(Context& c, const Findings& f);
// "inconsistent" (always) and "inconsistencies" (when there are any).
void PutConsistency(json& report, const std::vector<std::string>& problems);

// A list whose record holds fewer entries than it claims: the entries that
// came back are shown, the report says "truncated", and the run ends with
// the firmware's exit code (3) instead of reporting an incomplete answer as
// a healthy one.
void NoteTruncated(Context& c, const std::string& what, uint64_t claimed, size_t held);

// Asks on standard error before a step that cannot be undone; `--yes` (given
// as `yes`) skips the question. `text` describes what will happen, `command`
// names it in the refusal ("flash"), and `withoutIt` completes "pass --yes
// to ..." when standard input is not a terminal. "y" and "yes" in any case
// confirm; anything else, or the end of input, declines (exit 5).
void Confirm(Context& c, bool yes, const std::string& command, const std::string& text, const std::string& withoutIt);
// Whether an answer confirms.
bool IsYes(std::string_view answer);

// One host disk of a volume or drive map (controller commands 12 and 21).
struct MapEntry {
    uint32_t id = 0, disk = 0, path = 0, target = 0;
    std::string name;  // "Disk N"
};
// A map, with the status it came with: a map that stayed incomplete after
// its retries (QX_ERR_OS_DRIVE_COUNT_MISMATCH) still holds what was found.
struct MapRead {
    uint32_t status = 0;
    std::vector<MapEntry> entries;
};
MapRead ReadMap(Session& s, uint8_t cmd, uint32_t ctrl, uint8_t mode = 0, uint8_t targetId = 0);

// The drive's own identifier: its logical unit's name in the VPD page 0x83
// it answers an INQUIRY passed through the controller with (empty when it
// names none); nothing when it does not answer.
std::optional<std::string> DriveIdentifier(Session& s, uint32_t ctrl, uint16_t deviceId);

// What a VPD page 0x83 image names the logical unit by: the first of its
// logical unit's designators that is a name (naa.<hex>, eui.<hex>,
// t10.<text>, a SCSI name string); empty when there is none.
std::string LogicalUnitIdentifier(std::span<const uint8_t> page);

// A size in binary units with one decimal.
std::string SizeText(uint64_t blocks, uint32_t blockSize);

}  // namespace qxctl
