// Shared by the simulated devices behind a controller and the frame serving
// path: the layout-aware parts of a frame record, entry resolution, and the
// big-endian and text helpers device data is written with.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "qxsim/firmware.h"
#include "qxsim/system.h"

namespace qx::sim {

// Fills the length, direct-command and entry fields of a record the way the
// frame's own layout places them.
void FillFrameLayout(FrameRecord& r, std::span<const uint8_t> buffer);
// Resolves the frame's entries (and a SCSI frame's sense area) into `call`;
// false when one lies outside the buffer or the count disagrees.
bool ResolveFrameAreas(FrameCall& call, uint64_t base);

// ---- Big-endian writers for SCSI, SMP and ATA data (bounds-checked) ----------
inline void PutBe16(std::span<uint8_t> b, size_t off, uint16_t v) {
    if (!Fits(b.size(), off, 2)) return;
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
}
inline void PutBe32(std::span<uint8_t> b, size_t off, uint32_t v) {
    if (!Fits(b.size(), off, 4)) return;
    for (size_t i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void PutBe64(std::span<uint8_t> b, size_t off, uint64_t v) {
    if (!Fits(b.size(), off, 8)) return;
    for (size_t i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint16_t GetBe16(std::span<const uint8_t> b, size_t off) {
    return Fits(b.size(), off, 2) ? static_cast<uint16_t>(b[off] << 8 | b[off + 1]) : 0;
}
inline uint32_t GetBe32(std::span<const uint8_t> b, size_t off) {
    if (!Fits(b.size(), off, 4)) return 0;
    return static_cast<uint32_t>(b[off]) << 24 | static_cast<uint32_t>(b[off + 1]) << 16 |
           static_cast<uint32_t>(b[off + 2]) << 8 | b[off + 3];
}
// ASCII field padded with spaces, as SCSI, SMP and NVMe identity texts are.
inline void PutSpaced(std::span<uint8_t> b, size_t off, size_t width, std::string_view text) {
    if (!Fits(b.size(), off, width)) return;
    for (size_t i = 0; i < width; ++i) b[off + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// Copies what fits of `answer` into `area`; returns the bytes moved.
inline uint32_t CopyOut(std::span<uint8_t> area, std::span<const uint8_t> answer) {
    const size_t n = std::min(area.size(), answer.size());
    std::copy_n(answer.begin(), n, area.begin());
    return static_cast<uint32_t>(n);
}

}  // namespace qx::sim
