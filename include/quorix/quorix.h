/*
 * Quorix public interface.
 *
 * Every request goes through ProcessLibCommand with a 40-byte command packet.
 * All multi-byte fields are little-endian. The layouts below are an external
 * interface: their sizes and offsets are checked at compile time at the end of
 * this file and must never change.
 */
#ifndef QUORIX_QUORIX_H
#define QUORIX_QUORIX_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(QUORIX_BUILDING_LIBRARY)
#    define QX_API __declspec(dllexport)
#  else
#    define QX_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define QX_API __attribute__((visibility("default")))
#else
#  define QX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Command types (QX_CMD_PACKET.cmdType) ---------------------------- */
#define QX_SYSTEM_CMD_TYPE   0u
#define QX_CTRL_CMD_TYPE     1u
#define QX_PD_CMD_TYPE       2u
#define QX_LD_CMD_TYPE       3u
#define QX_CONFIG_CMD_TYPE   4u
#define QX_BBU_CMD_TYPE      5u
#define QX_PASSTHRU_CMD_TYPE 6u
#define QX_EVENT_CMD_TYPE    7u
#define QX_ENCL_CMD_TYPE     8u
#define QX_RESERVED_CMD_TYPE 9u

/* ---- Command codes (QX_CMD_PACKET.cmd), one enumeration per type ---------
 * Each type's codes run from 0 to its *_CMD_COUNT - 1 without gaps; codes at
 * or above the count are refused (QX_ERR_INVALID_CMD). A code named
 * *_RESERVED_* exists in the table but serves nothing (QX_ERR_INVALID_CMD).
 * Names with an opcode group (0102, 0103_2, ...) send that firmware opcode
 * (QX_OP_*, quorix_records.h) and carry the caller's data unchanged. */

/* System commands (cmdType 0): the library as a whole, no controller lock. */
typedef enum QX_SYSTEM_CMD {
    QX_SYS_INIT_LIB          = 0,   /* initialise; pData: QX_CTRL_LIST */
    QX_SYS_REGISTER_AEN      = 1,   /* event registration */
    QX_SYS_UNREGISTER_AEN    = 2,   /* event unregistration */
    QX_SYS_GET_CTRL_LIST     = 3,   /* QX_CTRL_LIST */
    QX_SYS_GET_VERSION_SHORT = 4,   /* QX_VERSION_SHORT */
    QX_SYS_GET_HEALTH        = 5,   /* QX_SYSTEM_HEALTH */
    QX_SYS_GET_LIB_PARAMS    = 6,   /* QX_LIB_PARAMS */
    QX_SYS_SET_LIB_PARAMS    = 7,   /* QX_LIB_PARAMS */
    QX_SYS_GET_PARTITIONS    = 8,   /* partitions of a volume's disk */
    QX_SYS_CLEANUP           = 9,
    QX_SYS_RESERVED_10       = 10,
    QX_SYS_RESERVED_11       = 11,
    QX_SYS_GET_LIB_VERSION   = 12,  /* QX_LIB_VERSION */
    QX_SYSTEM_CMD_COUNT      = 13
} QX_SYSTEM_CMD;

/* Controller commands (cmdType 1). */
typedef enum QX_CTRL_CMD {
    QX_CTRL_GET_INFO                = 0,   /* controller information, 2488 bytes */
    QX_CTRL_GET_0102                = 1,
    QX_CTRL_SET_0102                = 2,
    QX_CTRL_FLASH_FW                = 3,   /* firmware flash; cmdParam2: option */
    QX_CTRL_GET_PD_LIST             = 4,
    QX_CTRL_GET_ENCL_LIST           = 5,   /* cmdParam 1: the extended list */
    QX_CTRL_GET_TOPOLOGY            = 6,   /* QX_TOPOLOGY */
    QX_CTRL_GET_0103                = 7,
    QX_CTRL_RUN_0103_2              = 8,
    QX_CTRL_RUN_0103_3              = 9,
    QX_CTRL_RUN_0103_4              = 10,
    QX_CTRL_GET_PCI_INFO            = 11,
    QX_CTRL_GET_LD_DISTRIBUTION     = 12,  /* volumes to host disks */
    QX_CTRL_GET_LD_LIST             = 13,
    QX_CTRL_GET_0107_1              = 14,
    QX_CTRL_GET_0107_2              = 15,
    QX_CTRL_SET_0107_3              = 16,
    QX_CTRL_RUN_0107_4              = 17,
    QX_CTRL_RUN_0107_5              = 18,
    QX_CTRL_GET_DRIVER_INFO         = 19,
    QX_CTRL_GET_HEALTH              = 20,  /* QX_CTRL_HEALTH */
    QX_CTRL_GET_PD_DISTRIBUTION     = 21,  /* drives to host disks */
    QX_CTRL_RUN_0112                = 22,
    QX_CTRL_GET_ALL_LD_ALLOWED_OPS  = 23,
    QX_CTRL_RESERVED_24             = 24,
    QX_CTRL_GET_EXT_PD_DISTRIBUTION = 25,
    QX_CTRL_RUN_0105                = 26,
    QX_CTRL_CMD_COUNT               = 27
} QX_CTRL_CMD;

