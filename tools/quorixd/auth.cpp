/*
 * Signs requests in by session token or HTTP Basic password, and keeps the open sessions.
 * Authenticator first compares the account store's generation with the one it saw last; a change
 * empties its password cache and makes SessionStore reconcile its sessions. A token is then looked
 * up by its SHA-256, while a password goes through the cache and, failing that, a limited number
 * of slow hash slots. SessionStore calls into AccountStore with its own lock held, so the locks
 * must never be taken the other way round.
 */
#include "auth.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "crypto.h"
#include "log.h"

namespace quorixd {

namespace {
constexpr size_t kTokenBytes = 32;
constexpr size_t kSessionIdBytes = 16;
constexpr size_t kBasicCacheEntries = 256;
constexpr auto kBasicCacheTime = std::chrono::seconds(60);

}  // namespace

SteadyClock RealClock() {
    return [] { return std::chrono::steady_clock::now(); };
}

// maxSessions must not be negative, since the cast would turn it into a huge limit.
SessionStore::SessionStore(int maxSessions, int idleTimeoutSeconds, SteadyClock clock)
    : maxSessions_(static_cast<size_t>(maxSessions)), idleTimeoutSeconds_(idleTimeoutSeconds), clock_(std::move(clock)) {}

// The caller holds mu_. Reaching the timeout exactly counts as expired: with 1800 seconds, a
// session idle for 1800 goes and one idle for 1799 stays.
void SessionStore::ExpireLocked(std::chrono::steady_clock::time_point now) {
    const auto timeout = std::chrono::seconds(idleTimeoutSeconds_);
    for (auto it = byTokenHash_.begin(); it != byTokenHash_.end();) {
        if (now - it->second.lastUsed >= timeout) {
            LogLine("session " + it->second.info.id + " of user " + it->second.info.user + " expired");
            it = byTokenHash_.erase(it);
        } else {
            ++it;
        }
    }
}

// info and token are written only when the outcome is Ok. The random bytes are drawn before the
// lock, so other requests do not wait for the generator.
SessionStore::Outcome SessionStore::Create(const Account& account, const std::string& origin, SessionInfo& info,
                                           std::string& token) {
    std::uint8_t tokenBytes[kTokenBytes], idBytes[kSessionIdBytes];
    if (!crypto::RandomBytes(tokenBytes) || !crypto::RandomBytes(idBytes)) return Outcome::NoRandom;
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    // Idle sessions give up their places before the limit is checked.
    ExpireLocked(now);
    if (byTokenHash_.size() >= maxSessions_) return Outcome::Full;
    token = crypto::Base64UrlEncode(tokenBytes);
    Entry e;
    e.info.id = crypto::Hex(idBytes);
    e.info.user = account.user;
    e.info.role = account.role;
    e.info.origin = origin;
    e.info.createdUnix = static_cast<std::int64_t>(std::time(nullptr));
    // Lets Reconcile notice a later change of password.
    e.passwordHash = account.hash.hash;
    e.lastUsed = now;
    // Only the digest is stored, so the token handed to the caller cannot be read back from the
    // store.
    const auto d = crypto::Sha256(token);
    e.tokenHash.assign(d.begin(), d.end());
    // Must be copied before e is moved into the map.
    info = e.info;
    byTokenHash_.emplace(crypto::Hex(d), std::move(e));
    return Outcome::Ok;
}

std::optional<SessionInfo> SessionStore::Use(std::string_view token) {
    // Bounds the hashing spent on junk; a real token encodes 32 bytes and is far shorter than 256
    // characters.
    if (token.empty() || token.size() > 256) return std::nullopt;
    const auto d = crypto::Sha256(token);
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = byTokenHash_.find(crypto::Hex(d));
    if (it == byTokenHash_.end() || !crypto::ConstantTimeEqual(it->second.tokenHash, d)) return std::nullopt;
    // Checks just this session, so a request does not walk the whole map as ExpireLocked does.
    if (now - it->second.lastUsed >= std::chrono::seconds(idleTimeoutSeconds_)) {
        LogLine("session " + it->second.info.id + " of user " + it->second.info.user + " expired");
        byTokenHash_.erase(it);
        return std::nullopt;
    }
    // Only Use restarts the idle time; looking a session up through Get or List does not keep it
    // alive.
    it->second.lastUsed = now;
    return it->second.info;
}

std::optional<SessionInfo> SessionStore::Get(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    ExpireLocked(clock_());
    for (const auto& [k, e] : byTokenHash_)
        if (e.info.id == id) return e.info;
    return std::nullopt;
}

// Works by the session's id, not its token, and returns false when no session has it.
bool SessionStore::Remove(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = byTokenHash_.begin(); it != byTokenHash_.end(); ++it) {
        if (it->second.info.id == id) {
            byTokenHash_.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<SessionInfo> SessionStore::List() {
    std::lock_guard<std::mutex> lock(mu_);
    ExpireLocked(clock_());
    std::vector<SessionInfo> out;
    for (const auto& [k, e] : byTokenHash_) out.push_back(e.info);
    // The map is ordered by neither time nor id, so sessions are sorted by creation, with the id
    // settling ties within one second.
    std::sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) {
        return a.createdUnix != b.createdUnix ? a.createdUnix < b.createdUnix : a.id < b.id;
    });
    return out;
}

size_t SessionStore::Count() {
    std::lock_guard<std::mutex> lock(mu_);
    ExpireLocked(clock_());
    return byTokenHash_.size();
}

// Ends sessions whose account is gone or has another password hash. Setting the same password
// again also ends them, because the new random salt gives a different hash.
void SessionStore::Reconcile(AccountStore& accounts) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = byTokenHash_.begin(); it != byTokenHash_.end();) {
        auto& e = it->second;
        const auto a = accounts.Find(e.info.user);
        if (!a || a->hash.hash != e.passwordHash) {
            LogLine("session " + e.info.id + " of user " + e.info.user + " ended: the account was " +
                    (a ? "given a new password" : "removed"));
            it = byTokenHash_.erase(it);
            continue;
        }
        // A changed role applies to the running session from its next use, without a new sign-in.
        e.info.role = a->role;
        ++it;
    }
}

