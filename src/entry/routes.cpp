// Routing tables: one row per command code. Rows of subsystems that are not
// part of this build yet answer QX_ERR_INVALID_CMD through
// QX_HandlerNotAvailable.
#include "commands/catalogue.h"
#include "commands/flash.h"
#include "commands/passthrough.h"
#include "config/allowed_ops.h"
#include "config/arrays.h"
#include "config/health.h"
#include "enclosure/encl_control.h"
#include "enclosure/encl_status.h"
#include "quorix/quorix_records.h"
#include "entry/dispatch.h"
#include "entry/system.h"
#include "events/aen_registration.h"
#include "host/os_drive_map.h"
#include "host/partitions.h"
#include "transport/dcmd.h"
#include "transport/discovery.h"

namespace qx {

namespace {

// Rows the dispatcher answers itself still need a non-null handler: Dispatch tests the handler
// before it branches off for controller commands 6 and 24, so a null here would turn topology
// discovery into a default hit.
constexpr Handler NA = QX_HandlerNotAvailable;
// The handler receives only the packet, not the row, so it has to tell the commands apart by the
// packet's type and code. Its rows ask for no inline tests, which leaves size and pointer to the
// handler.
constexpr Handler CAT = QX_CatalogueCommand;   // a plain catalogue row

// {handler, inline minimum dataSize, null pData refused, byte 16 written}
constexpr Route kSystem[] = {
    /* 0 */ {QX_InitLib, 0, false, 0},
    /* 1 */ {QX_RegisterAenCmd, 264, false, 0},
    /* 2 */ {QX_UnregisterAenCmd, 0, false, 0},
    /* 3 */ {QX_GetCtrlList, 0, false, 0},
    /* 4 */ {QX_GetVersionShort, 15, false, 0},
    /* 5 */ {QX_GetSystemHealth, 0, false, 0},
    /* 6 */ {QX_GetLibParams, 0, false, 0},
    /* 7 */ {QX_SetLibParams, 0, false, 0},
    /* 8 */ {QX_GetPartitionInfo, 0, false, 0},
    /* 9 */ {QX_CleanUpLib, 0, false, 0},
    /* 10 */ {nullptr, 0, false, 0},
    /* 11 */ {nullptr, 0, false, 0},
    /* 12 */ {QX_GetLibVersion, 28, false, 0},
};

// The position in the array is the command code; the numbers in the comments are not checked, so a
// row put in the middle would shift each later command to the wrong handler. Row 13 sets a size
// but not needData: null data with dataSize 4104 still reaches QX_CtrlGetLdList.
constexpr Route kCtrl[] = {
    /* 0 */ {QX_GetCtrlInfo, 0, false, 0},
    /* 1 */ {CAT, 0, false, 0},
    /* 2 */ {CAT, 0, false, 0},
    /* 3 */ {QX_FlashCtrlFirmware, 0, false, 0},
    /* 4 */ {CAT, 0, false, 0},
    /* 5 */ {QX_CtrlGetEnclList, 0, false, 0},
    /* 6 */ {NA, 0, false, 0},   // topology discovery: run by the dispatcher
    /* 7 */ {CAT, 0, false, 0},
    /* 8 */ {CAT, 0, false, 0},
    /* 9 */ {CAT, 0, false, 0},
    /* 10 */ {CAT, 0, false, 0},
    /* 11 */ {QX_GetPCIInfo, 0, false, 0},
    /* 12 */ {QX_GetLDDistribution, 0, false, 0},
    /* 13 */ {QX_CtrlGetLdList, 4104, false, 0},
    /* 14 */ {CAT, 0, false, 0},
    /* 15 */ {CAT, 0, false, 0},
    /* 16 */ {CAT, 0, false, 0},
    /* 17 */ {CAT, 0, false, 0},
    /* 18 */ {CAT, 0, false, 0},
    /* 19 */ {QX_GetDriverInfo, 0, false, 0},
    /* 20 */ {QX_GetCtrlHealth, 0, false, 0},
    /* 21 */ {QX_GetPDDistribution, QX_OS_DRIVE_MAP_SIZE, true, 0},
    /* 22 */ {QX_CtrlRun0112, 0, false, 0},
    /* 23 */ {GetAllLDsAllowedOperation, 0, false, 0},
    /* 24 */ {NA, 0, false, 0},  // reserved: answered by the dispatcher
    /* 25 */ {QX_GetExtPDDistribution, QX_EXT_PD_MAP_SIZE, true, 0},
    /* 26 */ {CAT, 0, false, 0},
};

// Rows 1, 2 and 19 share QX_PdSetState and differ in the first parameter byte: the dispatcher
// writes 0x18 for command 1 and 0x10 for command 2, while the 0 of row 19 lets the caller's own
// byte through.
constexpr Route kPd[] = {
    /* 0 */ {QX_PdGetInfo, 512, false, 0},
    /* 1 */ {QX_PdSetState, 0, false, 0x18},
    /* 2 */ {QX_PdSetState, 0, false, 0x10},
    /* 3 */ {CAT, 0, false, 0},
    /* 4 */ {CAT, 0, false, 0},
    /* 5 */ {CAT, 0, false, 0},
    /* 6 */ {CAT, 0, false, 0},
    /* 7 */ {CAT, 0, false, 0},
    /* 8 */ {CAT, 0, false, 0},
    /* 9 */ {CAT, 0, false, 0},
    /* 10 */ {QX_PdSend0404, 0, false, 0},
    /* 11 */ {QX_PdSend0404Data, 0, false, 0},
    /* 12 */ {GetSpareRecordOfPd, 0, false, 0},
    /* 13 */ {CAT, 0, false, 0},
    /* 14 */ {CAT, 0, false, 0},
    /* 15 */ {CAT, 0, false, 0},
    /* 16 */ {QX_GetLDOfPD, 260, true, 0},
    /* 17 */ {CAT, 0, false, 0},
    /* 18 */ {CAT, 0, false, 0},
    /* 19 */ {QX_PdSetState, 0, false, 0},
    /* 20 */ {QX_GetPDAllowedOperation, 0, false, 0},
    /* 21 */ {QX_PdSend0404Raw, 0, false, 0},
};

// Row 0 tests only the size, so QX_LdGetInfo can be called with null data when dataSize is 384 or
// more. Row 11 tests both: size 515 is refused for its size whatever the pointer is, and 516 with
// null data for the pointer.
constexpr Route kLd[] = {
    /* 0 */ {QX_LdGetInfo, 384, false, 0},
    /* 1 */ {CAT, 0, false, 0},
    /* 2 */ {CAT, 0, false, 0},
    /* 3 */ {QX_LdRun0309, 0, false, 0},
    /* 4 */ {CAT, 0, false, 0},
    /* 5 */ {CAT, 0, false, 0},
    /* 6 */ {CAT, 0, false, 0},
    /* 7 */ {CAT, 0, false, 0},
    /* 8 */ {CAT, 0, false, 0},
    /* 9 */ {CAT, 0, false, 0},
    /* 10 */ {CAT, 0, false, 0},
    /* 11 */ {QX_GetPdsOfLd, 516, true, 0},
    /* 12 */ {CAT, 0, false, 0},
    /* 13 */ {CAT, 0, false, 0},
    /* 14 */ {GetLDAllowedOperation, 0, false, 0},
};

// Row 8 alone is tested inline: a dataSize of 6975 fails before QX_GetArrayInfo runs. The other
// handlers get the packet with its size and pointer untested.
constexpr Route kConfig[] = {
    /* 0 */ {CAT, 0, false, 0},
    /* 1 */ {QX_CfgSetConfig, 0, false, 0},
    /* 2 */ {QX_CfgRun0403, 0, false, 0},
    /* 3 */ {CAT, 0, false, 0},
    /* 4 */ {CAT, 0, false, 0},
    /* 5 */ {CAT, 0, false, 0},
    /* 6 */ {ImportForeignConfig, 0, false, 0},
    /* 7 */ {CAT, 0, false, 0},
    /* 8 */ {QX_GetArrayInfo, 6976, true, 0},
    /* 9 */ {GetConfigAllowedOperation, 0, false, 0},
    /* 10 */ {CAT, 0, false, 0},
};

// With one handler throughout, the table's length is what decides here: codes 0 to 6 go on to the
// catalogue, and 7 upwards is a default hit.
constexpr Route kBbu[] = {
    /* 0 */ {CAT, 0, false, 0}, /* 1 */ {CAT, 0, false, 0}, /* 2 */ {CAT, 0, false, 0},
    /* 3 */ {CAT, 0, false, 0}, /* 4 */ {CAT, 0, false, 0}, /* 5 */ {CAT, 0, false, 0},
    /* 6 */ {CAT, 0, false, 0},
};

// Rows 0, 1 and 5 get the size test first and the pointer test second. Row 3 tests the pointer
// alone, so a dataSize of 0 with non-null data goes through to QX_PassthruDcmd.
constexpr Route kPassthru[] = {
    // Commands 2, 4 and 6 test the pointer before the size: their handlers do.
    /* 0 */ {QX_PassthruScsi, QX_DCDB_REQUEST_SIZE, true, 0},
    /* 1 */ {QX_PassthruSmp, QX_SMP_REQUEST_SIZE, true, 0},
    /* 2 */ {QX_PassthruStp, 0, false, 0},
    /* 3 */ {QX_PassthruDcmd, 0, true, 0},
    /* 4 */ {QX_PassthruNvme, 0, false, 0},
    /* 5 */ {QX_PassthruSmpExt, QX_SMP_REQUEST_SIZE, true, 0},
    /* 6 */ {QX_SendISTWIReadWritePassthru, 0, false, 0},
};

// No inline tests: these handlers can see null data or a short dataSize.
constexpr Route kEvent[] = {
    /* 0 */ {QX_EvtGetSeqInfo, 0, false, 0},
    /* 1 */ {QX_EvtGetEvents, 0, false, 0},
    /* 2 */ {QX_EvtRun0104_2, 0, false, 0},
};

// These rows have no inline tests either, but the dispatcher already holds the controller's mutex
// when it calls them, as for other types that name a controller.
constexpr Route kEncl[] = {
    /* 0 */ {QX_GetEnclConfig, 0, false, 0},
    /* 1 */ {QX_GetEnclStatus, 0, false, 0},
    /* 2 */ {QX_SetEnclElement, 0, false, 0},
    /* 3 */ {CAT, 0, false, 0},
    /* 4 */ {QX_ShutdownEncl, 0, false, 0},
    /* 5 */ {QX_GetEnclStatusEx, 0, false, 0},
    /* 6 */ {GetEnclElement, 0, false, 0},
};

// N is deduced from the array, so the count follows when rows are added. The result points at the
// rows and does not copy them, so the array must live as long as the table, as the namespace-scope
// ones do.
template <size_t N>
constexpr RouteTable Table(const Route (&rows)[N], const char* fmt) {
    return RouteTable{rows, static_cast<uint32_t>(N), fmt};
}

// Indexed by cmdType, so the order must match the values of the command type constants; two
// swapped entries would send packets to another type's handlers. Each format takes a string and
// then the command code, the arguments Dispatch passes on a default hit.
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

}  // namespace

const RouteTable* RoutesFor(uint8_t cmdType) {
    // Compared with the number of tables: there are nine, so type 8 gets the last one and type 9
    // gets null.
    return cmdType < sizeof kTables / sizeof kTables[0] ? &kTables[cmdType] : nullptr;
}

}  // namespace qx