/* Physical-drive commands (cmdType 2): ref.pd names the drive. */
typedef enum QX_PD_CMD {
    QX_PD_GET_INFO        = 0,   /* drive information, 512 bytes */
    QX_PD_SET_STATE_24    = 1,   /* QX_PD_SET_STATE with state 24; writes packet byte 16 */
    QX_PD_SET_STATE_16    = 2,   /* QX_PD_SET_STATE with state 16; writes packet byte 16 */
    QX_PD_RUN_0208_2      = 3,
    QX_PD_RUN_0208_1      = 4,
    QX_PD_RUN_0204_1      = 5,
    QX_PD_RUN_0204_2      = 6,
    QX_PD_GET_0206        = 7,
    QX_PD_RUN_0207_1      = 8,
    QX_PD_RUN_0207_2      = 9,
    QX_PD_SEND_0404       = 10,
    QX_PD_SEND_0404_DATA  = 11,
    QX_PD_GET_SPARE       = 12,  /* the drive's hot-spare record */
    QX_PD_RUN_0405        = 13,
    QX_PD_RUN_0209_1      = 14,
    QX_PD_RUN_0209_2      = 15,
    QX_PD_GET_LDS         = 16,  /* volumes that use the drive, QX_LD_OF_PD_LIST */
    QX_PD_RUN_0205_1      = 17,
    QX_PD_RUN_0205_2      = 18,
    QX_PD_SET_STATE       = 19,  /* new state: cmdParam byte */
    QX_PD_GET_ALLOWED_OPS = 20,
    QX_PD_SEND_0404_RAW   = 21,
    QX_PD_CMD_COUNT       = 22
} QX_PD_CMD;

/* Logical-drive (volume) commands (cmdType 3): ref.ld names the volume. */
typedef enum QX_LD_CMD {
    QX_LD_GET_INFO        = 0,   /* volume information, 384 bytes */
    QX_LD_GET_0303        = 1,
    QX_LD_SET_0304        = 2,
    QX_LD_RUN_0309        = 3,
    QX_LD_RUN_030A_1      = 4,
    QX_LD_RUN_030A_2      = 5,
    QX_LD_RUN_0305_1      = 6,
    QX_LD_RUN_0305_2      = 7,
    QX_LD_GET_0308        = 8,
    QX_LD_RUN_0306_1      = 9,
    QX_LD_RUN_0306_2      = 10,
    QX_LD_GET_PDS         = 11,  /* drives of the volume, QX_PD_OF_LD_LIST */
    QX_LD_SET_0307        = 12,
    QX_LD_GET_0307        = 13,
    QX_LD_GET_ALLOWED_OPS = 14,
    QX_LD_CMD_COUNT       = 15
} QX_LD_CMD;

/* Configuration commands (cmdType 4). */
typedef enum QX_CONFIG_CMD {
    QX_CFG_GET_CONFIG      = 0,
    QX_CFG_SET_CONFIG      = 1,
    QX_CFG_RUN_0403        = 2,
    QX_CFG_GET_0406_1      = 3,
    QX_CFG_GET_0406_2      = 4,
    QX_CFG_GET_0406_3      = 5,
    QX_CFG_IMPORT_FOREIGN  = 6,   /* foreign configuration import */
    QX_CFG_RUN_0406_5      = 7,
    QX_CFG_GET_ARRAY_INFO  = 8,   /* QX_ARRAY_INFO */
    QX_CFG_GET_ALLOWED_OPS = 9,
    QX_CFG_SET_0406        = 10,
    QX_CONFIG_CMD_COUNT    = 11
} QX_CONFIG_CMD;

