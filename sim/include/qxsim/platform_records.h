// Convenience views over what the platform layer recorded: sleeps and
// priority changes made by the code under test.
#pragma once

#include <cstdint>
#include <vector>

#include "qxplat/testing.h"

namespace qx::sim {

inline std::vector<uint32_t> SleptMs() {
    std::vector<uint32_t> out;
    for (const auto& s : plat::testing::Sleeps()) out.push_back(s.ms);
    return out;
}

inline std::vector<uint32_t> PrioritySets(plat::testing::PriorityRecord::Kind kind) {
    std::vector<uint32_t> out;
    for (const auto& p : plat::testing::PriorityChanges())
        if (p.kind == kind) out.push_back(p.value);
    return out;
}
inline std::vector<uint32_t> ThreadPrioritySets() { return PrioritySets(plat::testing::PriorityRecord::Thread); }
inline std::vector<uint32_t> PriorityClassSets() { return PrioritySets(plat::testing::PriorityRecord::Class); }

inline void ClearPlatformRecords() {
    plat::testing::ClearSleeps();
    plat::testing::ClearPriorityChanges();
}

}  // namespace qx::sim
