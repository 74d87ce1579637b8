// The miniport IOCTL: buffer checks, fault injection and timing around the
// controller's answer, and the frame record of every call.
#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "../devices/devices.h"
#include "handle.h"
#include "qxplat/platform.h"

namespace qx::sim {

namespace {

bool IsCallFault(Fault::Kind k) {
    return k == Fault::Kind::IoctlError || k == Fault::Kind::ReturnCode || k == Fault::Kind::Incomplete;
}
bool IsStatusFault(Fault::Kind k) { return k == Fault::Kind::FirmwareStatus; }
bool IsLengthFault(Fault::Kind k) { return k == Fault::Kind::ReturnedLength; }
bool IsLatencyFault(Fault::Kind k) { return k == Fault::Kind::Latency; }
bool IsPatchFault(Fault::Kind k) { return k == Fault::Kind::Patch; }

// Frames up to this size are served in the port's kept working buffer
// (every direct command and pass-through frame); larger ones, such as big
// firmware pieces, in one of their own, so that a port keeps no more.
constexpr size_t kScratchKept = 64 * 1024;

// Runs before any shape check, so b may be empty or shorter than a frame. That is why the
// signature is compared only after Fits has confirmed the bytes are there.
void FillRecord(FrameRecord& r, std::span<const uint8_t> b) {
    r.headerLength = Get32(b, kHdrLength);
    r.signatureOk = Fits(b.size(), kHdrSignature, kSignature.size()) &&
                    std::memcmp(b.data() + kHdrSignature, kSignature.data(), kSignature.size()) == 0;
    r.headerTimeout = Get32(b, kHdrTimeout);
    r.headerControlCode = Get32(b, kHdrControlCode);
    r.headerDataLength = Get32(b, kHdrDataLength);
    const size_t f = kFrameOffset;
    r.frameCommand = Get8(b, f + kFrCommand);
    r.sgCount = Get8(b, f + kFrSgCount);
    r.flags = Get16(b, f + kFrFlags);
    r.frameTimeout = Get16(b, f + kFrTimeout);
    r.transferLength = Get32(b, f + kFrXferLength);
    r.opcode = Get32(b, f + kFrOpcode);
    for (size_t i = 0; i < kMailboxSize; ++i) r.mbox[i] = Get8(b, f + kFrMailbox + i);
    // Two 32-bit halves make the address: low 0x1000 with high 0x1 gives 0x100001000. The cast
    // must come before the shift, since shifting a 32-bit value by 32 is undefined.
    r.dataAddress = Get32(b, f + kFrAddrLow) | (static_cast<uint64_t>(Get32(b, f + kFrAddrHigh)) << 32);
    r.sgLength = Get32(b, f + kFrSgLength);
    FillFrameLayout(r, b);
}

}  // namespace

bool System::Miniport(const Handle& h, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                      uint32_t* bytesReturned, uint32_t* err) {
    const uint32_t port = h.index;
    PortSlot& slot = ports_[port];
    const bool recording = Recording() && recordLimit_.load(std::memory_order_relaxed) != 0;
    std::span<const uint8_t> input;
    if (in && inLen) input = {static_cast<const uint8_t*>(in), inLen};
    FrameRecord rec;
    rec.port = port;
    rec.inLen = inLen;
    rec.outLen = outLen;
    rec.bufferAddress = reinterpret_cast<uintptr_t>(in);
    FillRecord(rec, input);
    if (recording) {
        rec.threadId = plat::CurrentThreadId();
        rec.buffer.assign(input.begin(), input.end());
    }

    // The header must describe exactly the buffer handed over, in place.
    const bool shapeOk = in && out && inLen == outLen && inLen >= kDataOffset &&
                         rec.headerLength == kHeaderSize && rec.signatureOk &&
                         static_cast<uint64_t>(rec.headerDataLength) + kHeaderSize == inLen;
    const uint32_t ctl = rec.headerControlCode;
    const bool ctlOk = ctl == kCtlFirmware || ctl == kCtlDriverRead || ctl == kCtlDriverControl;
    const bool isDcmd = rec.frameCommand == kFrameDcmd;

    // One visit to the port before the frame is served and one after: the
    // adapter, the faults due, the in-flight count and the working buffer
    // are taken together.
    struct Settle {
        PortSlot& slot;
        bool counted = false;      // in flight
        bool ownsScratch = false;  // the port's working buffer
        bool done = false;
        // Undoes what the frame took, when it ends without finish below.
        ~Settle() {
            if (done) return;
            {
                std::lock_guard lock(slot.mu);
                if (counted) --slot.stats.inFlight;
                if (ownsScratch) slot.scratchTaken = false;
            }
            if (counted) slot.cv.notify_all();
        }
    } settle{slot};
    std::shared_ptr<Controller> ctrl;
    bool answers = false;
    std::optional<Fault> callFault, statusFault, lengthFault;
    std::vector<Fault> patches;
    std::chrono::microseconds delay{0};
    {
        std::unique_lock lock(slot.mu);
        ctrl = slot.ctrl;
        answers = ctrl && ctrl->answersMiniport_.load(std::memory_order_relaxed);
        if (answers && shapeOk && ctlOk) {
            if (!slot.faults.empty()) {
                // A slow answer is still an answer: the latency adds to whatever else happens.
                if (auto slow = TakeFault(slot, rec.frameCommand, rec.opcode, isDcmd, IsLatencyFault))
                    delay += std::chrono::milliseconds(slow->value);
                callFault = TakeFault(slot, rec.frameCommand, rec.opcode, isDcmd, IsCallFault);
                if (!callFault) {
                    statusFault = TakeFault(slot, rec.frameCommand, rec.opcode, isDcmd, IsStatusFault);
                    lengthFault = TakeFault(slot, rec.frameCommand, rec.opcode, isDcmd, IsLengthFault);
                    patches = TakeFaults(slot, rec.frameCommand, rec.opcode, isDcmd, IsPatchFault);
                }
            }
            delay += slot.delay;
            auto& st = slot.stats;
            st.maxInFlight = std::max(st.maxInFlight, ++st.inFlight);
            settle.counted = true;
            if (!slot.scratchTaken && inLen <= kScratchKept) settle.ownsScratch = slot.scratchTaken = true;
            if (slot.hold) {
                slot.cv.notify_all();
                slot.cv.wait(lock, [&] { return !slot.hold; });
            }
        }
    }
    if (settle.counted) slot.cv.notify_all();

    auto finish = [&](FrameRecord::Outcome outcome, uint32_t e) {
        rec.outcome = outcome;
        rec.error = e;
        {
            std::lock_guard lock(slot.mu);
            if (settle.counted) --slot.stats.inFlight;
            if (settle.ownsScratch) slot.scratchTaken = false;
            settle.done = true;
            ++slot.stats.frames;
            if (recording) {
                // Numbered under the port lock, so that a port's records are in
                // the order of their numbers.
                rec.sequence = frameSeq_.fetch_add(1, std::memory_order_relaxed);
                const size_t limit = recordLimit_.load(std::memory_order_relaxed);
                while (!slot.frames.empty() && slot.frames.size() >= limit) slot.frames.pop_front();
                if (limit) slot.frames.emplace_back(rec.sequence, std::move(rec));
            }
        }
        if (settle.counted) slot.cv.notify_all();
    };
    auto fail = [&](FrameRecord::Outcome outcome, uint32_t e) {
        finish(outcome, e);
        *err = e;
        return false;
    };

    if (!ctrl) return fail(FrameRecord::Outcome::Failed, kErrFileNotFound);
    if (!answers) return fail(FrameRecord::Outcome::Failed, kErrInvalidFunction);
    if (!shapeOk) return fail(FrameRecord::Outcome::Refused, kErrInvalidParameter);
    if (!ctlOk) return fail(FrameRecord::Outcome::Failed, kErrInvalidFunction);

    if (delay.count() > 0) std::this_thread::sleep_for(delay);

    if (callFault && callFault->kind == Fault::Kind::IoctlError)
        return fail(FrameRecord::Outcome::Failed, callFault->value);

    std::vector<uint8_t> own;
    std::vector<uint8_t>& work = settle.ownsScratch ? slot.scratch : own;
    work.assign(input.begin(), input.end());
    FrameRecord::Outcome outcome = FrameRecord::Outcome::Completed;
    if (callFault && callFault->kind == Fault::Kind::Incomplete) {
        outcome = FrameRecord::Outcome::Incomplete;
    } else {
        uint32_t rc = kReturnOk;
        if (callFault && callFault->kind == Fault::Kind::ReturnCode) {
            rc = callFault->value;
            outcome = FrameRecord::Outcome::Busy;
        } else {
            std::optional<uint8_t> forced;
            if (statusFault) forced = static_cast<uint8_t>(statusFault->value);
            try {
                ctrl->Serve(ctl, work, rec.bufferAddress, forced);
            } catch (const std::bad_alloc&) {
                return fail(FrameRecord::Outcome::Failed, kErrNotEnoughMemory);
            } catch (...) {
                return fail(FrameRecord::Outcome::Failed, kErrInternal);  // a handler threw
            }
            if (lengthFault) Put32(work, kFrameOffset + XferLengthOffset(rec.frameCommand), lengthFault->value);
            // A firmware whose answer is wrong in place: what it returned, altered.
            for (const Fault& p : patches)
                for (size_t i = 0; i < p.bytes.size(); ++i) {
                    const uint64_t at = uint64_t{kDataOffset} + p.offset + i;
                    if (at < work.size()) work[at] = p.bytes[i];
                }
        }
        std::memset(work.data() + kHdrSignature, 0, kSignature.size());
        Put32(work, kHdrReturnCode, rc);
    }
    rec.status = work[kFrameOffset + kFrStatus];
    rec.returnedLength = Get32(work, kFrameOffset + XferLengthOffset(rec.frameCommand));
    std::memmove(out, work.data(), outLen);
    if (bytesReturned) *bytesReturned = outLen;
    *err = 0;
    finish(outcome, 0);
    return true;
}

}  // namespace qx::sim
