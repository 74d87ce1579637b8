// A read-only picture of the fabric behind one controller, for tests that
// compare what the library reports against the simulator's own graph: the
// controller's phys, the expanders with each of their phys, the PCIe switches
// with each slot, and the end devices with every path that reaches them.
// Everything here is derived from the one model (Population::fabric); nothing
// in it is kept anywhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "qxsim/model.h"

namespace qx::sim {

struct FabricView {
    // What a phy (controller phy, expander phy, switch slot) is cabled to.
    struct Attached {
        enum class Kind : uint8_t { Nothing, Controller, Expander, Switch, Drive, Enclosure };
        Kind kind = Kind::Nothing;
        uint64_t address = 0;   // the far end's SAS address on this link
        uint8_t phy = 0;        // its phy (controller or expander phy, drive port, switch lane)
        uint16_t deviceId = 0;  // Drive, Enclosure
        bool pcie = false;      // a PCIe link
    };
    struct CtrlPhy {
        uint8_t phy = 0;
        std::optional<uint8_t> port;  // as the phy configuration numbers it; none: nothing attached
        Attached attached;
    };
    struct Phy {
        uint8_t phy = 0;
        bool vacant = false;  // DISCOVER answers "phy vacant"
        Attached attached;
    };
    struct ExpanderNode {
        uint64_t sasAddress = 0;
        bool fanout = false;
        bool reachable = false;  // some controller phy leads to it
        std::vector<Phy> phys;   // every phy, 0 .. count - 1
    };
    struct SwitchNode {
        uint64_t sasAddress = 0;
        uint16_t deviceHandle = 0;
        std::vector<uint8_t> upstream;  // controller phys cabled to it
        std::vector<Phy> slots;         // every slot, 0 .. count - 1
    };
    // Where an end device is cabled: a controller phy, an expander phy or a
    // switch slot, and which of the device's ports (its address there).
    struct Path {
        Attached::Kind at = Attached::Kind::Controller;  // Controller, Expander or Switch
        uint64_t atAddress = 0;                          // the expander's or switch's; 0 for the controller
        uint8_t atPhy = 0;                               // controller phy, expander phy or slot
        uint8_t port = 0;
        uint64_t address = 0;                            // the device's address on this path
    };
    struct EndDevice {
        bool enclosure = false;         // an enclosure's SES device (not in the drive list)
        uint16_t deviceId = 0;          // drive or enclosure device id
        bool nvme = false;
        std::vector<Path> paths;        // in the order of the fabric's links
    };

    uint64_t controllerSasAddress = 0;
    std::vector<CtrlPhy> ctrlPhys;  // every controller phy, 0 .. controllerPhys - 1
    std::vector<ExpanderNode> expanders;
    std::vector<SwitchNode> switches;
    std::vector<EndDevice> endDevices;  // each cabled device once, in the order of first path

    const ExpanderNode* FindExpander(uint64_t sasAddress) const;
    const SwitchNode* FindSwitch(uint64_t sasAddress) const;
    const EndDevice* FindDrive(uint16_t deviceId) const;
};

FabricView DescribeFabric(const Population& pop);

}  // namespace qx::sim
