// The lookups between volumes, arrays and drives: drive command 16, volume
// command 11, drive command 12, configuration command 6, and the internal
// operations the allowed operations and the host mapping build on.
#include <vector>

#include "commands/os_notify.h"
#include "config/arrays.h"
#include "config/config_fixture.h"

namespace qxcfg {
namespace {

Arr ArrayOf(uint16_t ref, std::vector<Member> m, uint64_t size = 100000) {
    Arr a;
    a.ref = ref;
    a.driveSize = size;
    a.members = std::move(m);
    return a;
}
// The last number of each span is the reference of the array it lies on, so {0, 100, 1} is a span
// on array 1.
Ld VolOn(uint8_t tid, std::vector<SpanDef> spans) {
    Ld l;
    l.targetId = tid;
    l.spans = std::move(spans);
    return l;
}

// Two arrays; volume 2 has two spans on array 0, volume 3 lies on array 1
// whose second slot misses its drive.
RawConfig TwoArrays() {
    // Other tests lean on three details here: array 0 carries three spans from two volumes, volume
    // 3 is alone on array 1, and drive 4 sits behind the missing slot. Change one and their
    // expected lists and counts change too.
    RawConfig c;
    c.arrays = {ArrayOf(0, {{0}, {1}}), ArrayOf(1, {{2}, Missing(), {4}})};
    c.lds = {VolOn(1, {{0, 100, 0}}), VolOn(2, {{100, 100, 0}, {300, 100, 0}}), VolOn(3, {{0, 100, 1}})};
    return c;
}

// The reply is a 4-byte count followed by one target id byte per entry, 4 + 256 = 260 bytes in
// all. targets() copies count() bytes without a bound of its own, so use it only on a reply whose
// count is at most 256.
struct LdOfPd {
    uint32_t rv;
    std::vector<uint8_t> raw;
    uint32_t count() const { return static_cast<uint32_t>(Get(raw, 0, 4)); }
    std::vector<uint8_t> targets() const { return {raw.begin() + 4, raw.begin() + 4 + count()}; }
};

class Lookups : public ConfigTest {
protected:
    LdOfPd VolumesOf(uint16_t deviceId) {
        LdOfPd r;
        // Filled with a non-zero pattern, so that zeros found after a failure were written by the
        // command.
        r.raw.assign(260, 0xAA);
        r.rv = Cmd(QX_PD_CMD_TYPE, QX_PD_GET_LDS, r.raw.data(), 260, deviceId);
        return r;
    }
    std::vector<uint16_t> DrivesOf(uint8_t targetId, uint32_t* rv, std::vector<uint8_t>* rawOut = nullptr) {
        std::vector<uint8_t> raw(600, 0xAA);  // 84 bytes past the 516 the list may use
        *rv = Cmd(QX_LD_CMD_TYPE, QX_LD_GET_PDS, raw.data(), 600, 0, static_cast<uint16_t>(targetId));
        std::vector<uint16_t> ids;
        // The bound of 256 keeps the reads within 4 + 2 * 256 = 516 bytes whatever count came
        // back. The result therefore can't show by itself that the command wrote more; rawOut is
        // there for that.
        for (uint32_t i = 0; i < Get(raw, 0, 4) && i < 256; ++i) ids.push_back(static_cast<uint16_t>(Get(raw, 4 + 2 * i, 2)));
        if (rawOut) *rawOut = raw;
        return ids;
    }
};

TEST_F(Lookups, VolumesOfADriveListEverySpanOnItsArray) {
    Start();
    Serve(TwoArrays());
    LdOfPd r = VolumesOf(1);
    EXPECT_EQ(r.rv, 0u);
    // Drive 1 is in array 0, where volume 1 has one span and volume 2 has two. Each span adds an
    // entry, and duplicates are kept.
    EXPECT_EQ(r.targets(), (std::vector<uint8_t>{1, 2, 2}));
    r = VolumesOf(4);
    EXPECT_EQ(r.rv, 0u);
    EXPECT_EQ(r.targets(), (std::vector<uint8_t>{3}));
    // A drive of no array, and 0xFFFF, the mark of a missing slot.
    for (uint16_t id : {uint16_t{9}, uint16_t{0xFFFF}}) {
        // 0xFFFF does stand in slot 1 of array 1, so a plain comparison of ids would find it there
        // and answer volume 3.
        r = VolumesOf(id);
        EXPECT_EQ(r.rv, 0x8019u) << id;
        for (size_t i = 0; i < 260; ++i) ASSERT_EQ(r.raw[i], 0) << id << " byte " << i;
    }
}

TEST_F(Lookups, VolumesOfADriveIsEmptyOnEveryFailure) {
    Start();
    sim_->InjectFault(0, qx::sim::Fault::FirmwareStatus(0x03).ForOpcode(kOpConfig));
    LdOfPd r = VolumesOf(1);
    EXPECT_EQ(r.rv, 0x03u);
    for (size_t i = 0; i < 260; ++i) ASSERT_EQ(r.raw[i], 0) << i;

    RawConfig tiny = TwoArrays();
    // The refusal injected above was used up by the first call. This time the configuration is
    // read, but its size field claims just 8 bytes, which gives a status of its own and again an
    // empty list.
    tiny.sizeField = 8;
    Serve(tiny);
    r = VolumesOf(1);
    EXPECT_EQ(r.rv, 0x800Cu);
    for (size_t i = 0; i < 260; ++i) ASSERT_EQ(r.raw[i], 0) << i;
}

TEST_F(Lookups, DrivesOfAVolumeIncludeMissingSlots) {
    Start();
    Serve(TwoArrays());
    uint32_t rv = 0;
    // The missing slot keeps its place as 0xFFFF, so the position in the list still tells the
    // slot.
    EXPECT_EQ(DrivesOf(3, &rv), (std::vector<uint16_t>{2, 0xFFFF, 4}));
    EXPECT_EQ(rv, 0u);
    // Two spans on one array list its drives twice.
    EXPECT_EQ(DrivesOf(2, &rv), (std::vector<uint16_t>{0, 1, 0, 1}));
    EXPECT_TRUE(DrivesOf(77, &rv).empty());
    EXPECT_EQ(rv, 0x8019u);
}

TEST_F(Lookups, DrivesOfAVolumeStopAt256) {
    Start();
    // Nine array records carry the same reference: 288 slots for one span.
    RawConfig c;
    for (uint16_t a = 0; a < 9; ++a) {
        std::vector<Member> m;
        // The ids run on across the arrays, from 0 to 8 * 32 + 31 = 287, so an entry's value shows
        // which slot it came from.
        for (uint16_t i = 0; i < 32; ++i) m.push_back({static_cast<uint16_t>(a * 32 + i)});
        c.arrays.push_back(ArrayOf(0, m));
    }
    c.lds = {VolOn(1, {{0, 100, 0}})};
    Serve(c);
    uint32_t rv = 0;
    std::vector<uint8_t> raw;
    const std::vector<uint16_t> ids = DrivesOf(1, &rv, &raw);
    // Cutting 288 slots down to 256 counts as success; the caller gets no sign that drives were
    // left out.
    EXPECT_EQ(rv, 0u);
    ASSERT_EQ(ids.size(), 256u);
    // Entry 255 is slot 31 of the eighth array, 7 * 32 + 31: the list is filled in record order
    // and the tail is dropped.
    EXPECT_EQ(ids[255], 255u);
    // DrivesOf stops at 256 by itself, so these untouched bytes are what proves that the command
    // did not write past its list.
    for (size_t i = 516; i < 600; ++i) ASSERT_EQ(raw[i], 0xAA) << i;
}

TEST_F(Lookups, SpareRecordOfADrive) {
    Start();
    RawConfig c = TwoArrays();
    // Both records that can be found, flags 0x03 and 0x01, have bit 0 set; the first record of
    // drive 5 has not and must be passed over.
    c.spares = {{5, 0x00}, {5, 0x03}, {6, 0x01}};
    Serve(c);
    std::vector<uint8_t> out(48, 0xAA);
    EXPECT_EQ(Cmd(QX_PD_CMD_TYPE, QX_PD_GET_SPARE, out.data(), 48, 5), 0u);
    // The valid record (flags 0x03), not the first one with the id.
    EXPECT_EQ(Get(out, 0, 2), 5u);
    EXPECT_EQ(out[4], 0x03);
    for (size_t i = 5; i < 40; ++i) ASSERT_EQ(out[i], 0) << i;
    // The record is 40 bytes long, and the 8 bytes the caller offered beyond it stay as they were.
    for (size_t i = 40; i < 48; ++i) ASSERT_EQ(out[i], 0xAA) << i;

    // A buffer of exactly 40 bytes is enough. Not finding the drive still clears it, wiping the id
    // and flags left by the call before.
    EXPECT_EQ(Cmd(QX_PD_CMD_TYPE, QX_PD_GET_SPARE, out.data(), 40, 9), 0x8019u);
    for (size_t i = 0; i < 40; ++i) ASSERT_EQ(out[i], 0) << i;

    // Only the meaningful bytes of each record are copied.
    RawConfig shortRec = c;
    shortRec.spareRecSize = 2;
    Serve(shortRec);
    std::fill(out.begin(), out.end(), 0xAA);
    EXPECT_EQ(Cmd(QX_PD_CMD_TYPE, QX_PD_GET_SPARE, out.data(), 40, 6), 0x8019u);  // byte 4 is not meaningful
    // Five bytes are the least that take in the flags at offset 4, so the same drive 6 is found
    // now.
    shortRec.spareRecSize = 5;
    Serve(shortRec);
    EXPECT_EQ(Cmd(QX_PD_CMD_TYPE, QX_PD_GET_SPARE, out.data(), 40, 6), 0u);
    EXPECT_EQ(out[4], 0x01);

    RawConfig none = TwoArrays();
    Serve(none);
    EXPECT_EQ(Cmd(QX_PD_CMD_TYPE, QX_PD_GET_SPARE, out.data(), 40, 5), 0x8019u);
}

TEST_F(Lookups, SpareRecordTestsNullBeforeSize) {
    Start();
    // Null with size 0 breaks both rules at once, so the status tells which is tested first.
    EXPECT_EQ(Cmd(QX_PD_CMD_TYPE, QX_PD_GET_SPARE, nullptr, 0, 5), 0x800Bu);
    std::vector<uint8_t> out(39, 0xAA);
    EXPECT_EQ(Cmd(QX_PD_CMD_TYPE, QX_PD_GET_SPARE, out.data(), 39, 5), 0x800Cu);
    // A buffer that is one byte short is left alone, unlike the one of a drive that isn't found,
    // which is cleared. Both refusals come before any frame is sent.
    for (uint8_t b : out) ASSERT_EQ(b, 0xAA);
    EXPECT_TRUE(sim_->Frames().empty());
}

struct Hook {
    int calls = 0;
    uint32_t event = 0;
    // Starts at a value other than the expected 0, so a target of 0 must have come from a call.
    uint8_t target = 0xFF;
};
uint32_t Observe(void* ctx, uint32_t, uint8_t target, uint32_t event) {
    auto* h = static_cast<Hook*>(ctx);
    ++h->calls;
    h->event = event;
    h->target = target;
    // An arbitrary status that the test can recognise when the command hands it back.
    return 0x77;
}

TEST_F(Lookups, ImportForeignConfiguration) {
    Start();
    Hook hook;
    qx::SetOSNotifyObserverForTests(&Observe, &hook);
    // An all-zero list reports no volumes.
    std::vector<uint8_t> lds(4104, 0);
    ctrl_->ReadRecord(0x03010000, lds);
    QX_CMD_PACKET p = qxtest::Packet(QX_CONFIG_CMD_TYPE, QX_CFG_IMPORT_FOREIGN, id_);
    p.ref.raw[0] = 3;
    EXPECT_EQ(ProcessLibCommand(&p), 0u);  // no volumes afterwards: nothing to announce
    EXPECT_EQ(hook.calls, 0);
    ASSERT_FALSE(sim_->Frames().empty());
    const auto f = sim_->Frames().front();
    // The frame starts at byte 28 of the buffer. Inside it the data length is at 20, the opcode at
    // 24 and the parameter bytes begin at 28, the first of them taking ref.raw[0].
    EXPECT_EQ(Get(f.buffer, 28 + 24, 4), 0x04060400u);
    EXPECT_EQ(f.buffer[28 + 28], 3);
    EXPECT_EQ(Get(f.buffer, 28 + 20, 4), 0u);  // no data
    // The import goes first; the volume list is read after it to decide whether there is something
    // to announce.
    EXPECT_EQ(Opcodes(), (std::vector<uint32_t>{0x04060400u, 0x03010000u}));

    Put(lds, 0, 2, 4);
    ctrl_->ReadRecord(0x03010000, lds);
    EXPECT_EQ(ProcessLibCommand(&p), 0x77u);  // the hook's result
    // The list now reports two volumes, yet there is a single call, for target 0, and not one per
    // volume.
    EXPECT_EQ(hook.calls, 1);
    EXPECT_EQ(hook.event, 1u);
    EXPECT_EQ(hook.target, 0);

    sim_->ClearFrames();
    sim_->InjectFault(0, qx::sim::Fault::FirmwareStatus(0x0C).ForOpcode(0x04060400));
    EXPECT_EQ(ProcessLibCommand(&p), 0x0Cu);
    // A refused import ends the command: the volume list isn't read and the observer isn't called
    // again.
    EXPECT_EQ(Opcodes(), (std::vector<uint32_t>{0x04060400u}));
    EXPECT_EQ(hook.calls, 1);
    // The observer was given the address of the local hook, so it has to be removed before hook
    // goes out of scope.
    qx::SetOSNotifyObserverForTests(nullptr, nullptr);
}

// ---- Internal operations on a configuration view ------------------------------------------

qx::config::ConfigView ViewOf(const std::vector<uint8_t>& b) { return qx::config::ConfigView(qx::ByteView(b.data(), b.size())); }

TEST(ConfigView, LookupsOverAView) {
    const std::vector<uint8_t> b = TwoArrays().Bytes();
    const auto v = ViewOf(b);
    uint16_t ref = 0xBEEF;
    EXPECT_EQ(qx::GetArrayFromTargetId(v, 3, &ref), 0u);
    EXPECT_EQ(ref, 1u);
    EXPECT_EQ(qx::GetArrayFromTargetId(v, 9, &ref), 0x8019u);
    uint8_t n = 0;
    qx::GetNumLdInArray(v, 0, &n);
    EXPECT_EQ(n, 3u);  // spans, so volume 2 counts twice
    EXPECT_EQ(qx::GetArrayRefOfPd(4, v), 1u);
    // 0xFFFF is both the mark of a missing slot and the answer for no array. Matching it against
    // the empty slot of array 1 would wrongly give 1.
    EXPECT_EQ(qx::GetArrayRefOfPd(0xFFFF, v), 0xFFFFu);
    EXPECT_EQ(qx::GetArrayRefOfPd(8, v), 0xFFFFu);
}

TEST(ConfigView, SpanCountSaturatesInsteadOfWrapping) {
    // 257 spans on array 0 must never count as the single volume there.
    RawConfig c;
    c.arrays = {ArrayOf(0, {{0}})};
    for (int t = 0; t < 33; ++t) {
        Ld l = VolOn(static_cast<uint8_t>(t), {});
        for (int s = 0; s < 8; ++s) l.spans.push_back({0, 1, 0});
        c.lds.push_back(l);
    }
    // The loop gave volume 32 eight spans as well; it is dropped here and added again with one
    // span to reach the exact total.
    c.lds.resize(32);
    c.lds.push_back(VolOn(32, {{0, 1, 0}}));  // 32 x 8 + 1 = 257
    const std::vector<uint8_t> b = c.Bytes();
    uint8_t n = 0;
    qx::GetNumLdInArray(ViewOf(b), 0, &n);
    // Wrapped to eight bits, 257 would be 1, the same as a volume alone on its array.
    EXPECT_EQ(n, 255u);
}

TEST(ConfigView, RebuildListAndRebuildingVolumes) {
    RawConfig c = TwoArrays();
    // Slot 2 of array 1 is drive 4. State 0x14 puts it on the rebuild list, which makes volume 3
    // the rebuilding one.
    c.arrays[1].members[2].state = 0x14;
    const std::vector<uint8_t> b = c.Bytes();
    const auto v = ViewOf(b);
    QX_REBUILD_LIST list;
    EXPECT_EQ(qx::GetPDRbldList(&v, &list, sizeof list), 0u);
    EXPECT_EQ(list.deviceId[0], 4u);
    for (size_t i = 1; i < 256; ++i) ASSERT_EQ(list.deviceId[i], 0xFFFFu);
    EXPECT_TRUE(qx::IsLdRebuildActive(3, &v, &list));
    EXPECT_FALSE(qx::IsLdRebuildActive(1, &v, &list));
    EXPECT_EQ(qx::GetPDRbldList(nullptr, &list, sizeof list), 0x800Bu);

    // No rebuilding drive: all 0xFFFF, and drive 0 does not count as listed.
    const std::vector<uint8_t> quiet = TwoArrays().Bytes();
    const auto q = ViewOf(quiet);
    EXPECT_EQ(qx::GetPDRbldList(&q, &list, sizeof list), 0u);
    for (size_t i = 0; i < 256; ++i) ASSERT_EQ(list.deviceId[i], 0xFFFFu);
    // Volume 1 lies on the array that holds drive 0, so a list padded with 0 would answer true
    // here.
    EXPECT_FALSE(qx::IsLdRebuildActive(1, &q, &list));
}

TEST(ConfigView, CountsBoundByTheBytesHeld) {
    RawConfig c = TwoArrays();
    // The header claims 60000 volumes while the bytes hold three, and the view must report three,
    // or a loop over them would run past the end.
    c.ldCount = 60000;
    c.arrayCount = 2;
    std::vector<uint8_t> b = c.Bytes();
    const auto v = ViewOf(b);
    EXPECT_EQ(v.ArrayCount(), 2u);
    EXPECT_EQ(v.LdCount(), 3u);
    // A record of 16 bytes holds counts but no table.
    b.resize(16);
    const auto h = ViewOf(b);
    EXPECT_EQ(h.ArrayCount(), 0u);
    EXPECT_EQ(h.LdCount(), 0u);
    EXPECT_EQ(h.SpareCount(), 0u);
}

class Internal : public ConfigTest {};

TEST_F(Internal, ReconPossibleOnlyForAVolumeAloneOnItsArray) {
    Start();
    Serve(TwoArrays());
    EXPECT_TRUE(qx::IsReconPossible(id_, 3, nullptr));
    // Volume 1 shares array 0 with volume 2. Volume 9, asked for next, doesn't exist, which is
    // also a no.
    EXPECT_FALSE(qx::IsReconPossible(id_, 1, nullptr));
    EXPECT_FALSE(qx::IsReconPossible(id_, 9, nullptr));
    // Set to the opposite of the expected answer, so the false below must have been written by the
    // call.
    bool yes = true;
    EXPECT_EQ(qx::IsLdSscd(3, id_, &yes), 0u);
    EXPECT_FALSE(yes);
    RawConfig c = TwoArrays();
    c.lds[2].sscd = true;
    Serve(c);
    EXPECT_EQ(qx::IsLdSscd(3, id_, &yes), 0u);
    EXPECT_TRUE(yes);
    sim_->InjectFault(0, qx::sim::Fault::FirmwareStatus(0x01).ForOpcode(kOpConfig));
    EXPECT_EQ(qx::IsLdSscd(3, id_, &yes), 0x01u);
    EXPECT_FALSE(yes);  // a failure whose status is 1 is still no
}

TEST_F(Internal, BlockSizeComesFromTheFirstPresentDrive) {
    StartWith([](qx::sim::Controller& c) {
        // Drive 4 is the one drive added here, so the block size can come from no other member of
        // the array.
        qx::sim::Drive d;
        d.deviceId = 4;
        d.blockSize = 4096;
        d.rawSize = 1u << 30;
        c.Firmware().Model().drives.push_back(d);
    });
    RawConfig c = TwoArrays();
    c.arrays[1].members[0] = Missing();  // volume 3: missing, missing... then drive 4
    Serve(c);
    uint16_t bs = 0;
    EXPECT_EQ(qx::GetUserDataBlockSizeOfPDinLD(id_, 3, &bs), 0u);
    EXPECT_EQ(bs, 4096u);
}

}  // namespace
}  // namespace qxcfg
