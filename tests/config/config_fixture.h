// Shared by the configuration tests: one simulated hardware-RAID controller,
// configuration records written byte by byte at the offsets of the firmware's
// tables (not through the library's or the simulator's names), and the array
// information read back at its public offsets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quorix/quorix.h"
#include "qxsim/system.h"
#include "support/library_fixture.h"

namespace qxcfg {

// Writes v low byte first and grows the buffer with zeros when the field lies past its end. Put(b,
// 6, 288, 2) stores 0x20 then 0x01. Bytes of v above the width are dropped, so a count too big for
// its field is truncated without notice.
inline void Put(std::vector<uint8_t>& b, size_t off, uint64_t v, size_t width) {
    if (b.size() < off + width) b.resize(off + width, 0);
    for (size_t i = 0; i < width; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The inverse of Put. Bytes past the end of the buffer read as zero, so a short buffer yields
// small values instead of an out-of-range access.
inline uint64_t Get(const std::vector<uint8_t>& b, size_t off, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width && off + i < b.size(); ++i) v |= uint64_t{b[off + i]} << (8 * i);
    return v;
}

// Only the device ID needs naming: {4} gives drive 4 with the default state and sequence number.
// The rebuild list tests treat the default state as not rebuilding and 0x14 as rebuilding.
struct Member {
    uint16_t deviceId;
    uint16_t state = 0x18;
    uint16_t seq = 1;
};
// An empty slot still takes up a position in its array. Lookups report it as 0xFFFF in drive lists
// but must not find it when asked for drive 0xFFFF.
inline Member Missing() { return Member{0xFFFF, 0, 0}; }

struct Arr {
    // Spans name an array by this value, not by its position in the record, so two arrays may
    // carry the same one.
    uint16_t ref = 0;
    uint64_t driveSize = 0;
    std::vector<Member> members;
    int driveCount = -1;  // -1: the members' count
};

struct SpanDef {
    uint64_t start, blocks;
    uint16_t ref;
};

struct Ld {
    uint8_t targetId = 0;
    uint8_t raidLevel = 1;
    uint8_t stripeExp = 0;
    std::vector<SpanDef> spans;
    int spanCount = -1;  // -1: the spans' count
    bool sscd = false;
};

// In the spare lookup a record with flags 0x00 is passed over, while 0x01 and 0x03 are found.
struct Spare {
    uint16_t deviceId;
    uint8_t flags = 1;
};

// VX_CONFIG: 32-byte header, 288-byte arrays, 256-byte volumes, 40-byte spares.
struct RawConfig {
    std::vector<Arr> arrays;
    std::vector<Ld> lds;
    std::vector<Spare> spares;
    // Header overrides for hostile records; -1 keeps the true value.
    int64_t sizeField = -1;
    // Each override changes its header field alone. With spareRecSize set to 2, for instance, the
    // spares are still laid out 40 bytes apart.
    int arrayCount = -1, ldCount = -1, spareCount = -1, spareRecSize = -1;

    // Lays the header, arrays, volumes and spares back to back. The length comes from the vectors,
    // so an override makes the header disagree with the bytes that follow. Two arrays and three
    // volumes give 32 + 576 + 768 = 1376 bytes.
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> b(32, 0);
        const size_t total = 32 + arrays.size() * 288 + lds.size() * 256 + spares.size() * 40;
        b.resize(total, 0);
        Put(b, 0, sizeField >= 0 ? static_cast<uint64_t>(sizeField) : total, 4);
        Put(b, 4, arrayCount >= 0 ? static_cast<uint64_t>(arrayCount) : arrays.size(), 2);
        Put(b, 6, 288, 2);
        Put(b, 8, ldCount >= 0 ? static_cast<uint64_t>(ldCount) : lds.size(), 2);
        Put(b, 10, 256, 2);
        Put(b, 12, spareCount >= 0 ? static_cast<uint64_t>(spareCount) : spares.size(), 2);
        Put(b, 14, spareRecSize >= 0 ? static_cast<uint64_t>(spareRecSize) : 40, 2);
        size_t at = 32;
        for (const Arr& a : arrays) {
            Put(b, at + 0, a.driveSize, 8);
            Put(b, at + 8, a.driveCount >= 0 ? static_cast<uint64_t>(a.driveCount) : a.members.size(), 1);
            Put(b, at + 10, a.ref, 2);
            // The 32 slots of 8 bytes, starting at 32, end exactly at 288. A 33rd member would
            // spill into the next record, so it is left out while the count byte still includes
            // it.
            for (size_t i = 0; i < a.members.size() && i < 32; ++i) {
                Put(b, at + 32 + 8 * i, a.members[i].deviceId, 2);
                Put(b, at + 32 + 8 * i + 2, a.members[i].seq, 2);
                Put(b, at + 32 + 8 * i + 4, a.members[i].state, 2);
            }
            at += 288;
        }
        for (const Ld& l : lds) {
            Put(b, at + 0, l.targetId, 1);
            Put(b, at + 32, l.raidLevel, 1);
            Put(b, at + 35, l.stripeExp, 1);
            Put(b, at + 37, l.spanCount >= 0 ? static_cast<uint64_t>(l.spanCount) : l.spans.size(), 1);
            Put(b, at + 47, l.sscd ? 1 : 0, 1);
            // Eight spans of 24 bytes, starting at 64, fill the volume's 256 bytes exactly, so
            // further spans are not written.
            for (size_t i = 0; i < l.spans.size() && i < 8; ++i) {
                Put(b, at + 64 + 24 * i, l.spans[i].start, 8);
                Put(b, at + 64 + 24 * i + 8, l.spans[i].blocks, 8);
                Put(b, at + 64 + 24 * i + 16, l.spans[i].ref, 2);
            }
            at += 256;
        }
        for (const Spare& s : spares) {
            Put(b, at + 0, s.deviceId, 2);
            Put(b, at + 4, s.flags, 1);
            at += 40;
        }
        return b;
    }
};

struct Seg {
    uint64_t start, blocks;
    bool operator==(const Seg& o) const { return start == o.start && blocks == o.blocks; }
};
// gtest prints a failed comparison through this operator; a segment at 100 of 50 blocks shows as
// [100+50].
inline std::ostream& operator<<(std::ostream& os, const Seg& s) { return os << "[" << s.start << "+" << s.blocks << "]"; }

struct Entry {
    uint8_t targetId, raidLevel;
    uint64_t start, blocks;
    bool operator==(const Entry& o) const {
        return targetId == o.targetId && raidLevel == o.raidLevel && start == o.start && blocks == o.blocks;
    }
};
inline std::ostream& operator<<(std::ostream& os, const Entry& e) {
    // The int casts matter: a uint8_t would be streamed as a character.
    return os << "{t" << int(e.targetId) << " r" << int(e.raidLevel) << " " << e.start << "+" << e.blocks << "}";
}

// QX_ARRAY_INFO read at its public offsets.
struct ArrayInfo {
    // Must hold the full 6976 bytes, which is 832 + 256 volume entries of 24 bytes. Lds() and
    // arrayPartZero() index it directly, without Get's bound.
    std::vector<uint8_t> raw;
    uint64_t rawCapacity() const { return Get(raw, 288, 8); }
    uint64_t usedCapacity() const { return Get(raw, 296, 8); }
    uint32_t freeCount() const { return static_cast<uint32_t>(Get(raw, 308, 4)); }
    uint32_t ldCount() const { return static_cast<uint32_t>(Get(raw, 828, 4)); }
    std::vector<Seg> Free() const {
        std::vector<Seg> out;
        // The cap of 32 keeps a wrong count from reading the fields behind the segment table,
        // which ends at 312 + 32 * 16 = 824.
        for (uint32_t i = 0; i < freeCount() && i < 32; ++i) out.push_back({Get(raw, 312 + 16 * i, 8), Get(raw, 320 + 16 * i, 8)});
        return out;
    }
    std::vector<Entry> Lds() const {
        std::vector<Entry> out;
        for (uint32_t i = 0; i < ldCount() && i < 256; ++i) {
            const size_t e = 832 + 24 * i;
            out.push_back({static_cast<uint8_t>(raw[e]), static_cast<uint8_t>(raw[e + 1]), Get(raw, e + 8, 8),
                           Get(raw, e + 16, 8)});
        }
        return out;
    }
    uint16_t arrayRefField() const { return static_cast<uint16_t>(Get(raw, 10, 2)); }
    // Info() fills the buffer with 0xA5 beforehand, so zeros here were written by the library and
    // are not left over.
    bool arrayPartZero() const {
        for (size_t i = 0; i < 288; ++i)
            if (raw[i]) return false;
        return true;
    }
};

class ConfigTest : public qxtest::LibraryTest {
protected:
    static constexpr uint32_t kOpConfig = 0x04010000;

