#include "command_util.h"

#include <cctype>
#include <cstdio>
#include <iterator>

namespace qxctl {

namespace {

// Driver-level request for the controller's packed PCI location.
constexpr uint32_t kOpDriverPciLocation = 0xF0020300u;
constexpr uint32_t kCtlDriverControl = 0xF0020000u;


}  // namespace

std::string CtrlLabel(uint32_t ctrl) { return "controller " + std::to_string(ctrl); }

void PrintJson(Context& c, const json& j) { c.io.out << DumpJson(ResultDocument(c.command, j)) << '\n'; }

json TextJson(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::string Cell(const std::optional<std::string>& v) { return !v ? "?" : v->empty() ? "-" : *v; }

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
    Require(status, CtrlLabel(ctrl) + ": " + what, status == QX_FW_STATUS_NOT_FOUND ? absent : std::string());
    return buf;
}

void NoteTruncated(Context& c, const std::string& what, uint64_t claimed, size_t held) {
    c.io.err << "qxctl: " << what << ": truncated: the record claims " << claimed << " entries and holds " << held
             << '\n';
    if (c.exitCode == kExitOk) c.exitCode = kExitFirmware;
}

bool IsYes(std::string_view a) {
    while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.remove_prefix(1);
    while (!a.empty() && (a.back() == ' ' || a.back() == '\t' || a.back() == '\r')) a.remove_suffix(1);
    std::string lower;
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
    c.io.err << "qxctl: " << text << "Type 'yes' to continue: " << std::flush;
    std::string answer;
    if (!std::getline(c.io.in, answer) || !IsYes(answer))
        throw CommandError(kExitDeclined, command + ": not confirmed; nothing was sent");
}

std::string SizeText(uint64_t blocks, uint32_t blockSize) {
    // Binary units, one decimal: what a person compares at a glance.
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    long double v = static_cast<long double>(blocks) * blockSize;
    size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(kUnits)) {
        v /= 1024;
        ++u;
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1Lf %s", v, kUnits[u]);
    return buf;
}

}  // namespace qxctl
