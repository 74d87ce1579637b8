#include "registry/system.h"

#include <cstring>

#include "common/lock.h"
#include "diag/debug.h"
#include "os/wrappers.h"

namespace qx {

CQXSystem g_system;

namespace {

// The system mutex guards one table operation at a time; the operation
// names itself in the lock's log lines. A failed wait is logged and the
// operation goes on unlocked, as callers expect.
uint32_t AcquireSystem(plat::Handle* mutex, const char* fn) {
    const uint32_t rv = QX_QXAcquireMutex(mutex);
    if (rv != 0) {
        DebugLog(ERR, "%s: QX_QXAcquireMutex Failed 0x%x", fn, rv);
        return rv;
    }
    DebugLog(INFO, "%s: CQXSystem mutex acquired", fn);
    return 0;
}

uint32_t ReleaseSystem(plat::Handle* mutex, const char* fn) {
    const uint32_t rv = QX_QXReleaseMutex(mutex);
    if (rv != 0) {
        DebugLog(ERR, "%s: QX_QXReleaseMutex Failed 0x%x", fn, rv);
        return rv;
    }
    DebugLog(INFO, "%s: CQXSystem mutex released", fn);
    return 0;
}

ScopedLock LockSystem(CQXSystem* s, const char* fn) { return ScopedLock(s->m_mutex, AcquireSystem, ReleaseSystem, fn); }

// Walks the entries in use, in index order, stopping after m_count of them.
CQXCtrl* FindLocked(CQXSystem* s, uint32_t ctrlId) {
    // Counting entries in use lets the walk step over free ones: with m_count 2 and entries 0 and
    // 2 in use, it passes entry 1 and ends after entry 2.
    uint32_t seen = 0;
    for (uint32_t i = 0; i < QX_MAX_CTRL_TABLE && seen < s->m_count; ++i) {
        CQXCtrl* c = &s->m_ctrl[i];
        if (c->ctrlId == kFreeCtrlId) continue;
        ++seen;
        if (c->ctrlId == ctrlId) return c;
    }
    return nullptr;
}

}  // namespace

void CQXSystem_AddCtrl(CQXSystem* s, const CQXCtrl* record) {
    static const char* const fn = "CQXSystem_AddCtrl";
    if (record == nullptr) {
        DebugLog(ERR, "%s: pCtrl is NULL", fn);
        return;
    }
    if (s->m_count >= QX_MAX_CTRL_TABLE) {
        DebugLog(ERR, "%s: controller table full (m_count 0x%x)", fn, s->m_count);
        return;
    }
    {
        ScopedLock lock = LockSystem(s, fn);
        bool present = false;
        for (uint32_t i = 0; i < s->m_count; ++i) {
            if (s->m_ctrl[i].ctrlId == record->ctrlId) {
                present = true;
                break;
            }
        }
        if (!present) {
            s->m_ctrl[s->m_count] = *record;
            ++s->m_count;
        }
    }
    DebugLog(INFO, "%s: m_count = 0x%x", fn, s->m_count);
}

void CQXSystem_RemoveCtrl(CQXSystem* s, uint32_t ctrlId) {
    ScopedLock lock = LockSystem(s, "CQXSystem_RemoveCtrl");
    CQXCtrl* c = FindLocked(s, ctrlId);
    if (c != nullptr) {
        CQXCtrl_CleanUp(c);
        --s->m_count;
    }
}

CQXCtrl* CQXSystem_GetCtrl(CQXSystem* s, uint32_t ctrlId) {
    ScopedLock lock = LockSystem(s, "CQXSystem_GetCtrl");
    if (!lock.held()) return nullptr;
    return FindLocked(s, ctrlId);
}

CQXCtrl* CQXSystem_GetCtrlByPosition(CQXSystem* s, uint8_t position) {
    ScopedLock lock = LockSystem(s, "CQXSystem_GetCtrlByPosition");
    if (!lock.held()) return nullptr;
    if (position >= s->m_count || position >= QX_MAX_CTRL_TABLE) return nullptr;
    return &s->m_ctrl[position];
}

// Under the system mutex like the set, so that a reader never gets a block
// half old and half new.
void CQXSystem_GetLibParam(CQXSystem* s, QX_LIB_PARAMS* out) {
    if (out == nullptr) return;
    ScopedLock lock = LockSystem(s, "CQXSystem_GetLibParam");
    std::memcpy(out, &s->m_libParams, sizeof(QX_LIB_PARAMS));
}

void QX_CQXSystem_SetLibParam(CQXSystem* s, const QX_LIB_PARAMS* in) {
    ScopedLock lock = LockSystem(s, "QX_CQXSystem_SetLibParam");
    if (in != nullptr) std::memcpy(&s->m_libParams, in, sizeof(QX_LIB_PARAMS));
}

void CQXSystem_SuspendQuorix(CQXSystem* s, uint8_t value) {
    ScopedLock lock = LockSystem(s, "CQXSystem_SuspendQuorix");
    StoreFlag(s->m_suspended, value);
}

void QX_CQXSystem_CleanUp(CQXSystem* s) {
    static const char* const fn = "QX_CQXSystem_CleanUp";
    {
        ScopedLock lock = LockSystem(s, fn);
        uint32_t seen = 0;
        for (uint32_t i = 0; i < QX_MAX_CTRL_TABLE && seen < s->m_count; ++i) {
            CQXCtrl* c = &s->m_ctrl[i];
            if (c->ctrlId == kFreeCtrlId) continue;
            ++seen;
            CQXCtrl_CleanUp(c);
        }
    }
    if (s->m_mutex != nullptr) {
        uint32_t rv = QX_QXDestroyMutex(&s->m_mutex);
        if (rv != 0) DebugLog(ERR, "%s: QX_QXDestroyMutex Failed 0x%x", fn, rv);
    }
}

}  // namespace qx
