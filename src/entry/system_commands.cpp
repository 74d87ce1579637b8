#include "entry/system_commands.h"

#include <cstring>

#include "common/buffer.h"
#include "common/bytes.h"
#include "common/text.h"
#include "diag/debug.h"
#include "events/aen_registration.h"
#include "os/wrappers.h"
#include "registry/system.h"
#include "transport/dcmd.h"
#include "transport/discovery.h"

namespace qx {

namespace {

constexpr QX_VERSION_SHORT kVersionShort = {{'0', '6', '-'}, {'0', '7'}};
constexpr char Digit(unsigned v, unsigned place) { return static_cast<char>('0' + v / place % 10); }
static_assert(QX_VERSION_MAJOR < 100 && QX_VERSION_MINOR < 100 && QX_VERSION_PATCH < 100 && QX_VERSION_TWEAK < 100,
              "each version field holds two digits");
// "07." "38" "06." "01" for 7.38.6.1; the last three fields stay zero.
constexpr QX_LIB_VERSION kLibVersion = {{{Digit(QX_VERSION_MAJOR, 10), Digit(QX_VERSION_MAJOR, 1), '.'},
                                         {Digit(QX_VERSION_MINOR, 10), Digit(QX_VERSION_MINOR, 1)},
                                         {Digit(QX_VERSION_PATCH, 10), Digit(QX_VERSION_PATCH, 1), '.'},
                                         {Digit(QX_VERSION_TWEAK, 10), Digit(QX_VERSION_TWEAK, 1)},
                                         {'0', '0', '.'},
                                         {'0', '0'},
                                         {'0', '0'}}};

// A text field of a record: at most `width` bytes, never past the record.
void FieldText(const uint8_t* rec, size_t recSize, size_t off, size_t width, char* out, size_t outSize) {
    size_t n = 0;
    while (n < width && off + n < recSize && n + 1 < outSize && rec[off + n] != 0) {
        out[n] = static_cast<char>(rec[off + n]);
        ++n;
    }
    out[n] = '\0';
}

uint32_t CreateOnce(plat::Handle* m) {
    if (*m != nullptr) return 0;
    return QX_QXInitMutex(m);
}

}  // namespace

uint32_t QX_PrintVersions() {
    static const char* const fn = "QX_PrintVersions";
    char f[7][4];
    for (int i = 0; i < 7; ++i) {
        std::memcpy(f[i], kLibVersion.field[i], 3);
        f[i][3] = '\0';
    }
    DebugLog(INFO, "%s: Library version : %s%s%s%s%s%s%s", fn, f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
    if (CQXSystem_GetCount(&g_system) == 0) return 0;

    for (uint32_t pos = 0; pos < QX_MAX_CTRL_TABLE; ++pos) {
        CQXCtrl* c = CQXSystem_GetCtrlByPosition(&g_system, static_cast<uint8_t>(pos));
        if (c == nullptr) break;
        const uint32_t id = c->ctrlId;

        uint8_t drv[QX_DRIVER_INFO_SIZE] = {};
        QX_CMD_PACKET dp;
        std::memset(&dp, 0, sizeof dp);
        dp.cmdType = QX_CTRL_CMD_TYPE;
        dp.cmd = QX_CTRL_GET_DRIVER_INFO;
        dp.ctrlId = id;
        dp.dataSize = sizeof drv;
        dp.pData = drv;
        (void)QX_GetDriverInfo(&dp);
        char osName[17], osVer[13], drvName[21], drvVer[53];
        FieldText(drv, sizeof drv, 12, 16, osName, sizeof osName);
        FieldText(drv, sizeof drv, 28, 12, osVer, sizeof osVer);
        FieldText(drv, sizeof drv, 40, 20, drvName, sizeof drvName);
        FieldText(drv, sizeof drv, 60, sizeof drv - 60, drvVer, sizeof drvVer);
        DebugLog(INFO, "%s: OS Name : %s   OS Version : %s", fn, osName, osVer);
        DebugLog(INFO, "%s: Driver Name : %s   Driver Version : %s", fn, drvName, drvVer);

        Buffer info(QX_CTRL_INFO_SIZE);
        uint32_t rv = info ? QX_GetCtrlInfoFunc(id, info.get()) : QX_ERR_MEMORY_ALLOC_FAILED;
        if (rv != 0) {
            DebugLog(ERR, "%s: QX_GetCtrlInfoFunc failed, retVal = 0x%x", fn, rv);
            continue;
        }
        const ByteView v = info.View();
        DebugLog(INFO, "%s: Controller Id = 0x%x, supportEnclEnumeration = 0x%x", fn, id, (v.u32(1504) >> 21) & 1u);
        const uint32_t components = v.u32(180);
        for (uint32_t i = 0; i < components && i < 8; ++i) {
            const size_t e = 184 + size_t{i} * 72;
            char name[9], version[33];
            FieldText(info.bytes(), QX_CTRL_INFO_SIZE, e, 8, name, sizeof name);
            FieldText(info.bytes(), QX_CTRL_INFO_SIZE, e + 8, 32, version, sizeof version);
            DebugLog(INFO, "%s: ImageComponent[0x%x] => Name : %.8s   Version : %.32s", fn, i, name, version);
        }
    }
    return 0;
}

uint32_t QX_InitLib(QX_CMD_PACKET* p) {
    static const char* const fn = "QX_InitLib";
    // The controller list is always written whole: refuse what cannot hold it.
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    if (p->dataSize < QX_CTRL_LIST_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    auto* list = static_cast<QX_CTRL_LIST*>(p->pData);
    std::memset(list, 0, QX_CTRL_LIST_SIZE);

    if (CQXSystem_GetInitialized(&g_system) != 0) {
        QX_FillCtrlList(list);
        return 0;
    }

    uint32_t rv = CQXDebug_Init(&g_debug);
    if (rv != 0) return rv;
    CQXDebug_SetDisableLog(&g_debug, p->cmdParam.u8[0]);
    DebugLog(LEVEL1, "%s: Entry", fn);

    rv = QX_CAenRegistration_GetMutex(&gAenReg);
    if (rv != 0) {
        DebugLog(ERR, "%s: gAenReg InitMutex Failed Return Value 0x%x!! ", fn, rv);
        return rv;
    }
    rv = CreateOnce(&g_system.m_mutex);
    if (rv != 0) {
        DebugLog(ERR, "%s: InitMutex Failed Return Value 0x%x!! ", fn, rv);
        return rv;
    }

    QX_LIB_PARAMS params;
    std::memset(&params, 0, sizeof params);
    params.debugLevel = CQXDebug_GetDebugLevel(&g_debug);
    params.flags = CQXDebug_GetAppendLog(&g_debug) == 0 ? QX_LIB_PARAM_FLAG_OVERWRITE : 0;
    CopyText(params.logDir, sizeof params.logDir, CQXDebug_GetDebugDir(&g_debug));
    params.disableLog = p->cmdParam.u8[0];
    QX_CQXSystem_SetLibParam(&g_system, &params);

    rv = QX_OSSpecificInitialize();
    if (rv != 0) {
        DebugLog(ERR, "%s: QX_OSSpecificInitialize Failed Return Value 0x%x!! ", fn, rv);
        return rv;
    }
    rv = plat::PrepareDevices();
    if (rv != 0) {
        DebugLog(ERR, "%s: device preparation failed 0x%x", fn, rv);
        plat::ComUninitialize();
        return rv;
    }

    std::memset(list, 0, QX_CTRL_LIST_SIZE);
    const uint32_t hwr = QX_DiscoverCtrl(list, kClassHardwareRaid);
    if (hwr != 0) DebugLog(ERR, "%s: HWR QX_DiscoverCtrl failed!! rval = 0x%X", fn, hwr);
    // Out of memory, the second pass would fail the same way or, worse,
    // register controllers the first pass could not.
    uint32_t swr = hwr;
    if (hwr != QX_ERR_MEMORY_ALLOC_FAILED) {
        swr = QX_DiscoverCtrl(list, kClassSoftwareRaid);
        if (swr != 0) DebugLog(ERR, "%s: SWR QX_DiscoverCtrl failed!! rval = 0x%X", fn, swr);
    }
    // A pass that ran out of memory found controllers it could not
    // describe: nothing it registered may stay, or the session would run with
    // missing or renumbered controllers, or without their capability flags.
    const bool outOfMemory = hwr == QX_ERR_MEMORY_ALLOC_FAILED || swr == QX_ERR_MEMORY_ALLOC_FAILED;
    if (outOfMemory || (hwr != 0 && swr != 0)) {
        // Close what the passes left open so a repeated initialise starts
        // from an empty table.
        QX_CQXSystem_CleanUp(&g_system);
        g_system.m_count = 0;
        rv = CreateOnce(&g_system.m_mutex);
        plat::ComUninitialize();
        std::memset(list, 0, QX_CTRL_LIST_SIZE);
        return outOfMemory ? QX_ERR_MEMORY_ALLOC_FAILED : hwr;
    }
    // A failed pass may have stopped before listing what it registered.
    if (hwr != 0 || swr != 0) QX_FillCtrlList(list);

    CQXSystem_SetInitialized(&g_system, 1);
    QX_PrintVersions();
    DebugLog(LEVEL1, "%s: Exit cmdStatus 0x%x", fn, 0u);
    return 0;
}

uint32_t QX_GetVersionShort(QX_CMD_PACKET* p) {
    if (p->pData != nullptr) std::memcpy(p->pData, &kVersionShort, sizeof kVersionShort);
    return 0;
}

uint32_t QX_GetLibVersion(QX_CMD_PACKET* p) {
    if (p->pData != nullptr) std::memcpy(p->pData, &kLibVersion, sizeof kLibVersion);
    return 0;
}

uint32_t QX_GetLibParams(QX_CMD_PACKET* p) {
    if (p->dataSize < QX_LIB_PARAMS_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    if (p->pData == nullptr) return 0;
    CQXSystem_GetLibParam(&g_system, static_cast<QX_LIB_PARAMS*>(p->pData));
    return 0;
}

uint32_t QX_SetLibParams(QX_CMD_PACKET* p) {
    if (p->dataSize < QX_LIB_PARAMS_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    QX_LIB_PARAMS b;
    std::memcpy(&b, p->pData, sizeof b);
    // The directory is a caller's text: never read past its field.
    b.logDir[sizeof b.logDir - 1] = '\0';

    const uint8_t oldLevel = CQXDebug_GetDebugLevel(&g_debug);
    const uint8_t oldOverwrite = CQXDebug_GetAppendLog(&g_debug) == 0 ? 1 : 0;

    uint32_t rv = CQXDebug_SetDebugLevel(&g_debug, b.debugLevel);
    if (rv != 0) return rv;
    rv = CQXDebug_SetOverwrite(&g_debug, b.flags & QX_LIB_PARAM_FLAG_OVERWRITE);
    if (rv != 0) {
        (void)CQXDebug_SetDebugLevel(&g_debug, oldLevel);
        return rv;
    }
    rv = CQXDebug_SetDebugDir(&g_debug, b.logDir);
    if (rv != 0) {
        (void)CQXDebug_SetDebugLevel(&g_debug, oldLevel);
        (void)CQXDebug_SetOverwrite(&g_debug, oldOverwrite);
        return rv;
    }
    CQXDebug_SetDisableLog(&g_debug, b.disableLog);
    CQXDebug_SetOobPollInterval(&g_debug, b.oobPollInterval);
    CQXDebug_SetOobMaxWriteSize(&g_debug, b.oobMaxWriteSize);
    CQXDebug_SetOobMaxReadSize(&g_debug, b.oobMaxReadSize);
    CQXDebug_SetOobMaxReadWriteSize(&g_debug, b.oobMaxReadWriteSize);
    QX_CQXSystem_SetLibParam(&g_system, &b);
    return 0;
}

uint32_t QX_CleanUpLib(QX_CMD_PACKET*) {
    const bool initialised = CQXSystem_GetInitialized(&g_system) != 0;
    if (!QX_CAenRegistration_CleanUp(&gAenReg)) {
        // A delivery thread outlived its wait: the controller locks it may
        // still take are left open rather than closed under it.
        for (auto& c : g_system.m_ctrl)
            if (c.ctrlId != kFreeCtrlId && QX_CAenRegistration_CtrlInUse(c.ctrlId)) c.m_mutex = nullptr;
    }
    QX_CQXSystem_CleanUp(&g_system);
    (void)CQXDebug_DeInit(&g_debug);
    if (initialised) plat::ComUninitialize();
    // Every lock is gone now: later commands must meet the first gate, and a
    // new initialise must start from an empty table.
    g_system.m_count = 0;
    CQXSystem_SetInitialized(&g_system, 0);
    return 0;
}

void QX_ResetLibraryStateForTests() {
    QX_CMD_PACKET p{};
    (void)QX_CleanUpLib(&p);
    QX_CAenRegistration_ResetForTests(&gAenReg);
    CQXDebug_ResetForTests();
    std::memset(&g_system, 0, sizeof g_system);
    StoreFlag(extSupport, uint8_t{0});
}

}  // namespace qx
