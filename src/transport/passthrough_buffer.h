// What the pass-through builders share: the zeroed IOCTL buffer each of them
// holds for one call, its frame, and scatter-gather entries that point into it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/buffer.h"
#include "common/bytes.h"
#include "diag/debug.h"
#include "transport/ioctl.h"
#include "transport/passthrough_frames.h"

namespace qx {

inline uint8_t* FrameOf(const Buffer& b) { return b.bytes() + kFrameOffset; }
// What the firmware left in the frame, read through the bounds checks.
inline ByteView FrameView(const Buffer& b) { return ByteView(FrameOf(b), kIoctlFrameLen); }

// Writes an SGE at `frameOffset` describing `length` bytes from IOCTL buffer
// byte `bufferOffset`.
inline void PutSge(const Buffer& b, uint32_t frameOffset, uint32_t bufferOffset, uint32_t length) {
    const uint64_t addr = reinterpret_cast<uintptr_t>(b.bytes() + bufferOffset);
    uint8_t* const sge = FrameOf(b) + frameOffset;
    PutU32(sge, static_cast<uint32_t>(addr));
    PutU32(sge + 4, static_cast<uint32_t>(addr >> 32));
    PutU32(sge + 8, length);
}

// The frame timeout: 0 asks for the default.
inline uint16_t FrameTimeout(uint16_t requested) {
    return requested != 0 ? requested : static_cast<uint16_t>(kIoctlTimeoutFloor);
}

// The driver header carries the request's timeout; FillIoctlHeader raises
// it to the floor.
inline void FillPassthroughHeader(const Buffer& b, uint16_t timeout, uint32_t payload) {
    PutU32(b.bytes() + kHdrTimeout, FrameTimeout(timeout));
    FillIoctlHeader(b.bytes(), payload);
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
