// What the system observed: frame and open records, and per-port counters.
#include <algorithm>

#include "qxsim/system.h"

namespace qx::sim {

// Keeps the newest frame and open records within a shared limit and hands out copies of them and
// of the counters. Frame records sit in each port's slot under that slot's mutex, open records in
// one list under opensMu_. SetRecordLimit stores the new limit before trimming, so a record added
// meanwhile already sees it.
void System::SetRecordLimit(size_t frames) {
    recordLimit_.store(frames);
    for (auto& p : ports_) {
        std::lock_guard lock(p.mu);
        while (p.frames.size() > frames) p.frames.pop_front();
    }
    std::lock_guard lock(opensMu_);
    while (opens_.size() > frames) opens_.pop_front();
}

void System::SetRecording(bool on) { recording_.store(on); }

// Locks one port at a time, so the result is not a snapshot of a single instant. Sorting by
// sequence number merges the per-port lists into one order.
std::vector<FrameRecord> System::Frames() const {
    std::vector<std::pair<uint64_t, FrameRecord>> all;
    for (const auto& p : ports_) {
        std::lock_guard lock(p.mu);
        all.insert(all.end(), p.frames.begin(), p.frames.end());
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Each port keeps up to the limit; the system as a whole reports the newest.
    const size_t limit = recordLimit_.load();
    // With a limit of 100 and two ports holding 80 each, 60 of the 160 are skipped.
    size_t skip = all.size() > limit ? all.size() - limit : 0;
    std::vector<FrameRecord> out;
    out.reserve(all.size() - skip);
    for (size_t i = skip; i < all.size(); ++i) out.push_back(std::move(all[i].second));
    return out;
}

std::vector<FrameRecord> System::FramesOn(uint32_t port) const {
    const PortSlot& slot = Slot(port);
    std::lock_guard lock(slot.mu);
    std::vector<FrameRecord> out;
    for (const auto& f : slot.frames) out.push_back(f.second);
    return out;
}

void System::ClearFrames() {
    for (auto& p : ports_) {
        std::lock_guard lock(p.mu);
        p.frames.clear();
    }
}

std::vector<OpenRecord> System::Opens() const {
    std::lock_guard lock(opensMu_);
    return {opens_.begin(), opens_.end()};
}

void System::ClearOpens() {
    std::lock_guard lock(opensMu_);
    opens_.clear();
}

void System::AddOpen(OpenRecord rec) {
    const size_t limit = recordLimit_.load();
    if (!limit || !Recording()) return;
    std::lock_guard lock(opensMu_);
    if (opens_.size() >= limit) opens_.pop_front();
    opens_.push_back(std::move(rec));
}

PortStats System::Stats(uint32_t port) const {
    const PortSlot& slot = Slot(port);
    std::lock_guard lock(slot.mu);
    return slot.stats;
}

// Restarts the peak from the frames still running: with 3 in flight it becomes 3, not 0.
void System::ResetMaxInFlight() {
    for (auto& p : ports_) {
        std::lock_guard lock(p.mu);
        p.stats.maxInFlight = p.stats.inFlight;
    }
}

}  // namespace qx::sim
