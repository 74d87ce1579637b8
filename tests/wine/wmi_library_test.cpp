// Event registration through ProcessLibCommand with the WMI source behind
// the event seam: simulated controllers answer the firmware commands, the
// system's WMI service takes the subscription. Registrations come from the
// initialising thread, from a single-threaded apartment that never pumps and
// from a thread without COM; every subscription's sink is gone once the
// library has cancelled it.
// The simulator's headers first: the system headers define macros (such as
// `interface`) that would rewrite their names.
#include "events/events_fixture.h"
#include "qxplat/wmi_events.h"

#include <objbase.h>
#include <wbemcli.h>
#include <windows.h>

#include <thread>

namespace {

namespace plat = qx::plat;
using namespace std::chrono_literals;
using qxevt::Events;
using qxevt::RegInput;

class WmiLibrary : public qxevt::EventsTest {
protected:
    void SetUp() override {
        EventsTest::SetUp();
        plat::InstallEventSource(plat::wmi::Source());
        before_ = plat::wmi::Counters();
    }
    void TearDown() override {
        qx::QX_ResetLibraryStateForTests();
        EXPECT_EQ(plat::wmi::Counters().live, before_.live) << "a sink outlived the library's cancellation";
        plat::InstallEventSource(nullptr);
        EventsTest::TearDown();
    }

    IWbemObjectSink* Sink() {
        return static_cast<IWbemObjectSink*>(plat::wmi::SinkOf(qx::gAenReg.m_subscription.sub));
    }

    // Removal is refused while the registration's delivery thread runs.
    uint32_t UnregisterWhenIdle(uint32_t regId) {
        uint32_t st = 0;
        for (int i = 0; i < 2000; ++i) {
            st = Unregister(regId);
            if (st != QX_ERR_REGISTRATION_NOT_FOUND) return st;
            std::this_thread::sleep_for(1ms);
        }
        return st;
    }

    // One registration and its removal on the calling thread, with a
    // notification through the real sink in between.
    void RegisterNotifyRemove(uint32_t port) {
        const uint32_t from = Newest(port) + 1;
        const int64_t created = plat::wmi::Counters().created;
        const uint32_t id = RegisterOne(Ctrl(port), from);
        ASSERT_NE(id, 0xFFFFFFFFu);
        const auto c = plat::wmi::Counters();
        EXPECT_EQ(c.created, created + 1) << "a fresh sink for the first registration";
        EXPECT_NE(c.setupThread, ::GetCurrentThreadId());
        EXPECT_EQ(c.setupApartment, APTTYPE_MTA);
        IWbemObjectSink* sink = Sink();
        ASSERT_NE(sink, nullptr);

        const size_t seen = Events().Get().size();
        const uint32_t last = LogEvents(port, 3);
        // WMI calls Indicate on a thread of its own; one stands in for it.
        sink->AddRef();
        std::thread wmi([sink] {
            EXPECT_EQ(sink->Indicate(0, nullptr), WBEM_S_NO_ERROR);
            sink->Release();
        });
        wmi.join();
        ASSERT_TRUE(Events().WaitFor(seen + 3));
        EXPECT_EQ(Events().Seqs(id, Ctrl(port)), (std::vector<uint32_t>{from, from + 1, last}));

        EXPECT_EQ(UnregisterWhenIdle(id), 0u);
        EXPECT_EQ(qx::gAenReg.m_subscription.sub, nullptr);
        EXPECT_EQ(plat::wmi::Counters().live, before_.live) << "the last removal left the sink alive";
        Events().Reset();
    }

    plat::wmi::SinkCounters before_{};
};

TEST_F(WmiLibrary, RegistrationSubscribesThroughWmiAndTheLastRemovalCancels) {
    Start(1, 1, 0);
    for (int cycle = 0; cycle < 3; ++cycle) RegisterNotifyRemove(0);
}

TEST_F(WmiLibrary, RegistrationFromASingleThreadedApartmentThatNeverPumps) {
    Start(1, 1, 0);
    std::thread sta([&] {
        ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        for (int cycle = 0; cycle < 2; ++cycle) RegisterNotifyRemove(0);
        ::CoUninitialize();
    });
    sta.join();
}

TEST_F(WmiLibrary, RegistrationFromAThreadWithoutCom) {
    Start(2, 1, 0);
    std::thread plain([&] {
        RegisterNotifyRemove(0);
        RegisterNotifyRemove(1);
    });
    plain.join();
}

TEST_F(WmiLibrary, RegistrationThatFindsNoControllerCancelsItsSubscription) {
    Start(1, 1, 0);
    RegInput in;
    in.Add(7, qxevt::kAll, 1);  // no such controller
    EXPECT_EQ(Register(in), QX_ERR_INVALID_CTRL);
    EXPECT_EQ(plat::wmi::Counters().created, before_.created + 1) << "the subscription was not even tried";
    EXPECT_EQ(plat::wmi::Counters().live, before_.live);
    EXPECT_EQ(qx::gAenReg.m_subscription.sub, nullptr);
}

TEST_F(WmiLibrary, CleanUpCancelsTheActiveSubscription) {
    Start(1, 1, 0);
    ASSERT_NE(RegisterOne(Ctrl(0), Newest(0) + 1), 0xFFFFFFFFu);
    EXPECT_EQ(plat::wmi::Counters().live, before_.live + 1);
    EXPECT_EQ(Send(qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP)), 0u);
    EXPECT_EQ(plat::wmi::Counters().live, before_.live);
}

}  // namespace
