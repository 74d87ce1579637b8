// What one command costs in firmware commands, counted where the library
// meets the devices: a device backend that forwards every call to another
// (the simulator) and counts it on the way. Against real firmware a firmware
// command takes tens of microseconds to milliseconds, so these counts, not
// the simulator's time, are what a user waits for.
//
// Counted per call of the seam: IOCTLs by kind (firmware frames of the
// miniport IOCTL, split into direct commands by opcode and SMP requests by
// function; driver-level requests; host-disk IOCTLs), positional and plain
// reads, and the bytes moved: the larger of an IOCTL's input and what it
// returned (a miniport buffer goes in and comes back whole: counted once),
// a read's length.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <mutex>
#include <string>

#include "qxplat/device_backend.h"
#include "qxplat/disk_ioctl.h"
#include "qxsim/wire.h"

namespace qxbench {

struct SeamCounts {
    uint64_t opens = 0;
    uint64_t ioctls = 0;      // every IOCTL
    uint64_t fwFrames = 0;    // miniport IOCTLs to the firmware (direct commands and pass-through frames)
    uint64_t dcmds = 0;       // of those, direct commands
    uint64_t driverReqs = 0;  // miniport IOCTLs the driver answers itself
    uint64_t smpDiscover = 0, smpGeneral = 0, smpOther = 0;
    uint64_t diskIoctls = 0;  // SCSI address and pass-through requests to host disks
    uint64_t reads = 0;
    uint64_t bytes = 0;       // moved across the seam, both ways
    std::map<uint32_t, uint64_t> byOpcode;       // direct commands
    std::map<uint32_t, uint64_t> bytesByOpcode;  // and what they moved

    uint64_t Opcode(uint32_t op) const {
        auto it = byOpcode.find(op);
        return it == byOpcode.end() ? 0 : it->second;
    }
};

class SeamCounter final : public qx::plat::DeviceBackend {
public:
    explicit SeamCounter(qx::plat::DeviceBackend* inner) : inner_(inner) {}

    SeamCounts Take() {
        std::lock_guard lock(mu_);
        SeamCounts c = counts_;
        counts_ = {};
        return c;
    }

    void* Open(const char* name, uint32_t access, uint32_t share, uint32_t* err) override {
        {
            std::lock_guard lock(mu_);
            ++counts_.opens;
        }
        return inner_->Open(name, access, share, err);
    }
    bool Ioctl(void* h, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
               uint32_t* bytesReturned, uint32_t* err) override {
        Classify(code, in, inLen);
        uint32_t returned = 0;
        const bool ok = inner_->Ioctl(h, code, in, inLen, out, outLen, &returned, err);
        if (bytesReturned) *bytesReturned = returned;
        const uint64_t moved = std::max<uint64_t>(inLen, ok ? returned : 0);
        std::lock_guard lock(mu_);
        counts_.bytes += moved;
        if (const auto op = DcmdOpcode(code, in, inLen)) counts_.bytesByOpcode[*op] += moved;
        return ok;
    }
    bool Read(void* h, void* buf, uint32_t len, uint32_t* bytesRead, uint32_t* err) override {
        CountRead(len);
        return inner_->Read(h, buf, len, bytesRead, err);
    }
    bool ReadAt(void* h, uint64_t offset, void* buf, uint32_t len, uint32_t* bytesRead, uint32_t* err) override {
        CountRead(len);
        return inner_->ReadAt(h, offset, buf, len, bytesRead, err);
    }
    bool Close(void* h) override { return inner_->Close(h); }
    uint32_t Prepare() override { return inner_->Prepare(); }
    qx::plat::EventSource* Events() override { return inner_->Events(); }

