/* Layout of the firmware records that Quorix commands move unchanged between
 * the controller and the caller's buffer: controller information, drive list,
 * volume list, battery status, enclosure list, drive information, volume
 * information, the configuration record, and the smaller records of this
 * firmware that the library passes through without reading (alarm, clock,
 * battery capacity and design, drive error counters, volume progress,
 * foreign configuration).
 *
 * All multi-byte fields are little-endian; offsets are from the start of the
 * record (or of the entry, for the *_E_* names). Texts are NUL-padded ASCII in
 * a field of the stated width; a text as long as its field carries no NUL.
 *
 * Two groups of fields live here:
 *  - fields the library itself reads (capability bits, counters, state codes);
 *  - fields this system's firmware adds for a person to read (names, serial
 *    numbers, sizes, temperatures). docs/firmware-records.md tells which is
 *    which.
 *
 * Two groups of records at the end are exceptions to the offset-only style,
 * declared as packed types with every size and offset checked below: the
 * pass-through request records, which applications fill as structures, and
 * the records the library builds from the configuration for the caller
 * (array information, the drive and volume lists, the allowed operations).
 *
 * Plain C (C11) and C++; this header declares no functions. */
#ifndef QUORIX_RECORDS_H
#define QUORIX_RECORDS_H

#include <stddef.h>
#include <stdint.h>

/* ---- Record sizes (as in quorix.h) ---------------------------------------- */
#ifndef QX_CTRL_INFO_SIZE
#define QX_CTRL_INFO_SIZE      2488u
#endif
#ifndef QX_PD_LIST_SIZE
#define QX_PD_LIST_SIZE        6152u
#endif
#ifndef QX_LD_LIST_SIZE
#define QX_LD_LIST_SIZE        4104u
#endif
#ifndef QX_BBU_STATUS_SIZE
#define QX_BBU_STATUS_SIZE     64u
#endif
#ifndef QX_ENCL_LIST_SIZE
#define QX_ENCL_LIST_SIZE      4616u
#endif
#ifndef QX_PD_INFO_SIZE
#define QX_PD_INFO_SIZE        512u
#endif
#ifndef QX_LD_INFO_SIZE
#define QX_LD_INFO_SIZE        384u
#endif

/* ---- Opcodes that read these records -------------------------------------- */
#define QX_OP_CTRL_INFO        0x01010000u
#define QX_OP_PD_LIST          0x02010000u
#define QX_OP_PD_INFO          0x02020000u  /* mailbox u16 0 = deviceId */
#define QX_OP_LD_LIST          0x03010000u
#define QX_OP_LD_INFO          0x03020000u  /* mailbox byte 0 = targetId */
#define QX_OP_CONFIG_GET       0x04010000u
#define QX_OP_CONFIG_SET       0x04020000u
#define QX_OP_BBU_STATUS       0x05010000u
#define QX_OP_ENCL_LIST        0x09010000u
#define QX_OP_ALARM_GET        0x01030100u
#define QX_OP_ALARM_ENABLE     0x01030200u
#define QX_OP_ALARM_DISABLE    0x01030300u
#define QX_OP_ALARM_SILENCE    0x01030400u
#define QX_OP_CLOCK_GET        0x01070100u
#define QX_OP_BBU_CAPACITY     0x05020000u
#define QX_OP_BBU_DESIGN       0x05030000u  /* mailbox byte 0 = variant (0 or 1) */
#define QX_OP_PD_ERRORS        0x02060000u  /* mailbox u16 0 = deviceId */
#define QX_OP_LD_PROGRESS      0x03080000u  /* mailbox byte 0 = targetId */
#define QX_OP_VIEW_LIST        0x030F0A00u  /* no mailbox */
#define QX_OP_CONFIG_CLEAR     0x04030000u  /* mailbox byte 0 = QX_CFG_CLEAR_* */
#define QX_OP_FOREIGN_SUMMARY  0x04060100u
#define QX_OP_FOREIGN_CONFIG   0x04060200u  /* mailbox byte 0 = foreign index */
#define QX_OP_FOREIGN_DRIVES   0x04060300u  /* mailbox byte 0 = foreign index */

/* ---- Opcodes of the commands that move opaque data or none ----------------
 * Named after the command that sends them (quorix.h); the records they move
 * belong to the firmware. */
#define QX_OP_CTRL_GET_0102    0x01020100u
#define QX_OP_CTRL_SET_0102    0x01020200u
#define QX_OP_CTRL_RUN_0105    0x01050000u
#define QX_OP_CTRL_GET_0107_2  0x01070200u
#define QX_OP_CTRL_SET_0107_3  0x01070300u
#define QX_OP_CTRL_RUN_0107_4  0x01070400u
#define QX_OP_CTRL_RUN_0107_5  0x01070500u
#define QX_OP_CTRL_RUN_0112    0x01120100u  /* with a 204800-byte scratch area */
#define QX_OP_FLASH_OPEN       0x010F0100u  /* firmware flash: announce the image size */
#define QX_OP_FLASH_DOWNLOAD   0x010F0200u  /* one piece of the image */
#define QX_OP_FLASH_PROGRAM    0x010F0300u
#define QX_OP_FLASH_CLOSE      0x010F0400u
#define QX_OP_PD_SET_STATE     0x02030100u  /* mailbox u16 4 = new state */
#define QX_OP_PD_RUN_0204_1    0x02040100u
#define QX_OP_PD_RUN_0204_2    0x02040200u
#define QX_OP_PD_RUN_0205_1    0x02050100u
#define QX_OP_PD_RUN_0205_2    0x02050200u
#define QX_OP_PD_RUN_0207_1    0x02070100u
#define QX_OP_PD_RUN_0207_2    0x02070200u
#define QX_OP_PD_RUN_0208_1    0x02080100u
#define QX_OP_PD_RUN_0208_2    0x02080200u
#define QX_OP_PD_RUN_0209_1    0x02090100u
#define QX_OP_PD_RUN_0209_2    0x02090200u
#define QX_OP_PD_SEND_0404     0x04040000u  /* data: QX_PD_0404_RECORD */
#define QX_OP_PD_RUN_0405      0x04050000u
#define QX_OP_LD_GET_0303      0x03030000u
#define QX_OP_LD_SET_0304      0x03040000u
#define QX_OP_LD_RUN_0305_1    0x03050100u
#define QX_OP_LD_RUN_0305_2    0x03050200u
#define QX_OP_LD_RUN_0306_1    0x03060100u
#define QX_OP_LD_RUN_0306_2    0x03060200u
#define QX_OP_LD_SET_0307      0x03070100u
#define QX_OP_LD_GET_0307      0x03070200u
#define QX_OP_LD_RUN_0309      0x03090000u  /* removes the volume */
#define QX_OP_LD_RUN_030A_1    0x030A0100u
#define QX_OP_LD_RUN_030A_2    0x030A0200u
#define QX_OP_CFG_SET_0406     0x04060000u
#define QX_OP_FOREIGN_CLEAR    0x04060500u  /* mailbox byte 0 = foreign index */
#define QX_OP_BBU_RUN_0504     0x05040000u
#define QX_OP_BBU_GET_0505     0x05050100u
#define QX_OP_BBU_SET_0505     0x05050200u
#define QX_OP_BBU_RUN_0506     0x05060100u
#define QX_OP_ENCL_RUN_0902    0x09020000u  /* mailbox u16 0 = enclosure device id */

/* ======================================================================== */
/* Controller information (2488 bytes)                                       */
/* ======================================================================== */
/* Product texts added by this firmware. */
#define QX_CI_OFF_PRODUCT_NAME      0u     /* text, 80 bytes */
#define QX_CI_LEN_PRODUCT_NAME      80u
#define QX_CI_OFF_SERIAL            80u    /* text, 32 bytes */
#define QX_CI_LEN_SERIAL            32u
#define QX_CI_OFF_PACKAGE_VERSION   112u   /* text, 32 bytes */
#define QX_CI_LEN_PACKAGE_VERSION   32u
#define QX_CI_OFF_MEMORY_MB         144u   /* u16: cache memory in MiB */
#define QX_CI_OFF_PORT_COUNT        146u   /* u8: SAS ports on the board */
#define QX_CI_OFF_FLASH_COUNT       148u   /* u32: completed firmware programs */
/* Firmware image components: the first entry is the running firmware. */
#define QX_CI_OFF_IMAGE_COUNT       180u   /* u32 */
#define QX_CI_OFF_IMAGE_TABLE       184u   /* QX_CI_IMAGE_ENTRY_SIZE each */
#define QX_CI_IMAGE_ENTRY_SIZE      72u
#define QX_CI_IMAGE_E_OFF_NAME      0u     /* text, 8 bytes */
#define QX_CI_IMAGE_LEN_NAME        8u
#define QX_CI_IMAGE_E_OFF_VERSION   8u     /* text, 32 bytes */
#define QX_CI_IMAGE_LEN_VERSION     32u
#define QX_CI_IMAGE_MAX             16u    /* entries this firmware writes */
#define QX_CI_IMAGE_LOGGED_MAX      8u     /* entries the version banner prints */
/* Health counters: a total followed by two subsets. */
#define QX_CI_OFF_BBU_PRESENT       1456u  /* u16, bit 0 */
#define QX_CI_OFF_LD_TOTAL          1472u  /* u16: volumes */
#define QX_CI_OFF_LD_DEGRADED       1474u  /* u16: of them degraded */
#define QX_CI_OFF_LD_OFFLINE        1476u  /* u16: of them offline */
#define QX_CI_OFF_PD_TOTAL          1480u  /* u16: drives */
#define QX_CI_OFF_PD_CRITICAL       1482u  /* u16: of them critical (rebuilding, offline) */
#define QX_CI_OFF_PD_FAILED         1484u  /* u16: of them failed */
#define QX_CI_OFF_COUNTER_1494      1494u  /* u16, reported in controller health */
/* Capability words. */
#define QX_CI_OFF_CAPS_1504         1504u  /* u32 */
#define QX_CI_CAPS_1504_ENCL_ENUM_BIT   21u
#define QX_CI_CAPS_1504_VIEWS_BIT       30u
#define QX_CI_OFF_SUPPORT_FLAGS     1508u  /* u32 `supportFlags` */
#define QX_CI_SUPPORT_RECON_BIT         5u
#define QX_CI_SUPPORT_EXT_LD_OPS_BIT    25u /* `supportExtLDAllowedOps` */
#define QX_CI_OFF_PD_OP_FLAGS       1516u  /* u32 `pdOpFlags` */
#define QX_CI_PD_OP_NO_BIT3_BIT         4u
#define QX_CI_PD_OP_NO_BIT7_8_BIT       5u
/* Fields the library fills with defaults when byte 1928 reads 0. */
#define QX_CI_OFF_DEFAULT_1888      1888u  /* u32 */
#define QX_CI_OFF_DEFAULT_1892      1892u  /* u16 */
#define QX_CI_OFF_DEFAULT_1896      1896u  /* u32 */
#define QX_CI_OFF_DEFAULT_1900      1900u  /* u32 */
#define QX_CI_OFF_DEFAULT_1920      1920u  /* u32 */
#define QX_CI_OFF_DEFAULT_1924      1924u  /* u32 */
#define QX_CI_OFF_MAX_LDS_PER_ARRAY 1928u  /* u8 `maxLdsPerArray` */
#define QX_CI_OFF_EXT_MBOX          2024u  /* u32, bit 5: extended mailbox support */
#define QX_CI_EXT_MBOX_BIT              5u
#define QX_CI_OFF_TOPOLOGY_FLAGS    2120u  /* u8, bit 4: PCIe topology reported */
#define QX_CI_PCIE_TOPOLOGY_BIT         4u

/* ======================================================================== */
/* Drive list (up to 6152 bytes): header, then 24-byte entries               */
/* ======================================================================== */
#define QX_PD_LIST_OFF_SIZE         0u     /* u32: bytes in use (added) */
#define QX_PD_LIST_OFF_COUNT        4u     /* u32 */
#define QX_PD_LIST_OFF_ENTRIES      8u
#define QX_PD_LIST_ENTRY_SIZE       24u
#define QX_PD_LIST_MAX              256u
#define QX_PD_LIST_E_OFF_DEVICE_ID  0u     /* u16 `deviceId` */
#define QX_PD_LIST_E_OFF_ENCL_ID    2u     /* u16: enclosure device id, 0xFFFF none (added) */
#define QX_PD_LIST_E_OFF_SLOT       4u     /* u8: slot in the enclosure (added) */
#define QX_PD_LIST_E_OFF_INTERFACE  5u     /* u8: QX_PD_INTF_* (added) */
#define QX_PD_LIST_E_OFF_SEQ_NUM    6u     /* u16 `seqNum` (added) */
#define QX_PD_LIST_E_OFF_SAS_ADDR0  8u     /* u64: SAS address of port 0 */
#define QX_PD_LIST_E_OFF_SAS_ADDR1  16u    /* u64: SAS address of port 1 */

