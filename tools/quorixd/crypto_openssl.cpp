// Linux backend: OpenSSL for the hashes, the kernel's generator for
// randomness.
#include "crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace quorixd::crypto {

// True only when the whole span is filled; an empty one succeeds at once. Both loops share the
// offset, so the device continues where getrandom stopped.
bool RandomBytes(std::span<std::uint8_t> out) {
    size_t at = 0;
    while (at < out.size()) {
        const ssize_t n = ::getrandom(out.data() + at, out.size() - at, 0);
        // getrandom may return fewer bytes than asked, so the loop goes on with the remainder.
        if (n > 0) {
            at += static_cast<size_t>(n);
            continue;
        }
        // A signal interrupted the call before it gave any bytes; any other failure falls through
        // to the device.
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (at == out.size()) return true;
    // Kernels without getrandom: the same generator through its device.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (at < out.size()) {
        const ssize_t n = ::read(fd, out.data() + at, out.size() - at);
        if (n < 0 && errno == EINTR) continue;
        // End of file counts as failure too; looping on it would not end.
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    ::close(fd);
    return at == out.size();
}

bool Pbkdf2Sha256(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations,
                  std::span<std::uint8_t> out) {
    // OpenSSL takes these lengths and the iteration count as int, so values above 0x7FFFFFFF are
    // refused before the casts could turn them negative.
    if (iterations == 0 || iterations > 0x7FFFFFFFu || out.size() > 0x7FFFFFFFu || salt.size() > 0x7FFFFFFFu ||
        password.size() > 0x7FFFFFFFu)
        return false;
    // OpenSSL returns 1 for success.
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                             static_cast<int>(out.size()), out.data()) == 1;
}

Digest Sha256(std::string_view data) {
    Digest d{};
    unsigned int len = 0;
    // The one-shot call hashes the whole text without a context to manage; SHA-256 fills exactly
    // the 32 bytes of Digest.
    EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

Digest HmacSha256(std::span<const std::uint8_t> key, std::string_view data) {
    Digest d{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), d.data(), &len);
    return d;
}

}  // namespace quorixd::crypto