    // Every direct command's opcode with its count and bytes, one line each.
    static std::string Describe(const SeamCounts& c, double calls) {
        std::string s;
        char line[96];
        for (const auto& [op, n] : c.byOpcode) {
            auto it = c.bytesByOpcode.find(op);
            std::snprintf(line, sizeof line, "%s0x%08X x%.1f %.0f B", s.empty() ? "" : ", ", op,
                          static_cast<double>(n) / calls,
                          it == c.bytesByOpcode.end() ? 0.0 : static_cast<double>(it->second) / calls);
            s += line;
        }
        return s;
    }

private:
    static std::optional<uint32_t> DcmdOpcode(uint32_t code, const void* in, uint32_t inLen) {
        namespace ws = qx::sim;
        if (code != ws::kIoctlScsiMiniport || !in || inLen < ws::kDataOffset) return std::nullopt;
        const std::span<const uint8_t> b(static_cast<const uint8_t*>(in), inLen);
        if (ws::Get32(b, ws::kHdrControlCode) != ws::kCtlFirmware || b[ws::kFrameOffset + ws::kFrCommand] != ws::kFrameDcmd)
            return std::nullopt;
        return ws::Get32(b, ws::kFrameOffset + ws::kFrOpcode);
    }
    void CountRead(uint32_t len) {
        std::lock_guard lock(mu_);
        ++counts_.reads;
        counts_.bytes += len;
    }
    void Classify(uint32_t code, const void* in, uint32_t inLen) {
        namespace ws = qx::sim;
        std::lock_guard lock(mu_);
        ++counts_.ioctls;
        if (code == qx::plat::disk::kIoctlScsiGetAddress || code == qx::plat::disk::kIoctlScsiPassThroughDirect) {
            ++counts_.diskIoctls;
            return;
        }
        if (code != ws::kIoctlScsiMiniport || !in || inLen < ws::kDataOffset) return;
        const auto* b = static_cast<const uint8_t*>(in);
        const uint32_t control = ws::Get32(std::span<const uint8_t>(b, inLen), ws::kHdrControlCode);
        if (control != ws::kCtlFirmware) {
            ++counts_.driverReqs;
            return;
        }
        ++counts_.fwFrames;
        const std::span<const uint8_t> frame(b + ws::kFrameOffset, ws::kFrameSize);
        const uint8_t command = frame[ws::kFrCommand];
        if (command == ws::kFrameDcmd) {
            ++counts_.dcmds;
            ++counts_.byOpcode[ws::Get32(frame, ws::kFrOpcode)];
        } else if (command == ws::kFrameSmp) {
            // The request is where the frame's request entry points: inside
            // the buffer the library sent.
            const uint64_t at = ws::Get64(frame, ws::kSmpRequestSge);
            const uintptr_t base = reinterpret_cast<uintptr_t>(b);
            const uint8_t function =
                at >= base + ws::kDataOffset && at - base + 2 <= inLen ? b[at - base + 1] : uint8_t{0xFF};
            if (function == 0x10)
                ++counts_.smpDiscover;
            else if (function == 0x00)
                ++counts_.smpGeneral;
            else
                ++counts_.smpOther;
        }
    }

    qx::plat::DeviceBackend* inner_;
    std::mutex mu_;
    SeamCounts counts_;
};

// The counts of `calls` calls as per-call benchmark counters.
inline void Report(benchmark::State& state, const SeamCounts& c, double calls) {
    auto per = [&](uint64_t v) { return benchmark::Counter(static_cast<double>(v) / calls); };
    state.counters["ioctls"] = per(c.ioctls);
    state.counters["fw_cmds"] = per(c.fwFrames);
    state.counters["dcmds"] = per(c.dcmds);
    state.counters["MB"] = benchmark::Counter(static_cast<double>(c.bytes) / calls / 1e6);
    if (c.reads) state.counters["reads"] = per(c.reads);
    if (c.diskIoctls) state.counters["disk_ioctls"] = per(c.diskIoctls);
    if (c.opens) state.counters["opens"] = per(c.opens);
    state.SetLabel(SeamCounter::Describe(c, calls));
}

}  // namespace qxbench
