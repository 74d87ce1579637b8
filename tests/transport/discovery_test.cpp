// Controller discovery through the initialise command.
#include "registry/system.h"
#include "transport/discovery.h"
#include "support/library_fixture.h"

using namespace qxtest;
using qx::sim::Fault;

namespace {

class DiscoveryTest : public LibraryTest {
protected:
    std::vector<uint32_t> Listed() const {
        std::vector<uint32_t> ids;
        for (uint16_t i = 0; i < list_.count; ++i) ids.push_back(list_.ctrlId[i]);
        return ids;
    }
    // Port of a listed controller, as the table knows it.
    uint32_t PortOf(uint32_t ctrlId) {
        qx::CQXCtrl* c = qx::CQXSystem_GetCtrl(&qx::g_system, ctrlId);
        return c ? c->portNumber : 0xFFFF;
    }
};

TEST_F(DiscoveryTest, SortedByPciBusNumbersFollowPorts) {
    sim_->AddHardwareRaid(0).Pci(5, 0, 0);
    sim_->AddHardwareRaid(1).Pci(3, 0, 0);
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(Listed(), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(PortOf(0), 0u);
    EXPECT_EQ(PortOf(1), 1u);
}

TEST_F(DiscoveryTest, EqualKeysAreNotKeptInOrder) {
    // (bus 2, key 1), (bus 2, key 1), (bus 1): exchange sort gives 2, 1, 0.
    sim_->AddHardwareRaid(0).Pci(2, 0, 0).SortKey(1);
    sim_->AddHardwareRaid(1).Pci(2, 0, 0).SortKey(1);
    sim_->AddHardwareRaid(2).Pci(1, 0, 0);
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(Listed(), (std::vector<uint32_t>{2, 1, 0}));
}

TEST_F(DiscoveryTest, SortKeyThenDeviceThenFunction) {
    sim_->AddHardwareRaid(0).Pci(4, 3, 1).SortKey(0);
    sim_->AddHardwareRaid(1).Pci(4, 3, 0).SortKey(9);
    sim_->AddHardwareRaid(2).Pci(4, 1, 7).SortKey(9);
    sim_->AddHardwareRaid(3).Pci(4, 3, 0).SortKey(2);
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(Listed(), (std::vector<uint32_t>{2, 3, 1, 0}));
    qx::CQXCtrl* c = qx::CQXSystem_GetCtrl(&qx::g_system, 3);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->pciSortKey, 2u);
    EXPECT_EQ(qx::CQXCtrl_GetPciDevice(c), 3u);
}

TEST_F(DiscoveryTest, NumbersSkipRejectedPortsAndContinueAcrossPasses) {
    sim_->AddSoftwareRaid(0).Pci(1, 0, 0);
    sim_->AddForeignAdapter(1);
    sim_->AddHardwareRaid(2).Pci(9, 0, 0);
    sim_->SetPortOpenError(3, 2);
    sim_->AddHardwareRaid(4).Pci(8, 0, 0);
    sim_->AddHardwareRaid(5).Pci(7, 0, 0).AnswersMiniport(false);  // driver does not answer
    ASSERT_EQ(Init(), 0u);
    // Hardware pass: ports 2 and 4 get 0 and 1 (sorted by bus); software pass: port 0 gets 2.
    EXPECT_EQ(Listed(), (std::vector<uint32_t>{1, 0, 2}));
    EXPECT_EQ(PortOf(0), 2u);
    EXPECT_EQ(PortOf(1), 4u);
    EXPECT_EQ(PortOf(2), 0u);
    // Every rejected port was closed again.
    for (uint32_t port : {1u, 5u}) EXPECT_EQ(sim_->Stats(port).openHandles, 0u) << port;
    EXPECT_EQ(qx::plat::testing::LiveMutexes(), 3 + 3);  // log, registration and system locks + 3 controllers
}

TEST_F(DiscoveryTest, SoftwarePassAloneFindsNumberZero) {
    sim_->AddSoftwareRaid(6);
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(Listed(), (std::vector<uint32_t>{0}));
}

TEST_F(DiscoveryTest, ScanStopsAtThirtyTwo) {
    for (uint32_t port = 0; port < 40; ++port) sim_->AddHardwareRaid(port).Pci(port, 0, 0);
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(list_.count, 32);
    for (const auto& o : sim_->Opens()) ASSERT_LT(o.port.value_or(0), 32u) << o.name;
}

TEST_F(DiscoveryTest, AccessDeniedFailsBothPasses) {
    sim_->AddHardwareRaid(0).Pci(1, 0, 0);
    sim_->SetPortOpenError(1, 5);
    EXPECT_EQ(Init(), QX_ERR_ACCESS_DENIED);
    EXPECT_EQ(qx::g_system.m_initialized, 0u);
    // Nothing stays open, and once the access is granted a new initialise works.
    EXPECT_EQ(sim_->Stats(0).openHandles, 0u);
    sim_->SetPortOpenError(1, 0);
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(Listed(), (std::vector<uint32_t>{0}));
}

TEST_F(DiscoveryTest, AccessDeniedOnOnePassKeepsTheOther) {
    sim_->AddHardwareRaid(0).Pci(1, 0, 0);
    sim_->AddSoftwareRaid(1).Pci(2, 0, 0);
    sim_->FailNextOpens(1, 5, 1);  // the hardware pass is denied after registering port 0
    ASSERT_EQ(Init(), 0u);
    // Port 0 stays registered from the aborted pass and is listed; the
    // software pass hands out the next number instead of reusing 0.
    EXPECT_EQ(Listed(), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(PortOf(0), 0u);
    EXPECT_EQ(PortOf(1), 1u);
    EXPECT_EQ(sim_->Stats(0).openHandles, 1u);
    EXPECT_EQ(sim_->Stats(1).openHandles, 1u);
}

TEST_F(DiscoveryTest, ClassComesFromTheLastMatchingEntry) {
    qx::sim::Bus bus;
    bus.entries = {qx::sim::InquiryEntry::At(1, 0x40), qx::sim::InquiryEntry::At(0, 2),
                   qx::sim::InquiryEntry::At(3, 3)};
    sim_->AddHardwareRaid(0).Buses({bus});
    qx::sim::Bus hw;
    hw.entries = {qx::sim::InquiryEntry::At(3, 3), qx::sim::InquiryEntry::At(1, 0xFE)};
    sim_->AddHardwareRaid(1).Buses({qx::sim::Bus{}, hw});
    ASSERT_EQ(Init(), 0u);
    // Port 1 is hardware RAID (number 0), port 0 software RAID (number 1).
    EXPECT_EQ(PortOf(0), 1u);
    EXPECT_EQ(PortOf(1), 0u);
}

TEST_F(DiscoveryTest, CapabilityFlagsAndDefaultsOfTheControllerInformation) {
    auto& c = sim_->AddHardwareRaid(0).Pci(1, 0, 0);
    c.Firmware().SetExtMailboxSupport(true).SetExtLdAllowedOps(false).SetVolumesPerArray(0);
    auto& d = sim_->AddHardwareRaid(1).Pci(2, 0, 0);
    d.Firmware().SetExtMailboxSupport(false).SetExtLdAllowedOps(true).SetVolumesPerArray(8);
    ASSERT_EQ(Init(), 0u);
    qx::CQXCtrl* c0 = qx::CQXSystem_GetCtrl(&qx::g_system, 0);
    qx::CQXCtrl* c1 = qx::CQXSystem_GetCtrl(&qx::g_system, 1);
    EXPECT_EQ(c0->extMboxSupport, 1u);
    EXPECT_EQ(c0->supportExtLDAllowedOps, 0u);
    EXPECT_EQ(c1->extMboxSupport, 0u);
    EXPECT_EQ(c1->supportExtLDAllowedOps, 1u);

    std::vector<uint8_t> info(2488, 0xCC);
    ASSERT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, 0, info.data(), 2488)), 0u);
    EXPECT_EQ(Le32(info, 1888), 0x00220201u);
    EXPECT_EQ(Le16(info, 1892), 0x0203u);
    EXPECT_EQ(Le32(info, 1896), 0x01040203u);
    EXPECT_EQ(Le32(info, 1900), 0x10061006u);
    EXPECT_EQ(Le32(info, 1920), 0x00550100u);
    EXPECT_EQ(Le32(info, 1924), 0x02000055u);
    EXPECT_EQ(info[1928], 0x10);
    ASSERT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, 1, info.data(), 2488)), 0u);
    EXPECT_EQ(info[1928], 8);
    EXPECT_EQ(Le32(info, 1888), 0u);
}

