// The WMI event source against the WMI service of the system it runs on
// (Wine's in the test runs): subscription and cancellation from threads in
// every apartment state, balanced sink references over repeated cycles, the
// sink's COM behaviour, and failures before the first WMI call.
#include <gtest/gtest.h>

#include <objbase.h>
#include <wbemcli.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qxplat/device_backend.h"
#include "qxplat/event_backend.h"
#include "qxplat/platform.h"
#include "qxplat/testing.h"
#include "qxplat/wmi_events.h"

namespace {

namespace plat = qx::plat;
namespace pt = qx::plat::testing;
using Step = plat::EventSource::Step;
using Subscription = plat::EventSource::Subscription;
using namespace std::chrono_literals;

bool RunningOnWine() {
    HMODULE ntdll = ::GetModuleHandleA("ntdll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct Notes {
    std::atomic<int> calls{0};
    std::atomic<DWORD> lastThread{0};
    static void Notify(void* p) {
        auto* n = static_cast<Notes*>(p);
        n->lastThread = ::GetCurrentThreadId();
        n->calls.fetch_add(1);
    }
};

class WmiEvents : public ::testing::Test {
protected:
    void SetUp() override {
        pt::ResetAll();
        source_ = plat::wmi::Source();
        ASSERT_NE(source_, nullptr);
        before_ = plat::wmi::Counters();
        liveAllocations_ = pt::LiveAllocations();
        liveThreads_ = pt::LiveThreadHandles();
    }
    void TearDown() override {
        // Whatever a test did, nothing of the source is left behind.
        EXPECT_EQ(plat::wmi::Counters().live, before_.live) << "a sink outlived its subscription";
        EXPECT_EQ(pt::LiveAllocations(), liveAllocations_);
        EXPECT_EQ(pt::LiveThreadHandles(), liveThreads_);
        pt::ResetAll();
    }

    // One subscription and its cancellation, checked for what the system's
    // WMI answers. Returns the subscription's result.
    plat::EventSource::Result Cycle(bool native64, Notes* notes) {
        Subscription* sub = nullptr;
        const auto r = source_->Subscribe({native64, &Notes::Notify, notes}, &sub);
        if (r.failedStep == Step::None) {
            EXPECT_NE(sub, nullptr);
            EXPECT_EQ(source_->Cancel(sub), S_OK);
        } else {
            EXPECT_EQ(sub, nullptr);
        }
        return r;
    }

    // Wine's WMI has the namespace, takes the context and the proxy
    // security, and accepts the notification query; elsewhere the driver's
    // class may be missing, which the query step reports.
    static void ExpectSystemAnswer(const plat::EventSource::Result& r) {
        if (RunningOnWine()) {
            EXPECT_EQ(r.failedStep, Step::None) << "failed at step " << static_cast<int>(r.failedStep)
                                                << " with 0x" << std::hex << r.hr;
            EXPECT_EQ(r.hr, 0);
        } else if (r.failedStep != Step::None) {
            EXPECT_EQ(r.failedStep, Step::Query);
            EXPECT_LT(r.hr, 0);
        }
    }

    plat::EventSource* source_ = nullptr;
    plat::wmi::SinkCounters before_{};
    int64_t liveAllocations_ = 0;
    int64_t liveThreads_ = 0;
};

TEST_F(WmiEvents, TheRealDevicesNameTheWmiSource) {
    plat::InstallEventSource(nullptr);
    plat::InstallDeviceBackend(nullptr);
    EXPECT_EQ(plat::InstalledEventSource(), source_);
}

TEST_F(WmiEvents, RepeatedCyclesFromAThreadWithoutComBalanceEverySink) {
    Notes notes;
    constexpr int kCycles = 12;
    for (int i = 0; i < kCycles; ++i) {
        const bool native64 = i % 2 == 1;
        ExpectSystemAnswer(Cycle(native64, &notes));
        // Each cycle's sink is gone as soon as its cancellation returns: the
        // query's own reference was given back, so was ours.
        EXPECT_EQ(plat::wmi::Counters().live, before_.live) << "cycle " << i;
    }
    const auto after = plat::wmi::Counters();
    EXPECT_EQ(after.created - before_.created, kCycles) << "a fresh sink for every subscription";
    if (RunningOnWine()) {
        // Wine runs the query at once, finds no instance, reports completion
        // and raises no event.
        EXPECT_GE(after.statusCalls - before_.statusCalls, 1);
        EXPECT_EQ(after.lastStatusFlags, WBEM_STATUS_COMPLETE);
        EXPECT_EQ(after.lastStatus, S_OK);
        EXPECT_EQ(after.indications, before_.indications);
    }
    EXPECT_EQ(notes.calls.load(), 0);
}

TEST_F(WmiEvents, SubscribesFromASingleThreadedApartmentThatNeverPumps) {
    Notes notes;
    std::vector<plat::EventSource::Result> results;
    HRESULT apartment = E_FAIL;
    std::thread sta([&] {
        apartment = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // No message loop here: work that needed this apartment would hang.
        for (int i = 0; i < 6; ++i) {
            results.push_back(Cycle(i % 2 == 0, &notes));
            // The steps ran on a thread of the source in the multithreaded apartment.
            const auto c = plat::wmi::Counters();
            EXPECT_NE(c.setupThread, ::GetCurrentThreadId());
            EXPECT_EQ(c.setupApartment, APTTYPE_MTA);
        }
        // The source's work left this thread's apartment as it was.
        APTTYPE type{};
        APTTYPEQUALIFIER qualifier{};
        EXPECT_EQ(::CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA) << type;
        if (SUCCEEDED(apartment)) ::CoUninitialize();
    });
    sta.join();
    EXPECT_EQ(apartment, S_OK);
    ASSERT_EQ(results.size(), 6u);
    for (const auto& r : results) ExpectSystemAnswer(r);
}

TEST_F(WmiEvents, SubscribesFromThreadsInNoApartmentAndInTheMultithreadedOne) {
    Notes notes;
    std::vector<plat::EventSource::Result> results;
    std::thread plain([&] {
        for (int i = 0; i < 3; ++i) {
            results.push_back(Cycle(true, &notes));
            const auto c = plat::wmi::Counters();
            EXPECT_NE(c.setupThread, ::GetCurrentThreadId());
            EXPECT_EQ(c.setupApartment, APTTYPE_MTA);
        }
        // Nothing joined this thread to an apartment on its behalf (at most
        // it counts as an implicit member of a multithreaded one still alive).
        APTTYPE type{};
        APTTYPEQUALIFIER qualifier{};
        const HRESULT hr = ::CoGetApartmentType(&type, &qualifier);
        EXPECT_TRUE(hr == CO_E_NOTINITIALIZED ||
                    (hr == S_OK && qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA))
            << std::hex << hr;
    });
    plain.join();
    std::thread mta([&] {
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        for (int i = 0; i < 3; ++i) results.push_back(Cycle(false, &notes));
        ::CoUninitialize();
    });
    mta.join();
    ASSERT_EQ(results.size(), 6u);
    for (const auto& r : results) ExpectSystemAnswer(r);
}

TEST_F(WmiEvents, SubscriptionsOnManyThreadsAtOnce) {
    Notes notes;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                if (Cycle((t + i) % 2 == 0, &notes).failedStep == Step::None) ok.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    if (RunningOnWine()) {
        EXPECT_EQ(ok.load(), 12);
    }
}

// The sink as WMI sees it. Only meaningful while the query is up.
class WmiSink : public WmiEvents {
protected:
    void SetUp() override {
        WmiEvents::SetUp();
        const auto r = source_->Subscribe({true, &Notes::Notify, &notes_}, &sub_);
        if (r.failedStep != Step::None) GTEST_SKIP() << "the system refused the query";
        sink_ = static_cast<IWbemObjectSink*>(plat::wmi::SinkOf(sub_));
        ASSERT_NE(sink_, nullptr);
    }
    void TearDown() override {
        if (sub_ != nullptr) {
            EXPECT_EQ(source_->Cancel(sub_), S_OK);
        }
        WmiEvents::TearDown();
    }

    Notes notes_;
    Subscription* sub_ = nullptr;
    IWbemObjectSink* sink_ = nullptr;
};

TEST_F(WmiSink, AnswersForItsTwoInterfacesOnly) {
    for (REFIID iid : {__uuidof(IUnknown), __uuidof(IWbemObjectSink)}) {
        void* out = nullptr;
        ASSERT_EQ(sink_->QueryInterface(iid, &out), S_OK);
        EXPECT_EQ(out, static_cast<void*>(sink_));
        static_cast<IUnknown*>(out)->Release();
    }
    for (REFIID iid : {__uuidof(IWbemServices), __uuidof(IMarshal), __uuidof(IWbemObjectSinkEx)}) {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(sink_->QueryInterface(iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(sink_->QueryInterface(__uuidof(IUnknown), nullptr), E_POINTER);
}

TEST_F(WmiSink, ReferenceCountIsExactAndWmiHoldsItsOwnUntilCancelled) {
    const ULONG held = sink_->AddRef();
    // Ours, the query's (Wine's keeps it until cancellation), and this one.
    if (RunningOnWine()) {
        EXPECT_GE(held, 3u);
    }
    EXPECT_EQ(sink_->Release(), held - 1);

    // References taken on many threads at once all come back.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 2000; ++i) {
                sink_->AddRef();
                sink_->Release();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(sink_->AddRef(), held);
    EXPECT_EQ(sink_->Release(), held - 1);
}

TEST_F(WmiSink, IndicateNotifiesUntilCancelledAndTheLastReleaseDestroysIt) {
    // WMI's delivery threads call Indicate; here the test's threads stand in.
    EXPECT_EQ(sink_->Indicate(0, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(notes_.calls.load(), 1);
    EXPECT_EQ(notes_.lastThread.load(), ::GetCurrentThreadId());
    EXPECT_EQ(sink_->SetStatus(WBEM_STATUS_COMPLETE, S_OK, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(notes_.calls.load(), 1) << "a status is no notification";

    // A reference held past cancellation, as a late WMI thread might.
    sink_->AddRef();
    EXPECT_EQ(source_->Cancel(sub_), S_OK);
    sub_ = nullptr;
    const int64_t live = plat::wmi::Counters().live;
    EXPECT_EQ(live, before_.live + 1) << "destroyed while referenced";
    EXPECT_EQ(sink_->Indicate(0, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(notes_.calls.load(), 1) << "notified after cancellation";
    EXPECT_EQ(sink_->Release(), 0u);
    EXPECT_EQ(plat::wmi::Counters().live, before_.live);
}

TEST_F(WmiSink, CancelWaitsForTheNotificationInProgress) {
    struct Blocker {
        std::mutex mu;
        std::condition_variable cv;
        bool inside = false;
        bool mayLeave = false;
        std::atomic<bool> left{false};
    };
    static Blocker* b = nullptr;
    Blocker blocker;
    b = &blocker;
    // A subscription whose notify blocks until the test lets it go.
    ASSERT_EQ(source_->Cancel(sub_), S_OK);
    sub_ = nullptr;
    auto notify = [](void*) {
        std::unique_lock lock(b->mu);
        b->inside = true;
        b->cv.notify_all();
        b->cv.wait(lock, [] { return b->mayLeave; });
        b->left = true;
    };
    Subscription* sub = nullptr;
    ASSERT_EQ(source_->Subscribe({false, notify, nullptr}, &sub).failedStep, Step::None);
    auto* sink = static_cast<IWbemObjectSink*>(plat::wmi::SinkOf(sub));
    sink->AddRef();  // the indicating thread's, as WMI holds one during a call
    std::thread wmiThread([sink] {
        sink->Indicate(0, nullptr);
        sink->Release();
    });
    {
        std::unique_lock lock(blocker.mu);
        blocker.cv.wait(lock, [&] { return blocker.inside; });
    }
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        EXPECT_EQ(source_->Cancel(sub), S_OK);
        cancelled = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(cancelled.load()) << "cancellation returned while notify still ran";
    {
        std::lock_guard lock(blocker.mu);
        blocker.mayLeave = true;
    }
    blocker.cv.notify_all();
    canceller.join();
    EXPECT_TRUE(blocker.left.load());
    wmiThread.join();
    b = nullptr;
}

TEST_F(WmiSink, ConcurrentIndicationsAllNotifyAndNoneAfterCancellation) {
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    sink_->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < kEach; ++i) sink_->Indicate(0, nullptr);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(notes_.calls.load(), kThreads * kEach);

    // Indications racing with cancellation: once Cancel has returned, the
    // count stops moving.
    std::atomic<bool> stop{false};
    for (auto& t : threads) t = std::thread([this, &stop] {
        while (!stop) sink_->Indicate(0, nullptr);
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(source_->Cancel(sub_), S_OK);
    sub_ = nullptr;
    const int atCancel = notes_.calls.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(notes_.calls.load(), atCancel);
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(sink_->Release(), 0u);
}

// ---- Failures before the first WMI call ---------------------------------------------------

TEST_F(WmiEvents, SinkAllocationFailureIsItsOwnStepAndLeavesNothing) {
    Notes notes;
    Subscription* sub = reinterpret_cast<Subscription*>(1);
    // The sink is the subscription's first allocation.
    pt::FailAllocNth(1);
    const auto r = source_->Subscribe({true, &Notes::Notify, &notes}, &sub);
    EXPECT_EQ(r.failedStep, Step::SinkAllocation);
    EXPECT_EQ(r.hr, E_OUTOFMEMORY);
    EXPECT_EQ(sub, nullptr);
    EXPECT_EQ(plat::wmi::Counters().created, before_.created);

    // The bookkeeping behind it failing instead frees the sink made first.
    pt::ResetAllocFaults();
    liveAllocations_ = pt::LiveAllocations();
    pt::FailAllocNth(2);
    sub = reinterpret_cast<Subscription*>(1);
    const auto r2 = source_->Subscribe({true, &Notes::Notify, &notes}, &sub);
    EXPECT_EQ(r2.failedStep, Step::SinkAllocation);
    EXPECT_EQ(sub, nullptr);
    EXPECT_EQ(plat::wmi::Counters().created, before_.created + 1);
}

TEST_F(WmiEvents, ThreadStartFailureIsReportedWithItsErrorAndLeavesNothing) {
    Notes notes;
    Subscription* sub = nullptr;
    pt::FailThreadStarts(1, ERROR_NO_SYSTEM_RESOURCES);
    const auto r = source_->Subscribe({false, &Notes::Notify, &notes}, &sub);
    EXPECT_EQ(r.failedStep, Step::Thread);
    EXPECT_EQ(r.hr, static_cast<int32_t>(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_EQ(r.lastError, static_cast<uint32_t>(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_EQ(sub, nullptr);
    EXPECT_EQ(plat::wmi::Counters().created, before_.created + 1);
    // The next one goes through.
    ExpectSystemAnswer(Cycle(false, &notes));
}

TEST_F(WmiEvents, NullNotifyIsRefusedBeforeAnyWork) {
    Subscription* sub = reinterpret_cast<Subscription*>(1);
    const auto r = source_->Subscribe({false, nullptr, nullptr}, &sub);
    EXPECT_EQ(r.failedStep, Step::SinkAllocation);
    EXPECT_EQ(r.hr, E_INVALIDARG);
    EXPECT_EQ(sub, nullptr);
    EXPECT_EQ(plat::wmi::Counters().created, before_.created);
    EXPECT_EQ(source_->Cancel(nullptr), E_INVALIDARG);
}

}  // namespace
