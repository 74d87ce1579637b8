/*
 * Carries the service through its life: Prepare checks the settings and files and binds the port,
 * Start serves on a thread, Initialise and Tick bring the library up, and Stop takes everything
 * down. The server can answer before the library is ready, and RetryAfterSeconds tells waiting
 * clients when to return. The stopping flag and initMu_ together keep a late initialise from
 * following the clean-up.
 */
#include "service.h"

#include <cstdio>
#include <filesystem>

#include "log.h"
#include "platform.h"

namespace quorixd {

namespace {
constexpr std::uintmax_t kMaxScenarioFileBytes = 16u << 20;

// Pads to at least four digits, so 5 becomes 0x0005. The longest result is ten characters plus the
// terminator, which fits the buffer.
std::string Hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

// The simulated system reads the scenario when the library initialises; a
// device or FIFO would never end or never answer: refused first.
std::string ScenarioProblem(const std::string& path) {
    namespace fs = std::filesystem;
    // The error_code overloads report failures as a value, so an unreadable path becomes a message
    // instead of an exception.
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return "it does not exist";
    if (fs::is_directory(st)) return "it is a directory";
    if (!fs::is_regular_file(st)) return "it is not a regular file";
    const auto size = fs::file_size(path, ec);
    if (ec) return "its size cannot be read";
    if (size > kMaxScenarioFileBytes) return "it is larger than 16 MiB";
    return {};
}
}  // namespace

// Members are built in the order the header declares them, and later ones hold references to or
// read earlier ones, so the declarations must keep that order. The initialisers read settings_ and
// clock_ because the parameters have been moved from.
Service::Service(Settings settings, EntryPoint entry, SteadyClock clock)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      library_(std::move(entry)),
      reads_(MakeReadPolicy(settings_.cacheMaxAgeMs, clock_)),
      sessions_(settings_.limits.maxSessions, settings_.sessionTimeoutSeconds, clock_),
      auth_(accounts_, sessions_, settings_.limits, clock_),
      dispatcher_(router_, auth_, library_, settings_, [this] { return RetryAfterSeconds(); }),
      sseClients_(settings_.limits.maxSseClients) {}

Service::~Service() {
    // Destroying a thread that is still joinable would terminate the process.
    if (serving_.joinable()) Stop();
}

// Returns at the first problem, with the port bound last, so a bad setting or file is reported
// before the address is taken. The accountsFile setting must be present once SecurityProblem has
// passed, and tlsKey must accompany tlsCert, as both are dereferenced.
int Service::Prepare(std::string& error) {
    if (auto why = SecurityProblem(settings_); !why.empty()) {
        error = why;
        return kExitInsecure;
    }
    const std::string& accountsFile = *settings_.accountsFile;
    if (plat::StampOf(accountsFile)) {
        if (auto why = plat::OwnerOnlyProblem(accountsFile); !why.empty()) {
            error = "refusing accounts file '" + accountsFile + "': " + why;
            return kExitInsecure;
        }
    }
    if (auto why = accounts_.Load(accountsFile); !why.empty()) {
        error = "cannot use accounts file '" + accountsFile + "': " + why;
        return kExitFile;
    }
    if (settings_.scenario) {
        if (auto why = ScenarioProblem(*settings_.scenario); !why.empty()) {
            error = "cannot read scenario file '" + *settings_.scenario + "': " + why;
            return kExitFile;
        }
    }
    if (settings_.tlsCert) {
        tls_ = TlsContext::Load(*settings_.tlsCert, *settings_.tlsKey, error);
        if (!tls_) return kExitFile;
    }
    RegisterResourceModules(*this);
    server_ = std::make_unique<HttpServer>(settings_.limits, tls_.get());
    dispatcher_.Install(*server_);
    port_ = server_->Bind(settings_.host, settings_.port);
    if (port_ < 0) {
        error = "cannot listen on " + settings_.host + ":" + std::to_string(settings_.port) +
                " (in use, or not an address of this machine)";
        return kExitListen;
    }
    return kExitOk;
}

void Service::ApplyScenario() const {
    plat::SetEnvironment("QUORIX_SIM_SCENARIO", settings_.scenario ? &*settings_.scenario : nullptr);
}

void Service::Start() {
    // The wait below is bounded at 5000 sleeps of 1 ms, about five seconds or somewhat more, after
    // which Start goes on regardless.
    serving_ = std::thread([this] { server_->Serve(); });
    // Stop must find the server running, or it would have nothing to stop.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // An IPv6 address contains colons, so it is bracketed to set it apart from the port: ::1 with
    // port 8443 is logged as [::1]:8443.
    const std::string host = settings_.host.find(':') != std::string::npos ? "[" + settings_.host + "]" : settings_.host;
    LogLine("listening on " + host + ":" + std::to_string(port_) + (tls_ ? " (https)" : " (http)"));
}

void Service::Initialise() {
    std::lock_guard<std::mutex> lock(initMu_);
    // Checked under the lock. Stop sets the flag before it takes the same lock, so either this
    // attempt ends first and is cleaned up, or it sees the flag and does nothing.
    if (stopping_.load()) return;
    const std::uint32_t status = library_.Initialise();
    if (status == QX_SUCCESS) {
        reads_->Invalidate("");
        LogLine("library initialised");
        return;
    }
    // The delay counts from the end of the failed attempt, so a slow refusal does not make the
    // next try due at once.
    nextInitAttempt_ = clock_() + std::chrono::seconds(settings_.initRetrySeconds);
    LogLine("the library refused to initialise (status " + Hex32(status) + "); requests that need it are answered 503; "
            "trying again in " + std::to_string(settings_.initRetrySeconds) + " s");
}

void Service::Tick() {
    if (library_.GetState() == LibraryAccess::State::Refused && clock_() >= nextInitAttempt_) Initialise();
}

int Service::RetryAfterSeconds() {
    // This return comes before the lock, which Initialise holds for the whole library call.
    if (library_.GetState() != LibraryAccess::State::Refused) return 2;
    std::lock_guard<std::mutex> lock(initMu_);
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(nextInitAttempt_ - clock_()).count();
    // The cast drops fractions, so 9.7 seconds gives 9; a retry that is due or overdue gives 1,
    // not zero or less.
    return left < 1 ? 1 : static_cast<int>(left);
}

void Service::Stop() {
    // The flag goes first so that long-lived answers polling Stopping can end; otherwise the join
    // below could wait on them.
    stopping_ = true;
    if (server_) server_->Stop();
    if (serving_.joinable()) serving_.join();
    // No request runs any more: the library may go.
    std::lock_guard<std::mutex> lock(initMu_);
    if (library_.GetState() != LibraryAccess::State::Stopped) {
        library_.CleanUp();
        LogLine("library cleaned up");
    }
}

}  // namespace quorixd