Authenticator::Authenticator(AccountStore& accounts, SessionStore& sessions, const Limits& limits, SteadyClock clock)
    : accounts_(accounts),
      sessions_(sessions),
      clock_(std::move(clock)),
      hashSlots_(limits.hashConcurrency),
      hashWait_(limits.hashWaitMs),
      cacheKey_(32) {
    if (!crypto::RandomBytes(cacheKey_)) cacheKey_.clear();  // no cache then
    // Stands in for the hash of an unknown user, so that refusing one costs about as much time as
    // a wrong password for an account with the default count.
    dummy_.iterations = kDefaultIterations;
    dummy_.salt.assign(kSaltBytes, 0x5A);
    dummy_.hash.assign(kHashBytes, 0);
    // Starting from the current generation spares the first request a needless reconcile.
    seenGeneration_ = accounts_.Generation();
}

// The first caller to see a new generation does the work. mu_ is released before Reconcile, so it
// is not held while waiting for the session and account locks.
void Authenticator::FollowAccountChanges() {
    const std::uint64_t g = accounts_.Generation();
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (g == seenGeneration_) return;
        seenGeneration_ = g;
        basicCache_.clear();
    }
    sessions_.Reconcile(accounts_);
}

Authenticator::Outcome Authenticator::CheckPassword(std::string_view user, std::string_view password, Account& account) {
    FollowAccountChanges();
    if (password.size() > kMaxPasswordBytes) return Outcome::BadCredentials;
    // A malformed name is treated as an unknown user and still goes through the hashing below, so
    // it is not refused faster.
    const auto found = IsSafeUserName(user) ? accounts_.Find(user) : std::nullopt;

    std::string cacheId;
    if (!cacheKey_.empty() && found) {
        std::string msg(user);
        // The zero byte keeps pairs apart: user "ab" with password "c" and user "a" with password
        // "bc" give different messages.
        msg += '\0';
        msg.append(password);
        cacheId = crypto::Hex(crypto::HmacSha256(cacheKey_, msg));
    }
    // A hit needs an unexpired entry of the current generation for the same user; a stale one is
    // erased. The account comes from found, not from the cache, so its role is the one just looked
    // up.
    auto cached = [&] {
        if (cacheId.empty()) return false;
        std::lock_guard<std::mutex> lock(mu_);
        auto it = basicCache_.find(cacheId);
        if (it == basicCache_.end()) return false;
        if (it->second.expires > clock_() && it->second.generation == seenGeneration_ && it->second.user == user) {
            account = *found;
            return true;
        }
        basicCache_.erase(it);
        return false;
    };
    if (cached()) return Outcome::Ok;

    // Hashing is slow on purpose: only a few at once, so that a flood of
    // guesses cannot take every core.
    if (!hashSlots_.try_acquire_for(hashWait_)) return Outcome::Busy;
    // Another request may have checked the same credentials meanwhile.
    if (cached()) {
        // The slot is given back by hand on each path, so a return added between acquire and
        // release must do the same.
        hashSlots_.release();
        return Outcome::Ok;
    }
    // VerifyPassword stands first so that it runs for unknown users too; has_value() then refuses
    // them whatever it returned.
    const bool ok = VerifyPassword(password, found ? found->hash : dummy_) && found.has_value();
    hashSlots_.release();
    if (!ok) return Outcome::BadCredentials;
    account = *found;
    if (!cacheId.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        // Drops expired entries first. If all 256 are still live, the first in the container's
        // order goes, which need not be the oldest.
        if (basicCache_.size() >= kBasicCacheEntries) {
            const auto now = clock_();
            for (auto it = basicCache_.begin(); it != basicCache_.end();)
                it = it->second.expires <= now ? basicCache_.erase(it) : std::next(it);
            if (basicCache_.size() >= kBasicCacheEntries) basicCache_.erase(basicCache_.begin());
        }
        // The 60 seconds run from this check, and hits do not extend them.
        basicCache_[cacheId] = Cached{std::string(user), seenGeneration_, clock_() + kBasicCacheTime};
    }
    return Outcome::Ok;
}