/* ======================================================================== */
/* Volume list (4104 bytes): header, then 16-byte entries                    */
/* ======================================================================== */
#define QX_LD_LIST_OFF_COUNT        0u     /* u32 */
#define QX_LD_LIST_OFF_ENTRIES      8u
#define QX_LD_LIST_ENTRY_SIZE       16u
#define QX_LD_LIST_MAX              256u
#define QX_LD_LIST_E_OFF_TARGET_ID  0u     /* u8 `targetId` */
#define QX_LD_LIST_E_OFF_SEQ_NUM    2u     /* u16 `seqNum` (added) */
#define QX_LD_LIST_E_OFF_STATE      4u     /* u8 `ldState` (added) */
#define QX_LD_LIST_E_OFF_RAID_LEVEL 5u     /* u8 `raidLevel` (added) */
#define QX_LD_LIST_E_OFF_SIZE       8u     /* u64: blocks (added) */

/* ======================================================================== */
/* Battery status (64 bytes)                                                 */
/* ======================================================================== */
#define QX_BBU_OFF_TYPE             0u     /* u8: 0 none, 1 lithium-ion pack, 2 capacitor module */
#define QX_BBU_OFF_VOLTAGE_MV       2u     /* u16 */
#define QX_BBU_OFF_CURRENT_MA       4u     /* u16, two's complement: negative discharging */
#define QX_BBU_OFF_TEMPERATURE_C    6u     /* u16 */
#define QX_BBU_OFF_STATUS           8u     /* u32; bits 0..2 go into controller health */
#define QX_BBU_STATUS_CHARGING_BIT      0u
#define QX_BBU_STATUS_DISCHARGING_BIT   1u
#define QX_BBU_STATUS_REPLACE_BIT       2u
#define QX_BBU_OFF_CHARGE_PCT       12u    /* u8: relative state of charge */
#define QX_BBU_OFF_CAPACITY_MAH     16u    /* u16: full-charge capacity */
#define QX_BBU_OFF_REMAINING_MAH    18u    /* u16 */
#define QX_BBU_OFF_CYCLE_COUNT      20u    /* u16 */
#define QX_BBU_OFF_NAME             24u    /* text, 16 bytes */
#define QX_BBU_LEN_NAME             16u
#define QX_BBU_OFF_SERIAL           40u    /* text, 16 bytes */
#define QX_BBU_LEN_SERIAL           16u

/* ======================================================================== */
/* Enclosure list (4616 bytes): header, then 144-byte entries                */
/* ======================================================================== */
#define QX_ENCL_LIST_OFF_COUNT      0u     /* u32 */
#define QX_ENCL_LIST_OFF_ENTRIES    8u
#define QX_ENCL_LIST_ENTRY_SIZE     144u
#define QX_ENCL_LIST_MAX            32u
#define QX_ENCL_E_OFF_DEVICE_ID     0u     /* u16 */
#define QX_ENCL_E_OFF_INDEX         2u     /* u8: position on the controller (added) */
#define QX_ENCL_E_OFF_PS_COUNT      4u     /* u8: power supplies */
#define QX_ENCL_E_OFF_FAN_COUNT     5u     /* u8: cooling elements */
#define QX_ENCL_E_OFF_TEMP_COUNT    6u     /* u8: temperature sensors */
#define QX_ENCL_E_OFF_ALARM_COUNT   7u     /* u8: audible alarms */
#define QX_ENCL_E_OFF_ESM_COUNT     8u     /* u8: enclosure-services controller electronics */
#define QX_ENCL_E_OFF_SLOT_COUNT    9u     /* u8: device slots (added) */
#define QX_ENCL_E_OFF_VENDOR        16u    /* text, 8 bytes (added) */
#define QX_ENCL_LEN_VENDOR          8u
#define QX_ENCL_E_OFF_PRODUCT       24u    /* text, 16 bytes (added) */
#define QX_ENCL_LEN_PRODUCT         16u
#define QX_ENCL_E_OFF_REVISION      40u    /* text, 8 bytes (added) */
#define QX_ENCL_LEN_REVISION        8u
#define QX_ENCL_E_OFF_SAS_ADDR      48u    /* u64 (added) */

/* Extended enclosure list (0x09010000 with mailbox byte 0 = 1, controller
 * command 5 with cmdParam 1): a header, then entries of their own sizes, one
 * per enclosure and one per managed PCIe switch; the firmware fills what the
 * transfer length holds, and the header gives the size of the whole list. */
#define QX_ENCL_LIST_EXT_OFF_TOTAL_SIZE 0u     /* u32: bytes of the whole list */
#define QX_ENCL_LIST_EXT_OFF_COUNT      4u     /* u32: entries */
#define QX_ENCL_LIST_EXT_OFF_ENTRIES    8u
#define QX_ENCLX_E_OFF_SIZE             0u     /* u32: bytes of this entry, at least 32 */
#define QX_ENCLX_E_MIN_SIZE             32u
#define QX_ENCLX_E_OFF_INDEX            4u     /* u8: position in the list */
#define QX_ENCLX_E_OFF_FLAGS            5u     /* u8: bit 0 powered off, bit 1 array device slots */
#define QX_ENCLX_E_OFF_DEVICE_HANDLE    6u     /* u16: enclosure device id, or the switch's handle */
#define QX_ENCLX_E_OFF_SLOT_COUNT       8u     /* u16 */
#define QX_ENCLX_E_OFF_PS_COUNT         10u    /* u8 each: power supplies, */
#define QX_ENCLX_E_OFF_FAN_COUNT        11u    /*   cooling, */
#define QX_ENCLX_E_OFF_TEMP_COUNT       12u    /*   temperature sensors, */
#define QX_ENCLX_E_OFF_ALARM_COUNT      13u    /*   audible alarms, */
#define QX_ENCLX_E_OFF_ESM_COUNT        14u    /*   controller electronics, */
#define QX_ENCLX_E_OFF_VOLT_COUNT       15u    /*   voltage sensors, */
#define QX_ENCLX_E_OFF_CURR_COUNT       16u    /*   current sensors */
#define QX_ENCLX_E_OFF_SUBENCL_COUNT    17u    /* u8: secondary subenclosures */
#define QX_ENCLX_E_OFF_IDENTITY         18u    /* u16: offset of the identity block in the entry */
#define QX_ENCLX_E_OFF_TYPE             21u    /* u8: QX_ENCLX_TYPE_* */
#define QX_ENCLX_TYPE_ENCLOSURE         1u
#define QX_ENCLX_TYPE_PCIE_SWITCH       7u
#define QX_ENCLX_E_OFF_SLOTS            30u    /* u16 per slot: device id in it, 0xFFFF empty */
#define QX_ENCLX_SLOT_EMPTY             0xFFFFu
/* Identity block, at the offset the entry gives (8-aligned after the slots);
 * the entry ends with it. */
#define QX_ENCLX_ID_OFF_SAS_ADDR        0u     /* u64 */
#define QX_ENCLX_ID_OFF_GENERATION      8u     /* u32: SES generation code (enclosures) */
#define QX_ENCLX_ID_OFF_VENDOR          16u    /* text, 8 bytes */
#define QX_ENCLX_ID_OFF_PRODUCT         24u    /* text, 16 bytes */
#define QX_ENCLX_ID_OFF_REVISION        40u    /* text, 8 bytes */
#define QX_ENCLX_ID_SIZE                48u

/* Controller phy configuration (QX_OP_IOC_PHY_CONFIG) and PCIe lane
 * connections (QX_OP_PCIE_LANE_CONFIG), 392 bytes each, one entry per
 * controller phy. */
#define QX_OP_IOC_PHY_CONFIG            0x07010000u
#define QX_OP_PCIE_LANE_CONFIG          0x0C010000u
#define QX_PHYCFG_SIZE                  392u
#define QX_PHYCFG_OFF_COUNT             0u     /* u32: controller phys */
#define QX_PHYCFG_OFF_ENTRIES           8u
#define QX_PHYCFG_ENTRY_SIZE            16u
#define QX_PHYCFG_MAX                   24u
#define QX_PHYCFG_E_OFF_SAS_ADDR        0u     /* u64: attached address, 0 none */
#define QX_PHYCFG_E_OFF_ATTACHED_PHY    8u     /* u8: phy (lane) on the attached device */
#define QX_PHYCFG_E_OFF_LINK_RATE       9u     /* u8: negotiated rate as SMP codes it (added) */
#define QX_PHYCFG_E_OFF_PCIE_TYPE       10u    /* u8 bits 2..5: PCIe device type (lane connections) */
#define QX_PHYCFG_PCIE_TYPE_SHIFT       2u
#define QX_PHYCFG_E_OFF_ATTACH_FLAG     11u    /* u8: 0xFF (with address 0): nothing attached */
#define QX_PHYCFG_NOTHING_ATTACHED      0xFFu
#define QX_PHYCFG_E_OFF_DEVICE_INFO     12u    /* u32, below */
/* Device information word: bits 0..2 attached SAS device type (0 none, 1 end
 * device, 2 edge expander, 3 fanout expander), protocol bits of the attached
 * device, bits 11..16 the controller port the phy belongs to. */
#define QX_PHYCFG_DI_TYPE_MASK          0x7u
#define QX_PHYCFG_DI_SATA_DEVICE_BIT    3u
#define QX_PHYCFG_DI_SMP_INIT_BIT       4u
#define QX_PHYCFG_DI_STP_INIT_BIT       5u
#define QX_PHYCFG_DI_SSP_INIT_BIT       6u
#define QX_PHYCFG_DI_SMP_TARGET_BIT     7u
#define QX_PHYCFG_DI_STP_TARGET_BIT     8u
#define QX_PHYCFG_DI_SSP_TARGET_BIT     9u
#define QX_PHYCFG_DI_PORT_SHIFT         11u
#define QX_PHYCFG_DI_PORT_MASK          0x3Fu

/* ======================================================================== */
/* Drive information (512 bytes)                                             */
/* ======================================================================== */
#define QX_PD_INFO_OFF_DEVICE_ID    0u     /* u16 `deviceId` */
#define QX_PD_INFO_OFF_SEQ_NUM      2u     /* u16 `seqNum` (added) */
#define QX_PD_INFO_OFF_SLOT         4u     /* u8: slot in its enclosure (added) */
#define QX_PD_INFO_OFF_VENDOR       8u     /* text, 8 bytes (added) */
#define QX_PD_INFO_LEN_VENDOR       8u
#define QX_PD_INFO_OFF_PRODUCT      16u    /* text, 16 bytes (added) */
#define QX_PD_INFO_LEN_PRODUCT      16u
#define QX_PD_INFO_OFF_REVISION     32u    /* text, 8 bytes (added) */
#define QX_PD_INFO_LEN_REVISION     8u
#define QX_PD_INFO_OFF_SERIAL       40u    /* text, 24 bytes (added) */
#define QX_PD_INFO_LEN_SERIAL       24u
#define QX_PD_INFO_OFF_MEDIA_ERRORS 64u    /* u32 (added) */
#define QX_PD_INFO_OFF_OTHER_ERRORS 68u    /* u32 (added) */
#define QX_PD_INFO_OFF_PRED_FAILS   72u    /* u32: predictive failure count (added) */
/* Non-zero: the drive carries a foreign configuration. A drive in state 0x00
 * counts as unconfigured only while this byte is 0; no identifier page is
 * fetched for it either. */
#define QX_PD_INFO_OFF_FOREIGN      165u   /* u8 */
#define QX_PD_INFO_OFF_FW_STATE     184u   /* u16 `fwState`, QX_PD_STATE_* */
#define QX_PD_INFO_OFF_INTERFACE    192u   /* u8: QX_PD_INTF_* (added) */
#define QX_PD_INFO_OFF_MEDIA_TYPE   193u   /* u8: 0 rotating, 1 solid state (added) */
#define QX_PD_INFO_OFF_TEMPERATURE  194u   /* u16: degrees Celsius (added) */
#define QX_PD_INFO_OFF_SAS_ADDR0    200u   /* u64: SAS address of port 0 */
#define QX_PD_INFO_OFF_SAS_ADDR1    208u   /* u64: SAS address of port 1 (added) */
#define QX_PD_INFO_OFF_RAW_SIZE     232u   /* u64 blocks (added) */
#define QX_PD_INFO_OFF_NONCOERCED   240u   /* u64 blocks (added) */
#define QX_PD_INFO_OFF_COERCED_SIZE 248u   /* u64 `coercedSize`, blocks */
#define QX_PD_INFO_OFF_ENCL_ID      256u   /* u16 `enclDeviceId`, 0xFFFF: none */
/* Non-zero: the device is not a disk the host can inquire (for example an
 * enclosure processor); no identifier page is fetched for it. */
#define QX_PD_INFO_OFF_NOT_A_DISK   358u   /* u8 */
#define QX_PD_INFO_OFF_BLOCK_SIZE   404u   /* u16 `userDataBlockSize`; 0 reads as 512 */
#define QX_PD_INFO_OFF_PHYS_BLOCK   406u   /* u16: physical block size (added) */

/* Drive state codes (`fwState`). */
#define QX_PD_STATE_UNCONFIGURED_GOOD 0x00u
#define QX_PD_STATE_UNCONFIGURED_BAD  0x01u
#define QX_PD_STATE_HOT_SPARE         0x02u
#define QX_PD_STATE_OFFLINE           0x10u
#define QX_PD_STATE_FAILED            0x11u
#define QX_PD_STATE_REBUILD           0x14u
#define QX_PD_STATE_ONLINE            0x18u

