// Gates, routing and the controller lock, through ProcessLibCommand.
#include <future>
#include <thread>

#include "registry/system.h"
#include "transport/dcmd.h"
#include "support/library_fixture.h"

using namespace qxtest;

namespace {

// Sends packets through ProcessLibCommand and checks how far each one gets: the readiness and
// suspension gate, the controller lookup, the routing by type and code, and the inline size and
// pointer checks. SetUp adds one simulated controller but does not initialise the library, so a
// test chooses its state by calling Init or leaving it out. Recorded frames show whether a refused
// command reached the device, log counts show which path ran, and ControllerUnlocked shows that
// the controller's mutex was given back.
class DispatcherTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        sim_->AddHardwareRaid(0).Pci(2, 0, 0);
    }
};

// One packet and the code it must return. Both gate tests send their cases with a zeroed 64-byte
// buffer, so the outcome depends on type, code and library state.
struct GateCase {
    uint8_t type, cmd;
    uint32_t ctrlId;
    uint32_t expected;
};

TEST_F(DispatcherTest, GateBeforeInitialisation) {
    // Too small for the library parameters record, yet that case expects QX_ERR_LIB_NOT_READY: the
    // gate answers before the size is looked at.
    uint8_t buf[64] = {};
    // The error tells where a packet stopped: QX_ERR_LIB_NOT_READY at the gate,
    // QX_ERR_INVALID_CTRL at the controller lookup behind it, QX_ERR_INVALID_CMD at the routing.
    const GateCase cases[] = {
        {QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, 0, QX_ERR_LIB_NOT_READY},
        {QX_SYSTEM_CMD_TYPE, QX_SYS_GET_CTRL_LIST, 0, QX_ERR_LIB_NOT_READY},
        {QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_PARAMS, 0, QX_ERR_LIB_NOT_READY},
        {QX_PD_CMD_TYPE, QX_PD_SET_STATE_24, 0, QX_ERR_LIB_NOT_READY},
        // Code 5 passes the gate whatever the type, then finds no controller.
        {QX_CTRL_CMD_TYPE, QX_CTRL_GET_ENCL_LIST, 0, QX_ERR_INVALID_CTRL},
        {QX_RESERVED_CMD_TYPE, 7, 0, QX_ERR_INVALID_CMD},   // type 9 passes, served by nobody
        {QX_RESERVED_CMD_TYPE, 0, 0, QX_ERR_INVALID_CTRL},  // type 9 code 0 needs a controller
        {QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_VERSION, 0, 0},
        {12, 5, 0, QX_ERR_INVALID_CTRL},
    };
    for (const auto& c : cases) {
        QX_CMD_PACKET p = Packet(c.type, c.cmd, c.ctrlId, buf, sizeof buf);
        EXPECT_EQ(Send(p), c.expected) << "type " << int(c.type) << " cmd " << int(c.cmd);
    }
    EXPECT_TRUE(sim_->Frames().empty());
}

TEST_F(DispatcherTest, VersionRecordBeforeInitialisation) {
    uint8_t rec[28];
    // The fill makes any byte the library leaves unwritten visible, including the padding after
    // the two-character fields.
    std::memset(rec, 0xAA, sizeof rec);
    ASSERT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_VERSION, 0, rec, sizeof rec)), 0u);
    const char* expect[7] = {"07.", "38", "06.", "01", "00.", "00", "00"};
    for (int i = 0; i < 7; ++i) {
        // One byte longer than a field, so the copy stays terminated even if the library filled
        // all four bytes.
        char field[5] = {};
        std::memcpy(field, rec + 4 * i, 4);
        EXPECT_STREQ(field, expect[i]) << "field " << i;
        EXPECT_EQ(rec[4 * i + 3], 0) << "field " << i << " padded";
    }
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_VERSION, 0, rec, 27)), QX_ERR_INCORRECT_DATA_SIZE);
    // A null buffer with a sufficient size counts as success here, unlike initialise, which
    // answers QX_ERR_NULL_DATA_PTR.
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_VERSION, 0, nullptr, 28)), 0u);
}

// The library is not initialised here, so this also shows that the packet pointer is tested before
// the gate.
TEST_F(DispatcherTest, NullPacket) { EXPECT_EQ(ProcessLibCommand(nullptr), QX_ERR_NULL_DATA_PTR); }

