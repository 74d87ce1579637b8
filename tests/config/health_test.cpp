// Controller and system health when something cannot be read: each query
// failing (refused by the firmware, or no memory for it), and a controller
// early in the table failing while the later ones answer. What could be read
// must still be there, what could not must read 0, and the answer must say
// so. Records are read at the offsets of the health record's table.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quorix/quorix.h"
#include "qxplat/testing.h"
#include "qxsim/system.h"
#include "support/library_fixture.h"

namespace {

namespace pt = qx::plat::testing;
using qx::sim::Drive;
using qx::sim::Enclosure;
using qx::sim::Fault;
using qx::sim::Population;
using qx::sim::Volume;

constexpr size_t kCtrlHealth = 2070, kSystemHealth = 132484;
constexpr uint32_t kOpCtrlInfo = 0x01010000, kOpBattery = 0x05010000, kOpEnclList = 0x09010000;
constexpr uint8_t kFanType = 3;

// Bytes of the record: the controller-information counters (0..13 and 2068),
// the enclosure blocks with their count (14..2063), the battery (2064..2067).
struct Part {
    size_t from, to;
};
constexpr Part kCounters[] = {{0, 14}, {2068, 2070}};
constexpr Part kEnclosures[] = {{14, 2064}};
constexpr Part kBatteryPresent[] = {{2064, 2066}};
constexpr Part kBatteryStatus[] = {{2066, 2068}};

uint16_t U16(const std::vector<uint8_t>& b, size_t off) { return static_cast<uint16_t>(b[off] | b[off + 1] << 8); }

template <size_t N>
bool Same(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const Part (&parts)[N]) {
    for (const Part& p : parts)
        if (!std::equal(a.begin() + long(p.from), a.begin() + long(p.to), b.begin() + long(p.from))) return false;
    return true;
}
template <size_t N>
bool Zero(const std::vector<uint8_t>& a, const Part (&parts)[N]) {
    for (const Part& p : parts)
        if (std::any_of(a.begin() + long(p.from), a.begin() + long(p.to), [](uint8_t v) { return v != 0; }))
            return false;
    return true;
}

// Drives, volumes (one degraded), a battery asking to be replaced and two
// enclosures, one with a critical fan: every part of the record non-zero.
void Populate(qx::sim::Controller& c, uint16_t firstDrive) {
    Population& p = c.Firmware().Model();
    Enclosure a;
    a.deviceId = 40;
    a.vendor = "QXSIM";
    a.slots = 4;
    a.ses.status[{kFanType, 1}] = 2;
    p.enclosures.push_back(a);
    Enclosure b;
    b.deviceId = 41;
    b.vendor = "QXSIM";
    b.slots = 2;
    b.powerSupplies = 1;
    b.fans = 2;
    p.enclosures.push_back(b);
    for (uint16_t i = 0; i < 4; ++i) {
        Drive d;
        d.deviceId = static_cast<uint16_t>(firstDrive + i);
        d.rawSize = 1u << 30;
        d.vendor = "QXSIM";
        d.state = i == 3 ? QX_PD_STATE_FAILED : QX_PD_STATE_ONLINE;
        d.enclDeviceId = 40;
        d.slot = static_cast<uint8_t>(i);
        p.drives.push_back(d);
    }
    Volume v0;
    v0.targetId = 0;
    v0.raidLevel = 1;
    v0.drives = {firstDrive, static_cast<uint16_t>(firstDrive + 1)};
    p.volumes.push_back(v0);
    Volume v1;
    v1.targetId = 1;
    v1.raidLevel = 1;
    v1.drives = {static_cast<uint16_t>(firstDrive + 2), static_cast<uint16_t>(firstDrive + 3)};
    p.volumes.push_back(v1);
    p.battery.present = true;
    p.battery.status = 1u << QX_BBU_STATUS_REPLACE_BIT;
    p.Place();
}

class HealthFailures : public qxtest::LibraryTest {
protected:
    // Two hardware-RAID controllers, port 0 first in PCI order.
    void Start() {
        Populate(sim_->AddHardwareRaid(0).Pci(1, 0, 0), 10);
        Populate(sim_->AddHardwareRaid(1).Pci(2, 0, 0), 20);
        sim_->At(1)->Firmware().Model().battery.status = 1u << QX_BBU_STATUS_CHARGING_BIT;
        EnableFullLog();
        ASSERT_EQ(Init(0, 0), 0u);
        ASSERT_EQ(list_.count, 2u);
        // Undisturbed answers, to compare with.
        ASSERT_EQ(CtrlHealth(0, good_), 0u);
        ASSERT_EQ(SystemHealth(goodSystem_), 0u);
        // Every part of the record carries something, so a part left 0 shows.
        ASSERT_FALSE(Zero(good_, kCounters));
        ASSERT_EQ(U16(good_, 14), 2);
        ASSERT_EQ(U16(good_, 2064), 1);
        ASSERT_EQ(U16(good_, 2066), 1u << QX_BBU_STATUS_REPLACE_BIT);
        sim_->ClearFrames();
    }
    uint32_t CtrlHealth(size_t index, std::vector<uint8_t>& out) {
        out.assign(kCtrlHealth, 0xEE);
        QX_CMD_PACKET p =
            qxtest::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_HEALTH, list_.ctrlId[index], out.data(), kCtrlHealth);
        return ProcessLibCommand(&p);
    }
    uint32_t SystemHealth(std::vector<uint8_t>& out) {
        out.assign(kSystemHealth, 0xEE);
        QX_CMD_PACKET p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_HEALTH, 0, out.data(), kSystemHealth);
        return ProcessLibCommand(&p);
    }
    static std::vector<uint8_t> Record(const std::vector<uint8_t>& system, size_t i) {
        const auto at = system.begin() + long(4 + kCtrlHealth * i);
        return {at, at + long(kCtrlHealth)};
    }
    std::vector<uint8_t> good_, goodSystem_;
};

