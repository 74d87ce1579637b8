// Routing tables: one row per command code, at the position of its code.
// Rows of subsystems that are not part of this build yet answer
// QX_ERR_INVALID_CMD through QX_HandlerNotAvailable.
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
#include "entry/system.h"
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
// A plain catalogue row.
constexpr Route Cat(uint8_t cmd) { return Go(cmd, QX_CatalogueCommand).RunsRow(); }
// A code that exists in no subsystem: the default-hit line.
constexpr Route None(uint8_t cmd) { return Route{cmd, nullptr}; }

constexpr Route kSystem[] = {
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

constexpr Route kCtrl[] = {
    Go(QX_CTRL_GET_INFO, QX_GetCtrlInfo),
    Cat(QX_CTRL_GET_0102),
    Cat(QX_CTRL_SET_0102),
    Go(QX_CTRL_FLASH_FW, QX_FlashCtrlFirmware),
    Cat(QX_CTRL_GET_PD_LIST),
    Go(QX_CTRL_GET_ENCL_LIST, QX_CtrlGetEnclList).RunsRow(),
    Go(QX_CTRL_GET_TOPOLOGY, NA),  // run by the dispatcher
    Cat(QX_CTRL_GET_0103),
    Cat(QX_CTRL_RUN_0103_2),
    Cat(QX_CTRL_RUN_0103_3),
    Cat(QX_CTRL_RUN_0103_4),
    Go(QX_CTRL_GET_PCI_INFO, QX_GetPCIInfo),
    Go(QX_CTRL_GET_LD_DISTRIBUTION, QX_GetLDDistribution),
    Go(QX_CTRL_GET_LD_LIST, QX_CtrlGetLdList).Min(QX_LD_LIST_SIZE),
    Cat(QX_CTRL_GET_0107_1),
    Cat(QX_CTRL_GET_0107_2),
    Cat(QX_CTRL_SET_0107_3),
    Cat(QX_CTRL_RUN_0107_4),
    Cat(QX_CTRL_RUN_0107_5),
    Go(QX_CTRL_GET_DRIVER_INFO, QX_GetDriverInfo),
    Go(QX_CTRL_GET_HEALTH, QX_GetCtrlHealth),
    Go(QX_CTRL_GET_PD_DISTRIBUTION, QX_GetPDDistribution).Min(QX_OS_DRIVE_MAP_SIZE).NeedsData(),
    Go(QX_CTRL_RUN_0112, QX_CtrlRun0112).RunsRow(),
    Go(QX_CTRL_GET_ALL_LD_ALLOWED_OPS, GetAllLDsAllowedOperation),
    Go(QX_CTRL_RESERVED_24, NA),  // answered by the dispatcher
    Go(QX_CTRL_GET_EXT_PD_DISTRIBUTION, QX_GetExtPDDistribution).Min(QX_EXT_PD_MAP_SIZE).NeedsData(),
    Cat(QX_CTRL_RUN_0105),
};

constexpr Route kPd[] = {
    Go(QX_PD_GET_INFO, QX_PdGetInfo).Min(QX_PD_INFO_SIZE),
    Go(QX_PD_SET_STATE_24, QX_PdSetState).WritesByte16(24),
    Go(QX_PD_SET_STATE_16, QX_PdSetState).WritesByte16(16),
    Cat(QX_PD_RUN_0208_2),
    Cat(QX_PD_RUN_0208_1),
    Cat(QX_PD_RUN_0204_1),
    Cat(QX_PD_RUN_0204_2),
    Cat(QX_PD_GET_0206),
    Cat(QX_PD_RUN_0207_1),
    Cat(QX_PD_RUN_0207_2),
    Go(QX_PD_SEND_0404, QX_PdSend0404),
    Go(QX_PD_SEND_0404_DATA, QX_PdSend0404Data),
    Go(QX_PD_GET_SPARE, GetSpareRecordOfPd),
    Cat(QX_PD_RUN_0405),
    Cat(QX_PD_RUN_0209_1),
    Cat(QX_PD_RUN_0209_2),
    Go(QX_PD_GET_LDS, QX_GetLDOfPD).Min(QX_LD_OF_PD_LIST_SIZE).NeedsData(),
    Cat(QX_PD_RUN_0205_1),
    Cat(QX_PD_RUN_0205_2),
    Go(QX_PD_SET_STATE, QX_PdSetState).RunsRow(),
    Go(QX_PD_GET_ALLOWED_OPS, QX_GetPDAllowedOperation),
    Go(QX_PD_SEND_0404_RAW, QX_PdSend0404Raw),
};

constexpr Route kLd[] = {
    Go(QX_LD_GET_INFO, QX_LdGetInfo).Min(QX_LD_INFO_SIZE),
    Cat(QX_LD_GET_0303),
    Cat(QX_LD_SET_0304),
    Go(QX_LD_RUN_0309, QX_LdRun0309).RunsRow(),
    Cat(QX_LD_RUN_030A_1),
    Cat(QX_LD_RUN_030A_2),
    Cat(QX_LD_RUN_0305_1),
    Cat(QX_LD_RUN_0305_2),
    Cat(QX_LD_GET_0308),
    Cat(QX_LD_RUN_0306_1),
    Cat(QX_LD_RUN_0306_2),
    Go(QX_LD_GET_PDS, QX_GetPdsOfLd).Min(QX_PD_OF_LD_LIST_SIZE).NeedsData(),
    Cat(QX_LD_SET_0307),
    Cat(QX_LD_GET_0307),
    Go(QX_LD_GET_ALLOWED_OPS, GetLDAllowedOperation),
};

constexpr Route kConfig[] = {
    Cat(QX_CFG_GET_CONFIG),
    Go(QX_CFG_SET_CONFIG, QX_CfgSetConfig).RunsRow(),
    Go(QX_CFG_RUN_0403, QX_CfgRun0403).RunsRow(),
    Cat(QX_CFG_GET_0406_1),
    Cat(QX_CFG_GET_0406_2),
    Cat(QX_CFG_GET_0406_3),
    Go(QX_CFG_IMPORT_FOREIGN, ImportForeignConfig),
    Cat(QX_CFG_RUN_0406_5),
    Go(QX_CFG_GET_ARRAY_INFO, QX_GetArrayInfo).Min(QX_ARRAY_INFO_SIZE).NeedsData(),
    Go(QX_CFG_GET_ALLOWED_OPS, GetConfigAllowedOperation),
    Cat(QX_CFG_SET_0406),
};

constexpr Route kBbu[] = {
    Cat(QX_BBU_GET_STATUS), Cat(QX_BBU_GET_0502), Cat(QX_BBU_GET_0503), Cat(QX_BBU_RUN_0504),
    Cat(QX_BBU_GET_0505),   Cat(QX_BBU_SET_0505), Cat(QX_BBU_RUN_0506),
};

constexpr Route kPassthru[] = {
    // STP, NVMe and two-wire test the pointer before the size: their handlers do.
    Go(QX_PT_SCSI, QX_PassthruScsi).Min(QX_DCDB_REQUEST_SIZE).NeedsData(),
    Go(QX_PT_SMP, QX_PassthruSmp).Min(QX_SMP_REQUEST_SIZE).NeedsData(),
    Go(QX_PT_STP, QX_PassthruStp),
    Go(QX_PT_DCMD, QX_PassthruDcmd).NeedsData(),
    Go(QX_PT_NVME, QX_PassthruNvme),
    Go(QX_PT_SMP_EXT, QX_PassthruSmpExt).Min(QX_SMP_REQUEST_SIZE).NeedsData(),
    Go(QX_PT_ISTWI, QX_SendISTWIReadWritePassthru),
};

constexpr Route kEvent[] = {
    Go(QX_EVT_GET_SEQ_INFO, QX_EvtGetSeqInfo),
    Go(QX_EVT_GET_EVENTS, QX_EvtGetEvents),
    Go(QX_EVT_RUN_0104_2, QX_EvtRun0104_2),
};

constexpr Route kEncl[] = {
    Go(QX_ENCL_GET_CONFIG, QX_GetEnclConfig),
    Go(QX_ENCL_GET_STATUS, QX_GetEnclStatus),
    Go(QX_ENCL_SET_ELEMENT, QX_SetEnclElement),
    Cat(QX_ENCL_RUN_0902),
    Go(QX_ENCL_SHUTDOWN, QX_ShutdownEncl),
    Go(QX_ENCL_GET_STATUS_EX, QX_GetEnclStatusEx),
    Go(QX_ENCL_GET_ELEMENT, GetEnclElement),
};

// One row for every code of its type.
static_assert(std::size(kSystem) == QX_SYSTEM_CMD_COUNT, "a code without a row");
static_assert(std::size(kCtrl) == QX_CTRL_CMD_COUNT, "a code without a row");
static_assert(std::size(kPd) == QX_PD_CMD_COUNT, "a code without a row");
static_assert(std::size(kLd) == QX_LD_CMD_COUNT, "a code without a row");
static_assert(std::size(kConfig) == QX_CONFIG_CMD_COUNT, "a code without a row");
static_assert(std::size(kBbu) == QX_BBU_CMD_COUNT, "a code without a row");
static_assert(std::size(kPassthru) == QX_PASSTHRU_CMD_COUNT, "a code without a row");
static_assert(std::size(kEvent) == QX_EVENT_CMD_COUNT, "a code without a row");
static_assert(std::size(kEncl) == QX_ENCL_CMD_COUNT, "a code without a row");

template <size_t N>
constexpr RouteTable Table(const Route (&rows)[N], const char* fmt) {
    return RouteTable{rows, static_cast<uint32_t>(N), fmt};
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
static_assert(kTables[QX_SYSTEM_CMD_TYPE].rows == kSystem && kTables[QX_CTRL_CMD_TYPE].rows == kCtrl &&
              kTables[QX_PD_CMD_TYPE].rows == kPd && kTables[QX_LD_CMD_TYPE].rows == kLd &&
              kTables[QX_CONFIG_CMD_TYPE].rows == kConfig && kTables[QX_BBU_CMD_TYPE].rows == kBbu &&
              kTables[QX_PASSTHRU_CMD_TYPE].rows == kPassthru && kTables[QX_EVENT_CMD_TYPE].rows == kEvent &&
              kTables[QX_ENCL_CMD_TYPE].rows == kEncl);

// The result is the first offending (type << 8 | code).
static_assert(routes::MisplacedRow(kTables, std::size(kTables)) == routes::kAgree,
              "a routing row stands at the position of another code");
static_assert(routes::Disagreement(kTables, std::size(kTables), catalogue::kRows, std::size(catalogue::kRows),
                                   QX_CatalogueCommand) == routes::kAgree,
              "a code routed to the catalogue without a row there, or a catalogue row no route runs");

}  // namespace

const RouteTable* RoutesFor(uint8_t cmdType) {
    return cmdType < std::size(kTables) ? &kTables[cmdType] : nullptr;
}

}  // namespace qx
