/*
 * Guards a command entry point with a state machine and a shared mutex, and keeps read results for
 * a limited time. Send goes through only in state Ready and under a shared lock, while Initialise
 * and CleanUp change the state under the exclusive lock, so neither overlaps a command that came
 * through Send. MaxAgeCache stores a future for each key under its own mutex but runs the fetch
 * outside it, so a slow read holds up just the callers that want the same key.
 */
#include "library.h"

#include <cstring>

namespace quorixd {

LibraryAccess::LibraryAccess(EntryPoint entry) : entry_(std::move(entry)) {}

std::uint32_t LibraryAccess::Initialise() {
    std::unique_lock<std::shared_mutex> lock(mu_);
    const State before = state_.load();
    // Stopped is final: after CleanUp this returns the last status without calling the library
    // again.
    if (before == State::Ready || before == State::Stopped) return initStatus_.load();
    if (before == State::Refused) {
        // A refused initialise leaves the library as the clean-up command
        // expects to find it; the new attempt starts from there.
        QX_CMD_PACKET c;
        std::memset(&c, 0, sizeof c);
        c.cmdType = QX_SYSTEM_CMD_TYPE;
        c.cmd = QX_SYS_CLEANUP;
        (void)entry_(&c);
    }
    state_ = State::Initialising;
    // The command gets a local buffer, and ctrlList_ takes it over only on success, so a refused
    // attempt leaves no partial list behind.
    std::vector<std::uint8_t> list(QX_CTRL_LIST_SIZE, 0);
    QX_CMD_PACKET p;
    std::memset(&p, 0, sizeof p);
    p.cmdType = QX_SYSTEM_CMD_TYPE;
    p.cmd = QX_SYS_INIT_LIB;
    p.dataSize = static_cast<std::uint32_t>(list.size());
    p.pData = list.data();
    const std::uint32_t status = entry_(&p);
    initStatus_ = status;
    if (status == QX_SUCCESS) {
        ctrlList_ = std::move(list);
        ++epoch_;
        state_ = State::Ready;
    } else {
        ctrlList_.clear();
        state_ = State::Refused;
    }
    return status;
}

void LibraryAccess::CleanUp() {
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (state_.load() == State::Stopped) return;
    const bool sent = state_.load() != State::NotInitialised;
    state_ = State::Stopped;
    ctrlList_.clear();
    if (!sent) return;
    QX_CMD_PACKET p;
    std::memset(&p, 0, sizeof p);
    p.cmdType = QX_SYSTEM_CMD_TYPE;
    p.cmd = QX_SYS_CLEANUP;
    (void)entry_(&p);  // always 0
}

std::vector<std::uint8_t> LibraryAccess::ControllerList() const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return state_.load() == State::Ready ? ctrlList_ : std::vector<std::uint8_t>{};
}

std::optional<std::uint32_t> LibraryAccess::Send(QX_CMD_PACKET& p) {
    // Calls never wait for an initialise or a clean-up to finish: they are
    // refused while one runs.
    if (state_.load() != State::Ready) return std::nullopt;
    std::shared_lock<std::shared_mutex> lock(mu_);
    // The state may have changed between the first test and the lock, for example when CleanUp
    // ran. While the shared lock is held it can no longer change.
    if (state_.load() != State::Ready) return std::nullopt;
    return entry_(&p);
}

MaxAgeCache::MaxAgeCache(std::chrono::milliseconds maxAge, SteadyClock clock, size_t maxEntries)
    : maxAge_(maxAge), clock_(std::move(clock)), maxEntries_(maxEntries) {}

std::optional<Record> MaxAgeCache::Read(const std::string& key, const Fetch& fetch) {
    std::promise<std::optional<Record>> promise;
    std::uint64_t mine = 0;
    {
        std::unique_lock<std::mutex> lock(mu_);
        const auto now = clock_();
        auto it = entries_.find(key);
        // An unfinished read is joined whatever its age; a finished one is aged from its start.
        // With maxAge_ at 500 ms, a read that took 200 ms is reused for the 300 ms that remain,
        // and at exactly 500 ms the key is read again.
        if (it != entries_.end() && (!it->second.done || now - it->second.started < maxAge_)) {
            // The copied future stays valid if the entry is erased meanwhile. Its get waits
            // without the mutex and rethrows what the fetch threw.
            auto value = it->second.value;
            lock.unlock();
            return value.get();
        }
        // Replacing an expired entry under the same key needs no room, so only a new key triggers
        // the sweep.
        if (it == entries_.end() && entries_.size() >= maxEntries_) {
            for (auto e = entries_.begin(); e != entries_.end();)
                e = e->second.done && now - e->second.started >= maxAge_ ? entries_.erase(e) : std::next(e);
            if (entries_.size() >= maxEntries_) {
                lock.unlock();
                return fetch();  // full of reads in progress: no room to keep another
            }
        }
        Entry& e = entries_[key];
        e.value = promise.get_future().share();
        e.started = now;
        e.done = false;
        // The serial tells this read's entry from a later one under the same key: if Invalidate
        // drops entry 7 and another caller adds entry 8, read 7 finds serial 8 when it ends and
        // leaves that entry alone.
        e.serial = mine = ++serial_;
    }
    std::optional<Record> result;
    try {
        result = fetch();
    } catch (...) {
        promise.set_exception(std::current_exception());
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(key);
        if (it != entries_.end() && it->second.serial == mine) entries_.erase(it);
        throw;
    }
    promise.set_value(result);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.serial == mine) {
        // Only a successful answer of a ready library is worth keeping.
        if (!result || result->status != QX_SUCCESS)
            entries_.erase(it);
        else
            it->second.done = true;
    }
    return result;
}

void MaxAgeCache::Invalidate(std::string_view prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();)
        it = std::string_view(it->first).starts_with(prefix) ? entries_.erase(it) : std::next(it);
}

std::unique_ptr<ReadPolicy> MakeReadPolicy(int maxAgeMs, SteadyClock clock) {
    if (maxAgeMs <= 0) return std::make_unique<RequestTimeReads>();
    return std::make_unique<MaxAgeCache>(std::chrono::milliseconds(maxAgeMs), std::move(clock));
}

}  // namespace quorixd