// ---- One controller, each query failing ----------------------------------------------------

struct QueryRow {
    std::string name;
    std::function<void(qx::sim::System&)> fail;
    uint32_t status;
    bool countersRead, batteryPresentRead, batteryStatusRead, enclosuresRead;
    std::string logLine;
};
void PrintTo(const QueryRow& r, std::ostream* os) { *os << r.name; }

std::function<void(qx::sim::System&)> Refuse(uint32_t opcode) {
    return [=](qx::sim::System& s) { s.InjectFault(0, Fault::FirmwareStatus(0x03).ForOpcode(opcode)); };
}
// The first working buffer of exactly `size` bytes cannot be had. Sizes:
// the 188 fixed bytes of a firmware command's IOCTL buffer plus its data.
std::function<void(qx::sim::System&)> NoMemoryFor(size_t size) {
    return [=](qx::sim::System&) { pt::FailAllocOfSize(size, 1); };
}

std::vector<QueryRow> QueryRows() {
    return {
        {"controller_information_refused", Refuse(kOpCtrlInfo), 0x03, false, false, false, true,
         "GetCtrlHealthFunc: QX_GetCtrlInfoFunc failed, rval 0x3"},
        {"controller_information_no_memory", NoMemoryFor(188 + 2488), 0x8015, false, false, false, true,
         "GetCtrlHealthFunc: QX_GetCtrlInfoFunc failed, rval 0x8015"},
        {"controller_information_buffer_no_memory", NoMemoryFor(2488), 0x8015, false, false, false, true,
         "GetCtrlHealthFunc: [pCtrlInfo] Memory alloc failed"},
        {"battery_refused", Refuse(kOpBattery), 0x03, true, true, false, true,
         "GetCtrlHealthFunc: GetBBUStatusFunc failed, rval 0x3"},
        {"battery_no_memory", NoMemoryFor(188 + 64), 0x8015, true, true, false, true,
         "GetCtrlHealthFunc: GetBBUStatusFunc failed, rval 0x8015"},
        {"enclosure_list_refused", Refuse(kOpEnclList), 0x03, true, true, true, false,
         "GetCtrlHealthFunc: QX_GetEnclListFunc failed, rval 0x3"},
        {"enclosure_list_no_memory", NoMemoryFor(188 + 4616), 0x8015, true, true, true, false,
         "GetCtrlHealthFunc: QX_GetEnclListFunc failed, rval 0x8015"},
        {"enclosure_list_count_beyond_its_record",
         [](qx::sim::System& s) {
             std::vector<uint8_t> list(4616, 0);
             list[0] = 33;
             s.At(0)->ReadRecord(kOpEnclList, list);
         },
         0x8037, true, true, true, false, "GetCtrlHealthFunc: QX_GetEnclListFunc failed, rval 0x0"},
    };
}

class HealthQuery : public HealthFailures, public ::testing::WithParamInterface<QueryRow> {};

TEST_P(HealthQuery, FailureIsTheAnswerAndTheRestIsStillRead) {
    const QueryRow& row = GetParam();
    Start();
    row.fail(*sim_);
    std::vector<uint8_t> h;
    EXPECT_EQ(CtrlHealth(0, h), row.status);
    EXPECT_TRUE(row.countersRead ? Same(h, good_, kCounters) : Zero(h, kCounters));
    EXPECT_TRUE(row.batteryPresentRead ? Same(h, good_, kBatteryPresent) : Zero(h, kBatteryPresent));
    EXPECT_TRUE(row.batteryStatusRead ? Same(h, good_, kBatteryStatus) : Zero(h, kBatteryStatus));
    EXPECT_TRUE(row.enclosuresRead ? Same(h, good_, kEnclosures) : Zero(h, kEnclosures));
    EXPECT_EQ(CountInLog(row.logLine), 1u) << row.logLine;
    if (!row.batteryPresentRead) {
        for (const auto& f : sim_->Frames()) EXPECT_NE(f.opcode, kOpBattery) << "battery asked without knowing it is there";
    }

    EXPECT_EQ(pt::LiveAllocations(), 0);
}