TEST_F(DispatcherTest, GateWhileSuspendedInOutOfBandMode) {
    // Without this the gate would answer QX_ERR_LIB_NOT_READY and hide the suspension.
    ASSERT_EQ(Init(), 0u);
    qx::g_system.m_oobFlag = 1;
    qx::CQXSystem_SuspendQuorix(&qx::g_system, 1);
    uint8_t buf[64] = {};
    // Code 4 of type 9 is stopped while code 3 passes and fails in routing, so the exemption
    // depends on the code as well as the type.
    const GateCase cases[] = {
        {QX_SYSTEM_CMD_TYPE, QX_SYS_GET_CTRL_LIST, 0, QX_ERR_LIB_SUSPENDED},
        {QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, 0, QX_ERR_LIB_SUSPENDED},
        {QX_RESERVED_CMD_TYPE, 4, 0, QX_ERR_LIB_SUSPENDED},
        {QX_SYSTEM_CMD_TYPE, QX_SYS_GET_VERSION_SHORT, 0, 0},
        {QX_RESERVED_CMD_TYPE, 3, 0, QX_ERR_INVALID_CMD},
    };
    for (const auto& c : cases) {
        QX_CMD_PACKET p = Packet(c.type, c.cmd, c.ctrlId, buf, sizeof buf);
        EXPECT_EQ(Send(p), c.expected) << "type " << int(c.type) << " cmd " << int(c.cmd);
    }
    // Suspension alone, without out-of-band mode, blocks nothing.
    qx::g_system.m_oobFlag = 0;
    QX_CTRL_LIST l;
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_CTRL_LIST, 0, &l, sizeof l)), 0u);
}

TEST_F(DispatcherTest, UnknownControllerIsRefusedWithoutLocking) {
    EnableFullLog();
    ASSERT_EQ(Init(), 0u);
    uint8_t buf[2488];
    // 77 is 0x4d, the form in which the lock line of the log would show it.
    EXPECT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, 77, buf, sizeof buf)), QX_ERR_INVALID_CTRL);
    EXPECT_EQ(CountInLog("Trying to acquire ctrl 0x4d mutex"), 0u);
    // Counted before the next send, which has the same type and code and would log this line a
    // second time.
    EXPECT_EQ(CountInLog("ProcessLibCommand: Entry cmdType = 0x1, cmd = 0x0"), 1u);
    EXPECT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, 0, buf, sizeof buf)), 0u);
    EXPECT_EQ(CountInLog("QX_ValidateInput: Controller Found [ctrlId] 0x0"), 1u);
    EXPECT_EQ(CountInLog("ProcessLibCommand: ctrl 0x0 mutex acquired"), 1u);
    EXPECT_EQ(CountInLog("ProcessLibCommand: Exit: cmdType = 0x1, cmd = 0x0, retVal = 0x0"), 1u);
}

// Waits on the controller's mutex from another thread: proves nobody holds it.
bool ControllerUnlocked(uint32_t ctrlId) {
    qx::CQXCtrl* c = qx::CQXSystem_GetCtrl(&qx::g_system, ctrlId);
    if (c == nullptr) return false;
    // The wait has to run on another thread: a thread that already owns the mutex would be granted
    // it again at once, and a leaked lock would go unnoticed.
    auto f = std::async(std::launch::async, [c] {
        uint32_t w = qx::plat::WaitMutex(c->m_mutex);
        if (w == qx::plat::kWaitObject0) qx::plat::ReleaseMutex(c->m_mutex);
        return w;
    });
    if (f.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
        return f.get() == qx::plat::kWaitObject0;
    }
    // Left held by this thread, where the handler ran: give it back so that the
    // waiter ends and the test fails instead of hanging.
    while (qx::plat::ReleaseMutex(c->m_mutex)) {
    }
    // The future of std::async blocks in its destructor until the task ends, so the waiter must be
    // able to finish before this returns.
    f.wait();
    return false;
}