    // One hardware-RAID controller; `setup` runs on it before the library starts.
    template <class F>
    void StartWith(F setup, bool log = false) {
        ctrl_ = &sim_->AddHardwareRaid(0).Pci(1, 0, 0);
        setup(*ctrl_);
        // The ASSERT macros return from this function only, which is why it is void; the test body
        // goes on after a failed start unless it checks for that.
        ASSERT_EQ(Init(0, log ? 0 : 1), 0u);
        ASSERT_EQ(list_.count, 1u);
        id_ = list_.ctrlId[0];
        // Drops the frames sent during initialization, so a test sees only those its own commands
        // cause.
        sim_->ClearFrames();
    }
    void Start() {
        StartWith([](qx::sim::Controller&) {});
    }

    // The firmware answers the configuration read with these bytes.
    void Serve(const RawConfig& c) { ctrl_->ReadRecord(kOpConfig, c.Bytes()); }
    // For records whose length itself is the subject, which RawConfig cannot produce.
    void ServeBytes(std::vector<uint8_t> b) { ctrl_->ReadRecord(kOpConfig, std::move(b)); }

    // The two values fill the first four bytes of the packet's reference area. Drive commands here
    // pass the device ID in the first, while volume and array commands pass theirs in the second.
    uint32_t Cmd(uint8_t type, uint8_t cmd, void* data, uint32_t size, uint16_t u16at8 = 0, uint16_t u16at10 = 0) {
        QX_CMD_PACKET p = qxtest::Packet(type, cmd, id_, data, size);
        std::memcpy(p.ref.raw, &u16at8, 2);
        std::memcpy(p.ref.raw + 2, &u16at10, 2);
        return ProcessLibCommand(&p);
    }

