// Who a request comes from: Redfish sessions (X-Auth-Token) and HTTP Basic,
// checked against the accounts. Tokens are kept only as their SHA-256, so
// neither memory nor a log line ever holds one that can be replayed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounts.h"
#include "router.h"
#include "settings.h"

namespace quorixd {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
SteadyClock RealClock();

struct SessionInfo {
    std::string id;       // public: the last segment of the session's URI
    std::string user;
    Role role = Role::Read;
    std::string origin;   // the client's address
    std::int64_t createdUnix = 0;
};

class SessionStore {
public:
    SessionStore(int maxSessions, int idleTimeoutSeconds, SteadyClock clock);

    enum class Outcome { Ok, Full, NoRandom };
    // A new session with a fresh token (returned once, here, and never kept).
    Outcome Create(const Account& account, const std::string& origin, SessionInfo& info, std::string& token);
    // The session a token opens, its idle time restarted; nullopt for a token
    // that is unknown or expired.
    std::optional<SessionInfo> Use(std::string_view token);
    std::optional<SessionInfo> Get(const std::string& id);
    bool Remove(const std::string& id);
    std::vector<SessionInfo> List();
    // Ends sessions whose account was removed or got a new password, and
    // follows role changes.
    void Reconcile(AccountStore& accounts);
    int IdleTimeoutSeconds() const { return idleTimeoutSeconds_; }
    size_t Count();

private:
    struct Entry {
        SessionInfo info;
        std::vector<std::uint8_t> tokenHash;
        std::vector<std::uint8_t> passwordHash;  // the account's, when the session began
        std::chrono::steady_clock::time_point lastUsed;
    };
    void ExpireLocked(std::chrono::steady_clock::time_point now);

    std::mutex mu_;
    const size_t maxSessions_;
    const int idleTimeoutSeconds_;
    SteadyClock clock_;
    std::unordered_map<std::string, Entry> byTokenHash_;  // hex SHA-256 of the token
};

class Authenticator {
public:
    Authenticator(AccountStore& accounts, SessionStore& sessions, const Limits& limits, SteadyClock clock);

    enum class Outcome { Ok, NoCredentials, BadToken, BadCredentials, Busy };
    // X-Auth-Token when present (no fall-back to Basic), else Authorization: Basic.
    Outcome Authenticate(const std::string* token, const std::string* authorization, Principal& who);
    // A user name and password, as a session's creation or Basic gives them.
    Outcome CheckPassword(std::string_view user, std::string_view password, Account& account);

private:
    void FollowAccountChanges();

    AccountStore& accounts_;
    SessionStore& sessions_;
    SteadyClock clock_;
    std::counting_semaphore<64> hashSlots_;
    std::chrono::milliseconds hashWait_;
    std::uint64_t seenGeneration_ = 0;
    std::mutex mu_;
    // Basic credentials checked recently, by an HMAC under a key of this
    // process, so that a client sending Basic with every request does not
    // pay a password hash each time.
    std::vector<std::uint8_t> cacheKey_;
    struct Cached {
        std::string user;
        std::uint64_t generation;
        std::chrono::steady_clock::time_point expires;
    };
    std::unordered_map<std::string, Cached> basicCache_;
    PasswordHash dummy_;  // checked for unknown users, so they take as long
};

}  // namespace quorixd