/* Battery commands (cmdType 5). */
typedef enum QX_BBU_CMD {
    QX_BBU_GET_STATUS = 0,
    QX_BBU_GET_0502   = 1,
    QX_BBU_GET_0503   = 2,
    QX_BBU_RUN_0504   = 3,
    QX_BBU_GET_0505   = 4,
    QX_BBU_SET_0505   = 5,
    QX_BBU_RUN_0506   = 6,
    QX_BBU_CMD_COUNT  = 7
} QX_BBU_CMD;

/* Pass-through commands (cmdType 6): pData holds the request record. */
typedef enum QX_PASSTHRU_CMD {
    QX_PT_SCSI            = 0,   /* QX_DCDB_REQUEST */
    QX_PT_SMP             = 1,   /* QX_SMP_REQUEST */
    QX_PT_STP             = 2,   /* QX_STP_REQUEST */
    QX_PT_DCMD            = 3,   /* QX_DCMD_REQUEST */
    QX_PT_NVME            = 4,   /* QX_NVME_REQUEST */
    QX_PT_SMP_EXT         = 5,   /* QX_SMP_REQUEST_EXT */
    QX_PT_ISTWI           = 6,   /* QX_ISTWI_REQUEST */
    QX_PASSTHRU_CMD_COUNT = 7
} QX_PASSTHRU_CMD;

/* Event commands (cmdType 7). */
typedef enum QX_EVENT_CMD {
    QX_EVT_GET_SEQ_INFO = 0,
    QX_EVT_GET_EVENTS   = 1,
    QX_EVT_RUN_0104_2   = 2,
    QX_EVENT_CMD_COUNT  = 3
} QX_EVENT_CMD;

/* Enclosure commands (cmdType 8): ref.encl names the enclosure. */
typedef enum QX_ENCL_CMD {
    QX_ENCL_GET_CONFIG    = 0,   /* QX_ENCL_CONFIG */
    QX_ENCL_GET_STATUS    = 1,   /* QX_ENCL_STATUS */
    QX_ENCL_SET_ELEMENT   = 2,
    QX_ENCL_RUN_0902      = 3,
    QX_ENCL_SHUTDOWN      = 4,
    QX_ENCL_GET_STATUS_EX = 5,   /* QX_ENCL_STATUS_EX */
    QX_ENCL_GET_ELEMENT   = 6,
    QX_ENCL_CMD_COUNT     = 7
} QX_ENCL_CMD;

/* ---- Library status codes ---------------------------------------------- */
#define QX_SUCCESS                        0x0000u
#define QX_ERR_NOT_INITIALIZED            0x8001u
#define QX_ERR_WMI_CONNECT_FAILED         0x8003u
#define QX_ERR_EVENT_REGISTRATION_FAILED  0x8004u
#define QX_ERR_REGISTRATION_NOT_FOUND     0x8005u
#define QX_ERR_COM_INIT_FAILED            0x8006u
#define QX_ERR_CMD_TIMEDOUT               0x8009u
#define QX_ERR_INVALID_CTRL               0x800Au
#define QX_ERR_NULL_DATA_PTR              0x800Bu
#define QX_ERR_INCORRECT_DATA_SIZE        0x800Cu
#define QX_ERR_INVALID_CMD                0x800Eu
#define QX_ERR_FW_IMAGE_TOO_SMALL         0x800Fu
#define QX_ERR_MEMORY_ALLOC_FAILED        0x8015u
#define QX_ERR_OS_IOCTL_FAILED            0x8017u
#define QX_ERR_MUTEX_INIT_FAILED          0x8018u
#define QX_ERR_INVALID_PARAM              0x8019u
#define QX_ERR_LIB_NOT_READY              0x801Au
#define QX_ERR_TOO_MANY_EVENTS            0x801Bu
#define QX_ERR_OS_DRIVE_COUNT_MISMATCH    0x801Cu
#define QX_ERR_THREAD_CREATE_FAILED       0x801Du
#define QX_ERR_DEVICE_READ_FAILED         0x8023u
#define QX_ERR_MUTEX_DESTROY_FAILED       0x8025u
#define QX_ERR_MUTEX_RELEASE_FAILED       0x8026u
#define QX_ERR_MUTEX_ACQUIRE_FAILED       0x8027u
#define QX_ERR_WMI_CONTEXT_FAILED         0x802Au
#define QX_ERR_ACCESS_DENIED              0x802Bu
#define QX_ERR_LIB_SUSPENDED              0x8030u
#define QX_ERR_LD_IS_SSCD                 0x8036u
#define QX_ERR_INVALID_FW_DATA            0x8037u
#define QX_ERR_DRIVER_BUSY                0x8046u

