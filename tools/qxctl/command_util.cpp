/*
 * Reads controller records through a Session, decodes them, and turns failed or doubtful answers
 * into notes, messages and exit codes. An optional read returns a Part: on failure it holds only
 * the status, so the report around it can go on. A required read hands the status to Require and
 * ends the command instead. Problems that spoil an answer without ending the command collect in
 * Findings until Report writes them to standard error and passes their exit code to the Context.
 * Confirm has to run before the request it guards, because its refusal says that nothing was sent.
 */
#include "command_util.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

#include "passthrough_records.h"

namespace qxctl {

namespace {

// Driver-level request for the controller's packed PCI location.
constexpr uint32_t kOpDriverPciLocation = 0xF0020300u;
// Control code that goes with the driver-level request; the drive and volume lists go through the
// same DirectRead with 0 here.
constexpr uint32_t kCtlDriverControl = 0xF0020000u;


}  // namespace

std::string CtrlLabel(uint32_t ctrl) { return "controller " + std::to_string(ctrl); }

void PrintJson(Context& c, const json& j) { c.io.out << DumpJson(ResultDocument(c.command, j)) << '\n'; }

json TextJson(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::string Cell(const std::optional<std::string>& v) { return !v ? "?" : v->empty() ? "-" : *v; }

// The location is asked for with DirectRead and 4 bytes, not with a command type and number as the
// other records are. The bytes are decoded only on success, so an empty value always comes with
// the status that explains it.
Part<PciLocation> ReadPciLocation(Session& s, uint32_t ctrl) {
    std::vector<uint8_t> buf;
    Part<PciLocation> p;
    p.status = s.DirectRead(ctrl, kOpDriverPciLocation, kCtlDriverControl, buf, 4);
    if (p.status == QX_SUCCESS) p.value = DecodePciLocation(buf);
    return p;
}

Part<CtrlInfo> ReadCtrlInfo(Session& s, uint32_t ctrl) {
    return ReadPart(s, QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, ctrl, QX_CTRL_INFO_SIZE, DecodeCtrlInfo);
}
Part<DriverInfo> ReadDriverInfo(Session& s, uint32_t ctrl) {
    return ReadPart(s, QX_CTRL_CMD_TYPE, QX_CTRL_GET_DRIVER_INFO, ctrl, QX_DRIVER_INFO_SIZE, DecodeDriverInfo);
}
Part<PciInfo> ReadPciInfo(Session& s, uint32_t ctrl) {
    return ReadPart(s, QX_CTRL_CMD_TYPE, QX_CTRL_GET_PCI_INFO, ctrl, QX_PCI_INFO_SIZE, DecodePciInfo);
}

Part<PdInfo> ReadPdInfo(Session& s, uint32_t ctrl, uint16_t deviceId) {
    QX_CMD_REF ref{};
    ref.pd.deviceId = deviceId;
    std::vector<uint8_t> buf;
    Part<PdInfo> p;
    p.status = s.Read(QX_PD_CMD_TYPE, QX_PD_GET_INFO, ctrl, buf, QX_PD_INFO_SIZE, ref);
    if (p.status == QX_SUCCESS) p.value = DecodePdInfo(buf);
    return p;
}

Part<LdInfo> ReadLdInfo(Session& s, uint32_t ctrl, uint8_t targetId) {
    QX_CMD_REF ref{};
    ref.ld.targetId = targetId;
    std::vector<uint8_t> buf;
    Part<LdInfo> p;
    p.status = s.Read(QX_LD_CMD_TYPE, QX_LD_GET_INFO, ctrl, buf, QX_LD_INFO_SIZE, ref);
    if (p.status == QX_SUCCESS) p.value = DecodeLdInfo(buf);
    return p;
}

std::vector<uint8_t> ReadRequired(Session& s, uint8_t type, uint8_t cmd, uint32_t ctrl, size_t size,
                                  const std::string& what, QX_CMD_REF ref, const std::string& absent) {
    std::vector<uint8_t> buf;
    uint32_t status = s.Read(type, cmd, ctrl, buf, size, ref);
    // Only a not-found status gets the caller's plain words; every other failure passes an empty
    // text, so that a timeout, say, is not reported as a missing battery.
    Require(status, CtrlLabel(ctrl) + ": " + what, status == QX_FW_STATUS_NOT_FOUND ? absent : std::string());
    return buf;
}

void NoteTruncated(Context& c, const std::string& what, uint64_t claimed, size_t held) {
    Findings f;
    f.Truncated(what, claimed, held);
    Report(c, f);
}

void Findings::Truncated(const std::string& what, uint64_t claimed, size_t held) {
    notes.push_back(what + ": truncated: the record claims " + std::to_string(claimed) + " entries and holds " +
                    std::to_string(held));
    // The first finding sets the exit code and later ones only add notes.
    if (exitCode == kExitOk) exitCode = kExitFirmware;
}

void Findings::Inconsistent(const std::string& what, const std::vector<std::string>& problems) {
    // An empty problem list adds no note and leaves the exit code alone, so callers can pass the
    // result of a check without testing it first.
    for (const std::string& p : problems) notes.push_back(what + ": inconsistent: " + p);
    if (!problems.empty() && exitCode == kExitOk) exitCode = kExitFirmware;
}

void Report(Context& c, const Findings& f) {
    for (const std::string& n : f.notes) c.io.err << "qxctl: " << Printable(n) << '\n';
    // A verdict already in the context wins: a health command at 6 stays at 6 when the findings
    // bring 3, though the notes are still printed.
    if (c.exitCode == kExitOk) c.exitCode = f.exitCode;
}

void PutConsistency(json& report, const std::vector<std::string>& problems) {
    report["inconsistent"] = !problems.empty();
    if (!problems.empty()) report["inconsistencies"] = problems;
}

namespace {
template <typename List>
Part<List> ReadList(Session& s, uint32_t ctrl, uint32_t opcode, size_t size, List (*decode)(std::span<const uint8_t>)) {
    std::vector<uint8_t> buf;
    size_t returned = 0;
    Part<List> p;
    p.status = s.DirectRead(ctrl, opcode, 0, buf, size, &returned);
    // Only the bytes the firmware returned reach the decoder, which can then tell a short answer
    // from a list with zeroed entries. The count must not exceed the buffer's size, a precondition
    // of first().
    if (p.status == QX_SUCCESS) p.value = decode(std::span<const uint8_t>(buf).first(returned));
    return p;
}

template <typename List>
List RequireList(const Part<List>& p, uint32_t ctrl, const std::string& name, const std::string& purpose,
                 size_t header) {
    const std::string what = CtrlLabel(ctrl) + ": " + name + (purpose.empty() ? "" : " (" + purpose + ")");
    // Require must come before any use of the value: ReadList fills it only on success, and the
    // lines below dereference it unchecked.
    Require(p.status, what);
    if (p.value->headerShort)
        throw CommandError(kExitFirmware, what + ": the firmware returned " + std::to_string(p.value->received) +
                                              " bytes, shorter than the list's " + std::to_string(header) +
                                              "-byte header");
    return *p.value;
}
}  // namespace

Part<PdList> ReadDriveList(Session& s, uint32_t ctrl) {
    return ReadList(s, ctrl, QX_OP_PD_LIST, QX_PD_LIST_SIZE, DecodePdList);
}
Part<LdList> ReadVolumeList(Session& s, uint32_t ctrl) {
    return ReadList(s, ctrl, QX_OP_LD_LIST, QX_LD_LIST_SIZE, DecodeLdList);
}
PdList RequireDriveList(Session& s, uint32_t ctrl, const std::string& purpose) {
    // The offset of the first entry doubles as the header's length in the message about a short
    // answer.
    return RequireList(ReadDriveList(s, ctrl), ctrl, "drive list", purpose, QX_PD_LIST_OFF_ENTRIES);
}
LdList RequireVolumeList(Session& s, uint32_t ctrl, const std::string& purpose) {
    return RequireList(ReadVolumeList(s, ctrl), ctrl, "volume list", purpose, QX_LD_LIST_OFF_ENTRIES);
}

std::vector<std::string> ControllerListContradictions(const std::vector<uint32_t>& numbers) {
    std::vector<std::string> out;
    std::map<uint32_t, size_t> seen;
    for (uint32_t n : numbers)
        if (++seen[n] == 2) out.push_back("controller " + std::to_string(n) + " is listed more than once");
    return out;
}

// Blanks around the answer are ignored, as is a trailing carriage return, which getline leaves on
// a line ending in CR LF. " YES\r" therefore confirms, while "yes please" does not.
bool IsYes(std::string_view a) {
    while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.remove_prefix(1);
    while (!a.empty() && (a.back() == ' ' || a.back() == '\t' || a.back() == '\r')) a.remove_suffix(1);
    std::string lower;
    // The cast matters because tolower is undefined for negative values, which a plain char
    // outside ASCII can have.
    for (char ch : a) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    return lower == "y" || lower == "yes";
}

void Confirm(Context& c, bool yes, const std::string& command, const std::string& text, const std::string& withoutIt) {
    if (yes) return;
    if (!c.io.inIsTerminal)
        throw CommandError(kExitDeclined, command +
                                              ": standard input is not a terminal, so the confirmation cannot be "
                                              "asked; pass --yes to " +
                                              withoutIt);
    // The prompt follows `text` directly, so `text` has to end in its own space or line break. The
    // flush shows the question, which has no newline, before the read blocks.
    c.io.err << "qxctl: " << text << "Type 'yes' to continue: " << std::flush;
    std::string answer;
    if (!std::getline(c.io.in, answer) || !IsYes(answer))
        throw CommandError(kExitDeclined, command + ": not confirmed; nothing was sent");
}

MapRead ReadMap(Session& s, uint8_t cmd, uint32_t ctrl, uint8_t mode, uint8_t targetId) {
    std::vector<uint8_t> buf(QX_OS_DRIVE_MAP_SIZE, 0);
    QX_CMD_PACKET p = Session::Packet(QX_CTRL_CMD_TYPE, cmd, ctrl, buf);
    p.cmdParam.u8[0] = mode;
    p.cmdParam.u8[1] = targetId;
    MapRead m;
    m.status = s.Send(p);
    // A count mismatch falls through to the decoding below; any other failure returns the status
    // with no entries.
    if (m.status != QX_SUCCESS && m.status != QX_ERR_OS_DRIVE_COUNT_MISMATCH) return m;
    QX_OS_DRIVE_MAP map;
    std::memcpy(&map, buf.data(), std::min(sizeof map, buf.size()));
    // The count comes from the record, so it is capped at the array's capacity before it drives
    // the loop.
    const uint32_t n = std::min<uint32_t>(map.count, QX_OS_DRIVE_MAP_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        const QX_OS_DRIVE_ENTRY& e = map.entry[i];
        m.entries.push_back({e.id, e.osDriveNum, e.osPathId, e.osTargetId,
                             std::string(e.dev_name, strnlen(e.dev_name, sizeof e.dev_name))});
    }
    return m;
}

// One buffer carries both directions: the request structure at the front and, right behind it,
// room for the page the drive returns.
std::optional<std::string> DriveIdentifier(Session& s, uint32_t ctrl, uint16_t deviceId) {
    std::vector<uint8_t> buf(QX_DCDB_REQUEST_SIZE + QX_VPD83_LEN, 0);
    QX_DCDB_REQUEST r{};
    r.targetId = deviceId;
    r.targetIsPd = 1;
    r.dataDirection = QX_PT_DIR_FROM_DEVICE;
    r.timeout = 6;
    r.cdbLength = 6;
    // A six-byte INQUIRY: 0x12 is the operation, 0x01 asks for a vital product data page, 0x83
    // names the page, and the fifth byte is the low byte of the allocation length, so QX_VPD83_LEN
    // has to fit in one byte.
    const uint8_t cdb[6] = {0x12, 0x01, 0x83, 0x00, QX_VPD83_LEN, 0x00};
    std::memcpy(r.cdb, cdb, sizeof cdb);
    r.dataSize = QX_VPD83_LEN;
    // The packet refers to buf, not to r, so every field of r has to be set before this copy.
    std::memcpy(buf.data(), &r, sizeof r);
    QX_CMD_PACKET p = Session::Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_SCSI, ctrl, buf);
    // Byte 10 of the request is the SCSI status the device answered with.
    if (s.Send(p) != QX_SUCCESS || buf[10] != 0) return std::nullopt;
    return LogicalUnitIdentifier(std::span<const uint8_t>(buf).subspan(QX_DCDB_REQUEST_SIZE));
}

std::string LogicalUnitIdentifier(std::span<const uint8_t> page) {
    const VpdPage v = DecodeVpdPage(page);
    if (v.pageCode != 0x83) return {};
    // Association 0 marks designators of the logical unit itself; those of a target port or target
    // device are passed over, since they would not identify the drive's unit.
    for (const auto& d : v.designators)
        if (d.association == 0 && !d.Identifier().empty()) return d.Identifier();
    return {};
}

std::string SizeText(uint64_t blocks, uint32_t blockSize) {
    // Binary units, one decimal: what a person compares at a glance.
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Floating point keeps the product from wrapping where a 64-bit multiplication could.
    long double v = static_cast<long double>(blocks) * blockSize;
    size_t u = 0;
    // Each step moves up one unit and the last unit is never passed. 1953525168 blocks of 512
    // bytes are divided three times and give "931.5 GiB"; zero blocks give "0.0 B".
    while (v >= 1024 && u + 1 < std::size(kUnits)) {
        v /= 1024;
        ++u;
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1Lf %s", v, kUnits[u]);
    return buf;
}

}  // namespace qxctl
