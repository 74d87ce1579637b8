// What an open handle of the system is, shared by the files that serve calls
// on one: a port device or (later) a host disk, checked by its magic so that
// a stray pointer is refused instead of followed.
#pragma once

#include <cstdint>

#include "qxsim/system.h"

namespace qx::sim {

inline constexpr uint32_t kHandleMagic = 0x51585348;  // "QXSH"

struct System::Handle {
    enum class Kind { ScsiPort, HostDisk };
    uint32_t magic = kHandleMagic;
    Kind kind = Kind::ScsiPort;
    uint32_t index = 0;
};

}  // namespace qx::sim
