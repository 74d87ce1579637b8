// The controller's view of its own phys: the phy configuration and the PCIe
// lane connections (read, 392 bytes each).
#include "fw_util.h"

namespace qx::sim {
namespace {

DcmdResult PhyConfig(DcmdCall& c) { return AnswerRead(c, fw::Read(c).PhyConfig()); }
DcmdResult PcieLanes(DcmdCall& c) { return AnswerRead(c, fw::Read(c).PcieLanes()); }

const DcmdRegistration kPhyConfig{QX_OP_IOC_PHY_CONFIG, PhyConfig};
const DcmdRegistration kPcieLanes{QX_OP_PCIE_LANE_CONFIG, PcieLanes};

}  // namespace
}  // namespace qx::sim
