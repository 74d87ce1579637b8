// Pass-through frame serving: per-controller overrides, entries resolved
// against the caller's buffer, and the layout-aware length and record.
#include "sim_test_util.h"

namespace {

using namespace simtest;
using qx::sim::Fault;
using qx::sim::FrameCall;

// Two controllers are installed and a port is opened on each, h on controller 0 and h1 on
// controller 1, so a test can change controller 0 and use the other as a control. A buffer holds a
// 28-byte header, then the frame, with data from byte 188 on, so a frame field sits at 28 plus its
// frame offset.
class SimFrame : public SimPortFixture {
protected:
    void SetUp() override {
        SimPortFixture::SetUp();
        sys->AddHardwareRaid(0);
        sys->AddHardwareRaid(1);
        h = OpenPort(0);
        h1 = OpenPort(1);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(h1, nullptr);
    }
    // A frame of `command` whose entries sit where the layouts put them
    // (frame offsets), each naming `len` bytes from buffer byte 188 on.
    static std::vector<uint8_t> WithEntries(uint8_t command, std::vector<size_t> slots, uint32_t len) {
        // The areas lie back to back and the frame's data size is exactly their sum, so the last
        // one ends where the data area ends: three slots of 16 bytes cover bytes 188 to 236.
        auto b = BuildFrame(command, uint32_t(len * slots.size()), uint8_t(slots.size()));
        for (size_t i = 0; i < slots.size(); ++i) PutSge(b, slots[i], 188 + i * len, len);
        return b;
    }
    qx::plat::Handle h1 = nullptr;
};

// Entry slots of each pass-through layout, as the frame tables place them.
struct Layout {
    uint8_t command;
    std::vector<size_t> slots;
};
// An entry takes 12 bytes, a 64-bit address and a 32-bit length, which is why the slots of one
// layout are 12 apart, as in 24, 36, 48 for command 10.
const Layout kLayouts[] = {
    {3, {48}}, {4, {48}}, {7, {32, 44}}, {8, {48, 60}}, {9, {28, 40}}, {10, {24, 36, 48}},
};

TEST_F(SimFrame, OverrideAnswersBeforeTheRegistryWithTheAreasResolved) {
    for (const Layout& l : kLayouts) {
        int calls = 0;
        std::vector<std::pair<ptrdiff_t, size_t>> seen;
        // The lambda refers to locals of this round, so it must not be called after the round
        // ends; the nullptr call further down takes it out in time.
        sys->At(0)->OnFrame(l.command, [&](FrameCall& c) {
            ++calls;
            for (size_t i = 0; i < l.slots.size(); ++i) seen.emplace_back(c.Area(i).data() - c.buffer.data(), c.Area(i).size());
            c.Area(0)[0] = 0xA5;
            c.SetReturned(7);
            c.SetDeviceStatus(0x22);
            return uint8_t{0x5A};
        });
        auto b = WithEntries(l.command, l.slots, 16);
        ASSERT_TRUE(Send(h, b));
        EXPECT_EQ(calls, 1) << int(l.command);
        EXPECT_EQ(FrameStatus(b), 0x5A);
        EXPECT_EQ(b[28 + 3], 0x22);
        EXPECT_EQ(b[188], 0xA5);
        // The returned length goes to frame offset 24 for command 9 and to 20 for the others, so
        // the 7 is expected at buffer byte 52 or 48.
        const size_t lengthAt = l.command == 9 ? 24 : 20;
        EXPECT_EQ(Rd32(b, 28 + lengthAt), 7u) << int(l.command);
        ASSERT_EQ(seen.size(), l.slots.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].first, ptrdiff_t(188 + 16 * i)) << int(l.command) << " entry " << i;
            EXPECT_EQ(seen[i].second, 16u);
        }
        // Another controller keeps the registry's answer.
        int before = calls;
        auto other = WithEntries(l.command, l.slots, 16);
        ASSERT_TRUE(Send(h1, other));
        EXPECT_EQ(calls, before);
        EXPECT_NE(FrameStatus(other), 0x5A);
        // Removing the override brings the registry back.
        sys->At(0)->OnFrame(l.command, nullptr);
        auto again = WithEntries(l.command, l.slots, 16);
        ASSERT_TRUE(Send(h, again));
        EXPECT_EQ(calls, before);
    }
}

// Each layout gets six bad frames and then a good one. The handler counts its calls, so a final
// count of 1 shows that no bad frame reached it.
TEST_F(SimFrame, EntriesOutsideTheBufferAreRefusedBeforeAnyHandler) {
    for (const Layout& l : kLayouts) {
        int calls = 0;
        sys->At(0)->OnFrame(l.command, [&](FrameCall&) {
            ++calls;
            return uint8_t{0};
        });
        const size_t last = l.slots.back();
        struct Case {
            const char* what;
            int64_t shift;      // of the last entry's address
            int64_t grow;       // of its length
            int countDelta = 0;
        };
        // The last entry starts at 188, 204 or 220 depending on the number of slots, so a shift of
        // -188 lands at byte 0, 16 or 32, ahead of the data area. The count cases leave the
        // addresses alone and make the count disagree with the filled slots.
        const Case cases[] = {
            {"one byte past the end", 1, 0},
            {"length past the end", 0, 1},
            {"inside the header", -188, 0},
            {"below the buffer", -4096, 0},
            {"count one too many", 0, 0, 1},
            {"count one too few", 0, 0, -1},
        };
        for (const Case& c : cases) {
            auto b = WithEntries(l.command, l.slots, 16);
            // The last entry names the data area's end exactly; move it from there.
            const uint64_t addr = Rd64(b, 28 + last) + uint64_t(c.shift);
            Wr32(b, 28 + last, uint32_t(addr));
            Wr32(b, 28 + last + 4, uint32_t(addr >> 32));
            Wr32(b, 28 + last + 8, uint32_t(int64_t(Rd32(b, 28 + last + 8)) + c.grow));
            b[28 + 7] = uint8_t(b[28 + 7] + c.countDelta);
            ASSERT_TRUE(Send(h, b));
            EXPECT_EQ(FrameStatus(b), 0x1A) << int(l.command) << ": " << c.what;
        }
        // The same frame with its entries where they belong is served.
        auto good = WithEntries(l.command, l.slots, 16);
        ASSERT_TRUE(Send(h, good));
        EXPECT_EQ(FrameStatus(good), 0);
        EXPECT_EQ(calls, 1) << int(l.command);
    }
}

