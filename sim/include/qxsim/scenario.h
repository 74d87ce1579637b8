// Scenario files: a JSON description of the ports, adapters, drivers,
// controller information and drive/volume population of a simulated system
// (schema: docs/scenarios.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qxsim/system.h"

namespace qx::sim {

// Replaces the system's contents with the scenario. On a bad document the
// system is left as it was and `error` (when given) receives one line naming
// the file, line, column and field: "f.json:12:17: ports[1].drives[3].state:
// unknown drive state \"onlien\"". Never throws.
bool LoadScenarioText(System& sys, std::string_view text, std::string_view fileName, std::string* error);
// Reads only a regular file of at most kMaxScenarioFileSize bytes; anything
// else (a directory, a device, a FIFO, a larger file) is refused by name.
bool LoadScenarioFile(System& sys, const std::string& path, std::string* error);
// A scenario describes a few ports; 16 MiB is far above any real one and
// keeps a wrong name from filling memory.
inline constexpr uintmax_t kMaxScenarioFileSize = 16u << 20;

// The built-in scenario the default system starts from.
std::string_view DefaultScenarioText();
inline constexpr const char* kDefaultScenarioName = "<built-in default scenario>";

}  // namespace qx::sim
