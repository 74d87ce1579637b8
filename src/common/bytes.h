// Bounds-checked little-endian access to records received from firmware,
// drivers and disks. A read outside the received bytes yields 0 and marks the
// view as having been read out of range; nothing is ever read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qx {

class ByteView {
public:
    ByteView() = default;
    ByteView(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), n_(data ? size : 0) {}

    size_t size() const { return n_; }
    const uint8_t* data() const { return p_; }
    bool has(size_t off, size_t len) const { return off <= n_ && len <= n_ - off; }

    uint8_t u8(size_t off) const { return has(off, 1) ? p_[off] : miss(); }
    uint16_t u16(size_t off) const {
        if (!has(off, 2)) return miss();
        return static_cast<uint16_t>(p_[off] | (p_[off + 1] << 8));
    }
    uint32_t u32(size_t off) const {
        if (!has(off, 4)) return miss();
        return static_cast<uint32_t>(p_[off]) | (static_cast<uint32_t>(p_[off + 1]) << 8) |
               (static_cast<uint32_t>(p_[off + 2]) << 16) | (static_cast<uint32_t>(p_[off + 3]) << 24);
    }
    uint64_t u64(size_t off) const {
        if (!has(off, 8)) return miss();
        return static_cast<uint64_t>(u32(off)) | (static_cast<uint64_t>(u32(off + 4)) << 32);
    }
    // Big-endian reads for SCSI and SES data.
    uint16_t be16(size_t off) const {
        if (!has(off, 2)) return miss();
        return static_cast<uint16_t>((p_[off] << 8) | p_[off + 1]);
    }
    uint32_t be32(size_t off) const {
        if (!has(off, 4)) return miss();
        return (static_cast<uint32_t>(p_[off]) << 24) | (static_cast<uint32_t>(p_[off + 1]) << 16) |
               (static_cast<uint32_t>(p_[off + 2]) << 8) | static_cast<uint32_t>(p_[off + 3]);
    }
    // Copies len bytes at off into out; false (and out zeroed) when out of range.
    bool copy(size_t off, void* out, size_t len) const {
        if (!has(off, len)) {
            if (len) std::memset(out, 0, len);
            miss();
            return false;
        }
        if (len) std::memcpy(out, p_ + off, len);
        return true;
    }
    ByteView sub(size_t off, size_t len) const {
        if (!has(off, len)) return ByteView();
        return ByteView(p_ + off, len);
    }
    bool outOfRange() const { return bad_; }

private:
    uint8_t miss() const {
        bad_ = true;
        return 0;
    }
    const uint8_t* p_ = nullptr;
    size_t n_ = 0;
    mutable bool bad_ = false;
};

// Little-endian stores into a buffer the caller has sized.
inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace qx
