// Routing tables. Each type lists the codes with a handler of their own (or
// none); every other code is the catalogue row of that code
// (commands/catalogue_rows.h), sent by the common handler, so a plain command
// is one catalogue row. The full tables, one row per code at the position of
// its code, are built and checked here at compile time. Rows of subsystems
// that are not part of this build yet answer QX_ERR_INVALID_CMD through
// QX_HandlerNotAvailable.
#include <array>
#include <iterator>

#include "commands/catalogue.h"
#include "commands/catalogue_rows.h"
#include "commands/flash.h"
#include "commands/passthrough.h"
#include "config/allowed_ops.h"
#include "config/arrays.h"
#include "config/health.h"
#include "enclosure/encl_control.h"
#include "enclosure/encl_status.h"
#include "quorix/quorix_records.h"
#include "entry/dispatch.h"
#include "entry/routes.h"
#include "entry/system_commands.h"
#include "events/aen_registration.h"
#include "host/os_drive_map.h"
#include "host/partitions.h"
#include "transport/dcmd.h"
#include "transport/discovery.h"

namespace qx {

namespace {

constexpr Handler NA = QX_HandlerNotAvailable;

// A code with a handler; .Min(), .NeedsData() and .WritesByte16() add the
// checks the dispatcher makes inline, .RunsRow() marks a handler that sends
// the catalogue row of its code.
constexpr Route Go(uint8_t cmd, Handler handler) { return Route{cmd, handler}; }
// A plain catalogue row: only the tables built below write these.
constexpr Route Cat(uint8_t cmd) { return Go(cmd, QX_CatalogueCommand).RunsRow(); }
// A code that exists in no subsystem: the default-hit line.
constexpr Route None(uint8_t cmd) { return Route{cmd, nullptr}; }

constexpr Route kSystemOwn[] = {
    Go(QX_SYS_INIT_LIB, QX_InitLib),
    Go(QX_SYS_REGISTER_AEN, QX_RegisterAenCmd).Min(QX_REG_AEN_OUTPUT_SIZE),
    Go(QX_SYS_UNREGISTER_AEN, QX_UnregisterAenCmd),
    Go(QX_SYS_GET_CTRL_LIST, QX_GetCtrlList),
    Go(QX_SYS_GET_VERSION_SHORT, QX_GetVersionShort).Min(sizeof(QX_VERSION_SHORT)),
    Go(QX_SYS_GET_HEALTH, QX_GetSystemHealth),
    Go(QX_SYS_GET_LIB_PARAMS, QX_GetLibParams),
    Go(QX_SYS_SET_LIB_PARAMS, QX_SetLibParams),
    Go(QX_SYS_GET_PARTITIONS, QX_GetPartitionInfo),
    Go(QX_SYS_CLEANUP, QX_CleanUpLib),
    None(QX_SYS_RESERVED_10),
    None(QX_SYS_RESERVED_11),
    Go(QX_SYS_GET_LIB_VERSION, QX_GetLibVersion).Min(sizeof(QX_LIB_VERSION)),
};

constexpr Route kCtrlOwn[] = {
    Go(QX_CTRL_GET_INFO, QX_GetCtrlInfo),
    Go(QX_CTRL_FLASH_FW, QX_FlashCtrlFirmware),
    Go(QX_CTRL_GET_ENCL_LIST, QX_CtrlGetEnclList).RunsRow(),
    Go(QX_CTRL_GET_TOPOLOGY, NA),  // run by the dispatcher
    Go(QX_CTRL_GET_PCI_INFO, QX_GetPCIInfo),
    Go(QX_CTRL_GET_LD_DISTRIBUTION, QX_GetLDDistribution),
    Go(QX_CTRL_GET_LD_LIST, QX_CtrlGetLdList).Min(QX_LD_LIST_SIZE),
    Go(QX_CTRL_GET_DRIVER_INFO, QX_GetDriverInfo),
    Go(QX_CTRL_GET_HEALTH, QX_GetCtrlHealth),
    Go(QX_CTRL_GET_PD_DISTRIBUTION, QX_GetPDDistribution).Min(QX_OS_DRIVE_MAP_SIZE).NeedsData(),
    Go(QX_CTRL_RUN_0112, QX_CtrlRun0112).RunsRow(),
    Go(QX_CTRL_GET_ALL_LD_ALLOWED_OPS, GetAllLDsAllowedOperation),
    Go(QX_CTRL_RESERVED_24, NA),  // answered by the dispatcher
    Go(QX_CTRL_GET_EXT_PD_DISTRIBUTION, QX_GetExtPDDistribution).Min(QX_EXT_PD_MAP_SIZE).NeedsData(),
};

constexpr Route kPdOwn[] = {
    Go(QX_PD_GET_INFO, QX_PdGetInfo).Min(QX_PD_INFO_SIZE),
    Go(QX_PD_SET_STATE_24, QX_PdSetState).WritesByte16(24),
    Go(QX_PD_SET_STATE_16, QX_PdSetState).WritesByte16(16),
    Go(QX_PD_SEND_0404, QX_PdSend0404),
    Go(QX_PD_SEND_0404_DATA, QX_PdSend0404Data),
    Go(QX_PD_GET_SPARE, GetSpareRecordOfPd),
    Go(QX_PD_GET_LDS, QX_GetLDOfPD).Min(QX_LD_OF_PD_LIST_SIZE).NeedsData(),
    Go(QX_PD_SET_STATE, QX_PdSetState).RunsRow(),
    Go(QX_PD_GET_ALLOWED_OPS, QX_GetPDAllowedOperation),
    Go(QX_PD_SEND_0404_RAW, QX_PdSend0404Raw),
};

constexpr Route kLdOwn[] = {
    Go(QX_LD_GET_INFO, QX_LdGetInfo).Min(QX_LD_INFO_SIZE),
    Go(QX_LD_RUN_0309, QX_LdRun0309).RunsRow(),
    Go(QX_LD_GET_PDS, QX_GetPdsOfLd).Min(QX_PD_OF_LD_LIST_SIZE).NeedsData(),
    Go(QX_LD_GET_ALLOWED_OPS, GetLDAllowedOperation),
};

constexpr Route kConfigOwn[] = {
    Go(QX_CFG_SET_CONFIG, QX_CfgSetConfig).RunsRow(),
    Go(QX_CFG_RUN_0403, QX_CfgRun0403).RunsRow(),
    Go(QX_CFG_IMPORT_FOREIGN, ImportForeignConfig),
    Go(QX_CFG_GET_ARRAY_INFO, QX_GetArrayInfo).Min(QX_ARRAY_INFO_SIZE).NeedsData(),
    Go(QX_CFG_GET_ALLOWED_OPS, GetConfigAllowedOperation),
};

constexpr Route kPassthruOwn[] = {
    // STP, NVMe and two-wire test the pointer before the size: their handlers do.
    Go(QX_PT_SCSI, QX_PassthruScsi).Min(QX_DCDB_REQUEST_SIZE).NeedsData(),
    Go(QX_PT_SMP, QX_PassthruSmp).Min(QX_SMP_REQUEST_SIZE).NeedsData(),
    Go(QX_PT_STP, QX_PassthruStp),
    Go(QX_PT_DCMD, QX_PassthruDcmd).NeedsData(),
    Go(QX_PT_NVME, QX_PassthruNvme),
    Go(QX_PT_SMP_EXT, QX_PassthruSmpExt).Min(QX_SMP_REQUEST_SIZE).NeedsData(),
    Go(QX_PT_ISTWI, QX_SendISTWIReadWritePassthru),
};

constexpr Route kEventOwn[] = {
    Go(QX_EVT_GET_SEQ_INFO, QX_EvtGetSeqInfo),
    Go(QX_EVT_GET_EVENTS, QX_EvtGetEvents),
    Go(QX_EVT_RUN_0104_2, QX_EvtRun0104_2),
};

constexpr Route kEnclOwn[] = {
    Go(QX_ENCL_GET_CONFIG, QX_GetEnclConfig),
    Go(QX_ENCL_GET_STATUS, QX_GetEnclStatus),
    Go(QX_ENCL_SET_ELEMENT, QX_SetEnclElement),
    Go(QX_ENCL_SHUTDOWN, QX_ShutdownEncl),
    Go(QX_ENCL_GET_STATUS_EX, QX_GetEnclStatusEx),
    Go(QX_ENCL_GET_ELEMENT, GetEnclElement),
};

// Each type's full table, one row per code: its own row, or else the
// catalogue row of that code sent by the common handler, or else a row that
// the checks below refuse.
constexpr uint8_t kNoRow = 0xFF;

template <size_t N>
constexpr std::array<Route, N> Complete(uint8_t type, const Route* own, size_t ownCount) {
    std::array<Route, N> rows{};
    for (size_t i = 0; i < N; ++i) {
        const uint8_t cmd = static_cast<uint8_t>(i);
        size_t found = 0;
        for (size_t k = 0; k < ownCount; ++k) {
            if (own[k].cmd != cmd) continue;
            rows[i] = own[k];
            ++found;
        }
        if (found == 0 && catalogue::Describes(type, cmd)) {
            rows[i] = Cat(cmd);
            found = 1;
        }
        if (found != 1) rows[i] = Route{kNoRow};
    }
    return rows;
}

template <size_t N, size_t M>
constexpr std::array<Route, N> Complete(uint8_t type, const Route (&own)[M]) {
    return Complete<N>(type, own, M);
}

// Every own row names a code of its type.
template <size_t M>
constexpr bool OwnRowsFit(const Route (&own)[M], size_t count) {
    for (const Route& r : own)
        if (r.cmd >= count) return false;
    return true;
}
static_assert(OwnRowsFit(kSystemOwn, QX_SYSTEM_CMD_COUNT) && OwnRowsFit(kCtrlOwn, QX_CTRL_CMD_COUNT) &&
                  OwnRowsFit(kPdOwn, QX_PD_CMD_COUNT) && OwnRowsFit(kLdOwn, QX_LD_CMD_COUNT) &&
                  OwnRowsFit(kConfigOwn, QX_CONFIG_CMD_COUNT) && OwnRowsFit(kPassthruOwn, QX_PASSTHRU_CMD_COUNT) &&
                  OwnRowsFit(kEventOwn, QX_EVENT_CMD_COUNT) && OwnRowsFit(kEnclOwn, QX_ENCL_CMD_COUNT),
              "a row for a code past the end of its type");

constexpr auto kSystem = Complete<QX_SYSTEM_CMD_COUNT>(QX_SYSTEM_CMD_TYPE, kSystemOwn);
constexpr auto kCtrl = Complete<QX_CTRL_CMD_COUNT>(QX_CTRL_CMD_TYPE, kCtrlOwn);
constexpr auto kPd = Complete<QX_PD_CMD_COUNT>(QX_PD_CMD_TYPE, kPdOwn);
constexpr auto kLd = Complete<QX_LD_CMD_COUNT>(QX_LD_CMD_TYPE, kLdOwn);
constexpr auto kConfig = Complete<QX_CONFIG_CMD_COUNT>(QX_CONFIG_CMD_TYPE, kConfigOwn);
constexpr auto kBbu = Complete<QX_BBU_CMD_COUNT>(QX_BBU_CMD_TYPE, nullptr, 0);  // every code a catalogue row
constexpr auto kPassthru = Complete<QX_PASSTHRU_CMD_COUNT>(QX_PASSTHRU_CMD_TYPE, kPassthruOwn);
constexpr auto kEvent = Complete<QX_EVENT_CMD_COUNT>(QX_EVENT_CMD_TYPE, kEventOwn);
constexpr auto kEncl = Complete<QX_ENCL_CMD_COUNT>(QX_ENCL_CMD_TYPE, kEnclOwn);

template <size_t N>
constexpr RouteTable Table(const std::array<Route, N>& rows, const char* fmt) {
    return RouteTable{rows.data(), static_cast<uint32_t>(N), fmt};
}

// Indexed by cmdType.
constexpr RouteTable kTables[] = {
    Table(kSystem, "%s: QX_SYSTEM_CMD_TYPE: default hit!! cmd 0x%x"),
    Table(kCtrl, "%s: QX_CTRL_CMD_TYPE: default hit!! cmd 0x%x"),
    Table(kPd, "%s: QX_PD_CMD_TYPE: default hit!! cmd 0x%x"),
    Table(kLd, "%s: QX_LD_CMD_TYPE: default hit!! cmd 0x%x"),
    Table(kConfig, "%s: QX_CONFIG_CMD_TYPE: default hit!! cmd 0x%x"),
    Table(kBbu, "%s: QX_BBU_CMD_TYPE: default hit!! cmd 0x%x"),
    Table(kPassthru, "%s: QX_PASSTHRU_CMD_TYPE: default hit!! cmd 0x%x"),
    Table(kEvent, "%s: QX_EVENT_CMD_TYPE: default hit!! cmd 0x%x"),
    Table(kEncl, "%s: QX_ENCL_CMD_TYPE: default hit!! cmd 0x%x"),
};
static_assert(std::size(kTables) == QX_RESERVED_CMD_TYPE);
static_assert(kTables[QX_SYSTEM_CMD_TYPE].rows == kSystem.data() && kTables[QX_CTRL_CMD_TYPE].rows == kCtrl.data() &&
                  kTables[QX_PD_CMD_TYPE].rows == kPd.data() && kTables[QX_LD_CMD_TYPE].rows == kLd.data() &&
                  kTables[QX_CONFIG_CMD_TYPE].rows == kConfig.data() && kTables[QX_BBU_CMD_TYPE].rows == kBbu.data() &&
                  kTables[QX_PASSTHRU_CMD_TYPE].rows == kPassthru.data() &&
                  kTables[QX_EVENT_CMD_TYPE].rows == kEvent.data() && kTables[QX_ENCL_CMD_TYPE].rows == kEncl.data(),
              "the tables stand at the position of their type");

// The result is the first offending (type << 8 | code).
static_assert(routes::MisplacedRow(kTables, std::size(kTables)) == routes::kAgree,
              "a code with no row, or with two");
static_assert(routes::Disagreement(kTables, std::size(kTables), catalogue::kRows, std::size(catalogue::kRows)) ==
                  routes::kAgree,
              "a route that runs a catalogue row without one, or a catalogue row its route does not run");

}  // namespace

const RouteTable* RoutesFor(uint8_t cmdType) {
    return cmdType < std::size(kTables) ? &kTables[cmdType] : nullptr;
}

}  // namespace qx
