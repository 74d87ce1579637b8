#include "events/aen_registration.h"

#include "diag/debug.h"
#include "transport/os.h"

namespace qx {

CAenRegistration gAenReg;

uint32_t QX_CAenRegistration_CleanUp(CAenRegistration* reg) {
    // No registration can exist yet: only the lock is owned here.
    if (reg->m_mutex == nullptr) return 0;
    uint32_t rv = QX_QXDestroyMutex(&reg->m_mutex);
    if (rv != 0) DebugLog(ERR, "%s: QX_QXDestroyMutex failed", "QX_CAenRegistration_CleanUp");
    return rv;
}

}  // namespace qx
