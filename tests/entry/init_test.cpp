// Initialise, the other system commands and clean-up.
#include "registry/system.h"
#include "transport/dcmd.h"
#include "support/library_fixture.h"

using namespace qxtest;
namespace pt = qx::plat::testing;

namespace {

// Exercises initialise, the parameter and short version commands, and clean-up, and checks the
// answers together with the global state they leave behind. Tests set up controllers, COM results
// or the settings file before they call Init, because that is when the library picks them up.
// GetParams and SetParams move the whole parameter record, so a snapshot can be compared byte for
// byte after a refused or accepted change. Counts of opens, live mutexes and COM joins show that a
// failed start or a clean-up gives back what it took.
class InitTest : public LibraryTest {
protected:
    QX_LIB_PARAMS GetParams() {
        QX_LIB_PARAMS b;
        // Bytes the library does not write stay 0xCC; the zero checks on unused bytes depend on
        // this.
        std::memset(&b, 0xCC, sizeof b);
        EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_PARAMS, 0, &b, sizeof b)), 0u);
        return b;
    }
    uint32_t SetParams(const QX_LIB_PARAMS& b) {
        // The packet needs a writable buffer; the copy keeps the caller's record intact for a
        // later comparison.
        QX_LIB_PARAMS copy = b;
        return Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_SET_LIB_PARAMS, 0, &copy, sizeof copy));
    }
};

TEST_F(InitTest, RefusesBuffersThatCannotHoldTheList) {
    QX_CMD_PACKET p = Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_INIT_LIB, 0, nullptr, 260);
    EXPECT_EQ(Send(p), QX_ERR_NULL_DATA_PTR);
    uint8_t small[259];
    std::memset(small, 0xCC, sizeof small);
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_INIT_LIB, 0, small, sizeof small)), QX_ERR_INCORRECT_DATA_SIZE);
    // The size is refused before anything is written, even the part of the list that would have
    // fitted.
    for (uint8_t v : small) ASSERT_EQ(v, 0xCC);
    EXPECT_EQ(qx::g_system.m_initialized, 0u);
    // COM has not been joined either, so the buffer is checked before initialise has any side
    // effect.
    EXPECT_EQ(pt::Com().inits, 0);
}

TEST_F(InitTest, SecondInitialiseOnlyRefreshesTheList) {
    EnableFullLog();
    // The lower port sits on the higher bus, so port order and bus order differ.
    sim_->AddHardwareRaid(0).Pci(3, 0, 0);
    sim_->AddHardwareRaid(1).Pci(1, 0, 0);
    ASSERT_EQ(Init(), 0u);
    // Baseline taken after the first initialise; the second must not open any device again.
    const size_t opens = sim_->Opens().size();
    QX_CTRL_LIST first = list_;
    // Overwrites the first result, so the checks below can pass only if the second call fills the
    // list again.
    std::memset(&list_, 0xCC, sizeof list_);
    ASSERT_EQ(qx::extSupport, 0);
    ASSERT_EQ(Init(1), 0u);
    EXPECT_EQ(qx::extSupport, 1) << "the second initialise still takes the packet's extSupport";
    EXPECT_EQ(sim_->Opens().size(), opens);
    EXPECT_EQ(CountInLog("QX_InitLib: Entry"), 1u);
    EXPECT_EQ(list_.count, 2);
    // The refreshed list is in table order, which is the sorted order.
    EXPECT_EQ(list_.ctrlId[0], first.ctrlId[0]);
    EXPECT_EQ(list_.ctrlId[1], first.ctrlId[1]);
    // The unused slot must be cleared as well, since it held 0xCC before the call.
    EXPECT_EQ(list_.ctrlId[2], 0u);
}