TEST_F(DiscoveryTest, ControllerInformationHonoursTheCallersSize) {
    sim_->AddHardwareRaid(0).Pci(1, 0, 0).Firmware().SetU8(10, 0x77);
    ASSERT_EQ(Init(), 0u);
    std::vector<uint8_t> small(100, 0xCC);
    ASSERT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, 0, small.data(), 16)), 0u);
    EXPECT_EQ(small[10], 0x77);
    for (size_t i = 16; i < small.size(); ++i) ASSERT_EQ(small[i], 0xCC) << i;
    std::vector<uint8_t> big(3000, 0xCC);
    ASSERT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, 0, big.data(), 3000)), 0u);
    for (size_t i = 2488; i < big.size(); ++i) ASSERT_EQ(big[i], 0) << i;  // zeroed, not beyond
    EXPECT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, 0, nullptr, 16)), QX_ERR_NULL_DATA_PTR);
}

TEST_F(DiscoveryTest, PciInformation) {
    std::vector<uint8_t> rec(112);
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i);
    sim_->AddHardwareRaid(0).Pci(1, 0, 0).PciInfo(rec);
    ASSERT_EQ(Init(), 0u);
    std::vector<uint8_t> out(200, 0xCC);
    EXPECT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_PCI_INFO, 0, out.data(), 111)), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(out[0], 0xCC);
    EXPECT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_PCI_INFO, 0, nullptr, 112)), QX_ERR_NULL_DATA_PTR);
    ASSERT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_PCI_INFO, 0, out.data(), 150)), 0u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 112), rec);
    for (size_t i = 112; i < 150; ++i) EXPECT_EQ(out[i], 0) << i;
    EXPECT_EQ(out[150], 0xCC);
    EXPECT_EQ(qx::CQXSystem_GetCtrl(&qx::g_system, 0)->pciSortKey, Le32(rec, 80));
}

