#include "entry/dispatch.h"

#include "common/buffer.h"
#include "common/lock.h"
#include "diag/debug.h"
#include "os/wrappers.h"
#include "registry/system.h"
#include "topology/topology.h"
#include "transport/dcmd.h"

namespace qx {

namespace {

constexpr const char* kFn = "ProcessLibCommand";

// The reserved type serves nothing, yet this one code of it passes the
// suspended gate.
constexpr uint8_t kReservedOpenWhileSuspended = 3;

// System packets carry no controller. Of the reserved type only command 0 names one; it is looked
// up and locked like the others before Dispatch refuses the type.
bool NeedsController(const QX_CMD_PACKET* p) {
    if (p->cmdType == QX_SYSTEM_CMD_TYPE) return false;
    if (p->cmdType == QX_RESERVED_CMD_TYPE && p->cmd != 0) return false;
    return true;
}

bool PassesInitGate(const QX_CMD_PACKET* p) {
    if (p->cmdType == QX_SYSTEM_CMD_TYPE && (p->cmd == QX_SYS_INIT_LIB || p->cmd == QX_SYS_GET_LIB_VERSION))
        return true;
    if (p->cmdType == QX_RESERVED_CMD_TYPE) return true;
    return p->cmd == QX_SYS_GET_HEALTH;  // the code of system health, whatever the type
}

bool PassesSuspendedGate(const QX_CMD_PACKET* p) {
    if (p->cmdType == QX_SYSTEM_CMD_TYPE)
        return p->cmd == QX_SYS_INIT_LIB || p->cmd == QX_SYS_GET_VERSION_SHORT || p->cmd == QX_SYS_CLEANUP;
    return p->cmdType == QX_RESERVED_CMD_TYPE && p->cmd == kReservedOpenWhileSuspended;
}

uint32_t Exit(const QX_CMD_PACKET* p, uint32_t rv) {
    DebugLog(LEVEL1, "%s: Exit: cmdType = 0x%X, cmd = 0x%X, retVal = 0x%X", kFn, p->cmdType, p->cmd, rv);
    return rv;
}

// QX_CTRL_GET_TOPOLOGY, run here under the controller lock: the working
// object lives for this one call.
uint32_t GetTopology(QX_CMD_PACKET* p, ScopedLock& lock) {
    if (p->pData == nullptr && p->dataSize != 0) {  // a null with size 0 asks the size
        (void)lock.Release();
        return Exit(p, QX_ERR_NULL_DATA_PTR);
    }
    constexpr size_t kSize = sizeof(CTopologyDiscovery) > kTopoObjectSize ? sizeof(CTopologyDiscovery) : kTopoObjectSize;
    // The object, and every buffer it holds, goes when this call returns.
    Buffer object(kSize);
    CTopologyDiscovery* t = object.Make<CTopologyDiscovery>();
    if (t == nullptr) {
        DebugLog(ERR, "%s: [topoDiscover] Memory allocation failed", kFn);
        (void)lock.Release();
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    uint32_t rv = CTopologyDiscovery_ctor_with_plcp(t, p);
    if (rv != 0) {
        DebugLog(LEVEL1, "%s Exit cmdType = 0x%x, cmd = 0x%x, retVal = 0x%x", kFn, p->cmdType, p->cmd, rv);
        (void)lock.Release();
        return rv;
    }
    rv = CTopologyDiscovery_GetTopologyInfo(t, p);
    (void)lock.Release();
    DebugLog(LEVEL1, "%s: Exit cmdType = 0x%x, cmd = 0x%x, retVal = 0x%x", kFn, p->cmdType, p->cmd, rv);
    return rv;
}

}  // namespace

uint32_t QX_HandlerNotAvailable(QX_CMD_PACKET* packet) {
    DebugLog(WARN, "%s: cmdType 0x%x cmd 0x%x is not available in this build", "QX_HandlerNotAvailable",
             packet->cmdType, packet->cmd);
    return QX_ERR_INVALID_CMD;
}

uint32_t QX_ValidateInput(const QX_CMD_PACKET* packet) {
    if (!NeedsController(packet)) return 0;
    if (CQXSystem_GetCtrl(&g_system, packet->ctrlId) == nullptr) return QX_ERR_INVALID_CTRL;
    DebugLog(INFO, "%s: Controller Found [ctrlId] 0x%x", "QX_ValidateInput", packet->ctrlId);
    return 0;
}

static uint32_t Dispatch(QX_CMD_PACKET* p) {
    const bool initialised = CQXSystem_GetInitialized(&g_system) != 0;
    if (!initialised && !PassesInitGate(p)) return QX_ERR_LIB_NOT_READY;
    if (initialised && LoadFlag(g_system.m_oobFlag) != 0 && CQXSystem_GetSuspended(&g_system) != 0 &&
        !PassesSuspendedGate(p))
        return QX_ERR_LIB_SUSPENDED;
    if (initialised) DebugLog(LEVEL1, "%s: Entry cmdType = 0x%X, cmd = 0x%X", kFn, p->cmdType, p->cmd);

    uint32_t rv = QX_ValidateInput(p);
    if (rv != 0) return rv;

    // Held from here until every return path.
    ScopedLock lock;
    if (NeedsController(p)) {
        CQXCtrl* c = CQXSystem_GetCtrl(&g_system, p->ctrlId);
        if (c == nullptr) return QX_ERR_LIB_NOT_READY;
        DebugLog(INFO, "%s: Trying to acquire ctrl 0x%x mutex", kFn, p->ctrlId);
        lock = LockMutex(CQXCtrl_GetMutex(c));
        if (!lock) {
            DebugLog(ERR, "%s: [CQXCtrl_GetMutex] QX_QXAcquireMutex Failed 0x%x", kFn, lock.status());
            return lock.status();
        }
        DebugLog(INFO, "%s: ctrl 0x%x mutex acquired", kFn, p->ctrlId);
    }

    if (p->cmdType >= QX_RESERVED_CMD_TYPE) return QX_ERR_INVALID_CMD;

    const RouteTable* table = RoutesFor(p->cmdType);
    const Route* row = (table != nullptr && p->cmd < table->count) ? &table->rows[p->cmd] : nullptr;
    if (row == nullptr || row->handler == nullptr) {
        DebugLog(ERR, table->defaultHitFormat, kFn, p->cmd);
        if (p->cmdType == QX_SYSTEM_CMD_TYPE) return QX_ERR_INVALID_CMD;
        rv = lock.Release();
        if (rv != 0) {
            DebugLog(ERR, "%s: QX_QXReleaseMutex Failed 0x%x", kFn, rv);
            return rv;
        }
        DebugLog(LEVEL1, "%s: Exit retVal 0x%x", kFn, QX_ERR_INVALID_CMD);
        return QX_ERR_INVALID_CMD;
    }

    if (p->cmdType == QX_CTRL_CMD_TYPE && p->cmd == QX_CTRL_GET_TOPOLOGY) return GetTopology(p, lock);
    if (p->cmdType == QX_CTRL_CMD_TYPE && p->cmd == QX_CTRL_RESERVED_24) {
        (void)lock.Release();
        return Exit(p, QX_ERR_INVALID_CMD);
    }
    if (row->minSize != 0 && p->dataSize < row->minSize) {
        (void)lock.Release();
        return Exit(p, QX_ERR_INCORRECT_DATA_SIZE);
    }
    if (row->needData && p->pData == nullptr) {
        (void)lock.Release();
        return Exit(p, QX_ERR_NULL_DATA_PTR);
    }
    if (row->writeByte16 != 0) p->cmdParam.u8[0] = row->writeByte16;
    if (p->cmdType == QX_SYSTEM_CMD_TYPE && p->cmd == QX_SYS_INIT_LIB) StoreFlag(extSupport, p->extSupport);

    rv = row->handler(p);
    (void)lock.Release();
    if (p->cmdType == QX_SYSTEM_CMD_TYPE && p->cmd == QX_SYS_CLEANUP) return rv;
    return Exit(p, rv);
}

}  // namespace qx

extern "C" QX_API uint32_t ProcessLibCommand(QX_CMD_PACKET* packet) {
    if (packet == nullptr) return QX_ERR_NULL_DATA_PTR;
    return qx::Dispatch(packet);
}
