// Test-side view of the wire: raw offsets written here, independently of the
// simulator's own constants, so that a shared misunderstanding cannot pass.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qxplat/device_backend.h"
#include "qxplat/platform.h"
#include "qxsim/system.h"

namespace simtest {

inline uint32_t Rd32(const std::vector<uint8_t>& b, size_t off) {
    EXPECT_LE(off + 4, b.size()) << "read past the buffer at " << off;
    if (off + 4 > b.size()) return 0;
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}
inline uint64_t Rd64(const std::vector<uint8_t>& b, size_t off) { return Rd32(b, off) | uint64_t(Rd32(b, off + 4)) << 32; }
inline uint16_t Rd16(const std::vector<uint8_t>& b, size_t off) {
    EXPECT_LE(off + 2, b.size());
    if (off + 2 > b.size()) return 0;
    return uint16_t(b[off] | b[off + 1] << 8);
}
inline void Wr32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(off + i) = uint8_t(v >> (8 * i));
}
inline void Wr16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    b.at(off) = uint8_t(v);
    b.at(off + 1) = uint8_t(v >> 8);
}
inline std::string Text(const std::vector<uint8_t>& b, size_t off, size_t max) {
    std::string s;
    for (size_t i = off; i < b.size() && i < off + max && b[i]; ++i) s.push_back(char(b[i]));
    return s;
}
inline bool HasSignature(const std::vector<uint8_t>& b) {
    return b.size() >= 12 && std::memcmp(b.data() + 4, "KORVANEX", 8) == 0;
}

// A miniport buffer as the library builds one: 28-byte header, 160-byte frame
// area from 28, data from 188. Direction: 1 to the controller, 2 from it.
struct Dcmd {
    uint32_t opcode = 0;
    uint32_t controlCode = 0;
    uint32_t dataLength = 0;
    uint8_t direction = 0;
    std::array<uint8_t, 12> mbox{};
    uint32_t headerTimeout = 180;
};

inline std::vector<uint8_t> BuildDcmd(const Dcmd& d) {
    std::vector<uint8_t> b(188 + size_t(d.dataLength), 0);
    Wr32(b, 0, 28);
    std::memcpy(b.data() + 4, "KORVANEX", 8);
    Wr32(b, 12, d.headerTimeout);
    Wr32(b, 16, d.controlCode);
    Wr32(b, 24, d.dataLength + 160);
    b[28 + 0] = 5;
    b[28 + 7] = d.dataLength ? 1 : 0;
    Wr16(b, 28 + 16, uint16_t(d.direction << 3));
    Wr16(b, 28 + 18, 180);
    Wr32(b, 28 + 20, d.dataLength);
    Wr32(b, 28 + 24, d.opcode);
    std::memcpy(b.data() + 28 + 28, d.mbox.data(), 12);
    if (d.dataLength) Wr32(b, 28 + 48, d.dataLength);
    return b;
}

// A pass-through buffer: header, frame command and `dataLength` bytes of
// data area. Entries name areas of this very buffer by address, so the
// vector must be sent as it is (a copy has other addresses).
inline std::vector<uint8_t> BuildFrame(uint8_t command, uint32_t dataLength, uint8_t sgeCount) {
    std::vector<uint8_t> b(188 + size_t(dataLength), 0);
    Wr32(b, 0, 28);
    std::memcpy(b.data() + 4, "KORVANEX", 8);
    Wr32(b, 12, 180);
    Wr32(b, 24, dataLength + 160);
    b[28 + 0] = command;
    b[28 + 7] = sgeCount;
    Wr16(b, 28 + 18, 180);
    return b;
}
inline uint64_t AddressOf(const std::vector<uint8_t>& b, size_t at) { return reinterpret_cast<uintptr_t>(b.data()) + at; }
// Entry at frame offset `frameOff` naming buffer bytes [at, at + len).
inline void PutSge(std::vector<uint8_t>& b, size_t frameOff, size_t at, uint32_t len) {
    const uint64_t a = AddressOf(b, at);
    Wr32(b, 28 + frameOff, uint32_t(a));
    Wr32(b, 28 + frameOff + 4, uint32_t(a >> 32));
    Wr32(b, 28 + frameOff + 8, len);
}

