"""Sizes and offsets of the packet and of the records the binding reads.

Written from the interface's tables, independently of the C header; the
binding's tests compare a selection of them with the header as a C compiler
lays it out.
"""

# Command packet (40 bytes).
PACKET_SIZE = 40
PKT_CMD_TYPE = 0      # u8
PKT_CMD = 1           # u8
PKT_EXT_SUPPORT = 2   # u8, initialise only
PKT_CTRL_ID = 4       # u32
PKT_REF = 8           # 8 bytes: drive deviceId u16 / seqNum u16 at 10; volume seqNum u16 / targetId u8 at 10; event seq u32
PKT_PARAM = 16        # 8 bytes: u8, u16, u32 or a pointer
PKT_PARAM2 = 24       # u8
PKT_DATA_SIZE = 28    # u32
PKT_DATA = 32         # pointer

# Command types.
SYSTEM, CTRL, PD, LD, CONFIG, BBU, PASSTHRU, EVENT, ENCL = range(9)

# System commands.
SYS_INIT = 0
SYS_REGISTER_AEN = 1
SYS_UNREGISTER_AEN = 2
SYS_CTRL_LIST = 3
SYS_HEALTH = 5
SYS_CLEANUP = 9
SYS_LIB_VERSION = 12

# Controller commands.
CTRL_INFO = 0
CTRL_PD_LIST = 4
CTRL_LD_LIST = 13
CTRL_HEALTH = 20
# Drive, volume, battery and event commands.
PD_INFO = 0
LD_INFO = 0
BBU_GET_STATUS = 0
EVT_SEQ_INFO = 0
EVT_GET_EVENTS = 1

# Controller list (260 bytes): u16 count, then u32 ctrlId[64] from 4.
CTRL_LIST_SIZE = 260
CTRL_LIST_MAX = 64
LIB_VERSION_SIZE = 28  # seven 4-byte texts

# Controller information (2488 bytes).
CTRL_INFO_SIZE = 2488
CI_PRODUCT_NAME = (0, 80)
CI_SERIAL = (80, 32)
CI_PACKAGE_VERSION = (112, 32)
CI_MEMORY_MB = 144      # u16
CI_PORT_COUNT = 146     # u8
CI_FLASH_COUNT = 148    # u32
CI_IMAGE_COUNT = 180    # u32
CI_IMAGE_TABLE = 184
CI_IMAGE_ENTRY = 72     # name text 8 at 0, version text 32 at 8
CI_IMAGE_MAX = 16
CI_BBU_PRESENT = 1456   # u16, bit 0
CI_LD_TOTAL, CI_LD_DEGRADED, CI_LD_OFFLINE = 1472, 1474, 1476
CI_PD_TOTAL, CI_PD_CRITICAL, CI_PD_FAILED = 1480, 1482, 1484

# Drive list: u32 bytes in use at 0, u32 count at 4, 24-byte entries from 8.
PD_LIST_SIZE = 6152
PD_LIST_HEADER = 8
PD_LIST_ENTRY = 24
PD_LIST_MAX = 256
PDL_DEVICE_ID, PDL_ENCL_ID, PDL_SLOT, PDL_INTERFACE, PDL_SEQ_NUM = 0, 2, 4, 5, 6
PDL_SAS0, PDL_SAS1 = 8, 16

# Drive information (512 bytes).
PD_INFO_SIZE = 512
PDI_DEVICE_ID, PDI_SEQ_NUM, PDI_SLOT = 0, 2, 4
PDI_VENDOR, PDI_PRODUCT, PDI_REVISION, PDI_SERIAL = (8, 8), (16, 16), (32, 8), (40, 24)
PDI_MEDIA_ERRORS, PDI_OTHER_ERRORS, PDI_PRED_FAILS = 64, 68, 72
PDI_FW_STATE = 184      # u16
PDI_INTERFACE = 192     # u8
PDI_MEDIA_TYPE = 193    # u8
PDI_TEMPERATURE = 194   # u16
PDI_RAW_SIZE = 232      # u64 blocks
PDI_COERCED_SIZE = 248  # u64 blocks
PDI_ENCL_ID = 256       # u16
PDI_BLOCK_SIZE = 404    # u16, 0 reads as 512

