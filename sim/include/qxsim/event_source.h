// The simulated driver event source behind the platform's event seam: what
// the WMI subscription is on Windows. Every System has one (System::Events,
// so the library finds it without being told). It records each
// subscription, can fail a chosen step with a chosen result, and raises
// notifications on a thread of its own, so that a notification never runs
// on the thread of a frame in flight. An event logged in a simulated
// controller's firmware that its driver's event mask admits raises one
// (Controller::Edit, Controller::LogEvent).
//
//   auto& src = sys->Notifications();
//   ... register through the library ...
//   sys->At(0)->LogEvent({.cls = 2, .text = "drive failed"});
//   src.WaitIdle(std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qxplat/event_backend.h"

namespace qx::sim {

class EventSource : public plat::EventSource {
public:
    EventSource();   // listens to NotifyDriverEvent from now on
    ~EventSource() override;
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    Result Subscribe(const Request& request, Subscription** out) override;
    int32_t Cancel(Subscription* subscription) override;

    // ---- Test controls ------------------------------------------------------------
    // The next subscription fails at `step` with `hr` (and `lastError`).
    void FailNextSubscribe(Step step, int32_t hr, uint32_t lastError = 0);
    // The next Cancel answers this HRESULT (it still cancels).
    void FailNextCancel(int32_t hr);
    struct Record {
        bool native64 = false;
        Step failedStep = Step::None;
        int32_t hr = 0;
        bool cancelled = false;
    };
    std::vector<Record> Subscriptions() const;
    size_t Active() const;  // subscriptions not cancelled
    int Cancels() const;
    // While muted, the driver's notifications (Raise) are dropped; RaiseHere
    // still delivers. Tests use it to decide when notifications arrive.
    void SetMuted(bool muted);
    bool Subscribed() const { return Active() != 0; }

    // Queues a notification for the source's thread (several queued while one
    // runs are delivered as one: a notification carries nothing).
    void Raise();
    // Delivers one notification on the calling thread, as a second WMI
    // thread would; false when nothing is subscribed.
    bool RaiseHere();
    // Waits until nothing is queued and no notification runs.
    bool WaitIdle(std::chrono::milliseconds timeout);
    uint64_t Delivered() const;

private:
    struct Sub;
    void Run();
    bool DeliverAll(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool queued_ = false;
    bool muted_ = false;
    int running_ = 0;  // notifications being delivered, any thread
    uint64_t delivered_ = 0;
    std::list<Sub*> subs_;
    std::optional<Record> fail_;
    uint32_t failLastError_ = 0;
    std::optional<int32_t> failCancel_;
    std::vector<Record> records_;
    std::thread thread_;  // started by the first subscription
};

}  // namespace qx::sim
