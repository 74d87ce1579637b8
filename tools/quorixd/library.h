// The library-access layer: the one place quorixd calls ProcessLibCommand.
// It initialises the library once, answers "not ready" while it is not
// initialised (the resources then answer 503), lets any number of request
// threads call it at once (the library serialises the commands of one
// controller itself) and cleans up only once no call is in progress.
// The shared views read their records through it, through a read policy:
// request-time reads, or a cache with a bounded staleness.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth.h"
#include "quorix/quorix.h"

namespace quorixd {

using EntryPoint = std::function<std::uint32_t(QX_CMD_PACKET*)>;

class LibraryAccess {
public:
    enum class State { NotInitialised, Initialising, Ready, Refused, Stopped };

    explicit LibraryAccess(EntryPoint entry);

    // Sends the initialise command; a refusal leaves the state Refused (a
    // later Initialise tries again). Returns the library's status.
    std::uint32_t Initialise();
    // Sends the clean-up command once no call is in progress; later calls
    // are answered "not ready".
    void CleanUp();

    State GetState() const { return state_.load(); }
    std::uint32_t InitStatus() const { return initStatus_.load(); }
    // The controller list the initialise command returned (QX_CTRL_LIST_SIZE
    // bytes), for the views to decode; empty unless Ready.
    std::vector<std::uint8_t> ControllerList() const;
    // Changes with every successful initialise, so a cache can tell.
    std::uint64_t Epoch() const { return epoch_.load(); }

    // Sends `p` when the library is ready: its status, or nullopt when it is
    // not (the caller answers 503).
    std::optional<std::uint32_t> Send(QX_CMD_PACKET& p);

private:
    EntryPoint entry_;
    mutable std::shared_mutex mu_;  // shared by calls, exclusive for initialise and clean-up
    std::atomic<State> state_{State::NotInitialised};
    std::atomic<std::uint32_t> initStatus_{0};
    std::atomic<std::uint64_t> epoch_{0};
    std::vector<std::uint8_t> ctrlList_;
};

// What one read brought back: the library's status and the record.
struct Record {
    std::uint32_t status = 0;
    std::vector<std::uint8_t> data;
};

// The cache policy hook. `key` names what `fetch` reads ("ctrl/0/info");
// fetch returns nullopt when the library is not ready, which is never kept.
class ReadPolicy {
public:
    virtual ~ReadPolicy() = default;
    using Fetch = std::function<std::optional<Record>()>;
    virtual std::optional<Record> Read(const std::string& key, const Fetch& fetch) = 0;
    // Forgets what was read under keys starting with `prefix` (after a write;
    // "" forgets everything, as after a new initialise).
    virtual void Invalidate(std::string_view prefix) = 0;
};

// Every read goes to the library when the request asks.
class RequestTimeReads : public ReadPolicy {
public:
    std::optional<Record> Read(const std::string&, const Fetch& fetch) override { return fetch(); }
    void Invalidate(std::string_view) override {}
};

// A successful read is reused for `maxAge` after the read began, so what a
// request shows is at most maxAge plus one read old. Requests that miss the
// same key at once share one read.
class MaxAgeCache : public ReadPolicy {
public:
    MaxAgeCache(std::chrono::milliseconds maxAge, SteadyClock clock, size_t maxEntries = 4096);
    std::optional<Record> Read(const std::string& key, const Fetch& fetch) override;
    void Invalidate(std::string_view prefix) override;

private:
    struct Entry {
        std::shared_future<std::optional<Record>> value;
        std::chrono::steady_clock::time_point started;
        bool done = false;
        std::uint64_t serial = 0;
    };
    std::chrono::milliseconds maxAge_;
    SteadyClock clock_;
    size_t maxEntries_;
    std::mutex mu_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::uint64_t serial_ = 0;
};

// The policy the settings ask for: 0 ms reads at request time.
std::unique_ptr<ReadPolicy> MakeReadPolicy(int maxAgeMs, SteadyClock clock);

}  // namespace quorixd
