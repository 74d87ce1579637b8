#include "cli.h"

#include <functional>
#include <optional>
#include <string_view>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "format.h"
#include "records.h"
#include "status.h"

namespace qxctl {

namespace {

constexpr const char* kExitCodesHelp =
    "Exit codes:\n"
    "  0  success\n"
    "  1  usage error (bad arguments or values)\n"
    "  2  the library refused the request with one of its status codes (QX_ERR_...)\n"
    "  3  the controller firmware refused the request (firmware status 0xNN), or its answer was\n"
    "     cut short or contradicts itself (a list marked truncated or inconsistent)\n"
    "  4  a file could not be opened, read or written, or the output could not be written\n"
    "  5  a confirmation was declined or could not be asked (flash, enclosure shutdown without --yes)\n"
    "  6  health: something is degraded (volume, drive, battery, enclosure element)\n"
    "  7  health: something failed or is missing\n"
    "  8  events log: entries from the number asked for are no longer in the log\n"
    "\n"
    "--scenario FILE selects the simulated controller system through QUORIX_SIM_SCENARIO;\n"
    "without it the built-in system is used.";

// The failure as JSON on standard output. Never throws: it runs inside catch
// handlers, and the clean-up command still has to follow it.
void WriteJsonError(const std::string& command, std::string_view message, int exitCode,
                    std::optional<uint32_t> status, Io& io, std::string_view reason = {},
                    const CommandError::Details& details = {}) noexcept {
    try {
        nlohmann::json j = {{"message", message}, {"exitCode", exitCode}};
        if (status) j["status"] = StatusJson(*status);
        if (!reason.empty()) j["reason"] = reason;
        for (const auto& [key, value] : details) j[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
        std::optional<std::string_view> cmd;
        if (!command.empty()) cmd = command;
        io.out << DumpJson(ErrorDocument(cmd, j)) << '\n';
    } catch (...) {
        try {
            io.out << "{\"formatVersion\": " << kJsonFormatVersion << ", \"tool\": \"qxctl\", \"toolVersion\": \""
                   << ToolVersion() << "\", \"command\": null, \"error\": {\"exitCode\": " << exitCode << "}}\n";
        } catch (...) {
        }
    }
}

void ReportError(const std::string& command, std::string_view message, int exitCode, std::optional<uint32_t> status,
                 bool json, Io& io, std::string_view reason = {}, const CommandError::Details& details = {}) noexcept {
    try {
        io.err << "qxctl: " << Printable(message) << '\n';
    } catch (...) {
    }
    if (json) WriteJsonError(command, message, exitCode, status, io, reason, details);
}

// The words of the command the arguments chose ("drive list"), as far as
// the parser got.
std::string CommandWords(const CLI::App& app) {
    std::string words;
    const CLI::App* a = &app;
    for (;;) {
        const std::vector<CLI::App*> subs = a->get_subcommands();
        if (subs.empty()) break;
        a = subs.front();
        words += (words.empty() ? "" : " ") + a->get_name();
    }
    return words;
}

// Whether --json was asked for, read from the words themselves: a usage
// error can stop the parser before it has set the flag.
bool AsksForJson(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--") break;
        if (a == "--json") return true;
        if (a.starts_with("--json=")) {
            std::string_view v = a.substr(7);
            return v != "false" && v != "0" && v != "off" && v != "no";
        }
    }
    return false;
}

// The library's version record, which it serves before initialisation too.
std::string LibraryVersion(EntryPoint& entry) {
    std::vector<uint8_t> rec(sizeof(QX_LIB_VERSION), 0);
    QX_CMD_PACKET p = Session::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_VERSION, 0, rec);
    const uint32_t status = entry(&p);
    if (status != QX_SUCCESS) return "unknown (" + DescribeStatus(status) + ")";
    return DecodeLibVersion(rec).joined;
}

int Run(int argc, const char* const* argv, Io& io, EntryPoint entry) {
    CLI::App app{"qxctl: manage Quorix RAID controllers", "qxctl"};
    app.footer(kExitCodesHelp);
    app.require_subcommand(1);
    // Global options may also follow the command ("qxctl ctrl list --json");
    // subcommands created below inherit this.
    app.fallthrough();

    bool json = false;
    bool wide = false;
    bool version = false;
    std::optional<std::string> scenario;
    app.add_flag("--json", json, "Machine-readable JSON on standard output");
    app.add_flag("--wide", wide, "Tables with every column and nothing shortened (default: 80 columns)");
    app.add_flag("--version", version, "Print the versions of qxctl and of the library, and exit");
    app.add_option("--scenario", scenario, "Simulated system description to load")->type_name("FILE");

    Action action;
    AddCommandGroups(app, action);
    AddExamples(app);

    const bool jsonAsked = AsksForJson(argc, argv);
    // --version needs no command and no controller.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") break;
        if (a == "--version") version = true;
    }
    if (version) {
        const std::string lib = LibraryVersion(entry);
        if (jsonAsked)
            io.out << DumpJson(ResultDocument("--version", {{"libraryVersion", lib}})) << '\n';
        else
            io.out << "qxctl " << ToolVersion() << "\nlibrary " << lib << '\n';
        return kExitOk;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A misspelt command otherwise surfaces as "a subcommand is required".
        std::vector<std::string> rest = app.remaining(true);
        if (e.get_name() == "RequiredError" && !rest.empty()) {
            std::string message = "unknown command or argument '" + rest.front() + "'";
            io.err << "qxctl: " << Printable(message) << "\n"
                   << "Run with --help for more information.\n";
            if (jsonAsked) WriteJsonError(CommandWords(app), message, kExitUsage, std::nullopt, io);
            return kExitUsage;
        }
        // Help requests are successes; everything else is misuse.
        if (e.get_exit_code() == 0) {
            app.exit(e, io.out, io.err);
            return kExitOk;
        }
        io.err << "qxctl: " << Printable(e.what()) << "\nRun with --help for more information.\n";
        if (jsonAsked) WriteJsonError(CommandWords(app), e.what(), kExitUsage, std::nullopt, io);
        return kExitUsage;
    }
    // Only a command that asked to end its own way keeps them.
    StopSignals::Release();
    const std::string command = CommandWords(app);
    if (!action) {
        ReportError(command, "no command given", kExitUsage, std::nullopt, json, io);
        return kExitUsage;
    }

