// Little-endian byte writers for the hand-made records of the qxctl tests:
// into a vector at an offset (bounds-checked), or at a pointer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qxctl::testbytes {

// Shifting byte by byte makes the result independent of the host's byte order and of alignment:
// 0x1234 is stored as 34 12. An offset past the end makes at() throw std::out_of_range.
inline void Put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    b.at(off) = static_cast<uint8_t>(v);
    b.at(off + 1) = static_cast<uint8_t>(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutText(std::vector<uint8_t>& b, size_t off, const std::string& s) {
    // On failure ASSERT_LE returns from this function only; the calling test goes on with the text
    // unwritten.
    ASSERT_LE(off + s.size(), b.size());
    std::memcpy(b.data() + off, s.data(), s.size());
}

// The pointer forms know no length, so the caller must provide room for the whole value.
inline void Put16(uint8_t* b, uint16_t v) {
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Neither a terminating zero nor padding is written.
inline void PutText(uint8_t* b, const std::string& s) { std::memcpy(b, s.data(), s.size()); }

}  // namespace qxctl::testbytes
