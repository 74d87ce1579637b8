#include "session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "records.h"
#include "status.h"

namespace qxctl {

namespace {
constexpr const char* kScenarioEnv = "QUORIX_SIM_SCENARIO";
}

void Require(uint32_t status, const std::string& what, const std::string& hint) {
    if (status == QX_SUCCESS) return;
    std::string msg = what + ": " + DescribeStatus(status);
    if (status == QX_ERR_INVALID_CMD) msg += "; this library build does not serve the command";
    if (!hint.empty()) msg += "; " + hint;
    throw CommandError(ExitCodeFor(status), msg, status);
}

Session::~Session() { Close(); }

QX_CMD_PACKET Session::Packet(uint8_t type, uint8_t cmd, uint32_t ctrlId, std::span<uint8_t> data) {
    QX_CMD_PACKET p;
    std::memset(&p, 0, sizeof p);
    p.cmdType = type;
    p.cmd = cmd;
    p.ctrlId = ctrlId;
    p.dataSize = static_cast<uint32_t>(data.size());
    p.pData = data.empty() ? nullptr : data.data();
    return p;
}

uint32_t Session::Send(QX_CMD_PACKET& p) { return entry_(&p); }

std::string InitialiseHint(uint32_t status) {
    if (status != QX_ERR_ACCESS_DENIED) return {};
#ifdef _WIN32
    return "the library may not open the controllers' SCSI ports: run qxctl as Administrator";
#else
    return "the library may not open a controller's port: the simulated system's scenario denies access to it "
           "(a port with \"openError\": \"access-denied\"); only the version records can be read";
#endif
}

void Session::Open(const std::optional<std::string>& scenario, bool tolerateRefusal) {
    if (scenario) {
        // The simulated system reads the file when the library initialises;
        // a name it cannot read would only come back as a bare status, and a
        // device or FIFO would never end or never answer: the same checks as
        // the simulator's, asked first.
        if (auto why = CheckInputFile(*scenario, kMaxScenarioFileSize))
            throw CommandError(kExitFile, "cannot read scenario file '" + *scenario + "': " + *why);
        ::setenv(kScenarioEnv, scenario->c_str(), 1);
    } else {
        ::unsetenv(kScenarioEnv);
    }

    std::vector<uint8_t> list(QX_CTRL_LIST_SIZE, 0);
    QX_CMD_PACKET p = Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_INIT_LIB, 0, list);
    opened_ = true;
    initStatus_ = Send(p);
    if (initStatus_ != QX_SUCCESS && tolerateRefusal) return;
    Require(initStatus_, "initialise", InitialiseHint(initStatus_));
    CtrlList l = DecodeCtrlList(list);
    controllers_ = std::move(l.numbers);
    controllerCountReported_ = l.claimedCount;
}

void Session::Close() {
    if (!opened_ || closed_) return;
    closed_ = true;
    QX_CMD_PACKET p = Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP, 0);
    (void)Send(p);  // always 0; nothing to report at exit
}

uint32_t Session::Read(uint8_t type, uint8_t cmd, uint32_t ctrlId, std::vector<uint8_t>& out, size_t size,
                       QX_CMD_REF ref) {
    out.assign(size, 0);
    QX_CMD_PACKET p = Packet(type, cmd, ctrlId, out);
    p.ref = ref;
    return Send(p);
}

uint32_t Session::DirectRead(uint32_t ctrlId, uint32_t opcode, uint32_t controlCode, std::vector<uint8_t>& out,
                             size_t size, size_t* returned) {
    out.assign(size, 0);
    QX_DCMD_REQUEST req;
    std::memset(&req, 0, sizeof req);
    req.dataTransferLength = static_cast<uint32_t>(size);
    req.opcode = opcode;
    req.controlCode = controlCode;
    req.dataDirection = QX_DCMD_DIR_FROM_CTRL;
    req.pData = out.data();
    QX_CMD_PACKET p = Packet(QX_PASSTHRU_CMD_TYPE, 3, ctrlId,
                             std::span<uint8_t>(reinterpret_cast<uint8_t*>(&req), sizeof req));
    uint32_t status = Send(p);
    // The library lowers the length to what came back.
    if (returned != nullptr) *returned = std::min<size_t>(req.dataTransferLength, size);
    return status;
}

}  // namespace qxctl
