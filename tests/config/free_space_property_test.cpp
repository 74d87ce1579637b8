// Free space over generated configurations, valid and inconsistent, asked
// through the library against the simulator: whatever the firmware claims,
// no free segment may cover a volume's extent, leave its array, overlap
// another segment, or make used + free exceed the capacity.
#include <algorithm>
#include <random>
#include <sstream>
#include <vector>

#include "config/config_fixture.h"

namespace qxcfg {
namespace {

using u128 = unsigned __int128;

// A half-open range: end is the first block after the extent, and start == end means it covers
// nothing.
struct Extent {
    uint64_t start, end;  // end saturated
};

struct Generated {
    RawConfig cfg;
    bool valid = true;
    // The text goes into the trace of each failure, so a bad round can be rebuilt by hand. A dc or
    // sc of -1 means the count was not overridden.
    std::string Describe() const {
        std::ostringstream os;
        for (const Arr& a : cfg.arrays) os << "A(ref " << a.ref << " size " << a.driveSize << " dc " << a.driveCount << ") ";
        for (const Ld& l : cfg.lds) {
            os << "L" << int(l.targetId) << "(sc " << l.spanCount << ":";
            for (const SpanDef& s : l.spans) os << " " << s.start << "+" << s.blocks << "@" << s.ref;
            os << ") ";
        }
        return os.str();
    }
};

// The same seed gives the same rounds for a given standard library. Adding, removing or reordering
// a draw shifts everything generated after it.
class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    Generated Next() {
        Generated g;
        g.valid = Pick(0, 2) != 0;  // two of three valid
        const size_t arrays = Pick(1, 4);
        // The first block not yet used on each array, by position. Only valid configurations read
        // or advance it.
        std::vector<uint64_t> fill(arrays, 0);
        for (size_t i = 0; i < arrays; ++i) {
            Arr a;
            // A valid record numbers its arrays 0, 1, 2 and so on. An inconsistent one keeps that
            // number three times out of four and otherwise draws 0 to 6.
            a.ref = static_cast<uint16_t>(g.valid || Pick(0, 3) ? i : Pick(0, 6));  // duplicates, gaps, past the table
            a.driveSize = Pick(4096, 2000000);
            const size_t n = Pick(1, 6);
            // With at most six members, the step of 8 keeps device IDs unique across arrays: array
            // 1 gets 8 to 13.
            for (size_t m = 0; m < n; ++m) a.members.push_back({static_cast<uint16_t>(i * 8 + m)});
            // A count above the 32 slots a record has; the test expects it to be cut to 32.
            if (!g.valid && Pick(0, 5) == 0) a.driveCount = static_cast<int>(Pick(33, 255));
            g.cfg.arrays.push_back(a);
        }
        const size_t lds = Pick(0, 20);
        for (size_t t = 0; t < lds; ++t) {
            Ld l;
            l.targetId = static_cast<uint8_t>(t);
            l.raidLevel = static_cast<uint8_t>(Pick(0, 6));
            l.stripeExp = static_cast<uint8_t>(g.valid ? Pick(0, 11) : Pick(0, 255));
            const size_t spans = Pick(1, 3);
            for (size_t s = 0; s < spans; ++s) {
                const size_t ai = Pick(0, arrays - 1);
                // The reference stays good because no array is added once the volumes are being
                // built.
                const Arr& a = g.cfg.arrays[ai];
                SpanDef sp{};
                sp.ref = a.ref;
                if (g.valid) {
                    // Placed after whatever the array holds, with a random gap.
                    const uint64_t gap = Pick(0, 3) == 0 ? 0 : Pick(0, 8000);
                    // With 500 blocks filled and a gap of 200, the span starts at 700. The skipped
                    // blocks become a hole that may be reported as free.
                    const uint64_t start = fill[ai] + gap;
                    // A full array gets no further span. If this leaves the volume without any,
                    // the volume is dropped below.
                    if (start >= a.driveSize) continue;
                    sp.start = start;
                    // Bounded by what remains on the array, so a valid span never runs past its
                    // end. The check above guarantees at least one block, which keeps the range
                    // given to Pick in order.
                    sp.blocks = Pick(1, std::min<uint64_t>(a.driveSize - start, 300000));
                    fill[ai] = sp.start + sp.blocks;
                } else {
                    // Values 3, 4 and 5 all reach the default placement, so about half the spans
                    // start inside an array and may overlap others. Value 3 also draws a reference
                    // that may name no array.
                    switch (Pick(0, 5)) {
                        case 0: sp.start = UINT64_MAX - Pick(0, 1000); sp.blocks = Pick(1, 5000); break;  // wraps
                        case 1: sp.start = Pick(0, a.driveSize); sp.blocks = UINT64_MAX - Pick(0, 10); break;
                        case 2: sp.start = a.driveSize + Pick(0, 5000); sp.blocks = Pick(1, 5000); break;  // past it
                        case 3: sp.ref = static_cast<uint16_t>(Pick(0, 8)); [[fallthrough]];
                        default:
                            sp.start = Pick(0, a.driveSize);
                            // Zero blocks are possible, and so is a span that starts inside the
                            // array and ends beyond it.
                            sp.blocks = Pick(0, a.driveSize / 2 + 1);
                            break;
                    }
                }
                l.spans.push_back(sp);
            }
            if (l.spans.empty()) continue;
            // A volume has room for eight spans, so these counts claim slots that do not exist as
            // well as slots left empty.
            if (!g.valid && Pick(0, 6) == 0) l.spanCount = static_cast<int>(Pick(9, 255));
            g.cfg.lds.push_back(l);
        }
        // The claimed extra volumes have no bytes behind them, because the record ends with the
        // last real volume. ExtentsOn ignores them, and the library is expected to do the same.
        if (!g.valid && Pick(0, 4) == 0) g.cfg.ldCount = static_cast<int>(g.cfg.lds.size() + Pick(1, 500));
        if (!g.valid && Pick(0, 4) == 0) g.cfg.spareCount = static_cast<int>(Pick(1, 60000));
        return g;
    }

