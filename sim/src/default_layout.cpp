/*
 * Sets up two hardware RAID controllers and one software RAID controller, with sort keys that run
 * against their numbering.
 */
#include "qxsim/default_system.h"

namespace qx::sim {

void BuildDefaultSystem(System& sys) {
    sys.AddHardwareRaid(0).Pci(0x05, 0, 0).SortKey(0x0500).Firmware().AddImageComponent("BIOS", "7.1.0.0");
    sys.AddHardwareRaid(1, 0xFE).Pci(0x03, 0, 0).SortKey(0x0300).Firmware().AddImageComponent("BIOS", "7.1.0.0");
    sys.AddSoftwareRaid(2).Pci(0x00, 0x17, 0).SortKey(0x0017);
}

}  // namespace qx::sim
