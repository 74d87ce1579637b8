#include <algorithm>
#include <mutex>

#include "qxsim/firmware.h"

namespace qx::sim {

Registry& Registry::Global() {
    static Registry r;
    return r;
}

void Registry::AddDcmd(uint32_t opcode, DcmdHandler handler) {
    std::unique_lock lock(mu_);
    dcmds_[opcode] = std::move(handler);
}

void Registry::AddFrame(uint8_t frameCommand, FrameHandler handler) {
    if (frameCommand == kFrameDcmd) return;  // direct commands dispatch by opcode
    std::unique_lock lock(mu_);
    frames_[frameCommand] = std::move(handler);
}

std::optional<DcmdHandler> Registry::FindDcmd(uint32_t opcode) const {
    std::shared_lock lock(mu_);
    auto it = dcmds_.find(opcode);
    if (it == dcmds_.end()) return std::nullopt;
    return it->second;
}

std::optional<FrameHandler> Registry::FindFrame(uint8_t frameCommand) const {
    std::shared_lock lock(mu_);
    auto it = frames_.find(frameCommand);
    if (it == frames_.end()) return std::nullopt;
    return it->second;
}

std::vector<uint32_t> Registry::DcmdOpcodes() const {
    std::shared_lock lock(mu_);
    std::vector<uint32_t> out;
    for (const auto& [op, h] : dcmds_) out.push_back(op);
    return out;
}

DcmdResult AnswerRead(DcmdCall& call, std::span<const uint8_t> record) {
    if (!call.FromController()) return {kStatusInvalidParameter, 0};
    size_t n = std::min(call.data.size(), record.size());
    if (n) std::memcpy(call.data.data(), record.data(), n);
    return {kStatusOk, static_cast<uint32_t>(n)};
}

}  // namespace qx::sim
