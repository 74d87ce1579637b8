// The controller table: adding, looking up, removing, cleaning up.
#include "os/wrappers.h"
#include "registry/system.h"
#include "support/library_fixture.h"

using namespace qxtest;
namespace pt = qx::plat::testing;

namespace {

// Cases work on the global qx::g_system table. SetUp makes the system mutex by hand, so a case can
// add and remove controllers without calling Init.
class RegistryTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(qx::QX_QXInitMutex(&qx::g_system.m_mutex), 0u);
    }
    // Returned by value with a live mutex handle inside. Once the table accepts the record,
    // removal or cleanup disposes of that mutex; a refused record leaves it with the caller.
    qx::CQXCtrl Record(uint32_t id) {
        qx::CQXCtrl c;
        qx::CQXCtrl_Reset(&c);
        c.ctrlId = id;
        c.inUse = 1;
        EXPECT_EQ(qx::QX_QXInitMutex(&c.m_mutex), 0u);
        return c;
    }
};

TEST_F(RegistryTest, AddLookupAndRemove) {
    auto& s = qx::g_system;
    qx::CQXCtrl a = Record(4);
    qx::CQXSystem_AddCtrl(&s, &a);
    qx::CQXCtrl dup = Record(4);
    qx::CQXSystem_AddCtrl(&s, &dup);  // same number: nothing added
    EXPECT_EQ(s.m_count, 1u);
    // The refused duplicate never entered the table, so its mutex has to be destroyed here.
    qx::QX_QXDestroyMutex(&dup.m_mutex);

    qx::CQXCtrl b = Record(9);
    qx::CQXSystem_AddCtrl(&s, &b);
    EXPECT_EQ(qx::CQXSystem_GetCtrl(&s, 9), &s.m_ctrl[1]);
    EXPECT_EQ(qx::CQXSystem_GetCtrl(&s, 5), nullptr);
    EXPECT_EQ(qx::CQXSystem_GetCtrlByPosition(&s, 1), &s.m_ctrl[1]);
    EXPECT_EQ(qx::CQXSystem_GetCtrlByPosition(&s, 2), nullptr);

    // An id the table does not hold changes nothing: the count stays 2.
    qx::CQXSystem_RemoveCtrl(&s, 12345);
    EXPECT_EQ(s.m_count, 2u);
    qx::CQXSystem_RemoveCtrl(&s, 9);
    EXPECT_EQ(s.m_count, 1u);
    EXPECT_EQ(s.m_ctrl[1].ctrlId, qx::kFreeCtrlId);
    EXPECT_EQ(s.m_ctrl[1].m_mutex, nullptr);
    EXPECT_EQ(qx::CQXSystem_GetCtrl(&s, 9), nullptr);

    qx::CQXCtrl c = Record(11);
    qx::CQXSystem_AddCtrl(&s, &c);
    EXPECT_EQ(qx::CQXSystem_GetCtrl(&s, 11), &s.m_ctrl[1]);  // the freed slot is reused
}

TEST_F(RegistryTest, TableFullAtSixtyFour) {
    EnableFullLog();
    // The log needs initialised settings; initialise with an empty system.
    ASSERT_EQ(Init(), 0u);
    auto& s = qx::g_system;
    // Ids run from 100 to 163, so 999 below is refused for lack of room and not as a duplicate.
    for (uint32_t i = 0; i < 64; ++i) {
        qx::CQXCtrl r;
        qx::CQXCtrl_Reset(&r);
        r.ctrlId = 100 + i;
        qx::CQXSystem_AddCtrl(&s, &r);
    }
    EXPECT_EQ(s.m_count, 64u);
    qx::CQXCtrl extra;
    qx::CQXCtrl_Reset(&extra);
    extra.ctrlId = 999;
    qx::CQXSystem_AddCtrl(&s, &extra);
    EXPECT_EQ(s.m_count, 64u);
    EXPECT_EQ(CountInLog("CQXSystem_AddCtrl: controller table full (m_count 0x40)"), 1u);
    EXPECT_EQ(qx::CQXSystem_GetCtrl(&s, 999), nullptr);
}

TEST_F(RegistryTest, CleanUpClosesEverything) {
    auto& s = qx::g_system;
    // The baseline already counts the system mutex from SetUp. Adding the record makes it one
    // more, and cleanup closes both, ending one below the baseline.
    const int64_t mutexes = pt::LiveMutexes();
    qx::CQXCtrl a = Record(1);
    qx::CQXSystem_AddCtrl(&s, &a);
    EXPECT_EQ(pt::LiveMutexes(), mutexes + 1);
    qx::QX_CQXSystem_CleanUp(&s);
    EXPECT_EQ(s.m_ctrl[0].ctrlId, qx::kFreeCtrlId);
    EXPECT_EQ(s.m_mutex, nullptr);
    EXPECT_EQ(pt::LiveMutexes(), mutexes - 1);  // the system mutex too
}

TEST(CtrlAccessors, PciFieldsKeepEachOther) {
    qx::CQXCtrl c;
    qx::CQXCtrl_Reset(&c);
    EXPECT_EQ(c.ctrlId, 0xFFFFFFFFu);
    qx::CQXCtrl_SetPciDevice(&c, 0x1F);
    qx::CQXCtrl_SetPciFunction(&c, 5);
    qx::CQXCtrl_SetPciBus(&c, 0xABCDE);
    // Device fills bits 0-4, function bits 5-7 and bus starts at bit 8: 0xABCDE00 | 0xA0 | 0x1F =
    // 0xABCDEBF.
    EXPECT_EQ(c.pciLocation, (0xABCDEu << 8) | (5u << 5) | 0x1Fu);
    // A smaller bus shows that the old bits are cleared first; merely OR-ing 3 in would read back
    // 0xABCDF.
    qx::CQXCtrl_SetPciBus(&c, 3);
    EXPECT_EQ(qx::CQXCtrl_GetPciDevice(&c), 0x1Fu);
    EXPECT_EQ(qx::CQXCtrl_GetPciFunction(&c), 5u);
    EXPECT_EQ(qx::CQXCtrl_GetPciBus(&c), 3u);
    // A null location leaves the stored bus as it was.
    qx::CQXCtrl_SetPciLocation(&c, nullptr);
    EXPECT_EQ(qx::CQXCtrl_GetPciBus(&c), 3u);
}

}  // namespace