TEST_F(InitTest, VersionBannerAndStartLines) {
    EnableFullLog();
    auto& c = sim_->AddHardwareRaid(0).Pci(3, 0, 0).DriverInfo("Windows", "10.0", "qxdrv", "2.4.1");
    // The default components are removed first so that the two added here get indices 0 and 1 in
    // the log.
    c.Firmware().ClearImageComponents().AddImageComponent("APP", "5.140.0-3").AddImageComponent("BIOS", "7.1");
    c.Firmware().SetEnclosureEnumeration(true);
    ASSERT_EQ(Init(), 0u);
    // This is the seven fields of the version record joined: "07." "38" "06." "01" "00." "00"
    // "00".
    EXPECT_EQ(CountInLog("QX_PrintVersions: Library version : 07.3806.0100.0000"), 1u);
    EXPECT_EQ(CountInLog("QX_PrintVersions: OS Name : Windows   OS Version : 10.0"), 1u);
    EXPECT_EQ(CountInLog("QX_PrintVersions: Driver Name : qxdrv   Driver Version : 2.4.1"), 1u);
    EXPECT_EQ(CountInLog("QX_PrintVersions: Controller Id = 0x0, supportEnclEnumeration = 0x1"), 1u);
    EXPECT_EQ(CountInLog("ImageComponent[0x0] => Name : APP   Version : 5.140.0-3"), 1u);
    EXPECT_EQ(CountInLog("ImageComponent[0x1] => Name : BIOS   Version : 7.1"), 1u);
    EXPECT_EQ(CountInLog("QX_InitLib: Exit cmdStatus 0x0"), 1u);
    EXPECT_EQ(CountInLog("QX_OSSpecificInitialize: Entry. mode: COINIT_MULTITHREADED"), 1u);
}

TEST_F(InitTest, HostileImageComponentCountIsBounded) {
    EnableFullLog();
    // Makes the firmware claim 4294967295 image components. The log must end at index 7, so at
    // most eight entries are read whatever the count says.
    sim_->AddHardwareRaid(0).Firmware().SetU32(180, 0xFFFFFFFF);
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(CountInLog("ImageComponent[0x7]"), 1u);
    EXPECT_EQ(CountInLog("ImageComponent[0x8]"), 0u);
}

TEST_F(InitTest, ComFailures) {
    sim_->AddHardwareRaid(0);
    pt::SetComInitResult(static_cast<int32_t>(0x80004005u));
    EXPECT_EQ(Init(), QX_ERR_COM_INIT_FAILED);
    EXPECT_EQ(qx::g_system.m_initialized, 0u);
    EXPECT_TRUE(sim_->Opens().empty());
    EXPECT_EQ(pt::Com().uninits, 0);  // the apartment was never joined
    // Clears the forced result, so that the next attempt gets past joining the apartment and fails
    // at the security step instead.
    pt::SetComInitResult(std::nullopt);
    pt::SetComSecurityResult(static_cast<int32_t>(0x80070005u));
    EXPECT_EQ(Init(), QX_ERR_COM_INIT_FAILED);
    EXPECT_EQ(pt::Com().uninits, 1) << "the apartment joined before the security failure is left";
    // The value has the failure bit set like the two before it, so initialise has to accept this
    // one code by name and not by its sign.
    pt::SetComSecurityResult(static_cast<int32_t>(0x80010119u));  // already initialised: fine
    EXPECT_EQ(Init(), 0u);
    // The security arguments come from the last call, the one that led to a successful start.
    auto com = pt::Com();
    EXPECT_EQ(com.lastAuthnServices, -1);
    EXPECT_EQ(com.lastAuthnLevel, 6u);
    EXPECT_EQ(com.lastImpLevel, 3u);
    EXPECT_EQ(com.lastCapabilities, 2u);
}