/* Firmware status with a name of its own: no event with that sequence number. */
#define TVI_STAT_NOT_FOUND                0x23u

/* ---- Command packet ---------------------------------------------------- */

/* Bytes 8..15: the object the command names. Each command reads the view it needs. */
typedef union QX_CMD_REF {
    uint8_t raw[8];
    struct { uint16_t deviceId; uint16_t seqNum; } pd;            /* drive commands */
    struct { uint16_t seqNum; uint8_t targetId; } ld;             /* volume commands */
    struct { uint32_t seqNum; } evt;                              /* event command 1 */
    struct { uint8_t index; } cfg;                                /* configuration commands */
    struct { uint16_t deviceId; } encl;                           /* enclosure commands */
} QX_CMD_REF;

/* Bytes 16..23: the command parameter, read at the width each command names. */
typedef union QX_CMD_PARAM {
    uint8_t  u8[8];
    uint16_t u16[4];
    uint32_t u32[2];
    uint64_t u64;
    void*    ptr;
} QX_CMD_PARAM;

typedef struct QX_CMD_PACKET {
    uint8_t      cmdType;      /* 0 */
    uint8_t      cmd;          /* 1 */
    uint8_t      extSupport;   /* 2: read by the initialise command only */
    uint8_t      reserved;     /* 3 */
    uint32_t     ctrlId;       /* 4 */
    QX_CMD_REF   ref;          /* 8 */
    QX_CMD_PARAM cmdParam;     /* 16 */
    uint8_t      cmdParam2;    /* 24: firmware flash option */
    uint8_t      reserved2[3]; /* 25 */
    uint32_t     dataSize;     /* 28 */
    void*        pData;        /* 32 */
} QX_CMD_PACKET;

/* ---- Direct-command request (pass-through command 3), packed ----------- */
#define QX_DCMD_DIR_NONE     0u
#define QX_DCMD_DIR_TO_CTRL  1u
#define QX_DCMD_DIR_FROM_CTRL 2u
#define QX_DCMD_MBOX_SIZE    12u

#pragma pack(push, 1)
typedef struct QX_DCMD_REQUEST {
    uint32_t dataTransferLength;          /* 0 */
    uint32_t opcode;                      /* 4 */
    uint32_t controlCode;                 /* 8 */
    uint8_t  dataDirection;               /* 12 */
    uint8_t  reserved[3];                 /* 13 */
    uint8_t  mbox[QX_DCMD_MBOX_SIZE];     /* 16 */
    void*    pData;                       /* 28 */
} QX_DCMD_REQUEST;
#pragma pack(pop)

/* ---- Controller list (initialise, system command 3) --------------------- */
#define QX_MAX_CTRL_TABLE 64u
#define QX_MAX_HBA_COUNT  32u

typedef struct QX_CTRL_LIST {
    uint16_t count;
    uint16_t reserved;
    uint32_t ctrlId[QX_MAX_CTRL_TABLE];   /* low 24 bits: controller number */
} QX_CTRL_LIST;

/* ---- Library parameters (system commands 6 and 7) ----------------------- */
#define QX_LIB_PARAM_FLAG_OVERWRITE 0x01u

#pragma pack(push, 1)
typedef struct QX_LIB_PARAMS {
    uint8_t debugLevel;                 /* 0 */
    uint8_t flags;                      /* 1: bit 0 overwrite the old log */
    uint8_t oobPollInterval;            /* 2 */
    uint8_t oobMaxWriteSize;            /* 3 */
    uint8_t oobMaxReadSize;             /* 4 */
    uint8_t oobMaxReadWriteSize;        /* 5 */
    uint8_t reserved1[3];               /* 6 */
    char    logDir[1024];               /* 9 */
    uint8_t reserved2[1056];            /* 1033 */
    uint8_t disableLog;                 /* 2089 */
    uint8_t reserved3[479];             /* 2090 */
} QX_LIB_PARAMS;
#pragma pack(pop)

/* ---- Version records ---------------------------------------------------- */
typedef struct QX_VERSION_SHORT {
    char major[7];                      /* 0: "06-" */
    char minor[8];                      /* 7: "07" */
} QX_VERSION_SHORT;

typedef struct QX_LIB_VERSION {
    char field[7][4];                   /* "07." "38" "06." "01" "00." "00" "00" */
} QX_LIB_VERSION;