    // Both ends are included and lo must not exceed hi. The test also draws from it, so its draws
    // are part of the same sequence.
    uint64_t Pick(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_); }

private:
    std::mt19937_64 rng_;
};

// The extents the firmware's record puts on the array with this reference:
// every used span (at most 8 a volume) that names it.
std::vector<Extent> ExtentsOn(const RawConfig& c, uint16_t ref, size_t* volumes = nullptr) {
    std::vector<Extent> out;
    if (volumes) *volumes = 0;
    for (const Ld& l : c.lds) {
        const size_t before = out.size();
        // A claimed count of 200 is cut to the 8 slots a volume has, whatever the vector holds.
        const size_t used = std::min<size_t>(l.spanCount >= 0 ? static_cast<size_t>(l.spanCount) : l.spans.size(), 8);
        for (size_t s = 0; s < used; ++s) {
            // Span slots the count claims but the record leaves empty read as 0+0 on array 0.
            const SpanDef sp = s < l.spans.size() ? l.spans[s] : SpanDef{0, 0, 0};
            if (sp.ref != ref) continue;
            // Compares before adding so the sum cannot wrap. A span of 5000 blocks starting at
            // UINT64_MAX - 10 gets the end UINT64_MAX.
            const uint64_t end = sp.blocks > UINT64_MAX - sp.start ? UINT64_MAX : sp.start + sp.blocks;
            out.push_back({sp.start, end});
        }
        // Counts a volume once however many of its spans lie here; two spans give two extents but
        // one volume.
        if (volumes && out.size() > before) ++*volumes;
    }
    return out;
}

class FreeSpaceProperty : public ConfigTest {};