TEST_F(DiscoveryTest, ControllerListCommand) {
    sim_->AddHardwareRaid(0).Pci(1, 0, 0);
    sim_->AddHardwareRaid(1).Pci(0, 0, 0);
    ASSERT_EQ(Init(), 0u);
    QX_CTRL_LIST l;
    std::memset(&l, 0xCC, sizeof l);
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_CTRL_LIST, 0, &l, 259)), QX_ERR_INCORRECT_DATA_SIZE);
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_CTRL_LIST, 0, nullptr, 260)), QX_ERR_NULL_DATA_PTR);
    ASSERT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_CTRL_LIST, 0, &l, 260)), 0u);
    // The table order, not the sorted list order.
    EXPECT_EQ(l.count, 2);
    EXPECT_EQ(l.ctrlId[0], 1u);
    EXPECT_EQ(l.ctrlId[1], 0u);
    EXPECT_EQ(l.ctrlId[2], 0u);
}

TEST(InquiryWalk, HostileAdapterBusInformation) {
    // Built by hand: bus count at 0, 8-byte bus records from 4 (units, initiator,
    // 2 pad, u32 first-entry offset), entries {path, target, lun, claimed,
    // u32 length, u32 next offset}.
    auto entry = [](std::vector<uint8_t>& b, size_t at, uint8_t path, uint8_t target, uint32_t next) {
        if (b.size() < at + 12) b.resize(at + 12);
        b[at] = path;
        b[at + 1] = target;
        b[at + 8] = static_cast<uint8_t>(next);
        b[at + 9] = static_cast<uint8_t>(next >> 8);
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t expected;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> b(16);
        b[0] = 1; b[4] = 200; b[8] = 16;
        entry(b, 16, 1, 0x40, 16);  // points at itself
        cases.push_back({"self loop", b, qx::kClassHardwareRaid});
    }
    {
        std::vector<uint8_t> b(16);
        b[0] = 1; b[4] = 2; b[8] = 16;
        entry(b, 16, 3, 3, 5000);   // next beyond the answer
        cases.push_back({"next out of range", b, qx::kClassSoftwareRaid});
    }
    {
        std::vector<uint8_t> b(12);
        b[0] = 255; b[4] = 1; b[8] = 0xF0; b[9] = 0xFF; b[10] = 0xFF; b[11] = 0xFF;
        cases.push_back({"huge first offset, too many buses", b, qx::kClassNone});
    }
    {
        std::vector<uint8_t> b(40);
        b[0] = 2;
        b[4] = 1; b[8] = 20;
        b[12] = 1; b[16] = 28;
        entry(b, 20, 1, 0xFE, 0);
        entry(b, 28, 3, 3, 0);
        cases.push_back({"two buses, last match wins", b, qx::kClassSoftwareRaid});
    }
    {
        std::vector<uint8_t> b(30);
        b[0] = 1; b[4] = 1; b[8] = 20;  // entry header cut short by the answer
        b[20] = 1; b[21] = 0x40;
        cases.push_back({"truncated entry", b, qx::kClassNone});
    }
    cases.push_back({"empty answer", {}, qx::kClassNone});
    for (const auto& c : cases) {
        // Exactly sized copies so the sanitizers catch any read past the end.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size() + 1]);
        if (!c.bytes.empty()) std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(qx::QX_ClassifyInquiryData(exact.get(), c.bytes.size()), c.expected) << c.what;
    }
}

