// The catalogue as data: one row per command that is a single direct command.
// Internal to src/commands.
#pragma once

#include <cstdint>

#include "quorix/quorix.h"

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

// Null when (cmdType, cmd) is not a row.
const Row* FindRow(uint8_t cmdType, uint8_t cmd);

// The row's minimum for this packet; 0 means none.
uint32_t MinimumFor(const Row& row, const QX_CMD_PACKET& p);

// A zeroed request with the row's fields filled from the packet.
QX_DCMD_REQUEST BuildRequest(const Row& row, const QX_CMD_PACKET& p);

// Minimum check, then SendDCMD; the common handler shape.
uint32_t RunRow(const Row& row, QX_CMD_PACKET* p);

// Runs the row of (cmdType, cmd); QX_ERR_INVALID_CMD when there is none.
uint32_t RunRowOf(uint8_t cmdType, uint8_t cmd, QX_CMD_PACKET* p);

}  // namespace qx::catalogue
