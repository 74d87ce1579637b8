/*
 * Passes simulated driver events to subscribers by way of one worker thread per source.
 * NotifyDriverEvent raises each registered source; Raise only sets a flag, and Run wakes on it and
 * calls the subscribers through DeliverAll. The list lock is taken before a source's own mutex,
 * which guards the rest of the state. One condition variable serves the worker, Cancel and
 * WaitIdle, hence notify_all throughout. Failures can be armed in advance for the next Subscribe
 * or Cancel.
 */
#include "qxsim/event_source.h"

#include <algorithm>

#include "qxsim/event_log.h"

namespace qx::sim {

namespace {
// Every live source hears the simulated driver; only subscribed ones raise.
// Never destroyed: a controller's event generator of a system that outlives
// main (the fuzz targets keep theirs for the whole run) may still notify
// while, and after, the exit handlers run.
struct Listeners {
    std::mutex mu;
    std::vector<EventSource*> list;
};
Listeners& TheListeners() {
    static Listeners* l = new Listeners;
    return *l;
}
}  // namespace

void NotifyDriverEvent(uint32_t /*port*/) {
    Listeners& l = TheListeners();
    std::lock_guard lock(l.mu);
    for (EventSource* s : l.list) s->Raise();
}

struct EventSource::Sub : plat::EventSource::Subscription {
    Notify notify = nullptr;
    void* context = nullptr;
    size_t record = 0;
    // Delivery passes that still hold this pointer; Cancel frees the subscription only once it is
    // back to 0.
    int running = 0;
    bool cancelled = false;
};

EventSource::EventSource() {
    Listeners& l = TheListeners();
    std::lock_guard lock(l.mu);
    l.list.push_back(this);
}

EventSource::~EventSource() {
    {
        Listeners& l = TheListeners();
        std::lock_guard lock(l.mu);
        // Leaving the list comes first: NotifyDriverEvent holds the list lock through its whole
        // loop, so after this it can no longer reach this source.
        l.list.erase(std::remove(l.list.begin(), l.list.end(), this), l.list.end());
    }
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        for (Sub* s : subs_) delete s;
        subs_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

plat::EventSource::Result EventSource::Subscribe(const Request& request, Subscription** out) {
    *out = nullptr;
    std::lock_guard lock(mu_);
    Record r;
    r.native64 = request.native64;
    // An armed failure is used up by one call and wins even over a null notify; the attempt is
    // still recorded.
    if (fail_) {
        r.failedStep = fail_->failedStep;
        r.hr = fail_->hr;
        fail_.reset();
        records_.push_back(r);
        return {r.failedStep, r.hr, failLastError_};
    }
    if (request.notify == nullptr) {
        r.failedStep = Step::Query;
        r.hr = static_cast<int32_t>(0x80070057u);  // E_INVALIDARG
        records_.push_back(r);
        return {r.failedStep, r.hr, 0};
    }
    // The worker starts with the first subscription that succeeds and waits for the mutex held
    // here.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    auto* s = new Sub;
    s->notify = request.notify;
    s->context = request.context;
    // An index, because records_ may reallocate as it grows; entries are not removed, so it stays
    // valid.
    s->record = records_.size();
    records_.push_back(r);
    subs_.push_back(s);
    *out = s;
    return {Step::None, 0, 0};
}

// Must not be called from the subscription's own notify: the wait below ends only after that
// notify has returned.
int32_t EventSource::Cancel(Subscription* subscription) {
    auto* s = static_cast<Sub*>(subscription);
    std::unique_lock lock(mu_);
    auto it = std::find(subs_.begin(), subs_.end(), s);
    if (it == subs_.end()) return static_cast<int32_t>(0x80041002u);  // not found
    s->cancelled = true;
    records_[s->record].cancelled = true;
    // When Cancel returns, no notification of this subscription runs.
    cv_.wait(lock, [s] { return s->running == 0; });
    // Searched again because the wait released the lock, and other calls may have changed subs_
    // meanwhile.
    subs_.erase(std::find(subs_.begin(), subs_.end(), s));
    delete s;
    int32_t hr = 0;
    // An armed error changes only the result; the subscription is already gone. An unknown
    // subscription returns earlier and leaves it armed.
    if (failCancel_) {
        hr = *failCancel_;
        failCancel_.reset();
    }
    cv_.notify_all();
    return hr;
}

void EventSource::FailNextSubscribe(Step step, int32_t hr, uint32_t lastError) {
    std::lock_guard lock(mu_);
    Record r;
    r.failedStep = step;
    r.hr = hr;
    fail_ = r;
    failLastError_ = lastError;
}

void EventSource::FailNextCancel(int32_t hr) {
    std::lock_guard lock(mu_);
    failCancel_ = hr;
}

std::vector<EventSource::Record> EventSource::Subscriptions() const {
    std::lock_guard lock(mu_);
    return records_;
}

size_t EventSource::Active() const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(subs_.begin(), subs_.end(), [](const Sub* s) { return !s->cancelled; }));
}

int EventSource::Cancels() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(records_.begin(), records_.end(), [](const Record& r) { return r.cancelled; }));
}

void EventSource::SetMuted(bool muted) {
    std::lock_guard lock(mu_);
    muted_ = muted;
}

void EventSource::Raise() {
    {
        std::lock_guard lock(mu_);
        // Events raised while muted or without subscriptions are dropped, not kept for later.
        if (subs_.empty() || muted_) return;
        // A flag, not a count: three raises before the worker wakes give one pass.
        queued_ = true;
    }
    cv_.notify_all();
}

// Calls every live subscription's notify once, without the source's lock.
bool EventSource::DeliverAll(std::unique_lock<std::mutex>& lock) {
    std::vector<Sub*> now;
    for (Sub* s : subs_)
        if (!s->cancelled) {
            // Counted for the whole batch before the first unlock, so cancelling the third
            // subscriber while the first runs waits until the third has been called too.
            ++s->running;
            now.push_back(s);
        }
    if (now.empty()) return false;
    ++running_;
    for (Sub* s : now) {
        lock.unlock();
        s->notify(s->context);
        lock.lock();
        --s->running;
        cv_.notify_all();
    }
    --running_;
    ++delivered_;
    cv_.notify_all();
    return true;
}

// Delivers on the caller's thread, even when muted; false means no live subscription.
bool EventSource::RaiseHere() {
    std::unique_lock lock(mu_);
    return DeliverAll(lock);
}

bool EventSource::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return !queued_ && running_ == 0; });
}

uint64_t EventSource::Delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
}

void EventSource::Run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || queued_; });
        if (stop_) return;
        // Cleared before delivery, so an event raised during a pass causes another. The lock is
        // held until running_ rises, so WaitIdle sees no false idle between.
        queued_ = false;
        DeliverAll(lock);
    }
}

}  // namespace qx::sim