    ArrayInfo Info(uint16_t ref, uint32_t* status = nullptr) {
        ArrayInfo a;
        a.raw.assign(6976, 0xA5);
        const uint32_t rv = Cmd(QX_CONFIG_CMD_TYPE, QX_CFG_GET_ARRAY_INFO, a.raw.data(), 6976, 0, ref);
        if (status) {
            *status = rv;
        } else {
            EXPECT_EQ(rv, 0u);
        }
        return a;
    }

    // The opcode lies 24 bytes into the firmware frame, which follows a 28-byte IOCTL header,
    // hence byte 52 of the buffer.
    size_t FramesOf(uint32_t opcode) const {
        size_t n = 0;
        for (const auto& f : sim_->Frames())
            if (Get(f.buffer, 28 + 24, 4) == opcode) ++n;
        return n;
    }
    // Keeps sending order and repeats, so a test can compare a whole command sequence.
    std::vector<uint32_t> Opcodes() const {
        std::vector<uint32_t> out;
        for (const auto& f : sim_->Frames()) out.push_back(static_cast<uint32_t>(Get(f.buffer, 28 + 24, 4)));
        return out;
    }

    qx::sim::Controller* ctrl_ = nullptr;
    uint32_t id_ = 0;
};

}  // namespace qxcfg
