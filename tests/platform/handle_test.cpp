// The handle table on one thread: a full table fails creates cleanly and
// recovers, a closed handle stays refused once its slot is reused, a slot
// whose generations run out is retired, and values near a live handle are
// not taken for it.
#include <cstdint>
#include <vector>

#include "fixture.h"

namespace plat = qx::plat;
namespace pt = qx::plat::testing;

namespace {

using qxtest::FakeBackend;

class HandleTable : public qxtest::PlatformTest {
protected:
    void TearDown() override {
        for (plat::Handle h : filler_) EXPECT_TRUE(plat::CloseHandle(h));
        filler_.clear();
        qxtest::PlatformTest::TearDown();
    }

    // Opens device handles until only `leave` slots are free.
    void FillLeaving(size_t leave) {
        plat::InstallDeviceBackend(&fake_);
        const size_t free = pt::FreeHandleSlots();
        ASSERT_GE(free, leave);
        for (size_t i = 0; i < free - leave; ++i) {
            plat::Handle h = plat::DeviceOpen("\\\\.\\scsi0:", plat::kGenericRead, 0);
            ASSERT_NE(h, nullptr) << "open " << i << " of " << free - leave;
            filler_.push_back(h);
        }
        ASSERT_EQ(pt::FreeHandleSlots(), leave);
    }

    FakeBackend fake_;
    std::vector<plat::Handle> filler_;
};

TEST_F(HandleTable, ExhaustionFailsCleanlyAndRecovers) {
    // The library keeps two handles per controller, up to 64 controllers.
    EXPECT_GE(pt::FreeHandleSlots(), 1024u);
    const int64_t liveMutexes = pt::LiveMutexes();
    FillLeaving(0);

    plat::SetLastError(0);
    EXPECT_EQ(plat::DeviceOpen("\\\\.\\scsi1:", plat::kGenericRead, 0), nullptr);
    EXPECT_EQ(plat::LastError(), plat::kErrorNotEnoughMemory);
    // The backend handle opened for it was closed again, nothing else was.
    ASSERT_EQ(fake_.closes().size(), 1u);
    EXPECT_EQ(fake_.closes()[0], reinterpret_cast<void*>(uintptr_t{filler_.size() + 1}));

    plat::SetLastError(0);
    EXPECT_EQ(plat::CreateMutex(), nullptr);
    EXPECT_EQ(plat::LastError(), plat::kErrorNotEnoughMemory);
    EXPECT_EQ(pt::LiveMutexes(), liveMutexes);

    // Every handle handed out is still usable.
    uint32_t n = 0;
    EXPECT_TRUE(plat::DeviceIoControl(filler_.front(), 1, nullptr, 0, nullptr, 0, &n));
    EXPECT_TRUE(plat::DeviceIoControl(filler_.back(), 1, nullptr, 0, nullptr, 0, &n));

    // One close makes room for exactly one create.
    ASSERT_TRUE(plat::CloseHandle(filler_.back()));
    filler_.pop_back();
    EXPECT_EQ(pt::FreeHandleSlots(), 1u);
    plat::Handle m = plat::CreateMutex();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(pt::LiveMutexes(), liveMutexes + 1);
    EXPECT_EQ(plat::WaitMutex(m), plat::kWaitObject0);
    EXPECT_TRUE(plat::ReleaseMutex(m));
    EXPECT_EQ(plat::CreateMutex(), nullptr);
    EXPECT_TRUE(plat::CloseHandle(m));
    EXPECT_EQ(pt::LiveMutexes(), liveMutexes);
}

TEST_F(HandleTable, ClosedHandleStaysRefusedWhenItsSlotIsReused) {
    FillLeaving(1);  // whatever is created next lands in the same slot
    plat::Handle first = plat::CreateMutex();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(plat::CloseHandle(first));

    plat::Handle second = plat::CreateMutex();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(pt::FreeHandleSlots(), 0u);
    EXPECT_NE(second, first);
    ASSERT_EQ(plat::WaitMutex(second), plat::kWaitObject0);

    plat::SetLastError(0);
    EXPECT_EQ(plat::WaitMutex(first), plat::kWaitFailed);
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    plat::SetLastError(0);
    EXPECT_FALSE(plat::ReleaseMutex(first));
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    plat::SetLastError(0);
    EXPECT_FALSE(plat::CloseHandle(first));
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);

    // The stale calls did not touch the new mutex: still owned once, still open.
    EXPECT_TRUE(plat::ReleaseMutex(second));
    EXPECT_FALSE(plat::ReleaseMutex(second));
    EXPECT_EQ(plat::LastError(), plat::kErrorNotOwner);
    EXPECT_TRUE(plat::CloseHandle(second));

