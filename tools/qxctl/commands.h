// The qxctl commands: each gathers what it needs through a Session, prints a
// table or a JSON document and throws CommandError when it cannot finish.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "records.h"
#include "session.h"

namespace CLI {
class App;
}

namespace qxctl {

struct Io {
    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    bool inIsTerminal = false;
    bool errIsTerminal = false;  // progress lines are shown only on a terminal
};

struct Context {
    Session& session;
    Io& io;
    bool json = false;
    bool wide = false;  // tables with every column, nothing shortened
    int exitCode = 0;  // a verdict a command reports without failing (health)
    // Why the library could not be initialised, for an action that runs anyway.
    std::optional<CommandError> openFailure = std::nullopt;
    std::string command = {};  // the command's words, for the JSON envelope
};

void CmdCtrlList(Context& c);
void CmdCtrlShow(Context& c, uint32_t ctrl);
void CmdVersion(Context& c);
void CmdParamsGet(Context& c);
void CmdParamsSet(Context& c, const ParamChanges& changes);
void CmdDriveList(Context& c, uint32_t ctrl);
void CmdDriveShow(Context& c, uint32_t ctrl, uint16_t deviceId);
void CmdVolumeList(Context& c, uint32_t ctrl);
void CmdVolumeShow(Context& c, uint32_t ctrl, uint8_t targetId);
void CmdBattery(Context& c, uint32_t ctrl);

struct FlashRequest {
    uint32_t ctrl = 0;
    std::string imagePath;
    uint8_t option = 0;
    bool yes = false;
};
void CmdFlash(Context& c, const FlashRequest& r);

// ---- Command groups ----------------------------------------------------------------
// Each group (commands_<group>.cpp) adds its subcommands to the application;
// the one the arguments name sets `action`, which runs once the session is
// open. A new group is a new file plus its line in command_groups.cpp.
using Action = std::function<void(Context&)>;
// An action that still runs when the library cannot be initialised, so that
// its own output can say so (the monitoring export writes a failed scrape
// instead of leaving an old file standing). It finds the failure in
// Context::openFailure and reports it itself.
struct RunsWithoutLibrary {
    std::function<void(Context&)> run;
    void operator()(Context& c) const { run(c); }
};
void AddCtrlCommands(CLI::App& app, Action& action);
void AddVersionCommand(CLI::App& app, Action& action);
void AddParamsCommands(CLI::App& app, Action& action);
void AddDriveCommands(CLI::App& app, Action& action);
void AddVolumeCommands(CLI::App& app, Action& action);
void AddBatteryCommand(CLI::App& app, Action& action);
void AddFlashCommand(CLI::App& app, Action& action);
// array, config, and the ops and spare subcommands of volume and drive.
void AddConfigCommands(CLI::App& app, Action& action);
void AddEventsCommands(CLI::App& app, Action& action);
// enclosure list/show/thresholds/set-warning/shutdown, and health.
void AddEnclosureCommands(CLI::App& app, Action& action);
// disk list/partitions: host disks as volumes and drives.
void AddDiskCommands(CLI::App& app, Action& action);
void AddTopologyCommand(CLI::App& app, Action& action);
// export prometheus.
void AddExportCommands(CLI::App& app, Action& action);
// All of them, in the order the help lists them.
void AddCommandGroups(CLI::App& app, Action& action);
// An example at the end of the help of every command that takes no further
// subcommand.
void AddExamples(CLI::App& app);

}  // namespace qxctl
