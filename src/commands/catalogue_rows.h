// The catalogue as data: one row per command that is a single direct command.
// The routing tables (entry/routes.cpp) are checked against it at compile time.
#pragma once

#include <cstdint>

#include "commands/catalogue.h"
#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

namespace qx::catalogue {

// Smallest accepted dataSize.
enum class MinRule : uint8_t {
    None,            // nothing is checked, not even pData
    Fixed,           // `minSize`
    Param1Wide,      // 128 when the cmdParam byte is 1, else 64
    ExtNarrow,       // 120 when the application declared extSupport, else 208
};

// dataTransferLength sent.
enum class LenRule : uint8_t {
    Zero,      // no data
    DataSize,  // the caller's dataSize
    Fixed,     // `length`, whatever dataSize says
};

// Object reference at the start of the mailbox.
enum class MboxRef : uint8_t {
    None,
    Drive,     // 0..1 deviceId, 2..3 seqNum
    DriveId,   // 0..1 deviceId
    Volume,    // 0 targetId, 1 zero, 2..3 seqNum
    VolumeId,  // 0 targetId
};

// Further mailbox bytes, each taken from the packet or fixed.
enum class MboxSrc : uint8_t {
    Unused,
    ParamU8,      // cmdParam byte (packet byte 16)
    ParamU8Wide,  // cmdParam byte zero-extended to two bytes
    ParamU16,     // packet u16 at 16, two bytes
    ParamU32,     // packet u32 at 16, four bytes
    Byte18,       // packet byte 18
    Byte8,        // packet byte 8
    U16At8,       // packet u16 at 8, two bytes
    ParamIsOne,   // 1 when the cmdParam byte is 1, else 0
    Value,        // `value`
};

struct MboxPut {
    MboxSrc src = MboxSrc::Unused;
    uint8_t at = 0;     // mailbox offset
    uint8_t value = 0;  // for MboxSrc::Value
};

struct Row {
    uint8_t cmdType;
    uint8_t cmd;
    uint32_t opcode;
    uint8_t direction;  // QX_DCMD_DIR_*
    MinRule min;
    uint32_t minSize;   // for MinRule::Fixed
    LenRule len;
    uint32_t length;    // for LenRule::Fixed
    MboxRef ref;
    MboxPut put[2];
};

namespace rows {

inline constexpr uint8_t kFrom = QX_DCMD_DIR_FROM_CTRL;
inline constexpr uint8_t kTo = QX_DCMD_DIR_TO_CTRL;
inline constexpr uint8_t kNone = QX_DCMD_DIR_NONE;

// Row builders, to keep the table one line per command.
constexpr Row Read(uint8_t type, uint8_t cmd, uint32_t op, uint32_t min, MboxRef ref = MboxRef::None,
                   MboxPut a = {}) {
    return Row{type, cmd, op, kFrom, MinRule::Fixed, min, LenRule::DataSize, 0, ref, {a, {}}};
}
constexpr Row Write(uint8_t type, uint8_t cmd, uint32_t op, uint32_t min, MboxRef ref = MboxRef::None) {
    return Row{type, cmd, op, kTo, min != 0 ? MinRule::Fixed : MinRule::None, min, LenRule::DataSize, 0,
               ref, {}};
}
constexpr Row ReadFixed(uint8_t type, uint8_t cmd, uint32_t op, uint32_t size, MboxRef ref = MboxRef::None) {
    return Row{type, cmd, op, kFrom, MinRule::Fixed, size, LenRule::Fixed, size, ref, {}};
}
constexpr Row ReadRule(uint8_t type, uint8_t cmd, uint32_t op, uint8_t dir, MinRule min, MboxPut a = {}) {
    return Row{type, cmd, op, dir, min, 0, LenRule::DataSize, 0, MboxRef::None, {a, {}}};
}
constexpr Row Run(uint8_t type, uint8_t cmd, uint32_t op, MboxRef ref = MboxRef::None, MboxPut a = {},
                  MboxPut b = {}) {
    return Row{type, cmd, op, kNone, MinRule::None, 0, LenRule::Zero, 0, ref, {a, b}};
}

constexpr MboxPut At(MboxSrc src, uint8_t at, uint8_t value = 0) { return MboxPut{src, at, value}; }

inline constexpr uint8_t kCtrl = QX_CTRL_CMD_TYPE;
inline constexpr uint8_t kPd = QX_PD_CMD_TYPE;
inline constexpr uint8_t kLd = QX_LD_CMD_TYPE;
inline constexpr uint8_t kCfg = QX_CONFIG_CMD_TYPE;
inline constexpr uint8_t kBbu = QX_BBU_CMD_TYPE;
inline constexpr uint8_t kEncl = QX_ENCL_CMD_TYPE;

using enum MboxRef;
using enum MboxSrc;

inline constexpr Row kRows[] = {
    // Controller commands.
    ReadRule(kCtrl, QX_CTRL_GET_0102, QX_OP_CTRL_GET_0102, kFrom, MinRule::Param1Wide, At(ParamIsOne, 0)),
    ReadRule(kCtrl, QX_CTRL_SET_0102, QX_OP_CTRL_SET_0102, kTo, MinRule::Param1Wide, At(ParamIsOne, 0)),
    Read(kCtrl, QX_CTRL_GET_PD_LIST, QX_OP_PD_LIST, 4),
    Read(kCtrl, QX_CTRL_GET_ENCL_LIST, QX_OP_ENCL_LIST, QX_ENCL_LIST_SIZE),
    Read(kCtrl, QX_CTRL_GET_0103, QX_OP_ALARM_GET, 1),
    Run(kCtrl, QX_CTRL_RUN_0103_2, QX_OP_ALARM_ENABLE),
    Run(kCtrl, QX_CTRL_RUN_0103_3, QX_OP_ALARM_DISABLE),
    Run(kCtrl, QX_CTRL_RUN_0103_4, QX_OP_ALARM_SILENCE),
    Read(kCtrl, QX_CTRL_GET_0107_1, QX_OP_CLOCK_GET, 16),
    ReadRule(kCtrl, QX_CTRL_GET_0107_2, QX_OP_CTRL_GET_0107_2, kFrom, MinRule::ExtNarrow),
    ReadRule(kCtrl, QX_CTRL_SET_0107_3, QX_OP_CTRL_SET_0107_3, kTo, MinRule::ExtNarrow),
    Run(kCtrl, QX_CTRL_RUN_0107_4, QX_OP_CTRL_RUN_0107_4),
    Run(kCtrl, QX_CTRL_RUN_0107_5, QX_OP_CTRL_RUN_0107_5),
    // The scratch buffer of this command is provided by its own handler.
    Row{kCtrl, QX_CTRL_RUN_0112, QX_OP_CTRL_RUN_0112, kNone, MinRule::None, 0, LenRule::Fixed, kCtrl0112ScratchSize,
        None, {At(ParamU32, 0), {}}},
    Run(kCtrl, QX_CTRL_RUN_0105, QX_OP_CTRL_RUN_0105, None, At(Value, 1, 1)),

    // Battery commands.
    ReadFixed(kBbu, QX_BBU_GET_STATUS, QX_OP_BBU_STATUS, QX_BBU_STATUS_SIZE),
    Read(kBbu, QX_BBU_GET_0502, QX_OP_BBU_CAPACITY, 4),
    ReadRule(kBbu, QX_BBU_GET_0503, QX_OP_BBU_DESIGN, kFrom, MinRule::Param1Wide, At(ParamU8, 0)),
    Run(kBbu, QX_BBU_RUN_0504, QX_OP_BBU_RUN_0504),
    Read(kBbu, QX_BBU_GET_0505, QX_OP_BBU_GET_0505, 32),
    Write(kBbu, QX_BBU_SET_0505, QX_OP_BBU_SET_0505, 32),
    Run(kBbu, QX_BBU_RUN_0506, QX_OP_BBU_RUN_0506),

    // Drive commands. QX_PD_SET_STATE_24 and _16 run QX_PD_SET_STATE with a
    // state the dispatcher wrote into byte 16.
    Run(kPd, QX_PD_RUN_0208_2, QX_OP_PD_RUN_0208_2, Drive, At(ParamU16, 4), At(Byte18, 6)),
    Run(kPd, QX_PD_RUN_0208_1, QX_OP_PD_RUN_0208_1, Drive),
    Run(kPd, QX_PD_RUN_0204_1, QX_OP_PD_RUN_0204_1, Drive),
    Run(kPd, QX_PD_RUN_0204_2, QX_OP_PD_RUN_0204_2, Drive),
    Read(kPd, QX_PD_GET_0206, QX_OP_PD_ERRORS, 32, DriveId),
    Run(kPd, QX_PD_RUN_0207_1, QX_OP_PD_RUN_0207_1, DriveId, At(ParamU8Wide, 2)),
    Run(kPd, QX_PD_RUN_0207_2, QX_OP_PD_RUN_0207_2, DriveId),
    Run(kPd, QX_PD_RUN_0405, QX_OP_PD_RUN_0405, Drive),
    Run(kPd, QX_PD_RUN_0209_1, QX_OP_PD_RUN_0209_1, Drive),
    Run(kPd, QX_PD_RUN_0209_2, QX_OP_PD_RUN_0209_2, Drive),
    Run(kPd, QX_PD_RUN_0205_1, QX_OP_PD_RUN_0205_1, Drive),
    Run(kPd, QX_PD_RUN_0205_2, QX_OP_PD_RUN_0205_2, Drive),
    Run(kPd, QX_PD_SET_STATE, QX_OP_PD_SET_STATE, Drive, At(ParamU8Wide, 4)),

    // Volume commands.
    Read(kLd, QX_LD_GET_0303, QX_OP_LD_GET_0303, 32, VolumeId),
    Write(kLd, QX_LD_SET_0304, QX_OP_LD_SET_0304, 32, Volume),
    Run(kLd, QX_LD_RUN_0309, QX_OP_LD_RUN_0309, Volume),
    Run(kLd, QX_LD_RUN_030A_1, QX_OP_LD_RUN_030A_1, VolumeId, At(ParamU8Wide, 2)),
    Run(kLd, QX_LD_RUN_030A_2, QX_OP_LD_RUN_030A_2, VolumeId),
    Run(kLd, QX_LD_RUN_0305_1, QX_OP_LD_RUN_0305_1, Volume),
    Run(kLd, QX_LD_RUN_0305_2, QX_OP_LD_RUN_0305_2, Volume),
    ReadFixed(kLd, QX_LD_GET_0308, QX_OP_LD_PROGRESS, 36, VolumeId),
    Run(kLd, QX_LD_RUN_0306_1, QX_OP_LD_RUN_0306_1, Volume, At(ParamU8, 4)),
    Run(kLd, QX_LD_RUN_0306_2, QX_OP_LD_RUN_0306_2, Volume),
    Write(kLd, QX_LD_SET_0307, QX_OP_LD_SET_0307, 0, Volume),
    Row{kLd, QX_LD_GET_0307, QX_OP_LD_GET_0307, kFrom, MinRule::None, 0, LenRule::DataSize, 0, VolumeId, {}},

    // Configuration commands.
    Read(kCfg, QX_CFG_GET_CONFIG, QX_OP_CONFIG_GET, 16),
    Write(kCfg, QX_CFG_SET_CONFIG, QX_OP_CONFIG_SET, 16),
    Run(kCfg, QX_CFG_RUN_0403, QX_OP_CONFIG_CLEAR, None, At(ParamU8, 0)),
    Read(kCfg, QX_CFG_GET_0406_1, QX_OP_FOREIGN_SUMMARY, 196),
    Read(kCfg, QX_CFG_GET_0406_2, QX_OP_FOREIGN_CONFIG, 16, None, At(Byte8, 0)),
    Read(kCfg, QX_CFG_GET_0406_3, QX_OP_FOREIGN_DRIVES, 16, None, At(Byte8, 0)),
    Run(kCfg, QX_CFG_RUN_0406_5, QX_OP_FOREIGN_CLEAR, None, At(Byte8, 0)),
    Write(kCfg, QX_CFG_SET_0406, QX_OP_CFG_SET_0406, 288),

    // Enclosure commands.
    Run(kEncl, QX_ENCL_RUN_0902, QX_OP_ENCL_RUN_0902, None, At(U16At8, 0)),
};

}  // namespace rows

inline constexpr auto& kRows = rows::kRows;

// Null when (cmdType, cmd) is not a row.
constexpr const Row* FindRow(uint8_t cmdType, uint8_t cmd) {
    for (const Row& r : kRows)
        if (r.cmdType == cmdType && r.cmd == cmd) return &r;
    return nullptr;
}

// Whether (cmdType, cmd) is a row. For compile-time use: it compares no
// address, which the sanitizer builds do not treat as constant.
constexpr bool Describes(uint8_t cmdType, uint8_t cmd) {
    for (const Row& r : kRows)
        if (r.cmdType == cmdType && r.cmd == cmd) return true;
    return false;
}

// The row's minimum for this packet; 0 means none.
uint32_t MinimumFor(const Row& row, const QX_CMD_PACKET& p);

// A zeroed request with the row's fields filled from the packet.
QX_DCMD_REQUEST BuildRequest(const Row& row, const QX_CMD_PACKET& p);

// Minimum check, then SendDCMD; the common handler shape.
uint32_t RunRow(const Row& row, QX_CMD_PACKET* p);

// Runs the row of (cmdType, cmd); QX_ERR_INVALID_CMD when there is none.
uint32_t RunRowOf(uint8_t cmdType, uint8_t cmd, QX_CMD_PACKET* p);

}  // namespace qx::catalogue