/* Drive interfaces. */
#define QX_PD_INTF_UNKNOWN 0u
#define QX_PD_INTF_SAS     1u
#define QX_PD_INTF_SATA    2u
#define QX_PD_INTF_NVME    3u

/* ======================================================================== */
/* Volume information (384 bytes)                                            */
/* ======================================================================== */
#define QX_LD_INFO_OFF_TARGET_ID    0u     /* u8 `targetId` */
#define QX_LD_INFO_OFF_SEQ_NUM      2u     /* u16 `seqNum` (added) */
#define QX_LD_INFO_OFF_SIZE         8u     /* u64 blocks (added) */
#define QX_LD_INFO_OFF_KIND         21u    /* u8: 14 and 15 are internal volumes, never mapped */
#define QX_LD_INFO_OFF_RAID_LEVEL   32u    /* u8 `raidLevel` */
#define QX_LD_INFO_OFF_STRIPE_EXP   35u    /* u8: stripe = 2^exp blocks (added) */
#define QX_LD_INFO_OFF_DRIVES_PER_SPAN 36u /* u8 (added) */
#define QX_LD_INFO_OFF_SPAN_COUNT   37u    /* u8 `spanCount` */
#define QX_LD_INFO_OFF_STATE        38u    /* u8 `ldState`, QX_LD_STATE_* */
#define QX_LD_INFO_OFF_ACCESS       52u    /* u8, bit 2: hidden from the host */
#define QX_LD_INFO_ACCESS_HIDDEN_BIT    2u
#define QX_LD_INFO_OFF_NAME         64u    /* text, 32 bytes (added) */
#define QX_LD_INFO_LEN_NAME         32u
#define QX_LD_INFO_OFF_MEMBER_COUNT 96u    /* u16 (added) */
#define QX_LD_INFO_OFF_MEMBERS      100u   /* u16 deviceId[QX_LD_INFO_MEMBERS_MAX] (added) */
#define QX_LD_INFO_MEMBERS_MAX      64u
#define QX_LD_INFO_OFF_ACTIVITY     264u   /* u32 `ldActivity` */
#define QX_LD_ACT_CHECK_BIT             0u  /* consistency check */
#define QX_LD_ACT_BGI_BIT               1u  /* background initialisation */
#define QX_LD_ACT_INIT_BIT              2u  /* foreground initialisation */
#define QX_LD_ACT_RECON_BIT             3u  /* reconstruction */
#define QX_LD_INFO_OFF_PROGRESS     268u   /* u16: activity progress, per mille (added) */
#define QX_LD_INFO_OFF_FLAGS_303    303u   /* u8, bit 0: not presented to the host */
#define QX_LD_INFO_OFF_VPD83        304u   /* 64 bytes: VPD page 0x83 image */
#define QX_LD_INFO_LEN_VPD83        64u

/* Volume states (`ldState`). */
#define QX_LD_STATE_OFFLINE           0u
#define QX_LD_STATE_PARTIALLY_DEGRADED 1u
#define QX_LD_STATE_DEGRADED          2u
#define QX_LD_STATE_OPTIMAL           3u

/* ======================================================================== */
/* Configuration record VX_CONFIG (opcode 0x04010000)                        */
/* ======================================================================== */
#define QX_CFG_OFF_SIZE             0u     /* u32: bytes of the whole record */
#define QX_CFG_OFF_ARRAY_COUNT      4u     /* u16 `arrayCount` */
#define QX_CFG_OFF_ARRAY_REC_SIZE   6u     /* u16: 288 */
#define QX_CFG_OFF_LD_COUNT         8u     /* u16 `ldCount` */
#define QX_CFG_OFF_LD_REC_SIZE      10u    /* u16: 256 */
#define QX_CFG_OFF_SPARE_COUNT      12u    /* u16 */
#define QX_CFG_OFF_SPARE_REC_SIZE   14u    /* u16: 40 */
#define QX_CFG_HEADER_SIZE          32u    /* arrays follow, then volumes, then spares */
#define QX_CFG_ARRAY_SIZE           288u
#define QX_CFG_LD_SIZE              256u
#define QX_CFG_SPARE_SIZE           40u

/* VX_ARRAY */
#define QX_ARRAY_OFF_DRIVE_SIZE     0u     /* u64 `arrayDriveSize` */
#define QX_ARRAY_OFF_DRIVE_COUNT    8u     /* u8 `driveCount` */
#define QX_ARRAY_OFF_REF            10u    /* u16 `arrayRef` */
#define QX_ARRAY_OFF_MEMBERS        32u    /* VX_ARRAY_MEMBER[QX_ARRAY_MEMBERS_MAX] */
#define QX_ARRAY_MEMBER_SIZE        8u
#define QX_ARRAY_MEMBERS_MAX        32u
#define QX_MEMBER_OFF_DEVICE_ID     0u     /* u16, 0xFFFF: missing */
#define QX_MEMBER_OFF_SEQ_NUM       2u     /* u16, 0 when missing */
#define QX_MEMBER_OFF_STATE         4u     /* u16 drive state, QX_PD_STATE_* */

/* VX_LD_CONFIG */
#define QX_LDCFG_OFF_TARGET_ID      0u     /* u8 */
#define QX_LDCFG_OFF_SEQ_NUM        2u     /* u16 (added) */
#define QX_LDCFG_OFF_SIZE           8u     /* u64 blocks (added) */
#define QX_LDCFG_OFF_NAME           16u    /* text, 16 bytes (added) */
#define QX_LDCFG_LEN_NAME           16u
#define QX_LDCFG_OFF_RAID_LEVEL     32u    /* u8 `raidLevel` */
#define QX_LDCFG_OFF_STRIPE_EXP     35u    /* u8 `stripeSizeExp` */
#define QX_LDCFG_OFF_DRIVES_PER_SPAN 36u   /* u8 (added) */
#define QX_LDCFG_OFF_SPAN_COUNT     37u    /* u8 `spanCount`, at most 8 */
#define QX_LDCFG_OFF_STATE          38u    /* u8 `ldState` (added) */
#define QX_LDCFG_OFF_IS_SSCD        47u    /* u8 `isSscd` */
#define QX_LDCFG_OFF_SPANS          64u    /* VX_SPAN[QX_LDCFG_SPANS_MAX] */
#define QX_LDCFG_SPANS_MAX          8u
#define QX_SPAN_SIZE                24u
#define QX_SPAN_OFF_START           0u     /* u64 `startBlock` */
#define QX_SPAN_OFF_BLOCKS          8u     /* u64 `numBlocks`, per drive */
#define QX_SPAN_OFF_ARRAY_REF       16u    /* u16 `arrayRef` */

/* VX_SPARE */
#define QX_SPARE_OFF_DEVICE_ID      0u     /* u16 */
#define QX_SPARE_OFF_SEQ_NUM        2u     /* u16 (added) */
#define QX_SPARE_OFF_FLAGS          4u     /* u8, bit 0: valid; bit 1: dedicated (added) */
#define QX_SPARE_OFF_ARRAY_COUNT    6u     /* u8: arrays it is dedicated to (added) */
#define QX_SPARE_OFF_ARRAY_REFS     8u     /* u16[16] (added) */
#define QX_SPARE_ARRAY_REFS_MAX     16u

/* Configuration clear (QX_OP_CONFIG_CLEAR), mailbox byte 0. */
#define QX_CFG_CLEAR_KEEP_SPARES_BIT 0u    /* set: hot spares stay spares */

/* ======================================================================== */
/* Records the library passes through (all added by this firmware)           */
/* ======================================================================== */
/* Alarm (QX_OP_ALARM_GET, 4 bytes). */
#define QX_ALARM_SIZE               4u
#define QX_ALARM_OFF_SETTING        0u     /* u8: QX_ALARM_* */
#define QX_ALARM_OFF_SOUNDING       1u     /* u8: 1 while sounding */
#define QX_ALARM_DISABLED           0u
#define QX_ALARM_ENABLED            1u
#define QX_ALARM_SILENCED           2u

/* Controller clock (QX_OP_CLOCK_GET, 16 bytes), UTC. */
#define QX_CLOCK_SIZE               16u
#define QX_CLOCK_OFF_SECONDS        0u     /* u32: seconds since 2000-01-01 00:00:00 */
#define QX_CLOCK_OFF_SECOND         4u     /* u8 0..59 */
#define QX_CLOCK_OFF_MINUTE         5u     /* u8 0..59 */
#define QX_CLOCK_OFF_HOUR           6u     /* u8 0..23 */
#define QX_CLOCK_OFF_DAY            7u     /* u8 1..31 */
#define QX_CLOCK_OFF_MONTH          8u     /* u8 1..12 */
#define QX_CLOCK_OFF_WEEKDAY        9u     /* u8: 0 Sunday .. 6 Saturday */
#define QX_CLOCK_OFF_YEAR           10u    /* u16 */
#define QX_CLOCK_OFF_UPTIME         12u    /* u32: seconds since the firmware started */

/* Battery capacity (QX_OP_BBU_CAPACITY, 16 bytes). */
#define QX_BBU_CAP_SIZE             16u
#define QX_BBU_CAP_OFF_RELATIVE_PCT 0u     /* u8: of the full-charge capacity */
#define QX_BBU_CAP_OFF_ABSOLUTE_PCT 1u     /* u8: of the design capacity */
#define QX_BBU_CAP_OFF_REMAINING    2u     /* u16 mAh */
#define QX_BBU_CAP_OFF_FULL         4u     /* u16 mAh: full-charge capacity */
#define QX_BBU_CAP_OFF_DESIGN       6u     /* u16 mAh */
#define QX_BBU_CAP_OFF_TO_EMPTY     8u     /* u16 minutes, 0xFFFF: not discharging */
#define QX_BBU_CAP_OFF_TO_FULL      10u    /* u16 minutes, 0xFFFF: not charging */
#define QX_BBU_CAP_OFF_CYCLES       12u    /* u16 */

/* Battery design (QX_OP_BBU_DESIGN): variant 0 is 64 bytes, variant 1 the
 * same 64 followed by the learn-cycle block. */
#define QX_BBU_DESIGN_SIZE          64u
#define QX_BBU_DESIGN_EXT_SIZE      128u
#define QX_BBU_DSN_OFF_CAPACITY     0u     /* u16 mAh */
#define QX_BBU_DSN_OFF_VOLTAGE      2u     /* u16 mV */
#define QX_BBU_DSN_OFF_TYPE         4u     /* u8, as QX_BBU_OFF_TYPE */
#define QX_BBU_DSN_OFF_VARIANT      5u     /* u8: 0 or 1, as asked */
#define QX_BBU_DSN_OFF_DATE         6u     /* u16: (year - 1980) << 9 | month << 5 | day */
#define QX_BBU_DSN_OFF_NAME         16u    /* text, 16 bytes */
#define QX_BBU_DSN_LEN_NAME         16u
#define QX_BBU_DSN_OFF_SERIAL       32u    /* text, 16 bytes */
#define QX_BBU_DSN_LEN_SERIAL       16u
#define QX_BBU_DSN_OFF_CHEMISTRY    48u    /* text, 8 bytes */
#define QX_BBU_DSN_LEN_CHEMISTRY    8u
#define QX_BBU_LRN_OFF_NEXT         64u    /* u32: next learn cycle, clock seconds */
#define QX_BBU_LRN_OFF_PERIOD_DAYS  68u    /* u16 */
#define QX_BBU_LRN_OFF_AUTO         70u    /* u8: 1 learn cycles start by themselves */
#define QX_BBU_LRN_OFF_STATE        71u    /* u8: 0 idle, 1 learning */
#define QX_BBU_LRN_OFF_LAST         72u    /* u32: last completed, clock seconds */

/* Drive error counters (QX_OP_PD_ERRORS, 32 bytes). */
#define QX_PD_ERR_SIZE              32u
#define QX_PD_ERR_OFF_DEVICE_ID     0u     /* u16 */
#define QX_PD_ERR_OFF_SEQ_NUM       2u     /* u16 */
#define QX_PD_ERR_OFF_MEDIA         4u     /* u32 */
#define QX_PD_ERR_OFF_OTHER         8u     /* u32 */
#define QX_PD_ERR_OFF_PREDICTIVE    12u    /* u32 */
#define QX_PD_ERR_OFF_LINK          16u    /* u32: link failures */
#define QX_PD_ERR_OFF_SYNC          20u    /* u32: loss of synchronisation */
#define QX_PD_ERR_OFF_TEMPERATURE   24u    /* u16 degrees Celsius */
#define QX_PD_ERR_OFF_ALERT         26u    /* u8: 1 when a failure is predicted */

/* Volume progress (QX_OP_LD_PROGRESS, 36 bytes). Operation slots in the
 * order of the QX_LD_ACT_* bits: check, background init, init, reconstruction. */
#define QX_LD_PRG_SIZE              36u
#define QX_LD_PRG_OFF_FLAGS         0u     /* u8 state bits */
#define QX_LD_PRG_FLAGS_INIT_BIT    2u     /* foreground initialisation running */
#define QX_LD_PRG_OFF_TARGET_ID     1u     /* u8, outside the state bits */
#define QX_LD_PRG_OFF_SEQ_NUM       2u     /* u16 */
#define QX_LD_PRG_OFF_ACTIVITY      4u     /* u32 `ldActivity` */
#define QX_LD_PRG_OFF_PROGRESS      8u     /* u16[4] per mille, 0xFFFF: not running */
#define QX_LD_PRG_OFF_ELAPSED       16u    /* u32[4] seconds */
#define QX_LD_PRG_OPS               4u