TEST_F(DiscoveryTest, NativeArchitectureFlag) {
    sim_->AddHardwareRaid(0);
    for (uint16_t arch : {uint16_t{9}, uint16_t{6}, uint16_t{12}, uint16_t{0}}) {
        qx::QX_ResetLibraryStateForTests();
        qx::plat::testing::SetNativeArchitecture(arch);
        ASSERT_EQ(Init(), 0u);
        EXPECT_EQ(qx::g_system.m_native64, (arch == 9 || arch == 6) ? 1 : 0) << arch;
    }
}

TEST_F(DiscoveryTest, VerificationFailureKeepsTheController) {
    sim_->AddHardwareRaid(0).Pci(1, 0, 0).Firmware().SetExtMailboxSupport(true);
    sim_->InjectFault(0, Fault::FirmwareStatus(0x2C).ForOpcode(0x01010000));
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(list_.count, 1);
    EXPECT_EQ(qx::CQXSystem_GetCtrl(&qx::g_system, 0)->extMboxSupport, 0u);
}

}  // namespace

namespace {

TEST_F(DiscoveryTest, AllocationFailuresOfTheInformationCommands) {
    sim_->AddHardwareRaid(0).Pci(1, 0, 0);
    ASSERT_EQ(Init(), 0u);
    struct {
        uint8_t cmd;
        size_t failSize;
        uint32_t bufSize;
    } const cases[] = {
        {QX_CTRL_GET_INFO, 2488, 2488},        // the scratch copy of the controller information
        {QX_CTRL_GET_INFO, 188 + 2488, 2488},  // the IOCTL buffer
        {QX_CTRL_GET_PCI_INFO, 112, 112},
        {QX_CTRL_GET_DRIVER_INFO, 188 + 112, 112},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(c.bufSize, 0xCC);
        const int64_t live = qx::plat::testing::LiveAllocations();
        qx::plat::testing::FailAllocOfSize(c.failSize, 1);
        EXPECT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, c.cmd, 0, buf.data(), c.bufSize)), QX_ERR_MEMORY_ALLOC_FAILED)
            << int(c.cmd) << " / " << c.failSize;
        EXPECT_EQ(qx::plat::testing::LiveAllocations(), live);
        qx::plat::testing::ResetAllocFaults();
    }
}

}  // namespace

