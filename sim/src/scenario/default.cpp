/*
 * Fills the system from the default scenario text, handing back the loader's result.
 */
#include "qxsim/default_system.h"
#include "qxsim/scenario.h"

namespace qx::sim {

bool BuildDefaultSystem(System& sys, std::string* error) {
    return LoadScenarioText(sys, DefaultScenarioText(), kDefaultScenarioName, error);
}

}  // namespace qx::sim
