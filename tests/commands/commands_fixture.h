// Shared by the catalogue tests: a simulated system with two hardware-RAID
// controllers whose firmware accepts every opcode the tests use, packets built
// byte by byte at their public offsets, and frames read back at the raw
// offsets of the IOCTL buffer.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "commands/os_notify.h"
#include "entry/system_commands.h"
#include "quorix/quorix.h"
#include "qxsim/system.h"
#include "support/library_fixture.h"

namespace qxcmd {

// ---- Packets, built at the byte offsets of the public layout ------------------
class Pkt {
public:
    Pkt(uint8_t type, uint8_t cmd) {
        b_[0] = type;
        b_[1] = cmd;
    }
    Pkt& U8(size_t off, uint8_t v) {
        b_[off] = v;
        return *this;
    }
    Pkt& U16(size_t off, uint16_t v) { return U8(off, static_cast<uint8_t>(v)).U8(off + 1, static_cast<uint8_t>(v >> 8)); }
    Pkt& U32(size_t off, uint32_t v) { return U16(off, static_cast<uint16_t>(v)).U16(off + 2, static_cast<uint16_t>(v >> 16)); }
    Pkt& Ctrl(uint32_t id) { return U32(4, id); }
    Pkt& Data(void* p, uint32_t size) {
        U32(28, size);
        std::memcpy(b_.data() + 32, &p, sizeof p);
        return *this;
    }
    QX_CMD_PACKET Get() const {
        static_assert(sizeof(QX_CMD_PACKET) == 40);
        QX_CMD_PACKET p;
        std::memcpy(&p, b_.data(), sizeof p);
        return p;
    }

private:
    std::array<uint8_t, 40> b_{};
};

inline uint32_t RawU32(const QX_CMD_PACKET& p, size_t off) {
    uint8_t b[40];
    std::memcpy(b, &p, sizeof b);
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
inline void* RawPtr(const QX_CMD_PACKET& p) {
    void* v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&p) + 32, sizeof v);
    return v;
}

// ---- A direct-command frame read back from the IOCTL buffer ----------------------
struct Wire {
    uint32_t port = 0;
    uint8_t frameCommand = 0;
    uint16_t flags = 0;
    uint32_t length = 0;
    uint32_t opcode = 0;
    std::array<uint8_t, 12> mbox{};
    std::vector<uint8_t> data;  // from byte 188 of the buffer as sent
};

inline uint32_t Le(const std::vector<uint8_t>& b, size_t off, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(off + i < b.size() ? b[off + i] : 0) << (8 * i);
    return v;
}

inline Wire Decode(const qx::sim::FrameRecord& f) {
    constexpr size_t frame = 28;
    Wire w;
    w.port = f.port;
    w.frameCommand = f.buffer.size() > frame ? f.buffer[frame] : 0;
    w.flags = static_cast<uint16_t>(Le(f.buffer, frame + 16, 2));
    w.length = Le(f.buffer, frame + 20, 4);
    w.opcode = Le(f.buffer, frame + 24, 4);
    for (size_t i = 0; i < 12; ++i) w.mbox[i] = static_cast<uint8_t>(Le(f.buffer, frame + 28 + i, 1));
    if (f.buffer.size() > 188) w.data.assign(f.buffer.begin() + 188, f.buffer.end());
    return w;
}

using Mbox = std::array<uint8_t, 12>;

// What the simulated firmware answers reads with: byte i of every answer.
inline uint8_t Answer(size_t i) { return static_cast<uint8_t>(i * 3 + 0x41); }

// ---- Host hook observation --------------------------------------------------------
struct HookCall {
    uint32_t ctrlId;
    uint8_t targetId;
    uint32_t event;
    size_t framesBefore;  // frames the simulator had received when the hook ran
};

