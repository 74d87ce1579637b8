// Windows backend: the system's CNG provider for hashes, key derivation and
// randomness. Built only for Windows.
#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>

#include "crypto.h"

namespace quorixd::crypto {

namespace {
// Error and warning codes of NTSTATUS are negative; zero and the informational codes above it
// count as success.
bool Ok(NTSTATUS s) { return s >= 0; }

// An algorithm handle for SHA-256, plain or keyed.
class Algorithm {
public:
    // The constructor does not throw: a failed open leaves the handle null, so callers test get()
    // before they use it. CNG accepts a key only on a provider opened with the HMAC flag.
    explicit Algorithm(bool hmac) {
        if (!Ok(BCryptOpenAlgorithmProvider(&h_, BCRYPT_SHA256_ALGORITHM, nullptr,
                                            hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0)))
            h_ = nullptr;
    }
    ~Algorithm() {
        if (h_ != nullptr) BCryptCloseAlgorithmProvider(h_, 0);
    }
    // The destructor closes the handle, so a copy would close it a second time.
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;
    BCRYPT_ALG_HANDLE get() const { return h_; }

private:
    BCRYPT_ALG_HANDLE h_ = nullptr;
};

Digest Hash(bool hmac, std::span<const std::uint8_t> key, std::string_view data) {
    Digest d{};
    Algorithm alg(hmac);
    if (alg.get() == nullptr) return d;
    // Created after alg and destroyed before it goes out of scope, so the hash object is gone when
    // the provider closes. The null object buffer in the call makes CNG allocate its own.
    BCRYPT_HASH_HANDLE h = nullptr;
    if (!Ok(BCryptCreateHash(alg.get(), &h, nullptr, 0, hmac ? const_cast<PUCHAR>(key.data()) : nullptr,
                             hmac ? static_cast<ULONG>(key.size()) : 0, 0)))
        return d;
    if (Ok(BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()),
                          0)))
        BCryptFinishHash(h, d.data(), static_cast<ULONG>(d.size()), 0);
    BCryptDestroyHash(h);
    return d;
}
}  // namespace

// The system-preferred flag requires a null algorithm handle. The size is checked first because
// the cast to ULONG would cut 0x100000001 down to 1 and leave the rest of the buffer unfilled.
bool RandomBytes(std::span<std::uint8_t> out) {
    if (out.size() > 0xFFFFFFFFu) return false;
    return Ok(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

bool Pbkdf2Sha256(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations,
                  std::span<std::uint8_t> out) {
    if (iterations == 0 || password.size() > 0xFFFFFFFFu || salt.size() > 0xFFFFFFFFu || out.size() > 0xFFFFFFFFu)
        return false;
    // PBKDF2 runs on HMAC, so the provider has to be the keyed kind although the password is
    // passed separately.
    Algorithm alg(true);
    if (alg.get() == nullptr) return false;
    return Ok(BCryptDeriveKeyPBKDF2(alg.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())),
                                    static_cast<ULONG>(password.size()), const_cast<PUCHAR>(salt.data()),
                                    static_cast<ULONG>(salt.size()), iterations, out.data(),
                                    static_cast<ULONG>(out.size()), 0));
}

Digest Sha256(std::string_view data) { return Hash(false, {}, data); }
Digest HmacSha256(std::span<const std::uint8_t> key, std::string_view data) { return Hash(true, key, data); }

}  // namespace quorixd::crypto
#endif  // _WIN32