    // A device handle whose slot now holds a mutex, and the other way round.
    plat::Handle dev = plat::DeviceOpen("\\\\.\\scsi2:", 0, 0);
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(plat::CloseHandle(dev));
    plat::Handle m = plat::CreateMutex();
    ASSERT_NE(m, nullptr);
    const size_t ioctls = fake_.ioctls().size();
    uint32_t n = 0;
    plat::SetLastError(0);
    EXPECT_FALSE(plat::DeviceIoControl(dev, 1, nullptr, 0, nullptr, 0, &n));
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    EXPECT_EQ(plat::WaitMutex(dev), plat::kWaitFailed);
    EXPECT_EQ(fake_.ioctls().size(), ioctls);
    ASSERT_TRUE(plat::CloseHandle(m));
    plat::Handle dev2 = plat::DeviceOpen("\\\\.\\scsi2:", 0, 0);
    ASSERT_NE(dev2, nullptr);
    EXPECT_EQ(plat::WaitMutex(m), plat::kWaitFailed);
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    EXPECT_TRUE(plat::CloseHandle(dev2));
}

TEST_F(HandleTable, SlotWhoseGenerationsRunOutIsRetired) {
    pt::SetFreeHandleSlotGeneration(0xFFFFFFFEu);
    const size_t free = pt::FreeHandleSlots();
    ASSERT_GE(free, 2u);

    // The last generations but one: the slot comes back.
    plat::Handle a = plat::CreateMutex();
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(plat::CloseHandle(a));
    EXPECT_EQ(pt::FreeHandleSlots(), free);

    pt::SetFreeHandleSlotGeneration(0xFFFFFFFFu);
    plat::Handle last = plat::CreateMutex();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(plat::WaitMutex(last), plat::kWaitObject0);
    EXPECT_TRUE(plat::ReleaseMutex(last));
    ASSERT_TRUE(plat::CloseHandle(last));
    EXPECT_EQ(pt::FreeHandleSlots(), free - 1) << "a slot with no generation left was reused";

    // Nothing created afterwards answers to the old handles.
    pt::SetFreeHandleSlotGeneration(1);
    std::vector<plat::Handle> made;
    for (int i = 0; i < 8; ++i) {
        plat::Handle h = plat::CreateMutex();
        ASSERT_NE(h, nullptr);
        EXPECT_NE(h, last);
        EXPECT_NE(h, a);
        made.push_back(h);
    }
    plat::SetLastError(0);
    EXPECT_EQ(plat::WaitMutex(last), plat::kWaitFailed);
    EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
    EXPECT_EQ(plat::WaitMutex(a), plat::kWaitFailed);
    for (plat::Handle h : made) EXPECT_TRUE(plat::CloseHandle(h));
    // Later tests get generations no handle of this one had.
    pt::SetFreeHandleSlotGeneration(0x10000);
}

TEST_F(HandleTable, ValuesNearALiveHandleAreRefused) {
    plat::InstallDeviceBackend(&fake_);
    plat::Handle m = plat::CreateMutex();
    plat::Handle d = plat::DeviceOpen("\\\\.\\scsi0:", 0, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(d, nullptr);
    const auto mv = reinterpret_cast<uintptr_t>(m);
    for (int bit = 0; bit < 64; ++bit) {
        auto near = reinterpret_cast<plat::Handle>(mv ^ (uintptr_t{1} << bit));
        if (near == d) continue;
        plat::SetLastError(0);
        EXPECT_EQ(plat::WaitMutex(near), plat::kWaitFailed) << "bit " << bit;
        EXPECT_EQ(plat::LastError(), plat::kErrorInvalidHandle);
        EXPECT_FALSE(plat::CloseHandle(near)) << "bit " << bit;
    }
    for (uintptr_t delta : {uintptr_t{1}, uintptr_t{2}, uintptr_t{0x10000}}) {
        for (uintptr_t v : {mv + delta, mv - delta}) {
            if (reinterpret_cast<plat::Handle>(v) == d) continue;
            EXPECT_FALSE(plat::CloseHandle(reinterpret_cast<plat::Handle>(v))) << std::hex << v;
        }
    }
    // Both are still open and intact.
    EXPECT_EQ(plat::WaitMutex(m), plat::kWaitObject0);
    EXPECT_TRUE(plat::ReleaseMutex(m));
    EXPECT_TRUE(plat::CloseHandle(m));
    EXPECT_TRUE(plat::CloseHandle(d));
    EXPECT_EQ(fake_.closes().size(), 1u);
}

}  // namespace