TEST_F(DispatcherTest, UnknownCodesAndTheirLogLines) {
    EnableFullLog();
    ASSERT_EQ(Init(), 0u);
    uint8_t buf[64] = {};
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_RESERVED_10, 0, buf, sizeof buf)), QX_ERR_INVALID_CMD);
    EXPECT_EQ(CountInLog("ProcessLibCommand: QX_SYSTEM_CMD_TYPE: default hit!! cmd 0xa"), 1u);
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, 13, 0, buf, sizeof buf)), QX_ERR_INVALID_CMD);
    EXPECT_EQ(CountInLog("QX_SYSTEM_CMD_TYPE: default hit!! cmd 0xd"), 1u);

    // One unserved code for each type that goes through the controller lock. The log prints codes
    // in hex, so 27 appears as 0x1b and 22 as 0x16.
    struct {
        uint8_t type, cmd;
        const char* line;
    } const cases[] = {
        {QX_CTRL_CMD_TYPE, 27, "ProcessLibCommand: QX_CTRL_CMD_TYPE: default hit!! cmd 0x1b"},
        {QX_PD_CMD_TYPE, 22, "ProcessLibCommand: QX_PD_CMD_TYPE: default hit!! cmd 0x16"},
        {QX_LD_CMD_TYPE, 15, "ProcessLibCommand: QX_LD_CMD_TYPE: default hit!! cmd 0xf"},
        {QX_CONFIG_CMD_TYPE, 11, "ProcessLibCommand: QX_CONFIG_CMD_TYPE: default hit!! cmd 0xb"},
        {QX_BBU_CMD_TYPE, 7, "ProcessLibCommand: QX_BBU_CMD_TYPE: default hit!! cmd 0x7"},
        {QX_PASSTHRU_CMD_TYPE, 7, "ProcessLibCommand: QX_PASSTHRU_CMD_TYPE: default hit!! cmd 0x7"},
        {QX_EVENT_CMD_TYPE, 3, "ProcessLibCommand: QX_EVENT_CMD_TYPE: default hit!! cmd 0x3"},
        {QX_ENCL_CMD_TYPE, 7, "ProcessLibCommand: QX_ENCL_CMD_TYPE: default hit!! cmd 0x7"},
    };
    for (const auto& c : cases) {
        // The exit line is the same for all cases and the log keeps growing, so the check is for
        // one more than before, not for a fixed count.
        const size_t exits = CountInLog("ProcessLibCommand: Exit retVal 0x800e");
        EXPECT_EQ(Send(Packet(c.type, c.cmd, 0, buf, sizeof buf)), QX_ERR_INVALID_CMD) << c.line;
        EXPECT_EQ(CountInLog(c.line), 1u) << c.line;
        EXPECT_EQ(CountInLog("ProcessLibCommand: Exit retVal 0x800e"), exits + 1) << c.line;
        // The default branch leaves early, and a lock kept there would block later commands for
        // this controller.
        EXPECT_TRUE(ControllerUnlocked(0)) << c.line;
    }
    // Reserved controller code and type 9 leave the controller unlocked too.
    EXPECT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_RESERVED_24, 0, buf, sizeof buf)), QX_ERR_INVALID_CMD);
    // The reserved code, 24 or 0x18, leaves through the ordinary exit line, which prints 0x800E in
    // capitals; the default branches above print 0x800e.
    EXPECT_EQ(CountInLog("Exit: cmdType = 0x1, cmd = 0x18, retVal = 0x800E"), 1u);
    EXPECT_TRUE(ControllerUnlocked(0));
    // Before initialisation this packet failed with QX_ERR_INVALID_CTRL; now controller 0 exists,
    // so it gets as far as the routing.
    EXPECT_EQ(Send(Packet(QX_RESERVED_CMD_TYPE, 0, 0, buf, sizeof buf)), QX_ERR_INVALID_CMD);
    EXPECT_EQ(Send(Packet(10, 0, 0, buf, sizeof buf)), QX_ERR_INVALID_CMD);
    EXPECT_TRUE(ControllerUnlocked(0));
}

