// Bounds-checked little-endian reads of records the library hands back.
// Every read outside the buffer yields zero (or an empty text) instead of
// touching memory the record does not cover: the records come from firmware
// and are never trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qxctl {

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const uint8_t> bytes) : b_(bytes) {}

    size_t size() const { return b_.size(); }
    bool Fits(size_t off, size_t len) const { return off <= b_.size() && len <= b_.size() - off; }

    uint8_t U8(size_t off) const { return Fits(off, 1) ? b_[off] : 0; }
    uint16_t U16(size_t off) const {
        return Fits(off, 2) ? static_cast<uint16_t>(b_[off] | (b_[off + 1] << 8)) : 0;
    }
    uint32_t U32(size_t off) const {
        if (!Fits(off, 4)) return 0;
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b_[off + i]) << (8 * i);
        return v;
    }
    uint64_t U64(size_t off) const {
        if (!Fits(off, 8)) return 0;
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b_[off + i]) << (8 * i);
        return v;
    }

    // Text in a field of `width` bytes: up to the first NUL, or the whole field
    // when the firmware filled it without a terminator. The part of the field
    // beyond the buffer is not read. Bytes outside printable ASCII become '?'
    // so that a hostile record cannot write control sequences to a terminal.
    std::string Text(size_t off, size_t width) const {
        std::string out;
        for (uint8_t c : Field(off, width)) {
            if (c == 0) break;
            out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
        }
        return out;
    }

    // The bytes of a field of `width` bytes at `off` that the buffer holds:
    // cut short where the buffer ends, empty when it ends before `off`.
    std::span<const uint8_t> Field(size_t off, size_t width) const {
        if (off >= b_.size()) return {};
        return b_.subspan(off, width <= b_.size() - off ? width : b_.size() - off);
    }

    // How many entries of `entrySize` bytes from `first` the buffer really
    // holds, at most `claimed` (the count the record states) and `limit`.
    size_t EntriesThatFit(size_t first, size_t entrySize, uint64_t claimed, size_t limit) const {
        if (entrySize == 0 || first > b_.size()) return 0;
        uint64_t room = (b_.size() - first) / entrySize;
        uint64_t n = claimed < room ? claimed : room;
        return n < limit ? static_cast<size_t>(n) : limit;
    }

private:
    std::span<const uint8_t> b_;
};

}  // namespace qxctl