    int rc = kExitOk;
    {
        Session session(std::move(entry));
        Context ctx{session, io, json};
        ctx.wide = wide;
        ctx.command = command;
        try {
            // The version records need no initialised library: "version"
            // answers even where initialise is refused.
            const bool versionOnly = app.got_subcommand("version");
            try {
                session.Open(scenario, versionOnly);
            } catch (const CommandError& e) {
                if (action.target<RunsWithoutLibrary>() == nullptr) throw;
                ctx.openFailure = e;
            }
            action(ctx);
            rc = ctx.exitCode;
        } catch (const CommandError& e) {
            rc = e.ExitCode();
            ReportError(command, e.what(), rc, e.Status(), json, io, e.Reason(), e.GetDetails());
        } catch (const std::exception& e) {
            rc = kExitLibrary;
            ReportError(command, e.what(), rc, std::nullopt, json, io);
        } catch (...) {
            rc = kExitLibrary;
            ReportError(command, "unexpected failure", rc, std::nullopt, json, io);
        }
    }  // clean-up is sent here, before the exit code is returned
    return rc;
}

}  // namespace

int RunQxctl(int argc, const char* const* argv, Io& io, EntryPoint entry) {
    int rc = Run(argc, argv, io, std::move(entry));
    // A report that did not reach its reader is no success: a full disk, a
    // closed pipe or /dev/full behind standard output.
    io.out.flush();
    if (!io.out) {
        // A command that noticed it first has said so already (exit 4).
        if (rc != kExitFile) io.err << "qxctl: cannot write to standard output\n" << std::flush;
        if (rc == kExitOk) rc = kExitFile;
    }
    io.err.flush();
    if (!io.err && rc == kExitOk) rc = kExitFile;
    StopSignals::End();
    return rc;
}

}  // namespace qxctl
