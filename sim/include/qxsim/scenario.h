// Scenario files: a JSON description of the ports, adapters, drivers,
// controller information and drive/volume population of a simulated system
// (schema: docs/scenarios.md).
#pragma once

#include <string>
#include <string_view>

#include "qxsim/system.h"

namespace qx::sim {

// Replaces the system's contents with the scenario. On a bad document the
// system is left as it was and `error` (when given) receives one line naming
// the file, line, column and field: "f.json:12:17: ports[1].drives[3].state:
// unknown drive state \"onlien\"". Never throws.
bool LoadScenarioText(System& sys, std::string_view text, std::string_view fileName, std::string* error);
bool LoadScenarioFile(System& sys, const std::string& path, std::string* error);

// The built-in scenario the default system starts from.
std::string_view DefaultScenarioText();
inline constexpr const char* kDefaultScenarioName = "<built-in default scenario>";

}  // namespace qx::sim
