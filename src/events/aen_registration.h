// Event registrations. Initialisation creates the registration lock and
// clean-up removes every registration.
#pragma once

#include <cstdint>

#include "qxplat/platform.h"

namespace qx {

struct CAenRegistration {
    plat::Handle m_mutex;   // taken before any controller lock
};

extern CAenRegistration gAenReg;

uint32_t QX_CAenRegistration_CleanUp(CAenRegistration* reg);

}  // namespace qx
