// The simulated driver event source behind the platform's event seam: what
// the WMI subscription is on Windows. It records each subscription, can fail
// a chosen step with a chosen result, and raises notifications on a thread of
// its own, so that a notification never runs on the thread of a frame in
// flight. Events logged in a simulated controller's firmware that its
// driver's event mask admits raise one (Controller::Edit, LogEvent).
//
//   qx::sim::EventSource src;                 // becomes the driver's listener
//   qx::plat::InstallEventSource(&src);
//   ... register through the library ...
//   sys->At(0)->LogEvent({.cls = 2, .text = "drive failed"});
//   src.WaitIdle(std::chrono::seconds(5));
//   qx::plat::InstallEventSource(nullptr);    // before src goes away
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

    Result Subscribe(bool native64, Notify notify, void* context) override;
    int32_t Unsubscribe() override;

    // ---- Test controls ------------------------------------------------------------
    // The next subscription fails at `step` with `hr`.
    void FailNextSubscribe(Step step, int32_t hr);
    struct Record {
        bool native64 = false;
        Step failedStep = Step::None;
        int32_t hr = 0;
        bool cancelled = false;
    };
    std::vector<Record> Subscriptions() const;
    bool Subscribed() const;
    int Cancels() const;

    // Queues a notification for the source's thread (several queued while one
    // runs are delivered as one: a notification carries nothing).
    void Raise();
    // Delivers one notification on the calling thread, as a second WMI
    // thread would; false when nothing is subscribed.
    bool RaiseHere();
    // Waits until nothing is queued and no notification of the source's
    // thread runs.
    bool WaitIdle(std::chrono::milliseconds timeout);
    uint64_t Delivered() const;

private:
    void Run();
    bool Deliver(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool queued_ = false;
    int running_ = 0;           // notifications being delivered, any thread
    uint64_t delivered_ = 0;
    Notify notify_ = nullptr;
    void* context_ = nullptr;
    std::optional<std::pair<Step, int32_t>> fail_;
    std::vector<Record> records_;
    int cancels_ = 0;
    std::thread thread_;
};

}  // namespace qx::sim