INSTANTIATE_TEST_SUITE_P(Queries, HealthQuery, ::testing::ValuesIn(QueryRows()),
                         [](const ::testing::TestParamInfo<QueryRow>& i) { return i.param.name; });

// An enclosure that does not answer is reported with its counts as unknown,
// and that is a complete answer; when there is no memory to ask it, the
// same counts stand in, but the answer says that they are a stand-in.
TEST_F(HealthFailures, EnclosureStatusRefusedIsUnknownNoMemoryIsAFailure) {
    Start();
    constexpr size_t kUnknown = 2 * 5;  // counter of status code 6 in each group
    auto unknownBlock = [&](const std::vector<uint8_t>& h) {
        // Enclosure 40: 2 power supplies, 3 fans, 2 sensors, 1 controller.
        return U16(h, 16 + 0 + kUnknown) == 2 && U16(h, 16 + 16 + kUnknown) == 3 && U16(h, 16 + 32 + kUnknown) == 2 &&
               U16(h, 16 + 48 + kUnknown) == 1 && U16(h, 16 + 16) == 0;
    };
    auto secondBlockAndRest = [&](const std::vector<uint8_t>& h) {
        return std::equal(h.begin() + 16 + 64, h.end(), good_.begin() + 16 + 64) && Same(h, good_, kCounters) &&
               U16(h, 14) == 2;
    };
    std::vector<uint8_t> h;

    // The first SCSI frame (enclosure 40's configuration page) is refused.
    sim_->InjectFault(0, Fault::FirmwareStatus(0x03).ForFrameCommand(4));
    EXPECT_EQ(CtrlHealth(0, h), 0u);
    EXPECT_TRUE(unknownBlock(h));
    EXPECT_TRUE(secondBlockAndRest(h));

    // No memory for the first SES page request (2048 bytes after the 64-byte
    // pass-through record): the first enclosure's configuration page.
    pt::FailAllocOfSize(64 + 2048, 1);
    EXPECT_EQ(CtrlHealth(0, h), 0x8015u);
    EXPECT_TRUE(unknownBlock(h));
    EXPECT_TRUE(secondBlockAndRest(h));
    EXPECT_EQ(pt::LiveAllocations(), 0);
}

// ---- The system record: an earlier controller failing ---------------------------------------

TEST_F(HealthFailures, SystemAnswersTheFirstControllersFailure) {
    Start();
    ASSERT_EQ(U16(goodSystem_, 0), 2);
    std::vector<uint8_t> s;
    struct Case {
        const char* name;
        std::function<void()> fail;
        uint32_t status;
    };
    const Case cases[] = {
        {"firmware refuses the first controller's information",
         [&] { sim_->InjectFault(0, Fault::FirmwareStatus(0x03).ForOpcode(kOpCtrlInfo)); }, 0x03},
        {"no memory for the first controller's first buffer", [] { pt::FailAllocNth(1); }, 0x8015},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fail();
        EXPECT_EQ(SystemHealth(s), c.status);
        EXPECT_EQ(U16(s, 0), 2);
        const std::vector<uint8_t> first = Record(s, 0), second = Record(s, 1);
        EXPECT_TRUE(Zero(first, kCounters));
        EXPECT_TRUE(Zero(first, kBatteryPresent));
        EXPECT_TRUE(Same(first, Record(goodSystem_, 0), kEnclosures));
        EXPECT_EQ(second, Record(goodSystem_, 1));
        EXPECT_TRUE(std::all_of(s.begin() + long(4 + 2 * kCtrlHealth), s.end(), [](uint8_t b) { return b == 0; }));
        pt::ResetAllocFaults();
        sim_->ClearFaults();
    }

    // The first failure sticks: the first controller's refusal, not the
    // second controller's missing memory for its battery status.
    sim_->InjectFault(0, Fault::FirmwareStatus(0x04).ForOpcode(kOpCtrlInfo));
    pt::FailAllocOfSize(188 + 64, 1);
    EXPECT_EQ(SystemHealth(s), 0x04u);
    ASSERT_FALSE(Zero(Record(goodSystem_, 1), kBatteryStatus));
    EXPECT_TRUE(Zero(Record(s, 1), kBatteryStatus));
    EXPECT_TRUE(Same(Record(s, 1), Record(goodSystem_, 1), kCounters));
    EXPECT_EQ(CountInLog("QX_GetSystemHealth: GetCtrlHealthFunc failed, rval = 4"), 1u);
    EXPECT_EQ(CountInLog("QX_GetSystemHealth: GetCtrlHealthFunc failed, rval = 8015"), 2u);
    EXPECT_EQ(pt::LiveAllocations(), 0);
}

}  // namespace
