// The service: settings, accounts, sessions, the library-access layer, the
// router with every resource module, the HTTP server, and their order of
// start and stop. Resource modules get the Service to reach all of these.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "auth.h"
#include "dispatch.h"
#include "http_server.h"
#include "library.h"
#include "router.h"
#include "settings.h"

namespace quorixd {

// A bounded count of things held at once (event streams). A Lease gives its
// slot back when it goes.
class Slots {
public:
    explicit Slots(int max) : max_(max) {}
    class Lease {
    public:
        Lease() = default;
        explicit Lease(Slots* s) : s_(s) {}
        Lease(Lease&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
        Lease& operator=(Lease&& o) noexcept {
            if (this != &o) {
                Release();
                s_ = o.s_;
                o.s_ = nullptr;
            }
            return *this;
        }
        ~Lease() { Release(); }
        explicit operator bool() const { return s_ != nullptr; }

    private:
        void Release() {
            if (s_ != nullptr) --s_->used_;
            s_ = nullptr;
        }
        Slots* s_ = nullptr;
    };
    // An empty lease when every slot is taken.
    Lease TryAcquire() {
        int n = used_.load();
        while (n < max_)
            if (used_.compare_exchange_weak(n, n + 1)) return Lease(this);
        return Lease();
    }
    int InUse() const { return used_.load(); }
    int Max() const { return max_; }

private:
    const int max_;
    std::atomic<int> used_{0};
};

class Service {
public:
    Service(Settings settings, EntryPoint entry, SteadyClock clock = RealClock());
    ~Service();

    // Registers the resource modules, reads the accounts, loads TLS, checks
    // the scenario file and binds the address. kExitOk, or an exit code
    // with `error` saying why.
    int Prepare(std::string& error);
    // Names the scenario to the simulated system (before any thread starts).
    void ApplyScenario() const;
    // Serves on a thread of its own.
    void Start();
    int Port() const { return port_; }
    // Sends the initialise command; a refusal is logged and retried later by Tick.
    void Initialise();
    // Periodic work of the main loop: a due retry of a refused initialise.
    void Tick();
    // Stops serving, waits for every request in progress, cleans up the library.
    void Stop();

    // For resource modules.
    Router& Routes() { return router_; }
    LibraryAccess& Library() { return library_; }
    ReadPolicy& Reads() { return *reads_; }
    SessionStore& Sessions() { return sessions_; }
    Authenticator& Auth() { return auth_; }
    AccountStore& Accounts() { return accounts_; }
    const Settings& GetSettings() const { return settings_; }
    Slots& SseClients() { return sseClients_; }
    Dispatcher& Requests() { return dispatcher_; }
    // True once the service is stopping: long-lived answers (event streams) end.
    bool Stopping() const { return stopping_.load(); }
    // The Retry-After a 503 for an unready library names.
    int RetryAfterSeconds();

private:
    Settings settings_;
    SteadyClock clock_;
    LibraryAccess library_;
    std::unique_ptr<ReadPolicy> reads_;
    AccountStore accounts_;
    SessionStore sessions_;
    Authenticator auth_;
    Router router_;
    Dispatcher dispatcher_;
    Slots sseClients_;
    std::unique_ptr<TlsContext> tls_;
    std::unique_ptr<HttpServer> server_;
    std::thread serving_;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex initMu_;
    std::chrono::steady_clock::time_point nextInitAttempt_{};
};

// Every resource module, in registration order (resource_modules.cpp).
void RegisterResourceModules(Service& s);

}  // namespace quorixd
