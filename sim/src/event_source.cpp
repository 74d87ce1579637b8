/*
 * Carries driver events to one subscribed callback, normally on a thread that the source owns.
 * NotifyDriverEvent reaches the most recently constructed source through a global pointer and
 * raises the event there; the thread in Run wakes, takes the queued mark and makes the call
 * through Deliver. The callback runs with mu_ released, so it may call back into the source, while
 * a count of running calls lets Unsubscribe and WaitIdle wait for it to end.
 */
#include "qxsim/event_source.h"

#include "qxsim/event_log.h"

namespace qx::sim {

namespace {
std::mutex g_listenerMu;
EventSource* g_listener = nullptr;
}  // namespace

void NotifyDriverEvent(uint32_t /*port*/) {
    // Held across Raise, so the destructor cannot get past its own deregistration while a Raise on
    // that source is under way.
    std::lock_guard lock(g_listenerMu);
    if (g_listener != nullptr) g_listener->Raise();
}

EventSource::EventSource() {
    thread_ = std::thread([this] { Run(); });
    std::lock_guard lock(g_listenerMu);
    g_listener = this;
}

EventSource::~EventSource() {
    {
        std::lock_guard lock(g_listenerMu);
        // A source constructed later may have taken the pointer over, and its registration must
        // stay.
        if (g_listener == this) g_listener = nullptr;
    }
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

plat::EventSource::Result EventSource::Subscribe(bool native64, Notify notify, void* context) {
    std::lock_guard lock(mu_);
    Record r;
    r.native64 = native64;
    // A planned failure serves one call: it is recorded and cleared, and any earlier subscription
    // stays in place.
    if (fail_) {
        r.failedStep = fail_->first;
        r.hr = fail_->second;
        fail_.reset();
        records_.push_back(r);
        return {r.failedStep, r.hr};
    }
    records_.push_back(r);
    notify_ = notify;
    context_ = context;
    return {Step::None, 0};
}

int32_t EventSource::Unsubscribe() {
    std::unique_lock lock(mu_);
    notify_ = nullptr;
    context_ = nullptr;
    // An event raised but not yet taken by the thread is dropped, so it cannot reach the next
    // subscriber.
    queued_ = false;
    ++cancels_;
    for (auto it = records_.rbegin(); it != records_.rend(); ++it)
        if (it->failedStep == Step::None && !it->cancelled) {
            it->cancelled = true;
            break;
        }
    // As a cancelled call: once it returns, no notification of this
    // subscription is still running (the caller holds no lock they wait on).
    if (std::this_thread::get_id() != thread_.get_id())
        cv_.wait(lock, [this] { return running_ == 0 || stop_; });
    return 0;
}

void EventSource::FailNextSubscribe(Step step, int32_t hr) {
    std::lock_guard lock(mu_);
    fail_ = std::make_pair(step, hr);
}

std::vector<EventSource::Record> EventSource::Subscriptions() const {
    std::lock_guard lock(mu_);
    return records_;
}

bool EventSource::Subscribed() const {
    std::lock_guard lock(mu_);
    return notify_ != nullptr;
}

int EventSource::Cancels() const {
    std::lock_guard lock(mu_);
    return cancels_;
}

void EventSource::Raise() {
    {
        std::lock_guard lock(mu_);
        if (notify_ == nullptr) return;
        // A flag and not a count: three raises before the thread wakes give one delivery.
        queued_ = true;
    }
    cv_.notify_all();
}

// Enter with the lock held; it is held again on return. The callback and its context are copied
// first because Unsubscribe may null the fields during the call.
bool EventSource::Deliver(std::unique_lock<std::mutex>& lock) {
    Notify n = notify_;
    void* ctx = context_;
    if (n == nullptr) return false;
    ++running_;
    lock.unlock();
    n(ctx);
    lock.lock();
    --running_;
    ++delivered_;
    cv_.notify_all();
    return true;
}

bool EventSource::RaiseHere() {
    std::unique_lock lock(mu_);
    return Deliver(lock);
}

bool EventSource::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Run clears queued_ and Deliver raises running_ under one hold of the lock, so no waiter sees
    // a false idle moment between them.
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
        queued_ = false;
        Deliver(lock);
    }
}

}  // namespace qx::sim
