// The built-in system the product's default device backend starts from.
#pragma once

#include "qxsim/system.h"

namespace qx::sim {

// Two hardware-RAID controllers (ports 0 and 1) and one software-RAID
// controller (port 2); every other port is absent.
void BuildDefaultSystem(System& sys);

// Environment variable naming the scenario the default system loads.
inline constexpr const char* kScenarioEnv = "QUORIX_SIM_SCENARIO";

// The process-wide system behind qx::plat::DefaultDeviceBackend() (defined in
// qx_sim_default). Its Prepare() rebuilds it when the scenario named by
// kScenarioEnv differs from the one loaded last.
System& DefaultSystem();

}  // namespace qx::sim
