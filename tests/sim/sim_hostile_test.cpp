// What a fuzzer needs from the simulator: bus information as raw bytes, a
// driver-level answer chosen per call, and a controller's state saved and
// restored cheaply.
#include "registry/system.h"
#include "support/library_fixture.h"

using namespace qxtest;

namespace {

class SimHostile : public LibraryTest {};

void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Bus count at 0, 8-byte bus records from 4 (unit count, initiator, u32 offset
// of the first entry), entries {path, target, lun, claimed, u32 length, u32
// next offset}.
TEST_F(SimHostile, RawBusInformationIsAnsweredAsGiven) {
    // Three buses announced, one record present; its chain names five
    // entries: one that matches, then an entry pointing at itself, then an
    // offset past the data.
    std::vector<uint8_t> raw(64, 0);
    raw[0] = 3;
    raw[4] = 5;
    Put32(raw, 8, 16);
    raw[16] = 1;     // path 1
    raw[17] = 0x40;  // target 0x40: hardware RAID
    Put32(raw, 24, 32);
    raw[32] = 2;
    Put32(raw, 40, 32);  // points at itself
    auto& c = sim_->AddHardwareRaid(0);
    c.RawBusInfo(raw);
    EXPECT_EQ(c.AdapterBusInfo(), raw);
    auto& other = sim_->AddHardwareRaid(1);
    std::vector<uint8_t> junk(12, 0xFF);  // 255 buses in 12 bytes
    other.RawBusInfo(junk);
    sim_->AddHardwareRaid(2).RawBusInfo(std::vector<uint8_t>{});  // answered as nothing at all
    ASSERT_EQ(Init(), 0u);
    ASSERT_EQ(list_.count, 1);
    EXPECT_EQ(qx::CQXSystem_GetCtrl(&qx::g_system, 0)->portNumber, 0u);

    // Cleared, the bus information is built from the buses again.
    c.RawBusInfo(std::nullopt);
    EXPECT_NE(c.AdapterBusInfo(), raw);
}

TEST_F(SimHostile, DriverRequestsAnsweredPerCall) {
    int calls = 0;
    sim_->AddHardwareRaid(0).OnDriver(0xF0020300, [&](qx::sim::DcmdCall& call) {
        ++calls;
        if (call.data.size() < 4) return qx::sim::DcmdResult{0x03, 0};
        // bus 0x20 + call number, device 1, function 2
        const uint32_t loc = ((0x20u + calls) << 8) | (2u << 5) | 1u;
        for (int i = 0; i < 4; ++i) call.data[i] = static_cast<uint8_t>(loc >> (8 * i));
        return qx::sim::DcmdResult{0, 4};
    });
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(calls, 2) << "each discovery pass asks once";
    ASSERT_EQ(list_.count, 1);
    const qx::CQXCtrl* c = qx::CQXSystem_GetCtrl(&qx::g_system, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->pciLocation, ((0x21u) << 8) | (2u << 5) | 1u) << "the hardware pass's answer";

    // Removed, the driver's own record answers again.
    qx::QX_ResetLibraryStateForTests();
    sim_->At(0)->OnDriver(0xF0020300, nullptr).Pci(3, 0, 0);
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(qx::CQXSystem_GetCtrl(&qx::g_system, 0)->pciLocation, 3u << 8);
    EXPECT_EQ(calls, 2);
}

TEST_F(SimHostile, SavedStateRestoresEverythingAnsweredFrom) {
    auto& c = sim_->AddHardwareRaid(0).Pci(4, 0, 0).SortKey(9);
    c.Firmware().SetProductName("before").SetExtMailboxSupport(true);
    const auto saved = c.Save();
    const auto info = c.CtrlInfoSnapshot();
    const auto bus = c.AdapterBusInfo();

    c.Edit([](qx::sim::FirmwareState& fw) { fw.SetProductName("after").SetExtMailboxSupport(false); });
    c.Pci(7, 1, 1).SortKey(1).RawBusInfo(std::vector<uint8_t>(4, 0)).InquiryError(31);
    ASSERT_NE(c.CtrlInfoSnapshot(), info);

    c.Restore(saved);
    EXPECT_EQ(c.CtrlInfoSnapshot(), info);
    EXPECT_EQ(c.AdapterBusInfo(), bus);
    EXPECT_EQ(c.PciLocationValue(), 4u << 8);
    ASSERT_EQ(Init(), 0u) << "the inquiry error is gone too";
    ASSERT_EQ(list_.count, 1);
    EXPECT_EQ(qx::CQXSystem_GetCtrl(&qx::g_system, 0)->pciSortKey, 9u);
    EXPECT_EQ(qx::CQXSystem_GetCtrl(&qx::g_system, 0)->extMboxSupport, 1u);
}

}  // namespace