/* View list (QX_OP_VIEW_LIST): the other identities under which the host
 * sees volumes. Header of 8 bytes, then one 144-byte view each. */
#define QX_VIEW_LIST_OFF_SIZE       0u     /* u32 bytes of the whole list */
#define QX_VIEW_LIST_OFF_COUNT      4u     /* u32 views */
#define QX_VIEW_LIST_OFF_ENTRIES    8u
#define QX_VIEW_SIZE                144u
#define QX_VIEW_OFF_INDEX           0u     /* u8: the view's number on the controller */
#define QX_VIEW_OFF_NAME            8u     /* text, 32 bytes */
#define QX_VIEW_LEN_NAME            32u
#define QX_VIEW_OFF_TARGET_ID       65u    /* u8: `targetId` of the volume shown */
#define QX_VIEW_OFF_VPD83           72u    /* 64 bytes: VPD page 0x83 image of the view */
#define QX_VIEW_LEN_VPD83           64u

/* Foreign configuration summary (QX_OP_FOREIGN_SUMMARY, 196 bytes). */
#define QX_FOREIGN_SUM_SIZE         196u
#define QX_FOREIGN_SUM_OFF_COUNT    0u     /* u32: foreign configurations */
#define QX_FOREIGN_SUM_OFF_ENTRIES  4u
#define QX_FOREIGN_SUM_ENTRY_SIZE   24u
#define QX_FOREIGN_SUM_MAX          8u
#define QX_FOREIGN_E_OFF_INDEX      0u     /* u8 */
#define QX_FOREIGN_E_OFF_DRIVES     1u     /* u8: drive count */
#define QX_FOREIGN_E_OFF_ID         4u     /* u32: configuration id */
#define QX_FOREIGN_E_OFF_DEVICE_IDS 8u     /* u16[8], 0xFFFF unused */
#define QX_FOREIGN_E_DEVICE_IDS_MAX 8u
/* Foreign configuration (QX_OP_FOREIGN_CONFIG): laid out as VX_CONFIG. */
/* Foreign drive list (QX_OP_FOREIGN_DRIVES): header, then 8-byte entries. */
#define QX_FOREIGN_PD_OFF_SIZE      0u     /* u32: bytes in use */
#define QX_FOREIGN_PD_OFF_COUNT     4u     /* u32 */
#define QX_FOREIGN_PD_OFF_ID        8u     /* u32: configuration id */
#define QX_FOREIGN_PD_OFF_ENTRIES   16u
#define QX_FOREIGN_PD_ENTRY_SIZE    8u
#define QX_FOREIGN_PD_E_OFF_DEVICE_ID 0u   /* u16 */
#define QX_FOREIGN_PD_E_OFF_SEQ_NUM 2u     /* u16 */
#define QX_FOREIGN_PD_E_OFF_STATE   4u     /* u16 `fwState` */
#define QX_FOREIGN_PD_E_OFF_SLOT    6u     /* u8 */

/* ======================================================================== */
/* Event log: sequence information and entries                               */
/* ======================================================================== */
#define QX_OP_EVT_SEQ_INFO          0x01040100u  /* 20 bytes read */
#define QX_OP_EVT_CLEAR             0x01040200u  /* no data: empties the log */
#define QX_OP_EVT_GET               0x01040300u  /* mailbox u32 0 first seq, u32 1 classLocale */

#ifndef QX_EVT_SEQ_INFO_SIZE
#define QX_EVT_SEQ_INFO_SIZE        20u
#endif
#define QX_EVT_SI_OFF_NEWEST        0u     /* u32 the newest entry's sequence number */
#define QX_EVT_SI_OFF_OLDEST        4u     /* u32 the oldest entry still kept (added) */
#define QX_EVT_SI_OFF_CLEAR         8u     /* u32 newest number when the log was last cleared (added) */
#define QX_EVT_SI_OFF_SHUTDOWN      12u    /* u32 (added): 0 */
#define QX_EVT_SI_OFF_BOOT          16u    /* u32 the first number of this power-on (added) */

/* The list the fetch returns: count, reserved, then count entries. */
#define QX_EVT_LIST_OFF_COUNT       0u
#define QX_EVT_LIST_OFF_ENTRIES     8u

#ifndef QX_EVT_DET_SIZE
#define QX_EVT_DET_SIZE             256u
#endif
#define QX_EVT_OFF_SEQ              0u     /* u32 sequence number (read by the library) */
#define QX_EVT_OFF_TIME             4u     /* u32 seconds since 1970 (added) */
#define QX_EVT_OFF_CODE             8u     /* u16 event code (added) */
#define QX_EVT_OFF_LOCALE           10u    /* u16 locale bit (added) */
#define QX_EVT_OFF_CLASS            12u    /* s8 class -2..4 (added) */
#define QX_EVT_OFF_TEXT             16u    /* description (added) */
#define QX_EVT_LEN_TEXT             128u

/* ======================================================================== */
/* Firmware statuses of this system's firmware                               */
/* ======================================================================== */
#define QX_FW_STATUS_OK                0x00u
#define QX_FW_STATUS_INVALID_COMMAND   0x01u  /* unknown opcode or frame */
#define QX_FW_STATUS_INVALID_PARAMETER 0x03u  /* direction, length or value refused */
#define QX_FW_STATUS_NOT_FOUND         0x0Cu  /* no drive or volume with that id */
#define QX_FW_STATUS_SEQ_MISMATCH      0x0Du  /* sequence number is stale */
#define QX_FW_STATUS_DRIVE_IN_USE      0x0Eu  /* drive not unconfigured good */
#define QX_FW_STATUS_TARGET_IN_USE     0x0Fu  /* a volume has that target id */
#define QX_FW_STATUS_INVALID_SGL       0x1Au  /* pass-through SGE outside the buffer */
#define QX_FW_STATUS_EVT_NOT_FOUND     0x23u  /* no kept event with that sequence number */
#define QX_FW_STATUS_FLASH_NOT_OPEN    0x40u  /* piece or program without an open */
#define QX_FW_STATUS_FLASH_OFFSET      0x41u  /* piece leaves a gap or overlaps */
#define QX_FW_STATUS_FLASH_SIZE        0x42u  /* size out of range, piece past it */
#define QX_FW_STATUS_FLASH_INCOMPLETE  0x43u  /* program before every byte arrived */

/* ======================================================================== */
/* Records the library builds from the configuration                         */
/* ======================================================================== */
#define QX_OP_CONFIG_IMPORT         0x04060400u  /* mailbox byte 0 = foreign index */
#define QX_OP_LD_ALLOWED_OPS        0x030B0000u  /* mailbox byte 0 = targetId */
#define QX_OP_ALL_LD_ALLOWED_OPS    0x030B0100u  /* mailbox byte 0 = 2 extended, 1 or 0 plain */
#define QX_OP_PD_ALLOWED_OPS        0x020A0000u  /* mailbox u16 0 = deviceId */
#define QX_OP_CONFIG_ALLOWED_OPS    0x04070000u

#define QX_ARRAY_INFO_SIZE          6976u
#define QX_ARRAY_FREE_MAX           32u
#define QX_ARRAY_LD_MAX             256u
#define QX_LD_OF_PD_LIST_SIZE       260u
#define QX_PD_OF_LD_LIST_SIZE       516u
#define QX_REBUILD_LIST_SIZE        512u
#define QX_LIST_MAX                 256u
#define QX_ALL_LD_ALLOWED_OPS_SIZE  2052u
#define QX_ALLOWED_OPS_SIZE         4u
#define QX_SPARE_RECORD_SIZE        40u   /* drive command 12's answer */
/* Plain answer of QX_OP_ALL_LD_ALLOWED_OPS: 8-byte header, u32 per targetId. */
#define QX_ALL_LD_PLAIN_SIZE        1032u
#define QX_ALL_LD_PLAIN_OFF_WORDS   8u

/* Volume allowed operations (VX_LD_ALLOWED_OPS), bit numbers. */
#define QX_LD_OP_INITIALIZE_BIT      0u  /* idle and optimal */
#define QX_LD_OP_STOP_INIT_BIT       1u  /* an initialisation is running */
#define QX_LD_OP_CHECK_BIT           2u  /* idle, redundant, optimal or partially degraded */
#define QX_LD_OP_STOP_BACKGROUND_BIT 3u  /* a check or background initialisation is running */
#define QX_LD_OP_RECONSTRUCT_BIT     4u
#define QX_LD_OP_DELETE_BIT          5u  /* no initialisation running */
/* Drive allowed operations (VX_PD_ALLOWED_OPS), bit numbers. */
#define QX_PD_OP_MAKE_ONLINE_BIT     0u
#define QX_PD_OP_MAKE_OFFLINE_BIT    1u
#define QX_PD_OP_MARK_FAILED_BIT     2u
#define QX_PD_OP_MAKE_HOT_SPARE_BIT  3u
#define QX_PD_OP_MAKE_GOOD_BIT       4u  /* unconfigured bad to unconfigured good */
#define QX_PD_OP_MAKE_BAD_BIT        5u  /* unconfigured good to unconfigured bad */
#define QX_PD_OP_REMOVE_SPARE_BIT    6u
#define QX_PD_OP_REPLACE_MISSING_BIT 7u
#define QX_PD_OP_MARK_MISSING_BIT    8u
#define QX_PD_OP_REBUILD_BIT         9u
#define QX_PD_OP_STOP_REBUILD_BIT    10u
#define QX_PD_OP_LOCATE_BIT          11u /* the drive is in an enclosure */
/* Configuration allowed operations (VX_CONFIG_ALLOWED_OPS), bit numbers. */
#define QX_CFG_OP_ADD_CONFIG_BIT     0u
#define QX_CFG_OP_REMOVE_CONFIG_BIT  1u

#pragma pack(push, 1)
/* Free space on an array, in blocks of each member drive. */
typedef struct QX_FREE_SEGMENT {
    uint64_t startBlock;                         /* 0 */
    uint64_t numBlocks;                          /* 8 */
} QX_FREE_SEGMENT;

/* One volume's span on the array. */
typedef struct QX_ARRAY_LD_ENTRY {
    uint8_t  targetId;                           /* 0 */
    uint8_t  raidLevel;                          /* 1 */
    uint8_t  reserved[6];                        /* 2 */
    uint64_t startBlock;                         /* 8 */
    uint64_t numBlocks;                          /* 16 */
} QX_ARRAY_LD_ENTRY;

/* Configuration command 8. */
typedef struct QX_ARRAY_INFO {
    uint8_t           array[QX_CFG_ARRAY_SIZE];  /* 0: the array record, zero when not found */
    uint64_t          rawCapacity;               /* 288: driveCount x arrayDriveSize */
    uint64_t          usedCapacity;              /* 296: driveCount x blocks of every span */
    uint32_t          reserved1;                 /* 304 */
    uint32_t          freeCount;                 /* 308 */
    QX_FREE_SEGMENT   free[QX_ARRAY_FREE_MAX];   /* 312 */
    uint32_t          reserved2;                 /* 824 */
    uint32_t          ldCount;                   /* 828: span entries that follow */
    QX_ARRAY_LD_ENTRY ld[QX_ARRAY_LD_MAX];       /* 832 */
} QX_ARRAY_INFO;

/* Drive command 16: the volumes with a span on the drive's array. */
typedef struct QX_LD_OF_PD_LIST {
    uint32_t count;                              /* 0 */
    uint8_t  targetId[QX_LIST_MAX];              /* 4 */
} QX_LD_OF_PD_LIST;

/* Volume command 11 and the unconfigured-drive list. */
typedef struct QX_PD_OF_LD_LIST {
    uint32_t count;                              /* 0 */
    uint16_t deviceId[QX_LIST_MAX];              /* 4: 0xFFFF for a missing member */
} QX_PD_OF_LD_LIST;

/* Rebuilding drives; 0xFFFF after the last one. */
typedef struct QX_REBUILD_LIST {
    uint16_t deviceId[QX_LIST_MAX];              /* 0 */
} QX_REBUILD_LIST;

/* Controller command 23 on a controller without the extended record. */
typedef struct QX_LD_ALLOWED_OPS_ENTRY {
    uint32_t targetId;                           /* 0 */
    uint32_t allowedOps;                         /* 4: VX_LD_ALLOWED_OPS */
} QX_LD_ALLOWED_OPS_ENTRY;

typedef struct QX_ALL_LD_ALLOWED_OPS {
    uint32_t                count;               /* 0 */
    QX_LD_ALLOWED_OPS_ENTRY entry[QX_LIST_MAX];  /* 4 */
} QX_ALL_LD_ALLOWED_OPS;
#pragma pack(pop)

