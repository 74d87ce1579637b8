// The built-in system the product's default device backend starts from.
#pragma once

#include <string>

#include "qxsim/system.h"

namespace qx::sim {

// Loads the built-in scenario (sim/scenarios/default.json): hardware-RAID
// controllers on ports 0 and 1 (PCI buses 0x82 and 0x17), each with drives,
// volumes and a battery, a software-RAID controller on port 2 and a foreign
// adapter on port 3.
bool BuildDefaultSystem(System& sys, std::string* error = nullptr);

// Environment variable naming the scenario file the default system loads.
inline constexpr const char* kScenarioEnv = "QUORIX_SIM_SCENARIO";

// The process-wide system behind qx::plat::DefaultDeviceBackend() (defined in
// qx_sim_default). It holds no adapter until the first Prepare(); each
// Prepare() (once per library initialisation) loads it, parsing the scenario
// once, from the file named by kScenarioEnv, or from the built-in scenario
// when the variable is unset or empty. A file that cannot be loaded is reported on
// stderr and makes Prepare answer kPrepareFailed (0x8019).
System& DefaultSystem();

}  // namespace qx::sim