// The library starts once and then meets 300 records in turn. Each record is asked about by every
// array reference it contains and by one random reference. The expected values are worked out from
// the generated structures, not from the library's parsing.
TEST_F(FreeSpaceProperty, NoFreeSegmentEverCoversData) {
    Start();
    Generator gen(0x51DE5EED);
    size_t answered = 0, withFree = 0;
    for (int round = 0; round < 300; ++round) {
        const Generated g = gen.Next();
        Serve(g.cfg);
        std::vector<uint16_t> refs;
        for (const Arr& a : g.cfg.arrays) refs.push_back(a.ref);
        // With at most four arrays, a draw of 0 to 9 often names none, which exercises the unknown
        // reference.
        refs.push_back(static_cast<uint16_t>(gen.Pick(0, 9)));
        for (uint16_t ref : refs) {
            SCOPED_TRACE("round " + std::to_string(round) + " ref " + std::to_string(ref) + ": " + g.Describe());
            const ArrayInfo info = Info(ref);
            ++answered;
            const Arr* arr = nullptr;
            // When references repeat, the first array in the record is the one the library must
            // describe.
            for (const Arr& a : g.cfg.arrays)
                if (a.ref == ref) {
                    arr = &a;
                    break;
                }
            const std::vector<Seg> free = info.Free();
            // Free() stops at 32 segments by itself, so an excessive count has to be caught here.
            ASSERT_LE(info.freeCount(), 32u);
            // An unknown reference is not an error: Info() has already expected status 0, and the
            // answer is simply empty.
            if (arr == nullptr) {
                EXPECT_TRUE(info.arrayPartZero());
                EXPECT_TRUE(free.empty());
                continue;
            }
            const uint64_t dc = std::min<uint64_t>(arr->driveCount >= 0 ? arr->driveCount : arr->members.size(), 32);
            EXPECT_EQ(info.rawCapacity(), dc * arr->driveSize);
            size_t volumes = 0;
            const std::vector<Extent> ext = ExtentsOn(g.cfg, ref, &volumes);
            // The volume list has one entry per span, so a volume with two spans on this array
            // appears twice.
            EXPECT_EQ(info.ldCount(), std::min<size_t>(ext.size(), 256));
            // Summed in 128 bits so that a huge wrong answer cannot wrap round and pass the
            // capacity check.
            u128 freeTotal = 0;
            for (size_t i = 0; i < free.size(); ++i) {
                const Seg& s = free[i];
                ASSERT_GT(s.blocks, 0u);
                // Inside the array.
                ASSERT_LE(s.start, arr->driveSize);
                // Subtracting avoids a wrapping start + blocks. It relies on the start having been
                // checked first, or the difference itself would wrap.
                ASSERT_LE(s.blocks, arr->driveSize - s.start);
                // Ordered and disjoint.
                if (i + 1 < free.size()) {
                    // Touching segments are accepted; only an overlap or a wrong order fails.
                    ASSERT_LE(s.start + s.blocks, free[i + 1].start);
                }
                // Over no extent.
                for (const Extent& e : ext) {
                    // The test for an empty extent is needed: 50..50 inside segment 0+100 would
                    // otherwise satisfy both comparisons although it covers nothing.
                    const bool over = e.end > e.start && s.start < e.end && e.start < s.start + s.blocks;
                    ASSERT_FALSE(over) << "segment " << s << " over extent " << e.start << ".." << e.end;
                }
                freeTotal += s.blocks;
            }
            // Segments are measured on one drive while used and raw capacity count all drives,
            // hence the factor dc.
            EXPECT_LE(u128{info.usedCapacity()} + freeTotal * dc, u128{info.rawCapacity()});
            if (!free.empty()) ++withFree;

            if (g.valid) {
                // A valid record reports its usage exactly, and offers the tail
                // whenever it may.
                u128 used = 0;
                uint64_t last = 0;
                for (const Extent& e : ext) {
                    // Usage counts the extent on every drive of the array, whatever the RAID
                    // level: 100 blocks on three drives add 300.
                    used += u128{dc} * (e.end - e.start);
                    last = std::max(last, e.end);
                }
                EXPECT_EQ(u128{info.usedCapacity()}, used);
                // The tail is demanded only while raw capacity is left and fewer than 16 volumes
                // lie on the array.
                const bool mayOffer = used < u128{info.rawCapacity()} && volumes < 16;
                if (mayOffer && free.size() < 32 && last < arr->driveSize) {
                    ASSERT_FALSE(free.empty());
                    // The tail runs from the highest extent end to the end of the drive. With a
                    // drive size of 10000 and a last end of 7000 it is 7000+3000.
                    EXPECT_EQ(free.back(), (Seg{last, arr->driveSize - last}));
                }
            }
        }
    }
    // The generator reaches both kinds of answer.
    EXPECT_GT(answered, 600u);
    // Guards against a pass in which nothing was tested: the segment checks do nothing when the
    // library never offers free space.
    EXPECT_GT(withFree, 200u);
}

}  // namespace
}  // namespace qxcfg