/* Pass-through requests (command type 6, commands 0, 1, 2, 4, 5 and 6)      */
/* ======================================================================== */
/* Each record is a fixed header that the caller fills; the SCSI, SMP, STP
 * and NVMe records are followed in the same buffer by the areas their length
 * fields announce. The packet's dataSize may cover only the header (the
 * buffer must then still hold every announced area) or the whole record; a
 * dataSize larger than the header but smaller than the whole record is
 * refused with QX_ERR_INCORRECT_DATA_SIZE. STP (command 2) always needs the
 * whole record in dataSize. The direct-command pass-through (command 3) takes
 * a QX_DCMD_REQUEST (quorix.h) whose dataSize is not examined: its buffer must
 * hold the whole 36-byte request.
 *
 * Returned lengths: for SCSI, SMP and STP reads the length field is lowered
 * to what the device returned; a returned length of 0, or one above the
 * request, leaves the caller's length as it was (so a device that reports 0
 * returns the caller's full length of data, zero-filled past what it wrote).
 * For NVMe a returned length of 0 sets dataSize to 0, one above the request
 * leaves it. Status, sense and replies are written back after every transfer
 * that reached the controller, whatever its status.
 *
 * Direction bits: 1 data to the device, 2 data from the device, 3 both. */
/* The command codes (QX_PT_SCSI ... QX_PT_ISTWI) are QX_PASSTHRU_CMD, quorix.h. */

#define QX_PT_DIR_TO_DEVICE   0x01u
#define QX_PT_DIR_FROM_DEVICE 0x02u

#define QX_DCDB_REQUEST_SIZE       64u   /* header; data follows */
#define QX_DCDB_CDB_MAX            16u
#define QX_DCDB_SENSE_SIZE         32u
#define QX_DCDB_MAX_TARGET         255u
#define QX_SMP_REQUEST_SIZE        24u   /* header; response area, then request frame */
#define QX_SMP_PHY_NONE            0xFFu
#define QX_STP_REQUEST_SIZE        40u   /* header; FIS response area, then data */
#define QX_STP_FIS_SIZE            20u
#define QX_NVME_REQUEST_SIZE       228u  /* header; data follows */
#define QX_NVME_MAX_CMD_LENGTH     128u
#define QX_NVME_MAX_ERR_RSP_LENGTH 32u
#define QX_NVME_ERR_REPLY_SIZE     48u
#define QX_ISTWI_REQUEST_SIZE      128u  /* buffers reached by pointers */

#pragma pack(push, 1)

/* SCSI command to a drive or volume. */
typedef struct QX_DCDB_REQUEST {
    uint16_t targetId;                     /* 0: device id (drive) or target id (volume), <= 255 */
    uint8_t  targetIsPd;                   /* 2: 1 = physical device, else volume */
    uint8_t  lun;                          /* 3 */
    uint8_t  dataDirection;                /* 4: QX_PT_DIR_* */
    uint8_t  reserved[3];                  /* 5 */
    uint16_t timeout;                      /* 8: seconds, 0 = 180 */
    uint8_t  scsiStatus;                   /* 10: out */
    uint8_t  cdbLength;                    /* 11: above 16 is sent as 16 */
    uint8_t  cdb[QX_DCDB_CDB_MAX];         /* 12 */
    uint8_t  senseData[QX_DCDB_SENSE_SIZE];/* 28: out */
    uint32_t dataSize;                     /* 60: in/out */
    /* 64: dataSize bytes of data */
} QX_DCDB_REQUEST;

/* SMP frame to an expander, first layout (command 1). */
typedef struct QX_SMP_REQUEST {
    uint64_t sasAddress;                   /* 0 */
    uint8_t  dataDirection;                /* 8 */
    uint8_t  smpStatus;                    /* 9: out */
    uint16_t timeout;                      /* 10: seconds, 0 = 180 */
    uint8_t  reserved[4];                  /* 12: not read */
    uint32_t responseLen;                  /* 16: in/out */
    uint32_t requestLen;                   /* 20 */
    /* 24: responseLen bytes of response, then requestLen bytes of request */
} QX_SMP_REQUEST;

/* SMP frame to an expander, second layout (command 5, topology). */
typedef struct QX_SMP_REQUEST_EXT {
    uint64_t sasAddress;                   /* 0 */
    uint16_t timeout;                      /* 8: seconds, 0 = 180 */
    uint8_t  dataDirection;                /* 10 */
    uint8_t  smpStatus;                    /* 11: out */
    uint8_t  phyIdentifier;                /* 12: QX_SMP_PHY_NONE = none */
    uint8_t  reserved[3];                  /* 13 */
    uint32_t responseLen;                  /* 16: in/out */
    uint32_t requestLen;                   /* 20 */
    /* 24: responseLen bytes of response, then requestLen bytes of request */
} QX_SMP_REQUEST_EXT;

/* SATA FIS to a SATA device. */
typedef struct QX_STP_REQUEST {
    uint8_t  target;                       /* 0: device number */
    uint8_t  dataDirection;                /* 1 */
    uint16_t timeout;                      /* 2: seconds, 0 = 180 */
    uint32_t stpFlags;                     /* 4 */
    uint8_t  fis[QX_STP_FIS_SIZE];         /* 8 */
    uint8_t  status;                       /* 28: out */
    uint8_t  reserved[3];                  /* 29 */
    uint32_t fisResponseLen;               /* 32 */
    uint32_t dataLen;                      /* 36: in/out */
    /* 40: fisResponseLen bytes of FIS response, then dataLen bytes of data */
} QX_STP_REQUEST;

/* NVMe command to an NVMe device. */
typedef struct QX_NVME_REQUEST {
    uint16_t deviceId;                                   /* 0 */
    uint8_t  dataDirection;                              /* 2 */
    uint8_t  reserved[3];                                /* 3 */
    uint16_t timeout;                                    /* 6: seconds, 0 = 180 */
    uint16_t encapsulatedCmdLength;                      /* 8: <= 128 */
    uint8_t  encapsulatedCmd[QX_NVME_MAX_CMD_LENGTH];    /* 10 */
    uint16_t controlWord;                                /* 138 */
    uint16_t errorResponseAllocationLength;              /* 140: <= 32 */
    uint8_t  errorResponseData[QX_NVME_MAX_ERR_RSP_LENGTH]; /* 142: out, completion queue entry */
    uint8_t  reserved2[2];                               /* 174 */
    uint8_t  NVMeEncapErrorReply[QX_NVME_ERR_REPLY_SIZE];/* 176: out */
    uint32_t dataSize;                                   /* 224: in/out */
    /* 228: dataSize bytes of data */
} QX_NVME_REQUEST;

/* Transfer on the controller's two-wire bus. */
typedef struct QX_ISTWI_REQUEST {
    uint8_t  reserved0[4];                 /* 0 */
    uint16_t timeout;                      /* 4: seconds, 0 = 180 */
    uint8_t  reserved1[2];                 /* 6 */
    uint8_t  msgFlags;                     /* 8: non-zero sends the three words */
    uint8_t  deviceIndex;                  /* 9 */
    uint8_t  Action;                       /* 10 */
    uint8_t  busFlags;                     /* 11 */
    uint16_t TxDataLength;                 /* 12 */
    uint16_t RxDataLength;                 /* 14 */
    uint32_t word16;                       /* 16 */
    uint32_t word20;                       /* 20 */
    uint32_t word24;                       /* 24 */
    uint8_t  reserved2[4];                 /* 28 */
    void*    RxDataBuffer;                 /* 32: RxDataLength bytes, out */
    void*    TxDataBuffer;                 /* 40: TxDataLength bytes, in */
    uint8_t  reserved3[64];                /* 48 */
    uint8_t  IstwiStatus;                  /* 112: out */
    uint8_t  reserved4;                    /* 113 */
    uint16_t IocStatus;                    /* 114: out */
    uint32_t IocLogInfo;                   /* 116: out */
    uint16_t TxDataCount;                  /* 120: out */
    uint16_t RxDataCount;                  /* 122: out */
    uint8_t  reserved5[4];                 /* 124 */
} QX_ISTWI_REQUEST;

#pragma pack(pop)

#if defined(__cplusplus)
#define QX_PT_CHECK(c, m) static_assert(c, m)
#else
#define QX_PT_CHECK(c, m) _Static_assert(c, m)
#endif
#define QX_PT_OFF(type, member, off) QX_PT_CHECK(offsetof(type, member) == (off), #type "." #member)

QX_PT_CHECK(sizeof(QX_DCDB_REQUEST) == QX_DCDB_REQUEST_SIZE, "QX_DCDB_REQUEST size");
QX_PT_OFF(QX_DCDB_REQUEST, targetId, 0);
QX_PT_OFF(QX_DCDB_REQUEST, targetIsPd, 2);
QX_PT_OFF(QX_DCDB_REQUEST, lun, 3);
QX_PT_OFF(QX_DCDB_REQUEST, dataDirection, 4);
QX_PT_OFF(QX_DCDB_REQUEST, reserved, 5);
QX_PT_OFF(QX_DCDB_REQUEST, timeout, 8);
QX_PT_OFF(QX_DCDB_REQUEST, scsiStatus, 10);
QX_PT_OFF(QX_DCDB_REQUEST, cdbLength, 11);
QX_PT_OFF(QX_DCDB_REQUEST, cdb, 12);
QX_PT_OFF(QX_DCDB_REQUEST, senseData, 28);
QX_PT_OFF(QX_DCDB_REQUEST, dataSize, 60);

QX_PT_CHECK(sizeof(QX_SMP_REQUEST) == QX_SMP_REQUEST_SIZE, "QX_SMP_REQUEST size");
QX_PT_OFF(QX_SMP_REQUEST, sasAddress, 0);
QX_PT_OFF(QX_SMP_REQUEST, dataDirection, 8);
QX_PT_OFF(QX_SMP_REQUEST, smpStatus, 9);
QX_PT_OFF(QX_SMP_REQUEST, timeout, 10);
QX_PT_OFF(QX_SMP_REQUEST, reserved, 12);
QX_PT_OFF(QX_SMP_REQUEST, responseLen, 16);
QX_PT_OFF(QX_SMP_REQUEST, requestLen, 20);

QX_PT_CHECK(sizeof(QX_SMP_REQUEST_EXT) == QX_SMP_REQUEST_SIZE, "QX_SMP_REQUEST_EXT size");
QX_PT_OFF(QX_SMP_REQUEST_EXT, sasAddress, 0);
QX_PT_OFF(QX_SMP_REQUEST_EXT, timeout, 8);
QX_PT_OFF(QX_SMP_REQUEST_EXT, dataDirection, 10);
QX_PT_OFF(QX_SMP_REQUEST_EXT, smpStatus, 11);
QX_PT_OFF(QX_SMP_REQUEST_EXT, phyIdentifier, 12);
QX_PT_OFF(QX_SMP_REQUEST_EXT, reserved, 13);
QX_PT_OFF(QX_SMP_REQUEST_EXT, responseLen, 16);
QX_PT_OFF(QX_SMP_REQUEST_EXT, requestLen, 20);

QX_PT_CHECK(sizeof(QX_STP_REQUEST) == QX_STP_REQUEST_SIZE, "QX_STP_REQUEST size");
QX_PT_OFF(QX_STP_REQUEST, target, 0);
QX_PT_OFF(QX_STP_REQUEST, dataDirection, 1);
QX_PT_OFF(QX_STP_REQUEST, timeout, 2);
QX_PT_OFF(QX_STP_REQUEST, stpFlags, 4);
QX_PT_OFF(QX_STP_REQUEST, fis, 8);
QX_PT_OFF(QX_STP_REQUEST, status, 28);
QX_PT_OFF(QX_STP_REQUEST, reserved, 29);
QX_PT_OFF(QX_STP_REQUEST, fisResponseLen, 32);
QX_PT_OFF(QX_STP_REQUEST, dataLen, 36);

QX_PT_CHECK(sizeof(QX_NVME_REQUEST) == QX_NVME_REQUEST_SIZE, "QX_NVME_REQUEST size");
QX_PT_OFF(QX_NVME_REQUEST, deviceId, 0);
QX_PT_OFF(QX_NVME_REQUEST, dataDirection, 2);
QX_PT_OFF(QX_NVME_REQUEST, reserved, 3);
QX_PT_OFF(QX_NVME_REQUEST, timeout, 6);
QX_PT_OFF(QX_NVME_REQUEST, encapsulatedCmdLength, 8);
QX_PT_OFF(QX_NVME_REQUEST, encapsulatedCmd, 10);
QX_PT_OFF(QX_NVME_REQUEST, controlWord, 138);
QX_PT_OFF(QX_NVME_REQUEST, errorResponseAllocationLength, 140);
QX_PT_OFF(QX_NVME_REQUEST, errorResponseData, 142);
QX_PT_OFF(QX_NVME_REQUEST, reserved2, 174);
QX_PT_OFF(QX_NVME_REQUEST, NVMeEncapErrorReply, 176);
QX_PT_OFF(QX_NVME_REQUEST, dataSize, 224);