// SCSI frame (3: volume, 4: physical device) with the sense area at buffer
// byte 156 and the data area at 188. Direction: 1 to the device, 2 from it.
struct Scsi {
    uint8_t command = 4;
    uint8_t target = 0;
    uint8_t lun = 0;
    std::vector<uint8_t> cdb;
    uint32_t dataLength = 0;
    uint8_t direction = 2;
};
inline std::vector<uint8_t> BuildScsi(const Scsi& s) {
    auto b = BuildFrame(s.command, s.dataLength, s.dataLength ? 1 : 0);
    b[28 + 1] = 32;
    b[28 + 4] = s.target;
    b[28 + 5] = s.lun;
    b[28 + 6] = uint8_t(s.cdb.size());
    Wr16(b, 28 + 16, uint16_t(s.direction << 3));
    Wr32(b, 28 + 20, s.dataLength);
    Wr32(b, 28 + 24, uint32_t(AddressOf(b, 156)));
    std::copy(s.cdb.begin(), s.cdb.end(), b.begin() + 28 + 32);
    if (s.dataLength) PutSge(b, 48, 188, s.dataLength);
    return b;
}
inline uint8_t ScsiStatus(const std::vector<uint8_t>& b) { return b.at(28 + 3); }
inline std::vector<uint8_t> Sense(const std::vector<uint8_t>& b) { return {b.begin() + 156, b.begin() + 188}; }

inline uint8_t FrameStatus(const std::vector<uint8_t>& b) { return b.at(28 + 2); }
inline uint32_t FrameLength(const std::vector<uint8_t>& b) { return Rd32(b, 28 + 20); }
inline uint32_t ReturnCode(const std::vector<uint8_t>& b) { return Rd32(b, 20); }
inline std::vector<uint8_t> Data(const std::vector<uint8_t>& b) { return {b.begin() + 188, b.end()}; }

// A system installed behind the platform seam, with helpers that go through
// qx::plat exactly as the library does.
class SimFixture : public ::testing::Test {
protected:
    void SetUp() override { qx::plat::InstallDeviceBackend(sys.get()); }
    void TearDown() override {
        for (auto h : opened) qx::plat::CloseHandle(h);
        qx::plat::InstallDeviceBackend(nullptr);
    }

    qx::plat::Handle OpenPort(uint32_t port) {
        std::string name = "\\\\.\\scsi" + std::to_string(port) + ":";
        qx::plat::Handle h = qx::plat::DeviceOpen(name.c_str(), 0xC0000000u, 0);
        if (h) opened.push_back(h);
        return h;
    }

    // Sends the buffer in place; returns the call's result, error in *err.
    bool Send(qx::plat::Handle h, std::vector<uint8_t>& b, uint32_t* err = nullptr) {
        uint32_t ret = 0;
        uint32_t n = uint32_t(b.size());
        bool ok = qx::plat::DeviceIoControl(h, 0x4D008, b.data(), n, b.data(), n, &ret);
        if (err) *err = ok ? 0 : qx::plat::LastError();
        return ok;
    }

    std::shared_ptr<qx::sim::System> sys = std::make_shared<qx::sim::System>();
    std::vector<qx::plat::Handle> opened;
};

// A SimFixture with one opened port (set h in SetUp) and direct commands to it.
class SimPortFixture : public SimFixture {
protected:
    // Sends one direct command; returns the status, data in *out. At most
    // len bytes of `in` go out as the data.
    uint8_t Cmd(uint32_t opcode, const std::array<uint8_t, 12>& mbox, uint32_t len = 0, uint8_t dir = 0,
                std::vector<uint8_t>* out = nullptr, const std::vector<uint8_t>& in = {}) {
        auto b = BuildDcmd({.opcode = opcode, .dataLength = len, .direction = dir, .mbox = mbox});
        std::copy(in.begin(), in.begin() + std::min<size_t>(in.size(), len), b.begin() + 188);
        EXPECT_TRUE(Send(h, b));
        if (out) *out = Data(b);
        return FrameStatus(b);
    }
    std::vector<uint8_t> Read(uint32_t opcode, uint32_t len, const std::array<uint8_t, 12>& mbox = {}) {
        std::vector<uint8_t> d;
        EXPECT_EQ(Cmd(opcode, mbox, len, 2, &d), 0) << std::hex << opcode;
        return d;
    }

    qx::plat::Handle h = nullptr;
};

}  // namespace simtest
