// Shared by the pass-through tests: one hardware-RAID controller behind the
// library, request records built byte by byte at their public offsets, and
// the IOCTL buffer each frame arrived in, read at raw offsets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "quorix/quorix.h"
#include "qxplat/testing.h"
#include "qxsim/system.h"
#include "support/library_fixture.h"

namespace qxpt {

// Bytes of a record or buffer, written and read little-endian at raw offsets.
class Bytes {
public:
    explicit Bytes(size_t n = 0, uint8_t fill = 0) : b_(n, fill) {}
    explicit Bytes(std::vector<uint8_t> v) : b_(std::move(v)) {}
    Bytes& U8(size_t off, uint8_t v) {
        b_.at(off) = v;
        return *this;
    }
    Bytes& U16(size_t off, uint16_t v) { return U8(off, uint8_t(v)).U8(off + 1, uint8_t(v >> 8)); }
    Bytes& U32(size_t off, uint32_t v) { return U16(off, uint16_t(v)).U16(off + 2, uint16_t(v >> 16)); }
    Bytes& U64(size_t off, uint64_t v) { return U32(off, uint32_t(v)).U32(off + 4, uint32_t(v >> 32)); }
    Bytes& Put(size_t off, std::initializer_list<uint8_t> v) {
        for (uint8_t x : v) b_.at(off++) = x;
        return *this;
    }
    Bytes& Ptr(size_t off, const void* p) {
        std::memcpy(&b_.at(off), &p, sizeof p);
        return *this;
    }
    Bytes& Fill(size_t off, size_t n, uint8_t v) {
        for (size_t i = 0; i < n; ++i) b_.at(off + i) = v;
        return *this;
    }

    uint8_t u8(size_t off) const { return b_.at(off); }
    uint16_t u16(size_t off) const { return uint16_t(u8(off) | u8(off + 1) << 8); }
    uint32_t u32(size_t off) const { return u16(off) | uint32_t(u16(off + 2)) << 16; }
    uint64_t u64(size_t off) const { return u32(off) | uint64_t(u32(off + 4)) << 32; }
    std::vector<uint8_t> Slice(size_t off, size_t n) const {
        return std::vector<uint8_t>(b_.begin() + long(off), b_.begin() + long(off + n));
    }
    bool AllZeroExcept(size_t from, size_t to, const std::set<size_t>& named, std::string* first = nullptr) const {
        for (size_t i = from; i < to; ++i) {
            if (named.count(i) || b_.at(i) == 0) continue;
            if (first) *first = "byte " + std::to_string(i) + " = " + std::to_string(b_.at(i));
            return false;
        }
        return true;
    }

    uint8_t* data() { return b_.data(); }
    size_t size() const { return b_.size(); }
    std::vector<uint8_t>& vec() { return b_; }
    const std::vector<uint8_t>& vec() const { return b_; }

private:
    std::vector<uint8_t> b_;
};

// Offsets in a range, for "every byte not named is zero".
inline std::set<size_t> Range(size_t from, size_t n) {
    std::set<size_t> s;
    for (size_t i = 0; i < n; ++i) s.insert(from + i);
    return s;
}
inline std::set<size_t> operator+(std::set<size_t> a, const std::set<size_t>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// IOCTL buffer offsets shared by every frame.
inline constexpr size_t kFrame = 28;   // frame area, 160 bytes
inline constexpr size_t kData = 188;   // data area

class PassthroughTest : public qxtest::LibraryTest {
protected:
    void SetUp() override {
        qxtest::LibraryTest::SetUp();
        Start(false);
    }

    void Start(bool log) {
        qx::QX_ResetLibraryStateForTests();
        sim_->Reset();
        ctrlRef_ = &sim_->AddHardwareRaid(0).Pci(1, 0, 0);
        if (log) EnableFullLog();
        ASSERT_EQ(Init(0, log ? 0 : 1), 0u);
        ASSERT_EQ(list_.count, 1u);
        ctrl_ = list_.ctrlId[0];
        sim_->ClearFrames();
    }

    uint32_t Pt(uint8_t cmd, void* data, uint32_t size) {
        QX_CMD_PACKET p = qxtest::Packet(QX_PASSTHRU_CMD_TYPE, cmd, ctrl_, data, size);
        return ProcessLibCommand(&p);
    }
    uint32_t Pt(uint8_t cmd, Bytes& record) { return Pt(cmd, record.data(), uint32_t(record.size())); }

    // The IOCTL buffer of the only frame sent since the last ClearFrames.
    Bytes Sent() {
        auto frames = sim_->Frames();
        EXPECT_EQ(frames.size(), 1u);
        if (frames.empty()) return Bytes();
        return Bytes(frames.back().buffer);
    }
    size_t FrameCount() const { return sim_->Frames().size(); }

    qx::sim::Controller& Ctrl() { return *ctrlRef_; }

    uint32_t ctrl_ = 0;
    qx::sim::Controller* ctrlRef_ = nullptr;
};

// The low halves of two SGE (or sense) addresses in one buffer differ by
// the distance of their areas.
inline uint32_t AddrGap(const Bytes& b, size_t laterField, size_t earlierField) {
    return b.u32(laterField) - b.u32(earlierField);
}

}  // namespace qxpt
