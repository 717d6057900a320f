#pragma once
#include <string>

#include "sim/sim_device.h"

namespace sim {

// Named fault scenarios for the simulated device on real ports.
// Adds the rules of each comma-separated name; false for an unknown name.
bool ApplyScenarios(const std::string& names, SimConfig& config);
std::string ScenarioNames();

}  // namespace sim
