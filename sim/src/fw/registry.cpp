/*
 * Keeps the handler tables that dispatch direct commands by opcode and other frames by their
 * command byte. Handlers are added while statics are constructed; the first lookup seals the
 * tables, and later changes throw. Lookups return pointers into the tables, which stay valid
 * because sealing ends insertion.
 */
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "qxsim/firmware.h"

namespace qx::sim {

// Built on first call, so registrations in other source files can run in any order.
Registry& Registry::Global() {
    static Registry r;
    return r;
}

// Registrations run single-threaded before main; the first lookup ends them,
// so that every later read sees a table nobody writes.
void Registry::Seal() const {
    if (!sealed_.load(std::memory_order_acquire)) sealed_.store(true, std::memory_order_release);
}

void Registry::RefuseWhenSealed() const {
    if (sealed_.load(std::memory_order_acquire))
        throw std::logic_error("simulator registry: handlers are registered during static initialisation only");
}

void Registry::AddDcmd(uint32_t opcode, DcmdHandler handler) {
    RefuseWhenSealed();
    // The table stays sorted by opcode for binary search: 0x20 goes between 0x10 and 0x30.
    auto it = std::lower_bound(dcmds_.begin(), dcmds_.end(), opcode,
                               [](const auto& e, uint32_t op) { return e.first < op; });
    if (it != dcmds_.end() && it->first == opcode) {
        // A repeated opcode replaces the earlier handler.
        it->second = std::move(handler);
    } else {
        dcmds_.emplace(it, opcode, std::move(handler));
    }
}

void Registry::AddFrame(uint8_t frameCommand, FrameHandler handler) {
    if (frameCommand == kFrameDcmd) return;  // direct commands dispatch by opcode
    RefuseWhenSealed();
    frames_[frameCommand] = std::move(handler);
}

const DcmdHandler* Registry::FindDcmd(uint32_t opcode) const {
    Seal();
    auto it = std::lower_bound(dcmds_.begin(), dcmds_.end(), opcode,
                               [](const auto& e, uint32_t op) { return e.first < op; });
    // An empty handler counts as none, though DcmdOpcodes still lists its opcode.
    if (it == dcmds_.end() || it->first != opcode || !it->second) return nullptr;
    return &it->second;
}

const FrameHandler* Registry::FindFrame(uint8_t frameCommand) const {
    Seal();
    const FrameHandler& h = frames_[frameCommand];
    return h ? &h : nullptr;
}

std::vector<uint32_t> Registry::DcmdOpcodes() const {
    Seal();
    std::vector<uint32_t> out;
    out.reserve(dcmds_.size());
    for (const auto& [op, h] : dcmds_) out.push_back(op);
    return out;
}

DcmdResult AnswerRead(DcmdCall& call, std::span<const uint8_t> record) {
    if (!call.FromController()) return {kStatusInvalidParameter, 0};
    // The shorter side wins: a 392-byte record read into 64 bytes reports 64, and a longer buffer
    // keeps its tail untouched.
    size_t n = std::min(call.data.size(), record.size());
    if (n) std::memcpy(call.data.data(), record.data(), n);
    return {kStatusOk, static_cast<uint32_t>(n)};
}

}  // namespace qx::sim
