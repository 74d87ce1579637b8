// The one system object: controller table, library flags and parameters.
#pragma once

#include <cstdint>

#include "common/flags.h"
#include "quorix/quorix.h"
#include "registry/ctrl.h"

namespace qx {

struct CQXSystem {
    plat::Handle m_mutex;             // system mutex
    uint8_t m_oobFlag;                // settings key OOB
    uint8_t m_native64;               // native architecture is 6 or 9
    char m_libPath[1024];             // settings key LIBPATH, stored only
    uint32_t m_count;
    CQXCtrl m_ctrl[QX_MAX_CTRL_TABLE];
    uint32_t m_initialized;
    QX_LIB_PARAMS m_libParams;
    uint8_t m_suspended;
    uint8_t g_extSettingsEnabled;     // enables the extended settings keys
};

extern CQXSystem g_system;

void CQXSystem_AddCtrl(CQXSystem* s, const CQXCtrl* record);
void CQXSystem_RemoveCtrl(CQXSystem* s, uint32_t ctrlId);
CQXCtrl* CQXSystem_GetCtrl(CQXSystem* s, uint32_t ctrlId);
CQXCtrl* CQXSystem_GetCtrlByPosition(CQXSystem* s, uint8_t position);
inline uint32_t CQXSystem_GetCount(const CQXSystem* s) { return s->m_count; }
inline void CQXSystem_SetCount(CQXSystem* s, uint32_t n) { s->m_count = n; }
inline uint32_t CQXSystem_GetInitialized(const CQXSystem* s) { return LoadFlag(s->m_initialized); }
inline void CQXSystem_SetInitialized(CQXSystem* s, uint32_t v) { StoreFlag(s->m_initialized, v); }
void CQXSystem_GetLibParam(CQXSystem* s, QX_LIB_PARAMS* out);
void QX_CQXSystem_SetLibParam(CQXSystem* s, const QX_LIB_PARAMS* in);
inline uint8_t CQXSystem_GetSuspended(const CQXSystem* s) { return LoadFlag(s->m_suspended); }
void CQXSystem_SuspendQuorix(CQXSystem* s, uint8_t value);
void QX_CQXSystem_CleanUp(CQXSystem* s);

}  // namespace qx