Authenticator::Outcome Authenticator::Authenticate(const std::string* token, const std::string* authorization,
                                                   Principal& who) {
    FollowAccountChanges();
    // A token decides alone: if it is bad, a valid Authorization header does not help.
    if (token != nullptr) {
        const auto s = sessions_.Use(*token);
        if (!s) return Outcome::BadToken;
        who = Principal{s->user, s->role, s->id};
        return Outcome::Ok;
    }
    if (authorization == nullptr) return Outcome::NoCredentials;
    std::string_view a = *authorization;
    const std::string_view scheme = "Basic ";
    if (a.size() < scheme.size()) return Outcome::BadCredentials;
    // The scheme matches in any case, so "basic " works too. The casts matter because tolower is
    // undefined for negative char values.
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
            return Outcome::BadCredentials;
    a.remove_prefix(scheme.size());
    while (!a.empty() && a.front() == ' ') a.remove_prefix(1);
    while (!a.empty() && a.back() == ' ') a.remove_suffix(1);
    std::vector<std::uint8_t> raw;
    if (!crypto::Base64Decode(a, raw)) return Outcome::BadCredentials;
    const std::string pair(raw.begin(), raw.end());
    // Splits at the first colon, so a password may contain more: "ann:a:b" is user "ann" with
    // password "a:b".
    const size_t colon = pair.find(':');
    if (colon == std::string::npos) return Outcome::BadCredentials;
    Account account;
    const auto user = std::string_view(pair).substr(0, colon);
    const Outcome o = CheckPassword(user, std::string_view(pair).substr(colon + 1), account);
    if (o != Outcome::Ok) {
        // Busy is not logged as a refusal, and a malformed name is replaced so that the client's
        // raw bytes stay out of the log.
        if (o == Outcome::BadCredentials)
            LogLine("HTTP Basic sign-in refused for user " + (IsSafeUserName(user) ? std::string(user) : "(not a valid name)"));
        return o;
    }
    // The empty session id marks a sign-in that has no session.
    who = Principal{account.user, account.role, ""};
    return Outcome::Ok;
}

}  // namespace quorixd
