#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "format.h"
#include "records.h"
#include "status.h"

namespace qxctl {

namespace {
constexpr const char* kScenarioEnv = "QUORIX_SIM_SCENARIO";
// How the simulated system starts the line that says why it refused a scenario.
constexpr std::string_view kSimulatorPrefix = "quorix simulator: ";

// Runs `call` with standard error going to a temporary file, then copies what
// was written there to standard error as it was, and returns it: the
// simulated system explains a refused scenario only there. Without a
// temporary file the call runs as it is.
template <typename Call>
std::string CapturingStderr(Call call) {
    std::FILE* tmp = std::tmpfile();
    const int saved = tmp != nullptr ? ::dup(STDERR_FILENO) : -1;
    if (saved < 0) {
        if (tmp != nullptr) std::fclose(tmp);
        call();
        return {};
    }
    std::fflush(stderr);
    ::dup2(::fileno(tmp), STDERR_FILENO);
    call();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    std::rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    std::fclose(tmp);
    // The scenario's own texts may be in there: no escape reaches the terminal.
    std::string shown;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        shown += Printable(std::string_view(text).substr(at, end - at));
        if (end < text.size()) shown += '\n';
        at = end + 1;
    }
    if (!shown.empty()) std::fwrite(shown.data(), 1, shown.size(), stderr);
    return text;
}

// The simulated system's reason from what it wrote, empty when it gave none.
std::string SimulatorReason(const std::string& written) {
    size_t at = 0;
    while (at < written.size()) {
        size_t end = written.find('\n', at);
        if (end == std::string::npos) end = written.size();
        std::string_view line(written.data() + at, end - at);
        if (line.starts_with(kSimulatorPrefix)) return std::string(line.substr(kSimulatorPrefix.size()));
        at = end + 1;
    }
    return {};
}
// The signal that asked to stop; a lock-free atomic, safe to set in a handler.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int sig) { g_stopSignal.store(sig); }

using Handler = void (*)(int);
struct StopState {
    bool caught = false;
    bool kept = false;
    Handler previousInt = SIG_DFL;
    Handler previousTerm = SIG_DFL;
};
StopState g_stop;
}  // namespace

void StopSignals::Catch() {
    if (g_stop.caught) return;
    g_stopSignal.store(0);
    g_stop.previousInt = std::signal(SIGINT, OnStopSignal);
    g_stop.previousTerm = std::signal(SIGTERM, OnStopSignal);
    if (g_stop.previousInt == SIG_ERR) g_stop.previousInt = SIG_DFL;
    if (g_stop.previousTerm == SIG_ERR) g_stop.previousTerm = SIG_DFL;
    g_stop.caught = true;
}

void StopSignals::Keep() {
    Catch();
    g_stop.kept = true;
}

void StopSignals::Release() {
    if (!g_stop.caught || g_stop.kept) return;
    std::signal(SIGINT, g_stop.previousInt);
    std::signal(SIGTERM, g_stop.previousTerm);
    g_stop.caught = false;
    if (const int sig = g_stopSignal.exchange(0); sig != 0) std::raise(sig);
}

void StopSignals::End() {
    if (g_stop.kept) {
        g_stop.kept = false;
        g_stopSignal.store(0);  // the command has answered it
    }
    Release();
}

int StopSignals::Received() { return g_stopSignal.load(); }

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
    uint32_t status = QX_SUCCESS;
    const std::string written = CapturingStderr([&] { status = Send(p); });
    initStatus_ = status;
    if (status != QX_SUCCESS && tolerateRefusal) return;
    if (status != QX_SUCCESS) {
        std::string reason = SimulatorReason(written);
        if (!reason.empty()) {
            try {
                Require(status, "initialise");
            } catch (CommandError& e) {
                throw CommandError(e.ExitCode(), std::string(e.what()) + "; the simulated system refused the scenario",
                                   e.Status())
                    .WithReason(std::move(reason));
            }
        }
    }
    Require(status, "initialise", InitialiseHint(status));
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
    QX_CMD_PACKET p = Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_DCMD, ctrlId,
                             std::span<uint8_t>(reinterpret_cast<uint8_t*>(&req), sizeof req));
    uint32_t status = Send(p);
    // The library lowers the length to what came back.
    if (returned != nullptr) *returned = std::min<size_t>(req.dataTransferLength, size);
    return status;
}

}  // namespace qxctl