// ---- Fixture ----------------------------------------------------------------------------
class CommandsTest : public qxtest::LibraryTest {
protected:
    // Opcodes the simulated firmware accepts in these tests.
    static const std::vector<uint32_t>& Opcodes() {
        static const std::vector<uint32_t> ops = {
            0x01020100, 0x01020200, 0x02010000, 0x09010000, 0x01030100, 0x01030200, 0x01030300,
            0x01030400, 0x03010000, 0x01070100, 0x01070200, 0x01070300, 0x01070400, 0x01070500,
            0x01120100, 0x01050000, 0x05010000, 0x05020000, 0x05030000, 0x05040000, 0x05050100,
            0x05050200, 0x05060100, 0x02020000, 0x02030100, 0x02080200, 0x02080100, 0x02040100,
            0x02040200, 0x02060000, 0x02070100, 0x02070200, 0x04040000, 0x04050000, 0x02090100,
            0x02090200, 0x02050100, 0x02050200, 0x03020000, 0x03030000, 0x03040000, 0x03090000,
            0x030A0100, 0x030A0200, 0x03050100, 0x03050200, 0x03080000, 0x03060100, 0x03060200,
            0x03070100, 0x03070200, 0x04010000, 0x04020000, 0x04030000, 0x04060100, 0x04060200,
            0x04060300, 0x04060500, 0x04060000, 0x09020000, 0x010F0100, 0x010F0200, 0x010F0300,
            0x010F0400,
        };
        return ops;
    }

    void SetUp() override {
        qxtest::LibraryTest::SetUp();
        qx::SetOSNotifyObserverForTests(&CommandsTest::Observe, this);
    }

    void TearDown() override {
        qx::SetOSNotifyObserverForTests(nullptr, nullptr);
        qxtest::LibraryTest::TearDown();
    }

    // Two controllers (ports 0 and 1); only the first reports extended mailbox
    // support. Initialises the library with the given extSupport byte, with
    // the debug log disabled unless `log`.
    void Start(uint8_t extSupport = 0, bool log = false) {
        qx::QX_ResetLibraryStateForTests();
        sim_->Reset();
        for (uint32_t port = 0; port < 2; ++port) {
            auto& c = sim_->AddHardwareRaid(port).Pci(port + 1, 0, 0);
            c.Firmware().SetExtMailboxSupport(port == 0);
            for (uint32_t op : Opcodes()) c.OnDcmd(op, &Accept);
        }
        QX_CMD_PACKET init = Pkt(QX_SYSTEM_CMD_TYPE, QX_SYS_INIT_LIB)
                                 .U8(2, extSupport)
                                 .U8(16, log ? 0 : 1)
                                 .Data(&list_, sizeof list_)
                                 .Get();
        ASSERT_EQ(ProcessLibCommand(&init), 0u);
        ASSERT_EQ(list_.count, 2u);
        ctrl_[0] = list_.ctrlId[0];
        ctrl_[1] = list_.ctrlId[1];
        sim_->ClearFrames();
        hooks_.clear();
    }

    // Accepts the command; reads are answered in full with the Answer pattern.
    static qx::sim::DcmdResult Accept(qx::sim::DcmdCall& call) {
        qx::sim::DcmdResult r;
        if (call.FromController()) {
            for (size_t i = 0; i < call.data.size(); ++i) call.data[i] = Answer(i);
            r.returned = static_cast<uint32_t>(call.data.size());
        }
        return r;
    }

    static uint32_t Observe(void* ctx, uint32_t ctrlId, uint8_t targetId, uint32_t event) {
        auto* self = static_cast<CommandsTest*>(ctx);
        self->hooks_.push_back({ctrlId, targetId, event, self->sim_->Frames().size()});
        return self->hookResult_;
    }

    // Takes the packet by reference (hiding LibraryTest's by-value Send) so
    // the tests can read back what the library wrote into it.
    uint32_t Send(QX_CMD_PACKET& p) { return ProcessLibCommand(&p); }

    std::vector<Wire> Sent() const {
        std::vector<Wire> out;
        for (const auto& f : sim_->Frames()) out.push_back(Decode(f));
        return out;
    }

    uint32_t ctrl_[2] = {};
    std::vector<HookCall> hooks_;
    uint32_t hookResult_ = 0;
};

}  // namespace qxcmd
