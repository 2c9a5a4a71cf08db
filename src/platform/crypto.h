// The app's cryptography: digests, HMAC, random bytes and base64url over OpenSSL's libcrypto.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::platform::crypto {

/// SHA-256 of `data`: 32 raw bytes.
std::string sha256(std::string_view data);
/// HMAC-SHA256 of `data` under `key`: 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);
/// `count` bytes from the system's CSPRNG; throws std::runtime_error when it cannot deliver.
std::string randomBytes(std::size_t count);
/// Whether `a` and `b` are equal, in time that depends only on their lengths (for secrets).
bool equalInConstantTime(std::string_view a, std::string_view b);
/// Base64 with the URL-safe alphabet ("-", "_") and no "=" padding.
std::string base64Url(std::string_view bytes);

} // namespace kovra::platform::crypto
