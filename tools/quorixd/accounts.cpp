/*
 * Turns passwords into salted PBKDF2 hashes, reads and writes the text file that holds them, and
 * keeps a parsed copy in memory that follows the file. WriteAccount reads the whole file, changes
 * one entry and writes everything back while it holds a lock file. AccountStore::Load sets the
 * path that later refreshes look at, so it comes first; Find and Generation then compare the
 * file's stamp before they answer. Functions here that return a std::string for a result of
 * success or failure give an empty one on success and the reason otherwise.
 */
#include "accounts.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "crypto.h"
#include "log.h"

namespace quorixd {

namespace {
constexpr std::string_view kAlgorithm = "pbkdf2-sha256";
constexpr std::string_view kHeader =
    "# quorixd accounts: USER:ROLE:pbkdf2-sha256:ITERATIONS:SALT:HASH (base64). Written by quorixd --add-account.\n";

// Empty fields are kept, so the caller can check the field count: "a::b" gives "a", "" and "b",
// and an empty line gives one empty field. The views point into the caller's text and must not
// outlive it.
std::vector<std::string_view> Split(std::string_view line, char sep) {
    std::vector<std::string_view> out;
    size_t at = 0;
    for (;;) {
        const size_t end = line.find(sep, at);
        out.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return out;
        at = end + 1;
    }
}

// Takes digits only, with no sign or space. Nine digits reach at most 999999999, so the sum cannot
// overflow 32 bits.
std::optional<std::uint32_t> ParseCount(std::string_view s) {
    if (s.empty() || s.size() > 9) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return v;
}

// The steady clock keeps a change of the system's time from delaying or hastening the next look at
// the file. The value is only good for differences.
std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

const char* RoleName(Role r) { return r == Role::Admin ? "admin" : "read"; }

std::optional<Role> ParseRole(std::string_view s) {
    if (s == "read") return Role::Read;
    if (s == "admin") return Role::Admin;
    return std::nullopt;
}

// Leaving out ':' and line breaks keeps a name from adding fields or lines to the accounts file,
// and leaving out '#' keeps its line from being skipped as a comment. The ranges are spelled out
// so that the locale has no say.
bool IsSafeUserName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The buffers get their sizes first, because those sizes are what tells the crypto calls how many
// bytes to produce.
std::optional<PasswordHash> HashPassword(std::string_view password, std::uint32_t iterations) {
    PasswordHash h;
    h.iterations = iterations;
    h.salt.resize(kSaltBytes);
    h.hash.resize(kHashBytes);
    if (!crypto::RandomBytes(h.salt)) return std::nullopt;
    if (!crypto::Pbkdf2Sha256(password, h.salt, iterations, h.hash)) return std::nullopt;
    return h;
}

// Derives with the salt and count stored beside the hash, so entries made with another iteration
// count still verify. A failure of the hash backend counts as a wrong password.
bool VerifyPassword(std::string_view password, const PasswordHash& h) {
    if (h.hash.empty()) return false;
    std::vector<std::uint8_t> derived(h.hash.size());
    if (!crypto::Pbkdf2Sha256(password, h.salt, h.iterations, derived)) return false;
    return crypto::ConstantTimeEqual(derived, h.hash);
}

// All or nothing: the first bad line discards the accounts before it. Text with only comments or
// blank lines gives an empty list, which is no error here.
std::optional<std::vector<Account>> ParseAccounts(std::string_view text, std::string& error) {
    std::vector<Account> out;
    size_t lineNo = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // Without a final newline, end is text.size() and this goes one past it, which ends the
        // loop.
        at = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        auto bad = [&](const std::string& why) {
            error = "line " + std::to_string(lineNo) + ": " + why;
            return std::nullopt;
        };
        // Neither a valid name nor base64 contains ':', so a good line has exactly six fields.
        const auto f = Split(line, ':');
        if (f.size() != 6) return bad("expected USER:ROLE:pbkdf2-sha256:ITERATIONS:SALT:HASH");
        Account a;
        if (!IsSafeUserName(f[0])) return bad("the user name is empty, too long or has characters outside A-Z a-z 0-9 . _ -");
        a.user = std::string(f[0]);
        for (const auto& other : out)
            if (other.user == a.user) return bad("user '" + a.user + "' is listed twice");
        const auto role = ParseRole(f[1]);
        if (!role) return bad("the role must be read or admin");
        a.role = *role;
        if (f[2] != kAlgorithm) return bad("the hash must be pbkdf2-sha256");
        const auto iter = ParseCount(f[3]);
        if (!iter || *iter < kMinIterations || *iter > kMaxIterations)
            return bad("the iteration count must be a number from " + std::to_string(kMinIterations) + " to " +
                       std::to_string(kMaxIterations));
        a.hash.iterations = *iter;
        // The salt may be longer than kSaltBytes, but the hash below must have exactly kHashBytes.
        if (!crypto::Base64Decode(f[4], a.hash.salt) || a.hash.salt.size() < kSaltBytes)
            return bad("the salt must be base64 of at least " + std::to_string(kSaltBytes) + " bytes");
        if (!crypto::Base64Decode(f[5], a.hash.hash) || a.hash.hash.size() != kHashBytes)
            return bad("the hash must be base64 of " + std::to_string(kHashBytes) + " bytes");
        out.push_back(std::move(a));
    }
    return out;
}

// Builds the text from the header and the accounts alone, so comments added to the file by hand
// are lost when it is rewritten.
std::string FormatAccounts(const std::vector<Account>& accounts) {
    std::string out(kHeader);
    for (const auto& a : accounts) {
        out += a.user;
        out += ':';
        out += RoleName(a.role);
        out += ':';
        out += kAlgorithm;
        out += ':' + std::to_string(a.hash.iterations) + ':';
        out += crypto::Base64Encode(a.hash.salt);
        out += ':';
        out += crypto::Base64Encode(a.hash.hash);
        out += '\n';
    }
    return out;
}

std::string ReadSmallFile(const std::string& path, size_t limit, std::string& contents) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Follows symbolic links, so a link to a regular file is accepted. The error_code form reports
    // trouble without throwing.
    const auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return "it does not exist";
    if (fs::is_directory(st)) return "it is a directory";
    if (!fs::is_regular_file(st)) return "it is not a regular file";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "it cannot be opened";
    // Asks for one byte beyond the limit, so an oversized file shows itself: with a limit of
    // 1048576, a count of 1048577 means too large. A shorter file sets eof and fail but not bad,
    // which is why only bad() is tested.
    contents.assign(limit + 1, '\0');
    in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (in.bad()) return "it cannot be read";
    contents.resize(static_cast<size_t>(in.gcount()));
    if (contents.size() > limit) return "it is larger than " + std::to_string(limit) + " bytes";
    return {};
}

