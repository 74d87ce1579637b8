#include "registry/ctrl.h"

#include "diag/debug.h"
#include "os/wrappers.h"
#include "registry/system.h"

namespace qx {

void CQXCtrl_Reset(CQXCtrl* c) {
    *c = CQXCtrl{};
    // Zero is not the free mark, so a merely zeroed entry would count as in use.
    c->ctrlId = kFreeCtrlId;
}

void CQXCtrl_CleanUp(CQXCtrl* c) {
    static const char* const fn = "CQXCtrl_CleanUp";
    c->ctrlId = kFreeCtrlId;
    c->inUse = 0;
    QX_QXCloseHandle(&c->hDevice);
    if (c->m_mutex != nullptr) {
        uint32_t rv = QX_QXDestroyMutex(&c->m_mutex);
        if (rv != 0) DebugLog(ERR, "%s: QX_QXDestroyMutex Failed (ctrl mutex) 0x%x", fn, rv);
    }
    if (g_system.m_oobFlag != 0 && c->m_oobMutex != nullptr) {
        uint32_t rv = QX_QXDestroyMutex(&c->m_oobMutex);
        if (rv != 0) DebugLog(ERR, "%s: QX_QXDestroyMutex Failed (oobMutex) 0x%x", fn, rv);
    }
}

plat::Handle QX_GetCtrlHandle(uint32_t ctrlId) {
    CQXCtrl* c = CQXSystem_GetCtrl(&g_system, ctrlId);
    DebugLog(INFO, "%s: pCtrl is %p", "QX_GetCtrlHandle", static_cast<void*>(c));
    // An unregistered number and a failed table lock both end here as null.
    return c != nullptr ? c->hDevice : nullptr;
}

}  // namespace qx
