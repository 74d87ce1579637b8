// What the pass-through builders share: the zeroed IOCTL buffer they own for
// one call, and scatter-gather entries that point into it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/bytes.h"
#include "diag/debug.h"
#include "qxplat/platform.h"
#include "transport/ioctl.h"
#include "transport/passthrough.h"

namespace qx {

class PassthroughBuffer {
public:
    explicit PassthroughBuffer(uint32_t size)
        : p_(static_cast<uint8_t*>(plat::AllocZeroed(size))), size_(p_ != nullptr ? size : 0) {}
    ~PassthroughBuffer() { plat::FreeBuffer(p_); }
    PassthroughBuffer(const PassthroughBuffer&) = delete;
    PassthroughBuffer& operator=(const PassthroughBuffer&) = delete;

    bool ok() const { return p_ != nullptr; }
    uint8_t* get() const { return p_; }
    uint32_t size() const { return size_; }
    uint8_t* frame() const { return p_ + kFrameOffset; }
    // What the firmware left in the frame, read through the bounds checks.
    ByteView frameView() const { return ByteView(p_ + kFrameOffset, kIoctlFrameLen); }

    // Writes an SGE at `frameOffset` describing `length` bytes from IOCTL
    // buffer byte `bufferOffset`.
    void Sge(uint32_t frameOffset, uint32_t bufferOffset, uint32_t length) const {
        const uint64_t addr = reinterpret_cast<uintptr_t>(p_ + bufferOffset);
        PutU32(frame() + frameOffset, static_cast<uint32_t>(addr));
        PutU32(frame() + frameOffset + 4, static_cast<uint32_t>(addr >> 32));
        PutU32(frame() + frameOffset + 8, length);
    }
    // Address of an area, for logs.
    void* at(uint32_t bufferOffset) const { return p_ + bufferOffset; }

private:
    uint8_t* p_;
    uint32_t size_;
};

// The frame timeout: 0 asks for the default.
inline uint16_t FrameTimeout(uint16_t requested) {
    return requested != 0 ? requested : static_cast<uint16_t>(kIoctlTimeoutFloor);
}

// The driver header carries the request's timeout; FillIoctlHeader raises
// it to the floor.
inline void FillPassthroughHeader(const PassthroughBuffer& b, uint16_t timeout, uint32_t payload) {
    PutU32(b.get() + kHdrTimeout, FrameTimeout(timeout));
    FillIoctlHeader(b.get(), payload);
}

// Total IOCTL size of a frame with two areas behind the fixed part: both the
// areas' sum and the fixed part added to it must fit 32 bits. Logs the
// builder's own message for whichever overflows.
inline bool TwoAreaTotal(const char* fn, uint32_t a, uint32_t b, const char* sumOverflow, const char* totalOverflow,
                         uint32_t* sum, uint32_t* total) {
    if (a > UINT32_MAX - b) {
        DebugLog(ERR, sumOverflow, fn);
        return false;
    }
    *sum = a + b;
    if (*sum > UINT32_MAX - QX_TVI_IOCTL_MIN_LEN) {
        DebugLog(ERR, totalOverflow, fn);
        return false;
    }
    *total = QX_TVI_IOCTL_MIN_LEN + *sum;
    return true;
}

// Hex dumps never read past what exists.
inline int32_t DumpLength(uint64_t wanted, uint64_t available) {
    return static_cast<int32_t>(std::min<uint64_t>({wanted, available, 0x7FFFFFFFu}));
}

}  // namespace qx