TEST_F(InitTest, LogLockFailureFailsInitialise) {
    sim_->AddHardwareRaid(0);
    // Only the next creation fails. That is the log's lock, made before any device is opened, and
    // the second Init then succeeds.
    pt::FailMutexCreates(1);
    EXPECT_EQ(Init(), QX_ERR_MUTEX_INIT_FAILED);
    EXPECT_EQ(qx::g_system.m_initialized, 0u);
    EXPECT_TRUE(sim_->Opens().empty());
    EXPECT_EQ(Init(), 0u);  // may be repeated
    EXPECT_EQ(list_.count, 1);
}

TEST_F(InitTest, HardwarePassEmptySoftwarePassFindsOne) {
    sim_->AddSoftwareRaid(2);
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(list_.count, 1);
    // Identifiers are handed out by the library and do not follow the port: the controller on port
    // 2 becomes 0.
    EXPECT_EQ(list_.ctrlId[0], 0u);
}

TEST_F(InitTest, LibraryParametersAfterInitialise) {
    std::filesystem::create_directories(dir_ / "log");
    // The settings file and the directory it names must exist before Init, which reads them.
    WriteSettings("DEBUGLEVEL=1\nOVERWRITE=1\nDEBUGDIR=" + (dir_ / "log").string() + "\n");
    ASSERT_EQ(Init(0, 1), 0u);
    // A null buffer is accepted when the size is right, while one byte less is refused below.
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_PARAMS, 0, nullptr, 2569)), 0u);
    uint8_t small[2568];
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_PARAMS, 0, small, sizeof small)),
              QX_ERR_INCORRECT_DATA_SIZE);
    QX_LIB_PARAMS b = GetParams();
    // Reading by offset pins the layout that callers depend on: level at 0, overwrite at 1,
    // directory from 9, 2569 bytes in all.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&b);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1], 1);  // overwrite
    EXPECT_EQ(raw[2089], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 9)), (dir_ / "log").string());
    for (size_t i = 2; i < 9; ++i) EXPECT_EQ(raw[i], 0) << i;
    // The buffer came in filled with 0xCC, so zeros here mean the library cleared the rest of the
    // record.
    for (size_t i = 2090; i < 2569; ++i) ASSERT_EQ(raw[i], 0) << i;
}

TEST_F(InitTest, SetLibraryParametersRefusalsChangeNothing) {
    std::filesystem::create_directories(dir_ / "log");
    std::filesystem::create_directories(dir_ / "log2");
    WriteSettings("DEBUGLEVEL=2\nDEBUGDIR=" + (dir_ / "log").string() + "\n");
    ASSERT_EQ(Init(), 0u);
    const QX_LIB_PARAMS before = GetParams();

    QX_LIB_PARAMS b = before;
    b.debugLevel = 3;
    // A valid change sent along with the bad level; it must be dropped too, as a refused record is
    // not applied in part.
    b.oobPollInterval = 9;
    EXPECT_EQ(SetParams(b), QX_ERR_INVALID_PARAM);
    {
        QX_LIB_PARAMS now = GetParams();
        EXPECT_EQ(std::memcmp(&before, &now, sizeof b), 0) << "level refused";
    }
    EXPECT_EQ(qx::g_debug.m_debugLevel, 2);

    b = before;
    // The level is acceptable this time and only the directory is wrong, so storing fields one by
    // one before checking the directory would show up below.
    b.debugLevel = 0;
    b.flags = 1;
    b.oobPollInterval = 9;
    std::snprintf(b.logDir, sizeof b.logDir, "%s", (dir_ / "missing").string().c_str());
    EXPECT_EQ(SetParams(b), QX_ERR_INVALID_PARAM);
    {
        QX_LIB_PARAMS now = GetParams();
        EXPECT_EQ(std::memcmp(&before, &now, sizeof b), 0) << "directory refused";
    }
    // The live settings are checked as well as the record read back, because both have to stay as
    // they were.
    EXPECT_EQ(qx::g_debug.m_debugLevel, 2);
    EXPECT_EQ(qx::g_debug.m_appendLog, 1);
    EXPECT_EQ(qx::g_debug.m_oobPollInterval, 0);

    // Starting from the snapshot leaves the rejected values behind, so just the fields set here
    // change.
    b = before;
    b.debugLevel = 1;
    b.disableLog = 1;
    b.oobMaxReadSize = 44;
    std::snprintf(b.logDir, sizeof b.logDir, "%s", (dir_ / "log2").string().c_str());
    EXPECT_EQ(SetParams(b), 0u);
    QX_LIB_PARAMS after = GetParams();
    // Set and get must agree on the whole record, including bytes this test never touched.
    EXPECT_EQ(std::memcmp(&after, &b, sizeof b), 0);
    EXPECT_EQ(qx::g_debug.m_debugLevel, 1);
    EXPECT_EQ(qx::g_debug.m_disableLog, 1);
    EXPECT_EQ(qx::g_debug.m_oobMaxReadSize, 44);

    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_SET_LIB_PARAMS, 0, &b, 2568)), QX_ERR_INCORRECT_DATA_SIZE);
    // Null is an error here, though the get command accepts it: there is nothing to read the new
    // settings from.
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_SET_LIB_PARAMS, 0, nullptr, 2569)), QX_ERR_NULL_DATA_PTR);
}

