// The controller's view of its own phys: the phy configuration and the PCIe
// lane connections (read, 392 bytes each).
#include "qxsim/firmware.h"

namespace qx::sim {
namespace {

DcmdResult PhyConfig(DcmdCall& c) { return AnswerRead(c, c.fw.Model().PhyConfig()); }
DcmdResult PcieLanes(DcmdCall& c) { return AnswerRead(c, c.fw.Model().PcieLanes()); }

const DcmdRegistration kPhyConfig{QX_OP_IOC_PHY_CONFIG, PhyConfig};
const DcmdRegistration kPcieLanes{QX_OP_PCIE_LANE_CONFIG, PcieLanes};

}  // namespace
}  // namespace qx::sim