TEST_F(DispatcherTest, InlineChecksOfTheRoutingTable) {
    ASSERT_EQ(Init(), 0u);
    // Drops whatever initialise sent, so that the final check sees just the commands of the table.
    sim_->ClearFrames();
    // Larger than the biggest size claimed below, 4103, so a missed check shows as a wrong result
    // and not as an overrun.
    uint8_t buf[5000] = {};
    // Size is judged before the pointer: for QX_PT_SCSI a null buffer of 63 bytes is a size error,
    // and only at 64 does it become a null pointer error. QX_PT_DCMD reports the null pointer even
    // at size 0.
    struct {
        uint8_t type, cmd;
        void* data;
        uint32_t size;
        uint32_t expected;
    } const cases[] = {
        {QX_PASSTHRU_CMD_TYPE, QX_PT_SCSI, buf, 63, QX_ERR_INCORRECT_DATA_SIZE},
        {QX_PASSTHRU_CMD_TYPE, QX_PT_SCSI, nullptr, 63, QX_ERR_INCORRECT_DATA_SIZE},
        {QX_PASSTHRU_CMD_TYPE, QX_PT_SCSI, nullptr, 64, QX_ERR_NULL_DATA_PTR},
        {QX_PASSTHRU_CMD_TYPE, QX_PT_SMP, buf, 23, QX_ERR_INCORRECT_DATA_SIZE},
        {QX_PASSTHRU_CMD_TYPE, QX_PT_SMP, nullptr, 24, QX_ERR_NULL_DATA_PTR},
        {QX_PASSTHRU_CMD_TYPE, QX_PT_SMP_EXT, nullptr, 24, QX_ERR_NULL_DATA_PTR},
        {QX_PASSTHRU_CMD_TYPE, QX_PT_DCMD, nullptr, 0, QX_ERR_NULL_DATA_PTR},
        {QX_SYSTEM_CMD_TYPE, QX_SYS_GET_VERSION_SHORT, buf, 14, QX_ERR_INCORRECT_DATA_SIZE},
        {QX_SYSTEM_CMD_TYPE, QX_SYS_REGISTER_AEN, buf, 263, QX_ERR_INCORRECT_DATA_SIZE},
        {QX_CTRL_CMD_TYPE, QX_CTRL_GET_LD_LIST, buf, 4103, QX_ERR_INCORRECT_DATA_SIZE},
        {QX_PD_CMD_TYPE, QX_PD_GET_INFO, buf, 511, QX_ERR_INCORRECT_DATA_SIZE},
        {QX_PD_CMD_TYPE, QX_PD_GET_LDS, buf, 259, QX_ERR_INCORRECT_DATA_SIZE},
        {QX_LD_CMD_TYPE, QX_LD_GET_INFO, buf, 383, QX_ERR_INCORRECT_DATA_SIZE},
        {QX_LD_CMD_TYPE, QX_LD_GET_PDS, buf, 515, QX_ERR_INCORRECT_DATA_SIZE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Send(Packet(c.type, c.cmd, 0, c.data, c.size)), c.expected)
            << "type " << int(c.type) << " cmd " << int(c.cmd) << " size " << c.size;
        EXPECT_TRUE(ControllerUnlocked(0));
    }
    EXPECT_TRUE(sim_->Frames().empty());
}

TEST_F(DispatcherTest, DriveStateShortcutsWriteTheCallersByte16) {
    ASSERT_EQ(Init(), 0u);
    QX_CMD_PACKET p = Packet(QX_PD_CMD_TYPE, QX_PD_SET_STATE_24, 0);
    // A value neither shortcut writes, so the check below cannot pass on leftover data. The result
    // code is ignored, as only the byte written back matters.
    p.cmdParam.u8[0] = 0x77;
    (void)ProcessLibCommand(&p);
    EXPECT_EQ(p.cmdParam.u8[0], 0x18);
    p = Packet(QX_PD_CMD_TYPE, QX_PD_SET_STATE_16, 0);
    (void)ProcessLibCommand(&p);
    EXPECT_EQ(p.cmdParam.u8[0], 0x10);
}

TEST_F(DispatcherTest, InitialiseStoresExtSupportEveryTime) {
    ASSERT_EQ(Init(1), 0u);
    EXPECT_EQ(qx::extSupport, 1);
    // Going from 1 back to 0 shows that the byte is overwritten, not merely set once, even though
    // the library is already initialised.
    ASSERT_EQ(Init(0), 0u);
    EXPECT_EQ(qx::extSupport, 0);
}

TEST_F(DispatcherTest, FirmwareStatusReachesTheCallerUnchanged) {
    ASSERT_EQ(Init(), 0u);
    // Injected after Init and tied to one opcode, so initialise cannot use it up. The caller must
    // see 0x23 itself, not one of the library's own codes.
    sim_->InjectFault(0, qx::sim::Fault::FirmwareStatus(0x23).ForOpcode(0x01010000));
    uint8_t info[2488];
    EXPECT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, 0, info, sizeof info)), 0x23u);
}

}  // namespace
