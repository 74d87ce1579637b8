// Views: what a command reports, built from the records as one JSON
// document (its "data"), with the findings that go to standard error beside
// it. The text a person reads is rendered from the same document, so the two
// never disagree; nothing here knows the command line.
#pragma once

#include <cstdint>
#include <optional>

#include "command_util.h"

namespace qxctl {

// drive list: the drive list with each drive's information.
json DriveListView(Session& s, uint32_t ctrl, Findings& f);
// volume list: the volume list with each volume's information and the block
// size its members agree on.
json VolumeListView(Session& s, uint32_t ctrl, Findings& f);
// health: the health records of every controller (or one), each problem
// named by the objects it concerns. The exit code of the verdict is the
// document's "exitCode".
json HealthView(Session& s, std::optional<uint32_t> only, Findings& f);
// config foreign: the foreign configurations a controller can import.
json ForeignView(Session& s, uint32_t ctrl, Findings& f);

}  // namespace qxctl
