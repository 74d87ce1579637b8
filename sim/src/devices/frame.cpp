// Serving pass-through frames: the controller's overrides before the
// registry, and the scatter-gather entries of each frame's layout resolved
// against the IOCTL buffer the library sent.
#include <algorithm>
#include <array>

#include "devices.h"
#include "qxsim/system.h"

namespace qx::sim {

namespace {

constexpr std::array<size_t, 1> kScsiSlots{kScsiSge};
constexpr std::array<size_t, 2> kSmpSlots{kSmpResponseSge, kSmpRequestSge};
constexpr std::array<size_t, 2> kStpSlots{kStpResponseSge, kStpDataSge};
constexpr std::array<size_t, 2> kNvmeSlots{kNvmeEncapSge, kNvmeDataSge};
constexpr std::array<size_t, 3> kToolboxSlots{kToolboxSge0, kToolboxSge1, kToolboxSge2};

FrameSge ReadSge(std::span<const uint8_t> frame, size_t off) { return {Get64(frame, off), Get32(frame, off + 8)}; }

// The offset inside the buffer that `address` names, when [address, +len)
// lies in the data area of a buffer of `size` bytes that started at `base`.
std::optional<size_t> InBuffer(uint64_t base, size_t size, uint64_t address, uint64_t len) {
    if (address < base) return std::nullopt;
    const uint64_t off = address - base;
    if (off < kDataOffset || off > size || len > size - off) return std::nullopt;
    return static_cast<size_t>(off);
}

}  // namespace

std::span<const size_t> SgeSlots(uint8_t frameCommand) {
    switch (frameCommand) {
        case kFrameScsiVolume:
        case kFrameScsiDevice: return kScsiSlots;
        case kFrameSmp: return kSmpSlots;
        case kFrameStp: return kStpSlots;
        case kFrameNvme: return kNvmeSlots;
        case kFrameToolbox: return kToolboxSlots;
        default: return {};
    }
}

void FrameCall::SetSense(std::span<const uint8_t> bytes) {
    const size_t room = std::min<size_t>(frame[kScsiSenseLength], sense.size());
    const size_t n = std::min(room, bytes.size());
    std::copy_n(bytes.begin(), n, sense.begin());
    frame[kScsiSenseLength] = static_cast<uint8_t>(n);
}

void FillFrameLayout(FrameRecord& r, std::span<const uint8_t> buffer) {
    const std::span<const uint8_t> frame =
        buffer.size() > kFrameOffset ? buffer.subspan(kFrameOffset, std::min(kFrameSize, buffer.size() - kFrameOffset))
                                     : std::span<const uint8_t>{};
    r.transferLength = Get32(frame, XferLengthOffset(r.frameCommand));
    if (r.frameCommand == kFrameDcmd) return;
    r.opcode = 0;
    r.mbox = {};
    r.dataAddress = 0;
    r.sgLength = 0;
    for (size_t off : SgeSlots(r.frameCommand)) r.sges.push_back(ReadSge(frame, off));
}

bool ResolveFrameAreas(FrameCall& call, uint64_t base) {
    const std::span<const size_t> slots = SgeSlots(call.Command());
    size_t present = 0;
    for (size_t i = 0; i < slots.size() && i < FrameCall::kMaxSges; ++i) {
        const FrameSge e = ReadSge(call.frame, slots[i]);
        if (e.address == 0 && e.length == 0) continue;  // unused slot
        ++present;
        auto off = InBuffer(base, call.buffer.size(), e.address, e.length);
        if (!off) return false;
        call.areas[i] = call.buffer.subspan(*off, e.length);
    }
    if (present != call.frame[kFrSgCount]) return false;
    if (call.Command() == kFrameScsiVolume || call.Command() == kFrameScsiDevice) {
        // Only the low half of the sense address is sent: the buffer is far
        // smaller than 4 GiB, so the low half still names one place in it.
        const uint32_t room = call.frame[kScsiSenseLength];
        const uint32_t low = Get32(call.frame, kScsiSenseAddr);
        if (room) {
            const uint32_t off = low - static_cast<uint32_t>(base);
            if (off < kHeaderSize || off > call.buffer.size() || room > call.buffer.size() - off) return false;
            call.sense = call.buffer.subspan(off, room);
        }
    }
    return true;
}

Controller& Controller::OnFrame(uint8_t frameCommand, FrameHandler handler) {
    std::lock_guard lock(mu_);
    if (handler)
        frameOverrides_[frameCommand] = std::move(handler);
    else
        frameOverrides_.erase(frameCommand);
    return *this;
}

uint8_t Controller::ServeFrame(std::span<uint8_t> buffer, uint64_t base) {
    std::span<uint8_t, kFrameSize> frame(buffer.subspan(kFrameOffset, kFrameSize).data(), kFrameSize);
    const uint8_t command = frame[kFrCommand];
    // As for direct commands, either handler is called in place: mu_ is held
    // and the registry is fixed.
    const FrameHandler* h = nullptr;
    if (auto it = frameOverrides_.find(command); it != frameOverrides_.end()) {
        h = &it->second;
    } else {
        h = Registry::Global().FindFrame(command);
    }
    if (!h || !*h) return kStatusInvalidCommand;
    FrameCall call{fw_, port_, frame, buffer.subspan(kDataOffset), buffer};
    if (!ResolveFrameAreas(call, base)) return kStatusInvalidSgl;
    const uint8_t status = (*h)(call);
    if (call.returned) Put32(frame, XferLengthOffset(command), *call.returned);
    return status;
}

}  // namespace qx::sim
