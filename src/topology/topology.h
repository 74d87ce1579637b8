// Topology discovery: the QX_TOPOLOGY record of controller command 6, which
// the dispatcher runs with a working record of its own (working_record.h).
// The controller-level pass here reads the phy configuration and the PCIe
// lanes, records what each controller phy is attached to and hands every
// expander and switch found to the traversal (traversal.h). Calls go one way:
// this pass to the traversal, both to the working record.
//
// The first failure of the walk is the command's status while the partial
// record is still returned. A walk cut short by a failed allocation never
// answers with a size: its record is smaller than the fabric's.
#pragma once

#include <cstdint>

#include "quorix/quorix.h"
#include "topology/working_record.h"

namespace qx {

uint32_t CTopologyDiscovery_GetTopologyInfo(CTopologyDiscovery* t, QX_CMD_PACKET* p);

}  // namespace qx
