// The command groups qxctl offers, in the order its help lists them.
#include "commands.h"
#include "commands_passthrough.h"

namespace qxctl {

void AddCommandGroups(CLI::App& app, Action& action) {
    using AddGroup = void (*)(CLI::App&, Action&);
    static constexpr AddGroup kGroups[] = {
        AddCtrlCommands,
        AddVersionCommand,
        AddParamsCommands,
        AddDriveCommands,
        AddVolumeCommands,
        AddBatteryCommand,
        AddFlashCommand,
        AddConfigCommands,  // after volume and drive, whose groups it extends
        AddPassthroughCommands,  // scsi, sata, nvme, smp, twowire
        AddEventsCommands,
        AddEnclosureCommands,  // enclosure, health
        AddDiskCommands,
        AddTopologyCommand,
        AddExportCommands,
    };
    for (AddGroup add : kGroups) add(app, action);
}

}  // namespace qxctl
