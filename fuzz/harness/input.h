// Reads the fuzzer's bytes as the values a harness chooses. Past the end every
// value reads 0 and every run is empty, so any input is a valid script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace qx::fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    explicit Input(std::span<const uint8_t> s) : Input(s.data(), s.size()) {}

    bool empty() const { return off_ >= n_; }
    size_t left() const { return off_ < n_ ? n_ - off_ : 0; }

    uint8_t u8() { return off_ < n_ ? p_[off_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    uint64_t u64() { return u32() | (static_cast<uint64_t>(u32()) << 32); }
    bool flag() { return (u8() & 1) != 0; }
    // A value below `bound` (bound > 0).
    uint32_t below(uint32_t bound) { return bound != 0 ? u32() % bound : 0; }
    // Up to `n` bytes into `out` (the rest of `out` stays as it was).
    size_t fill(void* out, size_t n) {
        const size_t k = n < left() ? n : left();
        if (k != 0) std::memcpy(out, p_ + off_, k);
        off_ += k;
        return k;
    }
    // A run of at most `max` bytes whose length the input gives first.
    std::vector<uint8_t> bytes(size_t max) {
        size_t len = u16();
        if (len > max) len = len % (max + 1);
        std::vector<uint8_t> v(len < left() ? len : left());
        fill(v.data(), v.size());
        return v;
    }
    std::span<const uint8_t> rest() {
        std::span<const uint8_t> s(p_ + (off_ < n_ ? off_ : n_), left());
        off_ = n_;
        return s;
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t off_ = 0;
};

// The inverse, for seed generators and tests that write scripts.
class Script {
public:
    Script& u8(uint8_t v) { b_.push_back(v); return *this; }
    Script& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
    Script& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
    Script& raw(std::span<const uint8_t> s) { b_.insert(b_.end(), s.begin(), s.end()); return *this; }
    Script& bytes(std::span<const uint8_t> s) { u16(static_cast<uint16_t>(s.size())); return raw(s); }
    const std::vector<uint8_t>& data() const { return b_; }

private:
    std::vector<uint8_t> b_;
};

}  // namespace qx::fuzz