std::string WriteAccount(const std::string& path, const std::string& user, Role role, std::string_view password) {
    if (!IsSafeUserName(user)) return "the user name must be 1 to 64 characters of A-Z a-z 0-9 . _ - (not starting with . or -)";
    // Two writers of one file take turns, so neither loses the other's account.
    plat::FileLock lock(path + ".lock");
    if (!lock.Held()) return "cannot lock '" + path + ".lock'";
    std::vector<Account> accounts;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and is refused by
    // ReadSmallFile instead of being taken for a new file.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        std::string text;
        if (auto why = ReadSmallFile(path, kMaxAccountsFileBytes, text); !why.empty())
            return "cannot read '" + path + "': " + why;
        std::string error;
        auto parsed = ParseAccounts(text, error);
        if (!parsed) return "'" + path + "' is not an accounts file (" + error + "); it was left as it is";
        accounts = std::move(*parsed);
    }
    // Comes after parsing, so an unusable file is reported without the slow hashing.
    auto hash = HashPassword(password);
    if (!hash) return "the system's random generator or hash failed";
    Account a{user, role, std::move(*hash)};
    bool replaced = false;
    for (auto& existing : accounts) {
        if (existing.user == user) {
            existing = a;
            replaced = true;
        }
    }
    // Moving from a is fine only because the loop copied it and this runs when nothing was
    // replaced.
    if (!replaced) accounts.push_back(std::move(a));
    if (auto why = plat::WritePrivateFileAtomically(path, FormatAccounts(accounts)); !why.empty())
        return "cannot write '" + path + "': " + why;
    return {};
}

std::string AccountStore::Load(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    path_ = path;
    std::string text;
    if (auto why = ReadSmallFile(path, kMaxAccountsFileBytes, text); !why.empty()) return why;
    if (auto why = plat::OwnerOnlyProblem(path); !why.empty()) return why;
    std::string error;
    auto parsed = ParseAccounts(text, error);
    if (!parsed) return error;
    // Only this first read refuses an empty list; RefreshLocked accepts one, so removing the last
    // account takes effect.
    if (parsed->empty()) return "it holds no account (add one with quorixd --add-account)";
    accounts_ = std::move(*parsed);
    stamp_ = plat::StampOf(path);
    ++generation_;
    lastCheckMs_ = NowMs();
    return {};
}

// The caller holds mu_. Looks at the file at most once in 1000 ms: a change made 300 ms after one
// look is seen by the first call at least 700 ms later.
void AccountStore::RefreshLocked() {
    const std::int64_t now = NowMs();
    if (now - lastCheckMs_ < 1000) return;
    lastCheckMs_ = now;
    const auto stamp = plat::StampOf(path_);
    if (!stamp || stamp == stamp_) return;
    // Stored before the file is read, so an unusable file is logged once and not tried again until
    // its stamp changes.
    stamp_ = stamp;
    // A file that cannot be used now leaves the accounts as they were.
    std::string text, error;
    std::string why = plat::OwnerOnlyProblem(path_);
    if (why.empty()) why = ReadSmallFile(path_, kMaxAccountsFileBytes, text);
    std::optional<std::vector<Account>> parsed;
    if (why.empty()) {
        parsed = ParseAccounts(text, error);
        if (!parsed) why = error;
    }
    if (!why.empty()) {
        LogLine("accounts file '" + Printable(path_) + "' changed but cannot be used (" + why +
                "); keeping the accounts read before");
        return;
    }
    accounts_ = std::move(*parsed);
    // Tells Authenticator to drop its cached checks and reconcile the sessions.
    ++generation_;
    LogLine("accounts file '" + Printable(path_) + "' read again: " + std::to_string(accounts_.size()) + " account(s)");
}

// Returns a copy, since a refresh may replace accounts_ as soon as the lock is released.
std::optional<Account> AccountStore::Find(std::string_view user) {
    std::lock_guard<std::mutex> lock(mu_);
    RefreshLocked();
    for (const auto& a : accounts_)
        if (a.user == user) return a;
    return std::nullopt;
}

std::uint64_t AccountStore::Generation() {
    std::lock_guard<std::mutex> lock(mu_);
    RefreshLocked();
    return generation_;
}

// Does not refresh, so this is the number from the last successful read.
size_t AccountStore::Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return accounts_.size();
}

}  // namespace quorixd