/* ---- Record sent by drive commands 10, 11 and 21 (opcode 0x04040000) ----- */
typedef struct QX_PD_0404_RECORD {
    uint16_t deviceId;                  /* 0 */
    uint16_t seqNum;                    /* 2 */
    uint8_t  flags;                     /* 4: bit 0 set by drive command 11 */
    uint8_t  reserved[2];               /* 5 */
    uint8_t  length;                    /* 7: at most 16 */
    uint8_t  data[32];                  /* 8 */
} QX_PD_0404_RECORD;

/* ---- Event registration (system commands 1 and 2) ------------------------ */
#define QX_AEN_MAX_REGISTRATIONS   64u
#define QX_MAX_EVENTS_TO_RETRIEVE  512u
#define QX_AEN_MAX_EVT_BURST       4096u
#define QX_EVT_DET_SIZE            256u   /* one firmware event-log entry */
#define QX_EVT_SEQ_INFO_SIZE       20u
#define QX_REG_AEN_INPUT_SIZE      780u
#define QX_REG_AEN_OUTPUT_SIZE     264u
#define QX_AEN_EVENT_SIZE          268u

/* classLocale: bits 0..15 locale mask (0xFFFF all), bits 24..31 the lowest
 * class wanted, signed, -2..4. */
#define QX_CLASS_LOCALE(cls, locale) \
    ((((uint32_t)(uint8_t)(int8_t)(cls)) << 24) | ((uint32_t)(locale) & 0xFFFFu))
#define QX_LOCALE_ALL 0xFFFFu

/* What a callback receives: one event (status 0), or a failure record
 * (status of the failed fetch, regId 0, event all zero). Valid only during
 * the call. */
typedef struct QX_AEN_EVENT {
    uint16_t status;                    /* 0 */
    uint16_t reserved;                  /* 2 */
    uint32_t ctrlId;                    /* 4 */
    uint32_t regId;                     /* 8 */
    uint8_t  event[QX_EVT_DET_SIZE];    /* 12: the entry; first u32 its sequence number */
} QX_AEN_EVENT;

/* Called on the registration's delivery thread, once per event, with no
 * library lock held; the result is logged and otherwise ignored. */
typedef uint32_t (*QX_AEN_CALLBACK)(QX_AEN_EVENT* event);

typedef struct QX_REG_AEN_INFO {
    uint32_t ctrlId;                    /* 0 */
    uint32_t classLocale;               /* 4 */
    uint32_t evtSeqNum;                 /* 8: the first sequence number wanted */
} QX_REG_AEN_INFO;

#pragma pack(push, 4)
typedef struct QX_REG_AEN_INPUT {
    uint32_t        count;                                  /* 0 */
    QX_REG_AEN_INFO regAenInfo[QX_AEN_MAX_REGISTRATIONS];   /* 4 */
    QX_AEN_CALLBACK pfnAenCallback;                         /* 772 */
} QX_REG_AEN_INPUT;
#pragma pack(pop)

typedef struct QX_REG_AEN_OUTPUT {
    uint32_t regCtrlCount;                                  /* 0 */
    uint32_t ctrlId[QX_AEN_MAX_REGISTRATIONS];              /* 4 */
    uint32_t regId;                                         /* 260 */
} QX_REG_AEN_OUTPUT;

/* ---- Sizes of records the library moves --------------------------------- */
#define QX_CTRL_LIST_SIZE      260u
#define QX_LIB_PARAMS_SIZE     2569u
#define QX_CTRL_INFO_SIZE      2488u
#define QX_PCI_INFO_SIZE       112u
#define QX_DRIVER_INFO_SIZE    112u
#define QX_PD_LIST_SIZE        6152u
#define QX_LD_LIST_SIZE        4104u
#define QX_BBU_STATUS_SIZE     64u
#define QX_ENCL_LIST_SIZE      4616u
#define QX_PD_INFO_SIZE        512u
#define QX_LD_INFO_SIZE        384u

/* The library's only entry point. Returns 0, a library status code or a
 * firmware command status. */
QX_API uint32_t ProcessLibCommand(QX_CMD_PACKET* packet);

#ifdef __cplusplus
}
#endif

/* ---- Layout checks ------------------------------------------------------- */
#ifdef __cplusplus
#  define QX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#  define QX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

