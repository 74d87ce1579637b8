// Random fabrics for tests: a seeded generator that cables a population with
// expanders (trees, cascades, loops, wide ports), SAS and SATA drives (some
// dual-ported on two paths), and managed PCIe switches with NVMe drives, up
// to the limits the model takes. The same seed gives the same fabric.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxsim/model.h"

namespace qx::sim {

struct FabricShape {
    uint64_t seed = 1;
    size_t expanders = 4;                 // at most 128 root-to-leaf; more are allowed
    uint8_t minPhys = 8, maxPhys = 24;    // phys per expander (1..255)
    size_t drives = 16;                   // SAS and SATA drives
    size_t nvmeDrives = 0;                // in switch slots, else on controller lanes
    size_t switches = 0;
    uint16_t maxSlots = 8;                // slots per switch (1..255)
    bool widePorts = true;                // links to and between expanders 1 to 4 phys wide
    bool loops = false;                   // extra cables between expanders close cycles
    bool dualPaths = false;               // SAS drives' second port on another expander
    unsigned vacantPercent = 0;           // share of expander phys that answer "phy vacant"
    unsigned sataPercent = 20;
};

// Adds what `shape` asks for to `pop` (drives after its highest device id,
// addresses of their own); the fabric it had stays. Returns the number of
// expanders placed (fewer than asked when no phy was left to cable one).
size_t GenerateFabric(Population& pop, const FabricShape& shape);

}  // namespace qx::sim