// The count gives the number of filled entries, not of leading slots to read. With slot 48 empty
// and count 1, the entry at 60 must still arrive as Area(1), while Area(0) has size 0.
TEST_F(SimFrame, StpEntriesKeepTheirSlots) {
    // A data-only STP request: count 1, its entry in the second slot.
    std::vector<std::pair<ptrdiff_t, size_t>> seen;
    sys->At(0)->OnFrame(8, [&](FrameCall& c) {
        for (size_t i = 0; i < 2; ++i) seen.emplace_back(c.Area(i).data() - c.buffer.data(), c.Area(i).size());
        return uint8_t{0};
    });
    auto b = BuildFrame(8, 32, 1);
    PutSge(b, 60, 188, 32);
    ASSERT_TRUE(Send(h, b));
    EXPECT_EQ(FrameStatus(b), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second, 0u);
    EXPECT_EQ(seen[1], (std::pair<ptrdiff_t, size_t>{188, 32}));
}

TEST_F(SimFrame, ScsiSenseAddressMustNameTheBuffer) {
    sys->At(0)->OnFrame(4, [](FrameCall& c) {
        // The handler offers 40 bytes, but the sense room runs from byte 156 to 188, where data
        // begins, so more than 32 bytes would spill into the data area.
        const uint8_t sense[40] = {0x70, 0, 5};
        c.SetSense(sense);
        c.SetDeviceStatus(2);
        return uint8_t{0};
    });
    auto b = BuildScsi({.command = 4, .cdb = {0x00, 0, 0, 0, 0, 0}});
    ASSERT_TRUE(Send(h, b));
    EXPECT_EQ(FrameStatus(b), 0);
    EXPECT_EQ(b[156], 0x70);
    EXPECT_EQ(b[158], 5);
    EXPECT_EQ(b[28 + 1], 32) << "sense written is capped at the room the frame gave";

    auto wrong = BuildScsi({.command = 4, .cdb = {0x00, 0, 0, 0, 0, 0}});
    // Adding 0x10000 to the low word of the sense address moves it far past this small buffer; the
    // status is the same 0x1A that a bad entry gets.
    Wr32(wrong, 28 + 24, Rd32(wrong, 28 + 24) + 0x10000);
    ASSERT_TRUE(Send(h, wrong));
    EXPECT_EQ(FrameStatus(wrong), 0x1A);
}

TEST_F(SimFrame, UnknownFrameCommandIsInvalid) {
    // None of these values has a row in kLayouts. An unknown command answers 0x01, which keeps it
    // apart from the 0x1A of a bad address.
    for (uint8_t cmd : {0, 1, 2, 6, 11, 0xFF}) {
        auto b = BuildFrame(cmd, 0, 0);
        ASSERT_TRUE(Send(h, b));
        EXPECT_EQ(FrameStatus(b), 0x01) << int(cmd);
    }
}

TEST_F(SimFrame, ReturnedLengthFaultAndRecordFollowEachLayout) {
    for (const Layout& l : kLayouts) {
        sys->At(0)->OnFrame(l.command, [](FrameCall&) { return uint8_t{0}; });
        sys->InjectFault(0, Fault::ReturnedLength(3).ForFrameCommand(l.command));
        // Clearing leaves one record per round, which the size check below relies on.
        sys->ClearFrames();
        auto b = WithEntries(l.command, l.slots, 16);
        const uint32_t sentAt20 = Rd32(b, 28 + 20), sentAt24 = Rd32(b, 28 + 24);
        // The length field says 48 even where a single entry covers 16 bytes. A recorded
        // transferLength of 48 must therefore come from the field as sent, taken before the answer
        // overwrote it with 3.
        Wr32(b, 28 + (l.command == 9 ? 24 : 20), 48);
        ASSERT_TRUE(Send(h, b));
        if (l.command == 9) {
            EXPECT_EQ(Rd32(b, 28 + 24), 3u);
            EXPECT_EQ(Rd32(b, 28 + 20), sentAt20) << "the NVMe control word is not a length";
        } else {
            EXPECT_EQ(Rd32(b, 28 + 20), 3u) << int(l.command);
            if (l.command != 7) {
                EXPECT_EQ(Rd32(b, 28 + 24), sentAt24);
            }
        }
        auto f = sys->Frames();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].frameCommand, l.command);
        EXPECT_EQ(f[0].transferLength, 48u) << int(l.command);
        EXPECT_EQ(f[0].returnedLength, 3u);
        EXPECT_EQ(f[0].opcode, 0u);
        ASSERT_EQ(f[0].sges.size(), l.slots.size());
        for (size_t i = 0; i < l.slots.size(); ++i) {
            EXPECT_EQ(f[0].sges[i].address - f[0].bufferAddress, 188 + 16 * i);
            EXPECT_EQ(f[0].sges[i].length, 16u);
        }
    }
}

}  // namespace
