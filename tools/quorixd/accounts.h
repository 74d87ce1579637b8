// Accounts: user names, roles and salted password hashes, kept in a file of
// lines "USER:ROLE:pbkdf2-sha256:ITERATIONS:SALT:HASH" (salt and hash in
// base64). The file holds no password.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace quorixd {

enum class Role { Read, Admin };
const char* RoleName(Role r);
std::optional<Role> ParseRole(std::string_view s);

// 1 to 64 characters of A-Z a-z 0-9 . _ -, not starting with '.' or '-':
// safe in a file line, a log line, a URI and a shell.
bool IsSafeUserName(std::string_view name);

inline constexpr std::uint32_t kDefaultIterations = 600000;
// What a loaded file may ask for: fewer is too weak to keep, more would let
// one login stall a worker.
inline constexpr std::uint32_t kMinIterations = 100000;
inline constexpr std::uint32_t kMaxIterations = 10000000;
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kHashBytes = 32;
inline constexpr size_t kMaxPasswordBytes = 1024;
inline constexpr size_t kMaxAccountsFileBytes = 1u << 20;

struct PasswordHash {
    std::uint32_t iterations = 0;
    std::vector<std::uint8_t> salt, hash;
};
// A new random salt and the derived hash; nullopt when the OS generator or the
// hash backend fails.
std::optional<PasswordHash> HashPassword(std::string_view password, std::uint32_t iterations = kDefaultIterations);
bool VerifyPassword(std::string_view password, const PasswordHash& h);

struct Account {
    std::string user;
    Role role = Role::Read;
    PasswordHash hash;
};

// Parses a whole accounts file; on a bad line, nullopt and "line N: why".
std::optional<std::vector<Account>> ParseAccounts(std::string_view text, std::string& error);
std::string FormatAccounts(const std::vector<Account>& accounts);

// Adds `user` to the file, or replaces its role and password, creating the
// file when it does not exist. Empty on success, else why not.
std::string WriteAccount(const std::string& path, const std::string& user, Role role, std::string_view password);

// Reads a file the service is to trust: a regular file of at most
// kMaxAccountsFileBytes. Empty on success.
std::string ReadSmallFile(const std::string& path, size_t limit, std::string& contents);

// The accounts the service checks against, read again when the file changes.
class AccountStore {
public:
    // Reads the file; empty on success, else why it cannot be used.
    std::string Load(const std::string& path);
    // The account named `user`, looking at the file again at most once a second.
    std::optional<Account> Find(std::string_view user);
    // Changes whenever the set of accounts changes.
    std::uint64_t Generation();
    size_t Count();

private:
    void RefreshLocked();

    std::mutex mu_;
    std::string path_;
    std::vector<Account> accounts_;
    std::optional<plat::FileStamp> stamp_;
    std::uint64_t generation_ = 0;
    std::int64_t lastCheckMs_ = 0;
};

}  // namespace quorixd
