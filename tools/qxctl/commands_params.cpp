// params get, params set: the library's parameter block.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <CLI/CLI.hpp>

#include "args.h"
#include "command_util.h"

namespace qxctl {

namespace {

// Returns the whole block rather than single fields, because CmdParamsSet edits it and sends it
// back: parameters that were not changed keep the values just read.
std::vector<uint8_t> ReadParams(Session& s) {
    std::vector<uint8_t> block;
    Require(s.Read(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_PARAMS, 0, block, QX_LIB_PARAMS_SIZE),
            "get library parameters");
    return block;
}

void PrintParams(Context& c, const LibParams& p) {
    if (c.json) {
        PrintJson(c, ToJson(p));
        return;
    }
    KeyValues kv;
    kv.Add("Debug level", std::to_string(p.debugLevel));
    kv.Add("Overwrite log", YesNo(p.overwrite));
    kv.Add("Log directory", p.logDir.empty() ? "-" : p.logDir);
    kv.Add("Disable log", std::to_string(p.disableLog));
    kv.Add("OOB poll interval", std::to_string(p.oobPollInterval));
    kv.Add("OOB max write size", std::to_string(p.oobMaxWriteSize));
    kv.Add("OOB max read size", std::to_string(p.oobMaxReadSize));
    kv.Add("OOB max read/write size", std::to_string(p.oobMaxReadWriteSize));
    kv.Print(c.io.out, "", TextWidth(c));
}

// A machine without the system directory and without a DEBUGDIR setting
// hands out an empty log directory, and the library refuses to take that
// block back: say so instead of leaving the bare status.
void ExplainRefusedLogDir(const std::string& dir, bool given) {
    std::string what;
    // An empty directory can come from the user or from the block the library handed out. The hint
    // about the system directory is added only in the second case.
    if (dir.empty()) {
        what = "the block sent has an empty log directory";
        const char* env = std::getenv("QUORIX_SYSTEM_DIR");
        std::string sys = env != nullptr ? env : "/var/lib/quorix";
        std::error_code ec;
        // The error_code form does not throw; a path that cannot be examined counts as no
        // directory. With QUORIX_SYSTEM_DIR unset, the path tested is /var/lib/quorix.
        if (!given && !std::filesystem::is_directory(sys, ec))
            what += " (no DEBUGDIR setting, and the system directory '" + sys + "' does not exist)";
    } else {
        std::error_code ec;
        // The directory exists, so the refusal has another cause. Returning lets the caller's
        // Require report the plain status.
        if (std::filesystem::is_directory(dir, ec)) return;
        what = "the log directory '" + dir + "' does not exist";
    }
    throw CommandError(kExitLibrary,
                       "set library parameters: " + DescribeStatus(QX_ERR_INVALID_PARAM) +
                           "; the library refuses a log directory that is empty or does not exist, and " + what +
                           ": pass --log-dir DIR with an existing directory, or create the directory",
                       QX_ERR_INVALID_PARAM);
}

}  // namespace

void CmdParamsGet(Context& c) { PrintParams(c, DecodeLibParams(ReadParams(c.session))); }

// Works as read, change, write, read: the current block is the base, the changes go into it, and
// the whole block is sent.
void CmdParamsSet(Context& c, const ParamChanges& changes) {
    if (changes.Empty()) throw CommandError(kExitUsage, "params set: give at least one parameter to change");
    Session& s = c.session;
    std::vector<uint8_t> block = ReadParams(s);
    // The block is edited in place. A problem ends the command here, before anything has been
    // sent.
    if (auto problem = ApplyParamChanges(block, changes)) throw CommandError(kExitUsage, "params set: " + *problem);
    QX_CMD_PACKET p = Session::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_SET_LIB_PARAMS, 0, block);
    uint32_t status = s.Send(p);
    // Must come before Require, which would otherwise end the command with the bare status. It
    // either throws the fuller message or returns.
    if (status == QX_ERR_INVALID_PARAM) ExplainRefusedLogDir(LogDirBytes(block), changes.logDir.has_value());
    Require(status, "set library parameters");
    // Read again, so the output shows what the library now holds and not what was sent.
    PrintParams(c, DecodeLibParams(ReadParams(s)));
}

void AddParamsCommands(CLI::App& app, Action& action) {
    auto* params = app.add_subcommand("params", "Library parameters");
    params->require_subcommand(1);
    params->add_subcommand("get", "Show the library parameters")->callback([&action] { action = CmdParamsGet; });
    auto* set = params->add_subcommand("set", "Change library parameters");
    // The optionals tell "not given" from zero: --overwrite 0 is a change to false, while leaving
    // the option out keeps the current value.
    struct Options {
        ParamChanges changes;
        std::optional<unsigned> debugLevel, overwrite, disableLog;
        std::optional<std::string> logDir;
    };
    // Shared by the callback and the stored action, since both run after this function has
    // returned.
    auto o = std::make_shared<Options>();
    // The limit here is only the byte's range, wider than the 0 to 2 named in the help text, so 3
    // is not stopped by it.
    AddNumber(set, "--debug-level", o->debugLevel, "Debug level (the library accepts 0 to 2)", 0u, 255u);
    AddNumber(set, "--overwrite", o->overwrite, "Delete the old debug log at start", 0u, 1u);
    set->add_option("--log-dir", o->logDir, "Debug log directory (must exist)")->type_name("DIR");
    AddNumber(set, "--disable-log", o->disableLog, "Disable the debug log", 0u, 1u);
    set->callback([&action, o] {
        ParamChanges& changes = o->changes;
        if (o->debugLevel) changes.debugLevel = static_cast<uint8_t>(*o->debugLevel);
        if (o->overwrite) changes.overwrite = *o->overwrite != 0;
        if (o->logDir) changes.logDir = *o->logDir;
        if (o->disableLog) changes.disableLog = static_cast<uint8_t>(*o->disableLog);
        // Raised during parsing, so it is reported as a command line error before the action is
        // stored. CmdParamsSet repeats the check for callers that do not come through here.
        if (changes.Empty()) throw CLI::ValidationError("params set", "give at least one parameter to change");
        action = [o](Context& c) { CmdParamsSet(c, o->changes); };
    });
}

}  // namespace qxctl