namespace {

namespace pt = qx::plat::testing;

// Out of memory while discovering: initialise fails as a whole, with nothing
// left registered or open, instead of reporting a table that lacks a
// controller, renumbers the rest or keeps one without its capabilities.
class DiscoveryOutOfMemory : public DiscoveryTest {
protected:
    // Two hardware-RAID controllers listed in reverse port order, and a
    // software-RAID one, each with capabilities and a sort key.
    void Build() {
        sim_->Reset();
        for (uint32_t port : {0u, 1u}) {
            auto& fw = sim_->AddHardwareRaid(port).Pci(9 - port, 0, 0).SortKey(40 + port).Firmware();
            fw.SetExtMailboxSupport(true).SetExtLdAllowedOps(true);
        }
        sim_->AddSoftwareRaid(2).Pci(1, 0, 0).SortKey(77);
    }
    void Restart() {
        qx::QX_ResetLibraryStateForTests();
        pt::ResetAll();
        pt::SetVirtualTime(true);
        Build();
    }
    uint32_t OpenPortHandles() {
        uint32_t n = 0;
        for (uint32_t port : {0u, 1u, 2u}) n += sim_->Stats(port).openHandles;
        return n;
    }
    // The whole table as a complete discovery leaves it.
    void ExpectCompleteTable() {
        ASSERT_EQ(list_.count, 3);
        EXPECT_EQ(Listed(), (std::vector<uint32_t>{1, 0, 2}));
        for (uint32_t id = 0; id < 3; ++id) {
            SCOPED_TRACE(id);
            qx::CQXCtrl* c = qx::CQXSystem_GetCtrl(&qx::g_system, id);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->portNumber, id);
            EXPECT_EQ(c->pciSortKey, id < 2 ? 40 + id : 77u);
            EXPECT_EQ(c->extMboxSupport, id < 2 ? 1u : 0u);
            EXPECT_EQ(c->supportExtLDAllowedOps, id < 2 ? 1u : 0u);
        }
    }
    void ExpectNothingRegistered(int64_t liveBefore) {
        EXPECT_EQ(qx::g_system.m_count, 0u);
        EXPECT_EQ(qx::g_system.m_initialized, 0u);
        EXPECT_EQ(list_.count, 0);
        EXPECT_EQ(OpenPortHandles(), 0u);
        EXPECT_EQ(pt::LiveAllocations(), liveBefore);
        QX_CTRL_LIST l{};
        EXPECT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, 0, &l, sizeof l)), QX_ERR_LIB_NOT_READY);
    }
};

TEST_F(DiscoveryOutOfMemory, EachDiscoveryBufferFailsInitialise) {
    struct {
        const char* buffer;
        size_t size;
    } const cases[] = {
        {"driver controller id request", 188 + 4},
        {"adapter bus information", 20480},
        {"controller information copy", 2488},
        {"controller information request", 188 + 2488},
        {"PCI information request", 188 + 112},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer);
        Restart();
        const int64_t live = pt::LiveAllocations();
        pt::FailAllocOfSize(c.size, 1);
        EXPECT_EQ(Init(), QX_ERR_MEMORY_ALLOC_FAILED);
        ExpectNothingRegistered(live);
        pt::ResetAllocFaults();
        ASSERT_EQ(Init(), 0u) << "the next initialise works";
        ExpectCompleteTable();
    }
}

// Every allocation of start-up in turn, in either pass and on any port.
// Failing one either fails initialise cleanly or, for the version banner
// written after discovery (whose reads only feed log lines), changes nothing.
TEST_F(DiscoveryOutOfMemory, SweepOverEveryAllocationOfStartUp) {
    Restart();
    ASSERT_EQ(Init(), 0u);
    const uint64_t calls = pt::AllocCalls();
    ASSERT_GT(calls, 10u);
    uint64_t failed = 0;
    for (uint64_t nth = 1; nth <= calls; ++nth) {
        SCOPED_TRACE(nth);
        Restart();
        const int64_t live = pt::LiveAllocations();
        pt::FailAllocNth(nth);
        const uint32_t rv = Init();
        if (rv == 0) {
            ExpectCompleteTable();
        } else {
            ASSERT_EQ(rv, QX_ERR_MEMORY_ALLOC_FAILED);
            ++failed;
            ExpectNothingRegistered(live);
            ASSERT_EQ(Init(), 0u) << "the next initialise works";
            ExpectCompleteTable();
        }
    }
    EXPECT_GT(failed, 10u) << "the discovery buffers fail initialise";
}

}  // namespace