QX_STATIC_ASSERT(sizeof(void*) == 8, "Quorix is a 64-bit interface");
QX_STATIC_ASSERT(sizeof(QX_CMD_REF) == 8, "QX_CMD_REF size");
QX_STATIC_ASSERT(sizeof(QX_CMD_PARAM) == 8, "QX_CMD_PARAM size");
QX_STATIC_ASSERT(sizeof(QX_CMD_PACKET) == 40, "QX_CMD_PACKET size");
QX_STATIC_ASSERT(offsetof(QX_CMD_PACKET, cmdType) == 0, "cmdType offset");
QX_STATIC_ASSERT(offsetof(QX_CMD_PACKET, cmd) == 1, "cmd offset");
QX_STATIC_ASSERT(offsetof(QX_CMD_PACKET, extSupport) == 2, "extSupport offset");
QX_STATIC_ASSERT(offsetof(QX_CMD_PACKET, ctrlId) == 4, "ctrlId offset");
QX_STATIC_ASSERT(offsetof(QX_CMD_PACKET, ref) == 8, "ref offset");
QX_STATIC_ASSERT(offsetof(QX_CMD_PACKET, cmdParam) == 16, "cmdParam offset");
QX_STATIC_ASSERT(offsetof(QX_CMD_PACKET, cmdParam2) == 24, "cmdParam2 offset");
QX_STATIC_ASSERT(offsetof(QX_CMD_PACKET, dataSize) == 28, "dataSize offset");
QX_STATIC_ASSERT(offsetof(QX_CMD_PACKET, pData) == 32, "pData offset");

QX_STATIC_ASSERT(sizeof(QX_DCMD_REQUEST) == 36, "QX_DCMD_REQUEST size");
QX_STATIC_ASSERT(offsetof(QX_DCMD_REQUEST, opcode) == 4, "opcode offset");
QX_STATIC_ASSERT(offsetof(QX_DCMD_REQUEST, controlCode) == 8, "controlCode offset");
QX_STATIC_ASSERT(offsetof(QX_DCMD_REQUEST, dataDirection) == 12, "dataDirection offset");
QX_STATIC_ASSERT(offsetof(QX_DCMD_REQUEST, mbox) == 16, "mbox offset");
QX_STATIC_ASSERT(offsetof(QX_DCMD_REQUEST, pData) == 28, "DCMD pData offset");

QX_STATIC_ASSERT(sizeof(QX_CTRL_LIST) == 260, "QX_CTRL_LIST size");
QX_STATIC_ASSERT(offsetof(QX_CTRL_LIST, ctrlId) == 4, "ctrlId[] offset");

QX_STATIC_ASSERT(sizeof(QX_LIB_PARAMS) == 2569, "QX_LIB_PARAMS size");
QX_STATIC_ASSERT(offsetof(QX_LIB_PARAMS, oobMaxReadWriteSize) == 5, "oob rw offset");
QX_STATIC_ASSERT(offsetof(QX_LIB_PARAMS, logDir) == 9, "logDir offset");
QX_STATIC_ASSERT(offsetof(QX_LIB_PARAMS, disableLog) == 2089, "disableLog offset");

QX_STATIC_ASSERT(sizeof(QX_VERSION_SHORT) == 15, "QX_VERSION_SHORT size");
QX_STATIC_ASSERT(offsetof(QX_VERSION_SHORT, minor) == 7, "minor offset");
QX_STATIC_ASSERT(sizeof(QX_LIB_VERSION) == 28, "QX_LIB_VERSION size");

QX_STATIC_ASSERT(sizeof(QX_PD_0404_RECORD) == 40, "QX_PD_0404_RECORD size");
QX_STATIC_ASSERT(offsetof(QX_PD_0404_RECORD, flags) == 4, "flags offset");
QX_STATIC_ASSERT(offsetof(QX_PD_0404_RECORD, length) == 7, "length offset");
QX_STATIC_ASSERT(offsetof(QX_PD_0404_RECORD, data) == 8, "data offset");

QX_STATIC_ASSERT(sizeof(QX_AEN_EVENT) == QX_AEN_EVENT_SIZE, "QX_AEN_EVENT size");
QX_STATIC_ASSERT(offsetof(QX_AEN_EVENT, ctrlId) == 4, "AEN ctrlId offset");
QX_STATIC_ASSERT(offsetof(QX_AEN_EVENT, regId) == 8, "AEN regId offset");
QX_STATIC_ASSERT(offsetof(QX_AEN_EVENT, event) == 12, "AEN event offset");
QX_STATIC_ASSERT(sizeof(QX_REG_AEN_INFO) == 12, "QX_REG_AEN_INFO size");
QX_STATIC_ASSERT(sizeof(QX_REG_AEN_INPUT) == QX_REG_AEN_INPUT_SIZE, "QX_REG_AEN_INPUT size");
QX_STATIC_ASSERT(offsetof(QX_REG_AEN_INPUT, regAenInfo) == 4, "regAenInfo offset");
QX_STATIC_ASSERT(offsetof(QX_REG_AEN_INPUT, pfnAenCallback) == 772, "pfnAenCallback offset");
QX_STATIC_ASSERT(sizeof(QX_REG_AEN_OUTPUT) == QX_REG_AEN_OUTPUT_SIZE, "QX_REG_AEN_OUTPUT size");
QX_STATIC_ASSERT(offsetof(QX_REG_AEN_OUTPUT, regId) == 260, "regId offset");

