// Adapter bus information, walked by a reader written here from the
// published layout, bounds-checked at every step.
#include "sim_test_util.h"

namespace {

using namespace simtest;
using qx::sim::Bus;
using qx::sim::InquiryEntry;

struct Walked {
    int bus;
    uint8_t path, target, lun, claimed;
    uint32_t inquiryLength;
    uint32_t offset;
    std::vector<uint8_t> inquiry;
};

// Returns false (with a message) on anything that points outside `n` bytes.
bool Walk(const std::vector<uint8_t>& b, uint32_t n, std::vector<Walked>* out, std::string* why) {
    // The comma operator stores the message and then yields false, in each early return here. n is
    // the length the driver reported, which may be less than the buffer's size.
    if (n < 4 || n > b.size()) return *why = "no room for the bus count", false;
    uint32_t buses = b[0];
    if (4 + 8 * buses > n) return *why = "bus table past the end", false;
    for (uint32_t i = 0; i < buses; ++i) {
        size_t rec = 4 + 8 * i;
        uint32_t lus = b[rec];
        uint32_t off = Rd32(b, rec + 4);
        for (uint32_t k = 0; k < lus; ++k) {
            if (off == 0) return *why = "chain ends before the unit count", false;
            if (off % 8 != 0) return *why = "entry not 8-byte aligned", false;
            // Widened to 64 bits so the sum cannot wrap: an offset of 0xFFFFFFF8 plus 12 would
            // come to 4 in 32 bits and pass.
            if (uint64_t(off) + 12 > n) return *why = "entry header past the end", false;
            uint32_t len = Rd32(b, off + 4);
            if (uint64_t(off) + 12 + len > n) return *why = "inquiry bytes past the end", false;
            Walked w{int(i), b[off], b[off + 1], b[off + 2], b[off + 3], len, off,
                     std::vector<uint8_t>(b.begin() + off + 12, b.begin() + off + 12 + len)};
            out->push_back(w);
            uint32_t next = Rd32(b, off + 8);
            // The unit count and the chain have to agree in both directions: a chain that is too
            // long fails here, one that is too short fails on the zero offset in the next round.
            if (k + 1 == lus && next != 0) return *why = "last entry does not end the chain", false;
            // Offsets must grow, so an entry that points at itself or back is refused.
            if (next != 0 && next <= off) return *why = "chain goes backwards", false;
            off = next;
        }
        if (lus == 0 && off != 0) return *why = "empty bus with an entry offset", false;
    }
    return true;
}

// -1 none, 0 hardware RAID, 1 software RAID; the last matching entry wins.
int Classify(const std::vector<Walked>& entries) {
    int cls = -1;
    for (const auto& e : entries) {
        // There is no early exit: a later match overwrites an earlier one, so path 1 target 0x40
        // followed by path 3 target 3 ends as 1.
        if (e.path == 1 && (e.target == 0x40 || e.target == 0xFE)) cls = 0;
        if (e.path == 3 && e.target == 3) cls = 1;
    }
    return cls;
}

class SimInquiry : public SimFixture {
protected:
    std::vector<uint8_t> Query(uint32_t port, uint32_t size, bool* ok, uint32_t* returned, uint32_t* err) {
        auto h = OpenPort(port);
        EXPECT_NE(h, nullptr);
        // The 0xCC fill lets callers see which bytes the driver left alone, both past the returned
        // length and after a failed call.
        std::vector<uint8_t> b(size, 0xCC);
        *ok = qx::plat::DeviceIoControl(h, 0x4100C, nullptr, 0, b.data(), size, returned);
        *err = *ok ? 0 : qx::plat::LastError();
        return b;
    }
};

TEST_F(SimInquiry, ClassesOfAdapters) {
    sys->AddHardwareRaid(0);
    sys->AddHardwareRaid(1, 0xFE);
    sys->AddSoftwareRaid(2);
    sys->AddForeignAdapter(3);
    // Both kinds on one adapter: the later entry decides.
    sys->AddHardwareRaid(4).Buses({Bus{7, {InquiryEntry::At(0, 0)}},
                                   Bus{7, {InquiryEntry::At(1, 0x40), InquiryEntry::At(1, 0x41, 1)}},
                                   Bus{},
                                   Bus{6, {InquiryEntry::At(3, 3)}}});
    // The reverse of port 4: the software entry comes first, so the hardware entry on the next bus
    // decides.
    sys->AddSoftwareRaid(5).Buses({Bus{7, {InquiryEntry::At(3, 3)}}, Bus{7, {InquiryEntry::At(1, 0xFE)}}});
    // No buses is still a valid answer, a count of zero, and leaves the class at -1.
    sys->AddHardwareRaid(6).Buses({});
    struct Case {
        uint32_t port;
        int cls;
        size_t entries;
    } cases[] = {{0, 0, 1}, {1, 0, 1}, {2, 1, 1}, {3, -1, 2}, {4, 1, 4}, {5, 0, 2}, {6, -1, 0}};
    for (const auto& c : cases) {
        bool ok = false;
        uint32_t ret = 0, err = 0;
        auto b = Query(c.port, 20480, &ok, &ret, &err);
        ASSERT_TRUE(ok) << c.port << " err " << err;
        std::vector<Walked> w;
        std::string why;
        ASSERT_TRUE(Walk(b, ret, &w, &why)) << "port " << c.port << ": " << why;
        EXPECT_EQ(w.size(), c.entries) << c.port;
        EXPECT_EQ(Classify(w), c.cls) << c.port;
        for (const auto& e : w) {
            EXPECT_EQ(e.inquiryLength, 36u);
            // The additional length counts the bytes after byte 4: 36 - 5 = 31.
            EXPECT_EQ(e.inquiry[4], 31);  // standard inquiry additional length
        }
    }
}

TEST_F(SimInquiry, LayoutDetails) {
    InquiryEntry odd = InquiryEntry::At(0, 2, 5);
    odd.claimed = true;
    odd.inquiry = std::vector<uint8_t>(13, 0x11);  // forces padding before the next entry
    sys->AddHardwareRaid(0).Buses({Bus{9, {odd, InquiryEntry::At(0, 3)}}, Bus{7, {}}, Bus{7, {InquiryEntry::At(2, 0x40)}}});
    bool ok = false;
    uint32_t ret = 0, err = 0;
    auto b = Query(0, 4096, &ok, &ret, &err);
    ASSERT_TRUE(ok);
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[4], 2);     // bus 0: two units
    EXPECT_EQ(b[5], 9);     // initiator id
    // Bus records are 8 bytes each from offset 4, so bus 1 starts at 12 with its entry offset at
    // 16, and bus 2 starts at 20.
    EXPECT_EQ(b[12], 0);    // bus 1 empty
    EXPECT_EQ(Rd32(b, 16), 0u);
    EXPECT_EQ(b[20], 1);
    uint32_t first = Rd32(b, 8);
    EXPECT_EQ(first, 32u);  // 4 + 3 x 8 = 28, aligned to 32
    std::vector<Walked> w;
    std::string why;
    ASSERT_TRUE(Walk(b, ret, &w, &why)) << why;
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].lun, 5);
    EXPECT_EQ(w[0].claimed, 1);
    EXPECT_EQ(w[0].inquiryLength, 13u);
    EXPECT_EQ(w[0].inquiry, std::vector<uint8_t>(13, 0x11));
    EXPECT_EQ(w[1].offset, 32u + 32u);  // 12 + 13 = 25, padded to 32
    EXPECT_EQ(w[2].bus, 2);
    EXPECT_EQ(w[2].path, 2);
    EXPECT_EQ(Classify(w), -1);  // target 0x40 on path 2 is not ours
    // The two plain entries take 12 + 36 = 48 bytes and need no padding, so the answer ends at
    // 160.
    EXPECT_EQ(ret, 32u + 32u + 48u + 48u);
    EXPECT_EQ(b[ret], 0xCC);  // nothing written past what was returned
}

TEST_F(SimInquiry, SmallBufferAndInquiryErrorFailTheCall) {
    sys->AddHardwareRaid(0);
    sys->AddHardwareRaid(1).InquiryError(1117);
    bool ok = true;
    uint32_t ret = 0, err = 0;
    auto full = Query(0, 20480, &ok, &ret, &err);
    ASSERT_TRUE(ok);
    uint32_t need = ret;
    // One byte short of the size just learned has to fail whole: error 122, insufficient buffer,
    // and nothing written, not a truncated answer.
    auto b = Query(0, need - 1, &ok, &ret, &err);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, 122u);
    EXPECT_EQ(b, std::vector<uint8_t>(need - 1, 0xCC));
    Query(0, need, &ok, &ret, &err);
    EXPECT_TRUE(ok);
    Query(1, 20480, &ok, &ret, &err);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, 1117u);
    // The full, the short and the exact query on port 0 count, so a refused call is counted too;
    // the one on port 1 is not.
    EXPECT_EQ(sys->Stats(0).inquiryCalls, 3u);
}

}  // namespace