QX_PT_CHECK(sizeof(QX_ISTWI_REQUEST) == QX_ISTWI_REQUEST_SIZE, "QX_ISTWI_REQUEST size");
QX_PT_OFF(QX_ISTWI_REQUEST, timeout, 4);
QX_PT_OFF(QX_ISTWI_REQUEST, msgFlags, 8);
QX_PT_OFF(QX_ISTWI_REQUEST, deviceIndex, 9);
QX_PT_OFF(QX_ISTWI_REQUEST, Action, 10);
QX_PT_OFF(QX_ISTWI_REQUEST, busFlags, 11);
QX_PT_OFF(QX_ISTWI_REQUEST, TxDataLength, 12);
QX_PT_OFF(QX_ISTWI_REQUEST, RxDataLength, 14);
QX_PT_OFF(QX_ISTWI_REQUEST, word16, 16);
QX_PT_OFF(QX_ISTWI_REQUEST, word20, 20);
QX_PT_OFF(QX_ISTWI_REQUEST, word24, 24);
QX_PT_OFF(QX_ISTWI_REQUEST, RxDataBuffer, 32);
QX_PT_OFF(QX_ISTWI_REQUEST, TxDataBuffer, 40);
QX_PT_OFF(QX_ISTWI_REQUEST, IstwiStatus, 112);
QX_PT_OFF(QX_ISTWI_REQUEST, IocStatus, 114);
QX_PT_OFF(QX_ISTWI_REQUEST, IocLogInfo, 116);
QX_PT_OFF(QX_ISTWI_REQUEST, TxDataCount, 120);
QX_PT_OFF(QX_ISTWI_REQUEST, RxDataCount, 122);

#undef QX_PT_OFF
#undef QX_PT_CHECK

/* Enclosures (command type 8) and health (controller 20, system 5)         */
/* ======================================================================== */
/* SES data inside these records keeps the standard's big-endian order; the
 * library's own fields are little-endian. */
#define QX_SES_PAGE_MAX              2048u
#define QX_ENCL_CONFIG_SIZE          2048u
#define QX_ENCL_STATUS_HDR_SIZE      28u
#define QX_ENCL_STATUS_EX_HDR_SIZE   132u
#define QX_ENCL_STATUS_ENTRY_SIZE    8u
#define QX_ENCL_STATUS_EX_TYPES      25u
#define QX_ENCL_THRESHOLDS_MIN_SIZE  32u
#define QX_ENCL_HEALTH_SIZE          64u
#define QX_ENCL_HEALTH_MAX           32u
#define QX_CTRL_HEALTH_SIZE          2070u
#define QX_SYSTEM_HEALTH_CTRL_MAX    64u
#define QX_SYSTEM_HEALTH_SIZE        132484u

/* SES element types the records name. */
#define QX_SES_ET_DEVICE_SLOT        1u
#define QX_SES_ET_POWER_SUPPLY       2u
#define QX_SES_ET_COOLING            3u
#define QX_SES_ET_TEMPERATURE        4u
#define QX_SES_ET_AUDIBLE_ALARM      6u
#define QX_SES_ET_ESC_ELECTRONICS    7u
#define QX_SES_ET_VOLTAGE            18u
#define QX_SES_ET_CURRENT            19u
#define QX_SES_ET_ARRAY_DEVICE_SLOT  23u

#pragma pack(push, 1)

/* Enclosure command 0: SES page 1 condensed to the primary subenclosure. */
typedef struct QX_ENCL_CONFIG {
    uint32_t length;              /* 0: clamped page length + 19 */
    uint32_t vendorSpecificLen;   /* 4: primary descriptor length - 36 */
    uint32_t typeHdrLen;          /* 8: 4 x primary type headers */
    uint32_t typeTextLen;         /* 12: sum of their text lengths */
    uint8_t  pageHeader[8];       /* 16: page 1 bytes 0..7 (length clamped) */
    uint8_t  body[2024];          /* 24: primary descriptor, its headers, their texts */
} QX_ENCL_CONFIG;

/* One element of a status record: the four SES status bytes as read (a
 * voltage sensor's value turned little-endian in the extended record), and
 * the element status code (bits 0..3 of the first byte). */
typedef struct QX_ENCL_STATUS_ENTRY {
    uint8_t  element[4];          /* 0 */
    uint32_t statusCode;          /* 4 */
} QX_ENCL_STATUS_ENTRY;

/* Enclosure command 1 header; entries follow from byte 28: slots, power
 * supplies, fans, temperature sensors, alarms, controller electronics. */
typedef struct QX_ENCL_STATUS {
    uint32_t size;                /* 0: 28 + 8 x (sum of the counts) */
    uint32_t slotCount;           /* 4 */
    uint32_t psCount;             /* 8 */
    uint32_t fanCount;            /* 12 */
    uint32_t tempCount;           /* 16 */
    uint32_t alarmCount;          /* 20 */
    uint32_t escCount;            /* 24 */
    /* 28: QX_ENCL_STATUS_ENTRY entries */
} QX_ENCL_STATUS;

/* Enclosure command 5 header; entries follow from byte 132 in element type
 * order 1..25 (filled for types 1..13 and 18). */
typedef struct QX_ENCL_STATUS_EX {
    uint32_t size;                /* 0: 132 + 8 x (sum of the 25 counts) */
    uint8_t  reserved[2];         /* 4 */
    uint8_t  count[25];           /* 6: count of element type t at count[t - 1] */
    uint8_t  reserved2[101];      /* 31 */
    /* 132: QX_ENCL_STATUS_ENTRY entries */
} QX_ENCL_STATUS_EX;

/* Enclosure commands 6 (out) and 2 (in: the two warning thresholds). */
typedef struct QX_ENCL_ELEMENT_THRESHOLDS {
    uint8_t highWarning;          /* 0 */
    uint8_t lowWarning;           /* 1 */
    uint8_t highCritical;         /* 2: command 6 only */
    uint8_t lowCritical;          /* 3: command 6 only */
    uint8_t reserved[28];         /* 4 */
} QX_ENCL_ELEMENT_THRESHOLDS;

/* Element counts of one enclosure by SES status code: counter s - 1 counts
 * code s (1 OK, 2 critical, 3 noncritical, 4 unrecoverable, 5 not installed,
 * 6 unknown, 7 not available); the eighth stays 0. */
typedef struct QX_ENCL_HEALTH {
    uint16_t powerSupply[8];      /* 0 */
    uint16_t cooling[8];          /* 16 */
    uint16_t temperature[8];      /* 32 */
    uint16_t escElectronics[8];   /* 48 */
} QX_ENCL_HEALTH;

/* Controller command 20. Counts below 0 are reported as 0. */
typedef struct QX_CTRL_HEALTH {
    uint16_t ldOptimal;           /* 0: volumes neither degraded nor offline */
    uint16_t ldDegraded;          /* 2 */
    uint16_t ldOffline;           /* 4 */
    uint16_t reserved;            /* 6 */
    uint16_t pdGood;              /* 8: drives neither critical nor failed */
    uint16_t pdCritical;          /* 10 */
    uint16_t pdFailed;            /* 12 */
    uint16_t enclCount;           /* 14: blocks filled */
    QX_ENCL_HEALTH encl[32];      /* 16 */
    uint16_t bbuPresent;          /* 2064 */
    uint16_t bbuStatus;           /* 2066: bits 0..2 of the battery status */
    uint16_t counter1494;         /* 2068 */
} QX_CTRL_HEALTH;

/* System command 5: one controller record per table position in use. */
typedef struct QX_SYSTEM_HEALTH {
    uint16_t count;               /* 0 */
    uint8_t  reserved[2];         /* 2 */
    QX_CTRL_HEALTH ctrl[64];      /* 4 */
} QX_SYSTEM_HEALTH;

#pragma pack(pop)