# Volume list: u32 count at 0, 16-byte entries from 8.
LD_LIST_SIZE = 4104
LD_LIST_HEADER = 8
LD_LIST_ENTRY = 16
LD_LIST_MAX = 256
LDL_TARGET_ID, LDL_SEQ_NUM, LDL_STATE, LDL_RAID_LEVEL, LDL_SIZE = 0, 2, 4, 5, 8

# Volume information (384 bytes).
LD_INFO_SIZE = 384
LDI_TARGET_ID, LDI_SEQ_NUM, LDI_SIZE = 0, 2, 8
LDI_RAID_LEVEL, LDI_STRIPE_EXP, LDI_DRIVES_PER_SPAN, LDI_SPAN_COUNT, LDI_STATE = 32, 35, 36, 37, 38
LDI_NAME = (64, 32)
LDI_MEMBER_COUNT = 96   # u16
LDI_MEMBERS = 100       # u16 each
LDI_MEMBERS_MAX = 64
LDI_ACTIVITY = 264      # u32
LDI_PROGRESS = 268      # u16 per mille

# Battery status (64 bytes).
BBU_STATUS_SIZE = 64
BBU_TYPE, BBU_VOLTAGE, BBU_CURRENT, BBU_TEMPERATURE, BBU_STATUS = 0, 2, 4, 6, 8
BBU_CHARGE, BBU_CAPACITY, BBU_REMAINING, BBU_CYCLES = 12, 16, 18, 20
BBU_NAME, BBU_SERIAL = (24, 16), (40, 16)

# Health.
CTRL_HEALTH_SIZE = 2070
SYSTEM_HEALTH_SIZE = 132484
SYSTEM_HEALTH_CTRL = 4  # first controller record
SYSTEM_HEALTH_MAX = 64
CH_LD_OPTIMAL, CH_LD_DEGRADED, CH_LD_OFFLINE = 0, 2, 4
CH_PD_GOOD, CH_PD_CRITICAL, CH_PD_FAILED = 8, 10, 12
CH_ENCL_COUNT = 14
CH_ENCL = 16            # 64 bytes each: four groups of eight u16
CH_ENCL_SIZE = 64
CH_ENCL_MAX = 32
CH_BBU_PRESENT, CH_BBU_STATUS, CH_COUNTER_1494 = 2064, 2066, 2068

# Event log.
EVT_SEQ_INFO_SIZE = 20
ESI_NEWEST, ESI_OLDEST, ESI_CLEAR, ESI_BOOT = 0, 4, 8, 16
EVT_LIST_HEADER = 8     # u32 count at 0
EVT_SIZE = 256
EVT_SEQ, EVT_TIME, EVT_CODE, EVT_LOCALE, EVT_CLASS, EVT_TEXT = 0, 4, 8, 10, 12, (16, 128)

# Event registration.
REG_INPUT_SIZE = 780    # u32 count, 64 x (ctrlId, classLocale, evtSeqNum), callback pointer at 772
REG_INPUT_ENTRIES = 4
REG_INPUT_ENTRY = 12
REG_INPUT_CALLBACK = 772
REG_MAX_CTRL = 64
REG_OUTPUT_SIZE = 264   # u32 count, u32 ctrlId[64], u32 regId at 260
REG_OUTPUT_REG_ID = 260
AEN_EVENT_SIZE = 268    # u16 status, u16 0, u32 ctrlId at 4, u32 regId at 8, event from 12
AEN_STATUS, AEN_CTRL_ID, AEN_REG_ID, AEN_EVENT = 0, 4, 8, 12
