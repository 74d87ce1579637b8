// The cryptography quorixd needs, behind one small interface with a backend
// per platform: OpenSSL and the kernel's generator on Linux
// (crypto_openssl.cpp), CNG on Windows (crypto_cng.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorixd::crypto {

using Digest = std::array<std::uint8_t, 32>;

// Fills `out` from the operating system's random generator; false when it
// cannot (nothing else is ever used in its place).
bool RandomBytes(std::span<std::uint8_t> out);

// PBKDF2 with HMAC-SHA-256 (RFC 8018); false when the backend fails.
bool Pbkdf2Sha256(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations,
                  std::span<std::uint8_t> out);

Digest Sha256(std::string_view data);
Digest HmacSha256(std::span<const std::uint8_t> key, std::string_view data);

// Compares in time that depends on the lengths only.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Standard base64 (RFC 4648, with padding); Decode refuses anything else.
std::string Base64Encode(std::span<const std::uint8_t> data);
bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& out);
// URL-safe base64 without padding, for tokens.
std::string Base64UrlEncode(std::span<const std::uint8_t> data);
std::string Hex(std::span<const std::uint8_t> data);

}  // namespace quorixd::crypto