/* ---- Compile checks: every field lies inside its record ------------------- */
#if defined(__cplusplus)
#define QX_REC_FITS(off, width, size) static_assert((off) + (width) <= (size), #off " does not fit")
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QX_REC_FITS(off, width, size) _Static_assert((off) + (width) <= (size), #off " does not fit")
#else
#define QX_REC_FITS(off, width, size)
#endif

QX_REC_FITS(QX_CI_OFF_PACKAGE_VERSION, QX_CI_LEN_PACKAGE_VERSION, QX_CI_OFF_MEMORY_MB);
QX_REC_FITS(QX_CI_OFF_FLASH_COUNT, 4u, QX_CI_OFF_IMAGE_COUNT);
QX_REC_FITS(QX_CI_OFF_IMAGE_TABLE, QX_CI_IMAGE_MAX * QX_CI_IMAGE_ENTRY_SIZE, QX_CI_OFF_BBU_PRESENT);
QX_REC_FITS(QX_CI_IMAGE_E_OFF_VERSION, QX_CI_IMAGE_LEN_VERSION, QX_CI_IMAGE_ENTRY_SIZE);
QX_REC_FITS(QX_CI_OFF_TOPOLOGY_FLAGS, 1u, QX_CTRL_INFO_SIZE);
QX_REC_FITS(QX_PD_LIST_E_OFF_SAS_ADDR1, 8u, QX_PD_LIST_ENTRY_SIZE);
QX_REC_FITS(QX_PD_LIST_OFF_ENTRIES, QX_PD_LIST_MAX * QX_PD_LIST_ENTRY_SIZE, QX_PD_LIST_SIZE);
QX_REC_FITS(QX_LD_LIST_E_OFF_SIZE, 8u, QX_LD_LIST_ENTRY_SIZE);
QX_REC_FITS(QX_LD_LIST_OFF_ENTRIES, QX_LD_LIST_MAX * QX_LD_LIST_ENTRY_SIZE, QX_LD_LIST_SIZE);
QX_REC_FITS(QX_BBU_OFF_SERIAL, QX_BBU_LEN_SERIAL, QX_BBU_STATUS_SIZE);
QX_REC_FITS(QX_ENCL_E_OFF_SAS_ADDR, 8u, QX_ENCL_LIST_ENTRY_SIZE);
QX_REC_FITS(QX_ENCL_LIST_OFF_ENTRIES, QX_ENCL_LIST_MAX * QX_ENCL_LIST_ENTRY_SIZE, QX_ENCL_LIST_SIZE);
QX_REC_FITS(QX_ENCLX_E_OFF_TYPE, 1u, QX_ENCLX_E_MIN_SIZE);
QX_REC_FITS(QX_ENCLX_E_OFF_SLOTS, 2u, QX_ENCLX_E_MIN_SIZE);
QX_REC_FITS(QX_ENCLX_ID_OFF_REVISION, 8u, QX_ENCLX_ID_SIZE);
QX_REC_FITS(QX_PHYCFG_OFF_ENTRIES, QX_PHYCFG_MAX * QX_PHYCFG_ENTRY_SIZE, QX_PHYCFG_SIZE);
QX_REC_FITS(QX_PHYCFG_E_OFF_DEVICE_INFO, 4u, QX_PHYCFG_ENTRY_SIZE);
QX_REC_FITS(QX_PD_INFO_OFF_SERIAL, QX_PD_INFO_LEN_SERIAL, QX_PD_INFO_OFF_MEDIA_ERRORS);
QX_REC_FITS(QX_PD_INFO_OFF_PRED_FAILS, 4u, QX_PD_INFO_OFF_FOREIGN);
QX_REC_FITS(QX_PD_INFO_OFF_NONCOERCED, 8u, QX_PD_INFO_OFF_COERCED_SIZE);
QX_REC_FITS(QX_PD_INFO_OFF_PHYS_BLOCK, 2u, QX_PD_INFO_SIZE);
QX_REC_FITS(QX_LD_INFO_OFF_SIZE, 8u, QX_LD_INFO_OFF_KIND);
QX_REC_FITS(QX_LD_INFO_OFF_NAME, QX_LD_INFO_LEN_NAME, QX_LD_INFO_OFF_MEMBER_COUNT);
QX_REC_FITS(QX_LD_INFO_OFF_MEMBERS, QX_LD_INFO_MEMBERS_MAX * 2u, QX_LD_INFO_OFF_ACTIVITY);
QX_REC_FITS(QX_LD_INFO_OFF_PROGRESS, 2u, QX_LD_INFO_OFF_FLAGS_303);
QX_REC_FITS(QX_LD_INFO_OFF_VPD83, QX_LD_INFO_LEN_VPD83, QX_LD_INFO_SIZE);
QX_REC_FITS(QX_ARRAY_OFF_MEMBERS, QX_ARRAY_MEMBERS_MAX * QX_ARRAY_MEMBER_SIZE, QX_CFG_ARRAY_SIZE);
QX_REC_FITS(QX_LDCFG_OFF_NAME, QX_LDCFG_LEN_NAME, QX_LDCFG_OFF_RAID_LEVEL);
QX_REC_FITS(QX_LDCFG_OFF_SPANS, QX_LDCFG_SPANS_MAX * QX_SPAN_SIZE, QX_CFG_LD_SIZE);
QX_REC_FITS(QX_SPAN_OFF_ARRAY_REF, 2u, QX_SPAN_SIZE);
QX_REC_FITS(QX_SPARE_OFF_ARRAY_REFS, QX_SPARE_ARRAY_REFS_MAX * 2u, QX_CFG_SPARE_SIZE);

QX_REC_FITS(QX_CLOCK_OFF_UPTIME, 4u, QX_CLOCK_SIZE);
QX_REC_FITS(QX_BBU_CAP_OFF_CYCLES, 2u, QX_BBU_CAP_SIZE);
QX_REC_FITS(QX_BBU_DSN_OFF_CHEMISTRY, QX_BBU_DSN_LEN_CHEMISTRY, QX_BBU_DESIGN_SIZE);
QX_REC_FITS(QX_BBU_LRN_OFF_LAST, 4u, QX_BBU_DESIGN_EXT_SIZE);
QX_REC_FITS(QX_PD_ERR_OFF_ALERT, 1u, QX_PD_ERR_SIZE);
QX_REC_FITS(QX_LD_PRG_OFF_ELAPSED, QX_LD_PRG_OPS * 4u, QX_LD_PRG_SIZE);
QX_REC_FITS(QX_VIEW_OFF_NAME, QX_VIEW_LEN_NAME, QX_VIEW_OFF_TARGET_ID);
QX_REC_FITS(QX_VIEW_OFF_VPD83, QX_VIEW_LEN_VPD83, QX_VIEW_SIZE);
QX_REC_FITS(QX_FOREIGN_SUM_OFF_ENTRIES, QX_FOREIGN_SUM_MAX * QX_FOREIGN_SUM_ENTRY_SIZE, QX_FOREIGN_SUM_SIZE);
QX_REC_FITS(QX_EVT_SI_OFF_BOOT, 4u, QX_EVT_SEQ_INFO_SIZE);
QX_REC_FITS(QX_EVT_OFF_TEXT, QX_EVT_LEN_TEXT, QX_EVT_DET_SIZE);
QX_REC_FITS(QX_FOREIGN_E_OFF_DEVICE_IDS, QX_FOREIGN_E_DEVICE_IDS_MAX * 2u, QX_FOREIGN_SUM_ENTRY_SIZE);

#undef QX_REC_FITS

/* The library's records: sizes and offsets as the caller reads them. */
#if defined(__cplusplus)
#define QX_REC_IS(expr, msg) static_assert(expr, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QX_REC_IS(expr, msg) _Static_assert(expr, msg)
#else
#define QX_REC_IS(expr, msg)
#endif
QX_REC_IS(sizeof(QX_FREE_SEGMENT) == 16, "QX_FREE_SEGMENT size");
QX_REC_IS(sizeof(QX_ARRAY_LD_ENTRY) == 24, "QX_ARRAY_LD_ENTRY size");
QX_REC_IS(offsetof(QX_ARRAY_LD_ENTRY, startBlock) == 8, "QX_ARRAY_LD_ENTRY startBlock");
QX_REC_IS(offsetof(QX_ARRAY_LD_ENTRY, numBlocks) == 16, "QX_ARRAY_LD_ENTRY numBlocks");
QX_REC_IS(sizeof(QX_ARRAY_INFO) == QX_ARRAY_INFO_SIZE, "QX_ARRAY_INFO size");
QX_REC_IS(offsetof(QX_ARRAY_INFO, rawCapacity) == 288, "rawCapacity offset");
QX_REC_IS(offsetof(QX_ARRAY_INFO, usedCapacity) == 296, "usedCapacity offset");
QX_REC_IS(offsetof(QX_ARRAY_INFO, freeCount) == 308, "freeCount offset");
QX_REC_IS(offsetof(QX_ARRAY_INFO, free) == 312, "free offset");
QX_REC_IS(offsetof(QX_ARRAY_INFO, ldCount) == 828, "ldCount offset");
QX_REC_IS(offsetof(QX_ARRAY_INFO, ld) == 832, "ld offset");
QX_REC_IS(sizeof(QX_LD_OF_PD_LIST) == QX_LD_OF_PD_LIST_SIZE, "QX_LD_OF_PD_LIST size");
QX_REC_IS(sizeof(QX_PD_OF_LD_LIST) == QX_PD_OF_LD_LIST_SIZE, "QX_PD_OF_LD_LIST size");
QX_REC_IS(offsetof(QX_PD_OF_LD_LIST, deviceId) == 4, "QX_PD_OF_LD_LIST deviceId");
QX_REC_IS(sizeof(QX_REBUILD_LIST) == QX_REBUILD_LIST_SIZE, "QX_REBUILD_LIST size");
QX_REC_IS(sizeof(QX_LD_ALLOWED_OPS_ENTRY) == 8, "QX_LD_ALLOWED_OPS_ENTRY size");
QX_REC_IS(sizeof(QX_ALL_LD_ALLOWED_OPS) == QX_ALL_LD_ALLOWED_OPS_SIZE, "QX_ALL_LD_ALLOWED_OPS size");
QX_REC_IS(offsetof(QX_ALL_LD_ALLOWED_OPS, entry) == 4, "QX_ALL_LD_ALLOWED_OPS entry");
QX_REC_IS(sizeof(QX_ENCL_CONFIG) == QX_ENCL_CONFIG_SIZE, "QX_ENCL_CONFIG size");
QX_REC_IS(offsetof(QX_ENCL_CONFIG, vendorSpecificLen) == 4, "QX_ENCL_CONFIG vendorSpecificLen");
QX_REC_IS(offsetof(QX_ENCL_CONFIG, typeHdrLen) == 8, "QX_ENCL_CONFIG typeHdrLen");
QX_REC_IS(offsetof(QX_ENCL_CONFIG, typeTextLen) == 12, "QX_ENCL_CONFIG typeTextLen");
QX_REC_IS(offsetof(QX_ENCL_CONFIG, pageHeader) == 16, "QX_ENCL_CONFIG pageHeader");
QX_REC_IS(offsetof(QX_ENCL_CONFIG, body) == 24, "QX_ENCL_CONFIG body");
QX_REC_IS(sizeof(QX_ENCL_STATUS_ENTRY) == QX_ENCL_STATUS_ENTRY_SIZE, "QX_ENCL_STATUS_ENTRY size");
QX_REC_IS(offsetof(QX_ENCL_STATUS_ENTRY, statusCode) == 4, "QX_ENCL_STATUS_ENTRY statusCode");
QX_REC_IS(sizeof(QX_ENCL_STATUS) == QX_ENCL_STATUS_HDR_SIZE, "QX_ENCL_STATUS size");
QX_REC_IS(offsetof(QX_ENCL_STATUS, slotCount) == 4, "QX_ENCL_STATUS slotCount");
QX_REC_IS(offsetof(QX_ENCL_STATUS, psCount) == 8, "QX_ENCL_STATUS psCount");
QX_REC_IS(offsetof(QX_ENCL_STATUS, fanCount) == 12, "QX_ENCL_STATUS fanCount");
QX_REC_IS(offsetof(QX_ENCL_STATUS, tempCount) == 16, "QX_ENCL_STATUS tempCount");
QX_REC_IS(offsetof(QX_ENCL_STATUS, alarmCount) == 20, "QX_ENCL_STATUS alarmCount");
QX_REC_IS(offsetof(QX_ENCL_STATUS, escCount) == 24, "QX_ENCL_STATUS escCount");
QX_REC_IS(sizeof(QX_ENCL_STATUS_EX) == QX_ENCL_STATUS_EX_HDR_SIZE, "QX_ENCL_STATUS_EX size");
QX_REC_IS(offsetof(QX_ENCL_STATUS_EX, count) == 6, "QX_ENCL_STATUS_EX count");
QX_REC_IS(offsetof(QX_ENCL_STATUS_EX, reserved2) == 31, "QX_ENCL_STATUS_EX reserved2");
QX_REC_IS(sizeof(QX_ENCL_ELEMENT_THRESHOLDS) == QX_ENCL_THRESHOLDS_MIN_SIZE, "QX_ENCL_ELEMENT_THRESHOLDS size");
QX_REC_IS(offsetof(QX_ENCL_ELEMENT_THRESHOLDS, lowCritical) == 3, "QX_ENCL_ELEMENT_THRESHOLDS lowCritical");
QX_REC_IS(sizeof(QX_ENCL_HEALTH) == QX_ENCL_HEALTH_SIZE, "QX_ENCL_HEALTH size");
QX_REC_IS(offsetof(QX_ENCL_HEALTH, cooling) == 16, "QX_ENCL_HEALTH cooling");
QX_REC_IS(offsetof(QX_ENCL_HEALTH, temperature) == 32, "QX_ENCL_HEALTH temperature");
QX_REC_IS(offsetof(QX_ENCL_HEALTH, escElectronics) == 48, "QX_ENCL_HEALTH escElectronics");
QX_REC_IS(sizeof(QX_CTRL_HEALTH) == QX_CTRL_HEALTH_SIZE, "QX_CTRL_HEALTH size");
QX_REC_IS(offsetof(QX_CTRL_HEALTH, pdGood) == 8, "QX_CTRL_HEALTH pdGood");
QX_REC_IS(offsetof(QX_CTRL_HEALTH, enclCount) == 14, "QX_CTRL_HEALTH enclCount");
QX_REC_IS(offsetof(QX_CTRL_HEALTH, encl) == 16, "QX_CTRL_HEALTH encl");
QX_REC_IS(offsetof(QX_CTRL_HEALTH, bbuPresent) == 2064, "QX_CTRL_HEALTH bbuPresent");
QX_REC_IS(offsetof(QX_CTRL_HEALTH, bbuStatus) == 2066, "QX_CTRL_HEALTH bbuStatus");
QX_REC_IS(offsetof(QX_CTRL_HEALTH, counter1494) == 2068, "QX_CTRL_HEALTH counter1494");
QX_REC_IS(sizeof(QX_SYSTEM_HEALTH) == QX_SYSTEM_HEALTH_SIZE, "QX_SYSTEM_HEALTH size");
QX_REC_IS(offsetof(QX_SYSTEM_HEALTH, ctrl) == 4, "QX_SYSTEM_HEALTH ctrl");
#undef QX_REC_IS

/* ======================================================================== */
/* Host mapping: OS disk maps, identifier maps, partition information        */
/* ======================================================================== */
/* Controller commands 12 (volumes) and 21 (drives): the host disks through
 * which the host sees each volume or drive. Every path is an entry of its
 * own, so one volume reached over two paths has two entries. */
#define QX_OS_DRIVE_MAP_SIZE        10804u
#define QX_OS_DRIVE_MAP_MAX         300u
#define QX_OS_DRIVE_ENTRY_SIZE      36u
#define QX_OS_DEV_NAME_LEN          16u
/* Controller command 25: the extended drive map (not produced). */
#define QX_EXT_PD_MAP_SIZE          82804u
/* Identifier maps: the first 64 bytes of a VPD page 0x83 image per id. */
#define QX_VPD83_LEN                64u
#define QX_VPD83_MAP_MAX            256u
#define QX_VPD83_MAP_SIZE           17412u
/* Controller command 12, packet byte 16. */
#define QX_LD_MAP_ALL               0u
#define QX_LD_MAP_ONE               1u

/* System command 8: packet byte 16 = host disk number, byte 17 = targetId. */
#define QX_PART_STYLE_MBR           0u
#define QX_PART_STYLE_GPT           1u
#define QX_PART_STYLE_NONE          2u  /* block 0 carries no MBR signature */
#define QX_MIN_PART_SIZE            8u  /* the header alone */
#define QX_PARTITION_ENTRY_SIZE     112u
#define QX_PARTITION_GPT_MAX        128u
#define QX_PART_PATH_LEN            72u
#define QX_PART_TYPE_GPT            0xEEu

#pragma pack(push, 1)
typedef struct QX_OS_DRIVE_ENTRY {
    uint32_t id;                                 /* 0: targetId, or deviceId (upper half 0) */
    uint32_t osDriveNum;                         /* 4: host disk number N */
    uint32_t osPathId;                           /* 8 */
    uint32_t osTargetId;                         /* 12 */
    char     dev_name[QX_OS_DEV_NAME_LEN];       /* 16: "Disk N", byte 15 always 0 */
    uint32_t reserved;                           /* 32: zero */
} QX_OS_DRIVE_ENTRY;

typedef struct QX_OS_DRIVE_MAP {
    uint32_t          count;                     /* 0: at most 300 */
    QX_OS_DRIVE_ENTRY entry[QX_OS_DRIVE_MAP_MAX];/* 4 */
} QX_OS_DRIVE_MAP;

typedef struct QX_VPD83_ENTRY {
    uint32_t id;                                 /* 0 */
    uint8_t  vpd83[QX_VPD83_LEN];                /* 4: page code at 1, page length at 3 */
} QX_VPD83_ENTRY;

typedef struct QX_VPD83_MAP {
    uint32_t       count;                        /* 0: at most 256 */
    QX_VPD83_ENTRY entry[QX_VPD83_MAP_MAX];      /* 4 */
} QX_VPD83_MAP;

typedef struct QX_PARTITION_ENTRY {
    uint8_t  bootOrSystem;                       /* 0: MBR active, or GPT EFI System Partition */
    uint8_t  partitionType;                      /* 1: MBR type byte; 0xEE for GPT */
    uint8_t  reserved[6];                        /* 2 */
    uint64_t numBlocks;                          /* 8 */
    uint64_t sizeMiB;                            /* 16: saturates, never wraps */
    uint8_t  typeGuid[16];                       /* 24: GPT only, as stored on disk */
    char     devicePath[QX_PART_PATH_LEN];       /* 40: GPT only, "\\.\PhysicalDriveN" */
} QX_PARTITION_ENTRY;

/* The caller's buffer: this header, then (dataSize - 8) / 112 entries at most. */
typedef struct QX_PARTITION_INFO {
    uint32_t partitionStyle;                     /* 0: QX_PART_STYLE_* */
    uint32_t count;                              /* 4: entries written */
} QX_PARTITION_INFO;
#pragma pack(pop)

#if defined(__cplusplus)
#define QX_HOST_CHECK(expr, msg) static_assert(expr, msg)
#else
#define QX_HOST_CHECK(expr, msg) _Static_assert(expr, msg)
#endif
QX_HOST_CHECK(sizeof(QX_OS_DRIVE_ENTRY) == QX_OS_DRIVE_ENTRY_SIZE, "QX_OS_DRIVE_ENTRY size");
QX_HOST_CHECK(offsetof(QX_OS_DRIVE_ENTRY, osDriveNum) == 4, "QX_OS_DRIVE_ENTRY osDriveNum");
QX_HOST_CHECK(offsetof(QX_OS_DRIVE_ENTRY, osPathId) == 8, "QX_OS_DRIVE_ENTRY osPathId");
QX_HOST_CHECK(offsetof(QX_OS_DRIVE_ENTRY, osTargetId) == 12, "QX_OS_DRIVE_ENTRY osTargetId");
QX_HOST_CHECK(offsetof(QX_OS_DRIVE_ENTRY, dev_name) == 16, "QX_OS_DRIVE_ENTRY dev_name");
QX_HOST_CHECK(offsetof(QX_OS_DRIVE_ENTRY, reserved) == 32, "QX_OS_DRIVE_ENTRY reserved");
QX_HOST_CHECK(sizeof(QX_OS_DRIVE_MAP) == QX_OS_DRIVE_MAP_SIZE, "QX_OS_DRIVE_MAP size");
QX_HOST_CHECK(offsetof(QX_OS_DRIVE_MAP, entry) == 4, "QX_OS_DRIVE_MAP entry");
QX_HOST_CHECK(sizeof(QX_VPD83_ENTRY) == 68, "QX_VPD83_ENTRY size");
QX_HOST_CHECK(offsetof(QX_VPD83_ENTRY, vpd83) == 4, "QX_VPD83_ENTRY vpd83");
QX_HOST_CHECK(sizeof(QX_VPD83_MAP) == QX_VPD83_MAP_SIZE, "QX_VPD83_MAP size");
QX_HOST_CHECK(offsetof(QX_VPD83_MAP, entry) == 4, "QX_VPD83_MAP entry");
QX_HOST_CHECK(sizeof(QX_PARTITION_ENTRY) == QX_PARTITION_ENTRY_SIZE, "QX_PARTITION_ENTRY size");
QX_HOST_CHECK(offsetof(QX_PARTITION_ENTRY, partitionType) == 1, "QX_PARTITION_ENTRY partitionType");
QX_HOST_CHECK(offsetof(QX_PARTITION_ENTRY, numBlocks) == 8, "QX_PARTITION_ENTRY numBlocks");
QX_HOST_CHECK(offsetof(QX_PARTITION_ENTRY, sizeMiB) == 16, "QX_PARTITION_ENTRY sizeMiB");
QX_HOST_CHECK(offsetof(QX_PARTITION_ENTRY, typeGuid) == 24, "QX_PARTITION_ENTRY typeGuid");
QX_HOST_CHECK(offsetof(QX_PARTITION_ENTRY, devicePath) == 40, "QX_PARTITION_ENTRY devicePath");
QX_HOST_CHECK(sizeof(QX_PARTITION_INFO) == QX_MIN_PART_SIZE, "QX_PARTITION_INFO size");
QX_HOST_CHECK(offsetof(QX_PARTITION_INFO, count) == 4, "QX_PARTITION_INFO count");
#undef QX_HOST_CHECK

/* ======================================================================== */
/* Topology (controller command 6)                                           */
/* ======================================================================== */
/* One self-contained record: a 200-byte header with a table of the
 * controller's phys, then the elements (expanders, PCIe switches, end
 * devices) in the order they were found, linked by u16 offsets from the start
 * of the record. Offsets and totalSize are 16 bits, so a record never grows
 * past QX_TOPO_LIMIT bytes; what does not fit is left out, its phy links to
 * nothing and the command answers QX_ERR_INVALID_FW_DATA. A buffer smaller
 * than totalSize receives the first dataSize bytes, QX_ERR_INCORRECT_DATA_SIZE
 * and totalSize in dataSize; a null pData with dataSize 0 asks for the size. */
#define QX_TOPOLOGY_SIZE            145608u  /* working buffer of the library */
#define QX_TOPO_LIMIT               65535u   /* largest totalSize */
#define QX_TOPO_RECORD_TYPE         1u
#define QX_TOPO_MAX_CTRL_PHY        24u      /* MAX_PHYS_PER_CONTROLLER */
#define QX_TOPO_EXPANDER_MAX_PHY    128u     /* switch slots; phys with visited marks */
#define QX_TOPO_HEADER_SIZE         200u     /* elements start here */
#define QX_TOPO_CTRL_PHY_SIZE       8u
#define QX_TOPO_EXPANDER_HDR_SIZE   16u      /* then numPhy phy entries */
#define QX_TOPO_EXPANDER_PHY_SIZE   8u
#define QX_TOPO_END_DEVICE_SIZE     44u
#define QX_TOPO_END_DEVICE_PATHS    2u
#define QX_TOPO_NO_DEVICE_ID        0xFFFFu  /* end device not in the drive list */

/* Element types and attachedDeviceType codes. */
#define QX_TOPO_TYPE_NONE           0u  /* nothing attached, or not recognised */
#define QX_TOPO_TYPE_CONTROLLER     1u  /* the expander phy leading back to the controller */
#define QX_TOPO_TYPE_EDGE_EXPANDER  2u
#define QX_TOPO_TYPE_FANOUT_EXPANDER 3u
#define QX_TOPO_TYPE_END_DEVICE     4u  /* SAS or SATA drive; every end-device element */
#define QX_TOPO_TYPE_PCIE_DEVICE    5u
#define QX_TOPO_TYPE_PCIE_SWITCH    6u
#define QX_TOPO_TYPE_RESERVED       7u

#define QX_TOPO_CTRL_PHY_FLAG_NOTHING 0x01u  /* no SAS address and 0xFF at config byte 11 */

/* protocolFlags bits. */
#define QX_TOPO_PROTO_SSP_INITIATOR 0x01u
#define QX_TOPO_PROTO_STP_INITIATOR 0x02u
#define QX_TOPO_PROTO_SMP_INITIATOR 0x04u
#define QX_TOPO_PROTO_SATA_HOST     0x08u
#define QX_TOPO_PROTO_SSP_TARGET    0x10u
#define QX_TOPO_PROTO_STP_TARGET    0x20u
#define QX_TOPO_PROTO_SMP_TARGET    0x40u
#define QX_TOPO_PROTO_SATA_DEVICE   0x80u

#pragma pack(push, 1)
typedef struct QX_TOPO_CTRL_PHY {
    uint8_t  attachedPhyId;                /* 0 */
    uint8_t  attachedDeviceType;           /* 1: QX_TOPO_TYPE_* */
    uint16_t elemOffset;                   /* 2: 0 = no element */
    uint8_t  flags;                        /* 4: QX_TOPO_CTRL_PHY_FLAG_* */
    uint8_t  reserved[3];                  /* 5 */
} QX_TOPO_CTRL_PHY;

typedef struct QX_TOPOLOGY {
    uint8_t          recordType;           /* 0: QX_TOPO_RECORD_TYPE */
    uint8_t          reserved1;            /* 1 */
    uint16_t         totalSize;            /* 2: bytes in use */
    uint8_t          reserved2[3];         /* 4 */
    uint8_t          numCtrlPhy;           /* 7: at most QX_TOPO_MAX_CTRL_PHY */
    QX_TOPO_CTRL_PHY ctrlPhy[QX_TOPO_MAX_CTRL_PHY]; /* 8 */
    /* 200: elements */
} QX_TOPOLOGY;

/* Expander or PCIe switch; numPhy QX_TOPO_EXPANDER_PHY entries follow. */
typedef struct QX_TOPO_EXPANDER {
    uint8_t  type;                         /* 0: 2, 3 or 6 */
    uint8_t  numPhy;                       /* 1: phys, or a switch's slots */
    uint8_t  reserved[2];                  /* 2 */
    uint32_t protocolFlags;                /* 4 */
    uint64_t sasAddress;                   /* 8 */
    /* 16: phy entries */
} QX_TOPO_EXPANDER;

typedef struct QX_TOPO_EXPANDER_PHY {
    uint8_t  attachedDeviceType;           /* 0 */
    uint8_t  attachedPhyId;                /* 1 */
    uint8_t  reserved1[2];                 /* 2 */
    uint16_t elemOffset;                   /* 4: 0 = back to the controller or nothing */
    uint8_t  reserved2[2];                 /* 6 */
} QX_TOPO_EXPANDER_PHY;

typedef struct QX_TOPO_PATH {
    uint64_t sasAddress;                   /* 0 */
    uint8_t  reserved[8];                  /* 8 */
} QX_TOPO_PATH;

typedef struct QX_TOPO_END_DEVICE {
    uint8_t      type;                     /* 0: 4 */
    uint8_t      addressCount;             /* 1: 1 or 2 */
    uint16_t     deviceId;                 /* 2: QX_TOPO_NO_DEVICE_ID when not listed */
    uint32_t     protocolFlags;            /* 4: 0 over PCIe */
    uint8_t      reserved[4];              /* 8 */
    QX_TOPO_PATH address[QX_TOPO_END_DEVICE_PATHS]; /* 12 */
} QX_TOPO_END_DEVICE;
#pragma pack(pop)

#if defined(__cplusplus)
#define QX_TOPO_IS(expr, msg) static_assert(expr, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QX_TOPO_IS(expr, msg) _Static_assert(expr, msg)
#else
#define QX_TOPO_IS(expr, msg)
#endif
QX_TOPO_IS(sizeof(QX_TOPO_CTRL_PHY) == QX_TOPO_CTRL_PHY_SIZE, "QX_TOPO_CTRL_PHY size");
QX_TOPO_IS(offsetof(QX_TOPO_CTRL_PHY, attachedDeviceType) == 1, "QX_TOPO_CTRL_PHY attachedDeviceType");
QX_TOPO_IS(offsetof(QX_TOPO_CTRL_PHY, elemOffset) == 2, "QX_TOPO_CTRL_PHY elemOffset");
QX_TOPO_IS(offsetof(QX_TOPO_CTRL_PHY, flags) == 4, "QX_TOPO_CTRL_PHY flags");
QX_TOPO_IS(sizeof(QX_TOPOLOGY) == QX_TOPO_HEADER_SIZE, "QX_TOPOLOGY size");
QX_TOPO_IS(offsetof(QX_TOPOLOGY, totalSize) == 2, "QX_TOPOLOGY totalSize");
QX_TOPO_IS(offsetof(QX_TOPOLOGY, numCtrlPhy) == 7, "QX_TOPOLOGY numCtrlPhy");
QX_TOPO_IS(offsetof(QX_TOPOLOGY, ctrlPhy) == 8, "QX_TOPOLOGY ctrlPhy");
QX_TOPO_IS(sizeof(QX_TOPO_EXPANDER) == QX_TOPO_EXPANDER_HDR_SIZE, "QX_TOPO_EXPANDER size");
QX_TOPO_IS(offsetof(QX_TOPO_EXPANDER, numPhy) == 1, "QX_TOPO_EXPANDER numPhy");
QX_TOPO_IS(offsetof(QX_TOPO_EXPANDER, protocolFlags) == 4, "QX_TOPO_EXPANDER protocolFlags");
QX_TOPO_IS(offsetof(QX_TOPO_EXPANDER, sasAddress) == 8, "QX_TOPO_EXPANDER sasAddress");
QX_TOPO_IS(sizeof(QX_TOPO_EXPANDER_PHY) == QX_TOPO_EXPANDER_PHY_SIZE, "QX_TOPO_EXPANDER_PHY size");
QX_TOPO_IS(offsetof(QX_TOPO_EXPANDER_PHY, attachedPhyId) == 1, "QX_TOPO_EXPANDER_PHY attachedPhyId");
QX_TOPO_IS(offsetof(QX_TOPO_EXPANDER_PHY, elemOffset) == 4, "QX_TOPO_EXPANDER_PHY elemOffset");
QX_TOPO_IS(sizeof(QX_TOPO_PATH) == 16, "QX_TOPO_PATH size");
QX_TOPO_IS(sizeof(QX_TOPO_END_DEVICE) == QX_TOPO_END_DEVICE_SIZE, "QX_TOPO_END_DEVICE size");
QX_TOPO_IS(offsetof(QX_TOPO_END_DEVICE, addressCount) == 1, "QX_TOPO_END_DEVICE addressCount");
QX_TOPO_IS(offsetof(QX_TOPO_END_DEVICE, deviceId) == 2, "QX_TOPO_END_DEVICE deviceId");
QX_TOPO_IS(offsetof(QX_TOPO_END_DEVICE, protocolFlags) == 4, "QX_TOPO_END_DEVICE protocolFlags");
QX_TOPO_IS(offsetof(QX_TOPO_END_DEVICE, address) == 12, "QX_TOPO_END_DEVICE address");
QX_TOPO_IS(QX_TOPO_HEADER_SIZE == 8u + QX_TOPO_MAX_CTRL_PHY * QX_TOPO_CTRL_PHY_SIZE, "QX_TOPOLOGY phy table");
QX_TOPO_IS(QX_TOPO_LIMIT < QX_TOPOLOGY_SIZE, "QX_TOPO_LIMIT within the working buffer");
#undef QX_TOPO_IS

#endif /* QUORIX_RECORDS_H */
