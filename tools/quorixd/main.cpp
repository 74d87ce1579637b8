// quorixd: the Quorix library as a Redfish service. It reaches the library
// through the public header and ProcessLibCommand only, like any application.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "log.h"
#include "platform.h"
#include "quorix/quorix.h"
#include "service.h"
#include "settings.h"

namespace {

using namespace quorixd;

// Passes the message through Printable, so a newline in a path or an exception text cannot split
// the log line, and hands the code back so that callers log and return in one statement.
int Fail(int code, const std::string& message) {
    LogLine(Printable(message, 1024));
    return code;
}

// The password of --add-account: from the terminal (asked twice, not
// echoed), or the first line of standard input.
bool ReadPassword(std::string& password, std::string& error) {
    if (plat::StdinIsTerminal()) {
        std::string again;
        if (!plat::ReadHiddenLine("Password: ", password) || !plat::ReadHiddenLine("Password again: ", again)) {
            error = "no password given";
            return false;
        }
        if (password != again) {
            error = "the two passwords differ";
            return false;
        }
    } else {
        // Reading stops once the text is longer than the longest password plus a line end, so
        // endless input cannot fill the memory. The surplus is kept, so that the length check
        // below refuses an overlong password instead of cutting it short.
        std::string text;
        char buf[1024];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0 && text.size() <= kMaxPasswordBytes + 2) text.append(buf, n);
        const size_t nl = text.find('\n');
        // Without a newline nl is npos and substr takes the whole text. Input of "abc\r\n" gives
        // "abc" once the carriage return is dropped.
        password = text.substr(0, nl);
        if (!password.empty() && password.back() == '\r') password.pop_back();
    }
    if (password.empty()) {
        error = "the password is empty";
        return false;
    }
    if (password.size() < 8) {
        error = "the password is shorter than 8 characters";
        return false;
    }
    if (password.size() > kMaxPasswordBytes) {
        error = "the password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes";
        return false;
    }
    return true;
}

int AddAccount(const AddAccountRequest& req) {
    std::string password, error;
    // An unusable password ends as a usage error before WriteAccount is called; a failed write
    // gives kExitFile instead.
    if (!ReadPassword(password, error)) return Fail(kExitUsage, "--add-account: " + error);
    if (auto why = WriteAccount(req.file, req.user, req.role, password); !why.empty())
        return Fail(kExitFile, "--add-account: " + why);
    LogLine("account " + req.user + " (" + RoleName(req.role) + ") written to '" + Printable(req.file) + "'");
    return kExitOk;
}

int Serve(const Settings& settings) {
    Service service(settings, [](QX_CMD_PACKET* p) { return ProcessLibCommand(p); });
    std::string error;
    if (int rc = service.Prepare(error); rc != kExitOk) return Fail(rc, error);
    // Before any thread starts: the environment and the signal mask are
    // then the same for all of them.
    service.ApplyScenario();
    // Must come before Start: a thread that did not inherit the blocked signals could take a
    // SIGTERM with its default action, which ends the process without reaching Stop.
    plat::PrepareProcessSignals();
    service.Start();
    service.Initialise();
    while (!plat::WaitForStop(500)) service.Tick();
    // Reached only after WaitForStop returned true; until then Tick runs after each wait that
    // brought no stop request.
    LogLine("stopping: finishing the requests in progress");
    service.Stop();
    LogLine("stopped");
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    int code = kExitUsage;
    const auto cl = ParseCommandLine(args, error, code);
    if (!cl) {
        LogLine(Printable(error, 1024));
        std::fputs("Run 'quorixd --help' for the usage.\n", stderr);
        return code;
    }
    switch (cl->mode) {
    case CommandLine::Mode::Help: std::fputs(UsageText().c_str(), stdout); return kExitOk;
    case CommandLine::Mode::Version: std::printf("quorixd %s\n", QUORIXD_VERSION); return kExitOk;
    case CommandLine::Mode::AddAccount: return AddAccount(cl->addAccount);
    // Only Serve leaves the switch; the other modes return from it, so none of them starts the
    // service.
    case CommandLine::Mode::Serve: break;
    }
    // A standard exception that leaves Serve becomes a log line and kExitInternal; uncaught, it
    // would end the process through std::terminate.
    try {
        return Serve(cl->settings);
    } catch (const std::exception& e) {
        return Fail(kExitInternal, std::string("internal error: ") + e.what());
    }
}
