// The command table of the robustness harnesses: one row per command with how
// its data is built and which firmware answers it parses. The packet and
// hostile-firmware fuzzers, the allocation-failure sweep and the thread stress
// test all draw from it, so a new command group is covered by adding its rows.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "fuzz/harness/input.h"
#include "quorix/quorix.h"

namespace qx::fuzz {

// How a row's data buffer is made. Every buffer is allocated at exactly the
// size the packet (or the request) announces, so that a read or write past it
// is caught by the address sanitizer.
enum class DataKind : uint8_t {
    None,       // pData null, dataSize 0
    Out,        // `size` bytes the command writes; filled with kFill first
    In,         // `size` bytes chosen by the input
    Dcmd,       // a whole 36-byte direct-command request, its own data buffer at its transfer length
    LibParams,  // a parameter block naming the session's log directory, other bytes chosen
    Record,     // a pass-through record: `size`-byte header whose u32 lengths at `lengths` announce the areas after it
    Istwi,      // a two-wire request whose transmit and receive buffers are its own, at their lengths
};

// What a command may change in the caller's packet besides nothing.
enum class PacketWrites : uint8_t {
    Nothing,
    Byte16,       // the dispatcher writes packet byte 16
    SizeAndData,  // the command sets dataSize and pData itself
};

// Commands whose effect reaches past one call.
enum class Effect : uint8_t {
    None,
    Init,     // system command 0
    CleanUp,  // system command 9
    Params,   // changes the library parameters (log level, directory)
};

struct CommandRow {
    uint8_t cmdType;
    uint8_t cmd;
    DataKind data;
    uint32_t size;                    // documented dataSize; for Dcmd the largest transfer chosen
    std::array<uint32_t, 3> opcodes;  // firmware and driver opcodes it sends (0: no more)
    std::array<uint8_t, 2> frames;    // pass-through frame commands it sends (0: none)
    std::array<uint8_t, 2> lengths;   // Record: header offsets of the u32 area lengths (0: none)
    PacketWrites writes;
    Effect effect;
    const char* what;
};

inline constexpr uint8_t kFill = 0xA5;
// Largest buffer the raw-packet maker allocates, and the largest area a
// pass-through record announces.
inline constexpr uint32_t kMaxRawSize = 1u << 20;
inline constexpr uint32_t kMaxArea = 8192;

// Every row: the explicit rows of commands with handlers of their own, then a
// row for each catalogue command not listed explicitly.
std::span<const CommandRow> Commands();
const CommandRow* FindCommand(uint8_t cmdType, uint8_t cmd);

// One call's packet and buffers. Buffers live as long as the call.
struct Call {
    QX_CMD_PACKET packet{};
    std::unique_ptr<uint8_t[]> data;    // what pData points at (may be absent)
    uint32_t dataLen = 0;               // bytes allocated at data
    std::unique_ptr<uint8_t[]> inner;   // a direct-command request's own buffer
    uint32_t innerLen = 0;
    std::unique_ptr<uint8_t[]> inner2;  // a two-wire request's transmit buffer
    uint32_t inner2Len = 0;
    const CommandRow* row = nullptr;    // null for a raw packet
};

// A call of `row` for the controller, its data built from `in`. `logDir`
// names the directory a parameter block must keep.
std::unique_ptr<Call> MakeCall(const CommandRow& row, uint32_t ctrlId, Input& in, const std::string& logDir);
// A packet with every field chosen and a buffer of exactly dataSize bytes
// (or none). Pass-through commands are given whole records, as their
// contract requires (they follow the lengths inside the record).
std::unique_ptr<Call> MakeRawCall(Input& in, uint32_t ctrlIdBound, const std::string& logDir);

// True for the status codes a command may return: 0, the library's codes and
// firmware statuses 1..0xFF.
bool IsDocumentedStatus(uint32_t status);
// Refusals that leave the caller's buffer untouched.
bool IsRefusal(uint32_t status);

}  // namespace qx::fuzz