TEST_F(InitTest, ShortVersionRecord) {
    ASSERT_EQ(Init(), 0u);
    uint8_t rec[20];
    std::memset(rec, 0xCC, sizeof rec);
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_VERSION_SHORT, 0, rec, 14)), QX_ERR_INCORRECT_DATA_SIZE);
    // The refused call, one byte short, has written nothing.
    EXPECT_EQ(rec[0], 0xCC);
    ASSERT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_VERSION_SHORT, 0, rec, 15)), 0u);
    // Two zero-padded texts: "06-" from byte 0 and "07" from byte 7.
    const uint8_t expect[15] = {'0', '6', '-', 0, 0, 0, 0, '0', '7', 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(rec, expect, 15), 0);
    // The first byte past the stated size must survive, although the array itself is longer.
    EXPECT_EQ(rec[15], 0xCC);
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_VERSION_SHORT, 0, nullptr, 15)), 0u);
}

TEST_F(InitTest, CleanUpThenInitialiseAgain) {
    sim_->AddHardwareRaid(0).Pci(1, 0, 0);
    // Taken before Init, so mutexes that already exist are not counted as leaks.
    const int64_t mutexes = pt::LiveMutexes();
    ASSERT_EQ(Init(), 0u);
    uint8_t info[2488];
    // Uses the controller once, so clean-up has to deal with one that has been in service.
    EXPECT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, 0, info, sizeof info)), 0u);
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP)), 0u);
    EXPECT_EQ(pt::LiveMutexes(), mutexes);
    EXPECT_EQ(sim_->Stats(0).openHandles, 0u);
    EXPECT_EQ(pt::Com().uninits, 1);
    // Refused cleanly: no destroyed lock is touched.
    EXPECT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, 0, info, sizeof info)), QX_ERR_LIB_NOT_READY);
    QX_CTRL_LIST l;
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_CTRL_LIST, 0, &l, sizeof l)), QX_ERR_LIB_NOT_READY);

    // Clean-up must leave nothing that stops a fresh start; the counts below show joins and leaves
    // balanced at two each.
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(list_.count, 1);
    EXPECT_EQ(Send(Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, 0, info, sizeof info)), 0u);
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP)), 0u);
    EXPECT_EQ(pt::LiveMutexes(), mutexes);
    EXPECT_EQ(pt::Com().uninits, 2);
    EXPECT_EQ(pt::Com().inits, 2);
}

TEST_F(InitTest, CleanUpBeforeInitialiseIsRefused) {
    EXPECT_EQ(Send(Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP)), QX_ERR_LIB_NOT_READY);
    // Leaving COM without having joined it would upset the count of a host program that uses COM
    // itself.
    EXPECT_EQ(pt::Com().uninits, 0);
}

}  // namespace