/* ---- Command code checks --------------------------------------------------
 * The names of each type cover the codes 0 to *_CMD_COUNT - 1 once each:
 * their bits OR to the full mask (no code left out, none past the count) and
 * add up to it (no code named twice). */
#define QX_CODE_BIT_(c) (1ull << (c))
#define QX_CODE_OR_(c) | QX_CODE_BIT_(c)
#define QX_CODE_ADD_(c) + QX_CODE_BIT_(c)
#define QX_CHECK_CODES_(names, count, what)                                                  \
    QX_STATIC_ASSERT((0ull names(QX_CODE_OR_)) == QX_CODE_BIT_(count) - 1u, what " left out"); \
    QX_STATIC_ASSERT((0ull names(QX_CODE_ADD_)) == QX_CODE_BIT_(count) - 1u, what " named twice")

#define QX_SYSTEM_CODES_(X) X(QX_SYS_INIT_LIB) X(QX_SYS_REGISTER_AEN) X(QX_SYS_UNREGISTER_AEN)         \
    X(QX_SYS_GET_CTRL_LIST) X(QX_SYS_GET_VERSION_SHORT) X(QX_SYS_GET_HEALTH) X(QX_SYS_GET_LIB_PARAMS) \
    X(QX_SYS_SET_LIB_PARAMS) X(QX_SYS_GET_PARTITIONS) X(QX_SYS_CLEANUP) X(QX_SYS_RESERVED_10)        \
    X(QX_SYS_RESERVED_11) X(QX_SYS_GET_LIB_VERSION)
#define QX_CTRL_CODES_(X) X(QX_CTRL_GET_INFO) X(QX_CTRL_GET_0102) X(QX_CTRL_SET_0102) X(QX_CTRL_FLASH_FW)   \
    X(QX_CTRL_GET_PD_LIST) X(QX_CTRL_GET_ENCL_LIST) X(QX_CTRL_GET_TOPOLOGY) X(QX_CTRL_GET_0103)            \
    X(QX_CTRL_RUN_0103_2) X(QX_CTRL_RUN_0103_3) X(QX_CTRL_RUN_0103_4) X(QX_CTRL_GET_PCI_INFO)              \
    X(QX_CTRL_GET_LD_DISTRIBUTION) X(QX_CTRL_GET_LD_LIST) X(QX_CTRL_GET_0107_1) X(QX_CTRL_GET_0107_2)      \
    X(QX_CTRL_SET_0107_3) X(QX_CTRL_RUN_0107_4) X(QX_CTRL_RUN_0107_5) X(QX_CTRL_GET_DRIVER_INFO)           \
    X(QX_CTRL_GET_HEALTH) X(QX_CTRL_GET_PD_DISTRIBUTION) X(QX_CTRL_RUN_0112)                               \
    X(QX_CTRL_GET_ALL_LD_ALLOWED_OPS) X(QX_CTRL_RESERVED_24) X(QX_CTRL_GET_EXT_PD_DISTRIBUTION)            \
    X(QX_CTRL_RUN_0105)
#define QX_PD_CODES_(X) X(QX_PD_GET_INFO) X(QX_PD_SET_STATE_24) X(QX_PD_SET_STATE_16) X(QX_PD_RUN_0208_2) \
    X(QX_PD_RUN_0208_1) X(QX_PD_RUN_0204_1) X(QX_PD_RUN_0204_2) X(QX_PD_GET_0206) X(QX_PD_RUN_0207_1)    \
    X(QX_PD_RUN_0207_2) X(QX_PD_SEND_0404) X(QX_PD_SEND_0404_DATA) X(QX_PD_GET_SPARE) X(QX_PD_RUN_0405)  \
    X(QX_PD_RUN_0209_1) X(QX_PD_RUN_0209_2) X(QX_PD_GET_LDS) X(QX_PD_RUN_0205_1) X(QX_PD_RUN_0205_2)     \
    X(QX_PD_SET_STATE) X(QX_PD_GET_ALLOWED_OPS) X(QX_PD_SEND_0404_RAW)
#define QX_LD_CODES_(X) X(QX_LD_GET_INFO) X(QX_LD_GET_0303) X(QX_LD_SET_0304) X(QX_LD_RUN_0309)         \
    X(QX_LD_RUN_030A_1) X(QX_LD_RUN_030A_2) X(QX_LD_RUN_0305_1) X(QX_LD_RUN_0305_2) X(QX_LD_GET_0308) \
    X(QX_LD_RUN_0306_1) X(QX_LD_RUN_0306_2) X(QX_LD_GET_PDS) X(QX_LD_SET_0307) X(QX_LD_GET_0307)      \
    X(QX_LD_GET_ALLOWED_OPS)
#define QX_CONFIG_CODES_(X) X(QX_CFG_GET_CONFIG) X(QX_CFG_SET_CONFIG) X(QX_CFG_RUN_0403)              \
    X(QX_CFG_GET_0406_1) X(QX_CFG_GET_0406_2) X(QX_CFG_GET_0406_3) X(QX_CFG_IMPORT_FOREIGN)          \
    X(QX_CFG_RUN_0406_5) X(QX_CFG_GET_ARRAY_INFO) X(QX_CFG_GET_ALLOWED_OPS) X(QX_CFG_SET_0406)
#define QX_BBU_CODES_(X) X(QX_BBU_GET_STATUS) X(QX_BBU_GET_0502) X(QX_BBU_GET_0503) X(QX_BBU_RUN_0504) \
    X(QX_BBU_GET_0505) X(QX_BBU_SET_0505) X(QX_BBU_RUN_0506)
#define QX_PASSTHRU_CODES_(X) X(QX_PT_SCSI) X(QX_PT_SMP) X(QX_PT_STP) X(QX_PT_DCMD) \
    X(QX_PT_NVME) X(QX_PT_SMP_EXT) X(QX_PT_ISTWI)
#define QX_EVENT_CODES_(X) X(QX_EVT_GET_SEQ_INFO) X(QX_EVT_GET_EVENTS) X(QX_EVT_RUN_0104_2)
#define QX_ENCL_CODES_(X) X(QX_ENCL_GET_CONFIG) X(QX_ENCL_GET_STATUS) X(QX_ENCL_SET_ELEMENT)             \
    X(QX_ENCL_RUN_0902) X(QX_ENCL_SHUTDOWN) X(QX_ENCL_GET_STATUS_EX) X(QX_ENCL_GET_ELEMENT)

QX_CHECK_CODES_(QX_SYSTEM_CODES_, QX_SYSTEM_CMD_COUNT, "a system command code");
QX_CHECK_CODES_(QX_CTRL_CODES_, QX_CTRL_CMD_COUNT, "a controller command code");
QX_CHECK_CODES_(QX_PD_CODES_, QX_PD_CMD_COUNT, "a drive command code");
QX_CHECK_CODES_(QX_LD_CODES_, QX_LD_CMD_COUNT, "a volume command code");
QX_CHECK_CODES_(QX_CONFIG_CODES_, QX_CONFIG_CMD_COUNT, "a configuration command code");
QX_CHECK_CODES_(QX_BBU_CODES_, QX_BBU_CMD_COUNT, "a battery command code");
QX_CHECK_CODES_(QX_PASSTHRU_CODES_, QX_PASSTHRU_CMD_COUNT, "a pass-through command code");
QX_CHECK_CODES_(QX_EVENT_CODES_, QX_EVENT_CMD_COUNT, "an event command code");
QX_CHECK_CODES_(QX_ENCL_CODES_, QX_ENCL_CMD_COUNT, "an enclosure command code");

#undef QX_SYSTEM_CODES_
#undef QX_CTRL_CODES_
#undef QX_PD_CODES_
#undef QX_LD_CODES_
#undef QX_CONFIG_CODES_
#undef QX_BBU_CODES_
#undef QX_PASSTHRU_CODES_
#undef QX_EVENT_CODES_
#undef QX_ENCL_CODES_
#undef QX_CHECK_CODES_
#undef QX_CODE_ADD_
#undef QX_CODE_OR_
#undef QX_CODE_BIT_

#endif /* QUORIX_QUORIX_H */
