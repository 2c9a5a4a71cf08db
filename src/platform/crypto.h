// The app's cryptography: digests, HMAC, HKDF, AES-256-GCM, random bytes, base64, X25519 keys
// and ES256 (ECDSA over P-256 with SHA-256) over OpenSSL's libcrypto.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::platform::crypto {

/// SHA-256 of `data`: 32 raw bytes.
std::string sha256(std::string_view data);
/// HMAC-SHA256 of `data` under `key`: 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);
/// HKDF-SHA256 (extract with `salt`, expand with `info`) to `length` bytes (at most 8160).
std::string hkdfSha256(
    std::string_view inputKey, std::string_view salt, std::string_view info, std::size_t length);

/// AES-256-GCM with a 12-byte nonce and a 16-byte tag over raw memory: `out` receives `size`
/// bytes of ciphertext (it may be `in`). False when the key or nonce has the wrong length or the
/// library fails. Thread-safe; keeps no state between calls.
bool aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
    const unsigned char* in, std::size_t size, unsigned char* out, unsigned char tag[16]);
/// Opens what aes256GcmSeal made: false when the tag does not verify (`out` then holds garbage
/// the caller must not use) or the key or nonce has the wrong length.
bool aes256GcmOpen(std::string_view key, std::string_view nonce, std::string_view aad,
    const unsigned char* in, std::size_t size, const unsigned char tag[16], unsigned char* out);

/// `count` bytes from the system's CSPRNG; throws std::runtime_error when it cannot deliver.
std::string randomBytes(std::size_t count);
/// The same straight into raw memory (a secret's own buffer); false when the generator fails.
bool randomFill(unsigned char* out, std::size_t count);
/// MD5 of raw memory into `digest` (16 bytes); for protocols that fix it, never for new designs.
void md5(const unsigned char* in, std::size_t size, unsigned char digest[16]);
/// AES-128 in ECB mode without padding over raw memory (`out` may be `in`): false unless the key
/// is 16 bytes and `size` a multiple of 16. For protocols that fix it, never for new designs.
bool aes128EcbEncrypt(std::string_view key, const unsigned char* in, std::size_t size, unsigned char* out);
/// Whether `a` and `b` are equal, in time that depends only on their lengths (for secrets).
bool equalInConstantTime(std::string_view a, std::string_view b);
/// Base64 with the URL-safe alphabet ("-", "_") and no "=" padding.
std::string base64Url(std::string_view bytes);
/// Standard base64 ("+", "/", "=" padding).
std::string base64(std::string_view bytes);
/// Strict standard base64: none for any character outside the alphabet (white space and line
/// ends included) or a wrong length or padding.
std::optional<std::string> base64DecodeStrict(std::string_view text);

/// Starts OpenSSL now, so its clean-up at exit is registered before anything the caller registers
/// after this call (which then runs first: a thread still in OpenSSL can be joined before it goes).
void startLibrary();

/// A new random X25519 private key: 32 raw bytes.
std::string x25519NewPrivateKey();
/// The X25519 public key (32 raw bytes) of a 32-byte private key; none for any other length.
std::optional<std::string> x25519PublicKey(std::string_view privateKey);

/// A P-256 private key for ES256 signatures. Its bytes never leave the object (no accessor, no
/// text form); copies share the one key. Thread-safe to sign with.
class P256SigningKey {
public:
    /// From PEM text ("PRIVATE KEY" in PKCS#8, or "EC PRIVATE KEY"); none unless it is a P-256 key.
    static std::optional<P256SigningKey> fromPem(std::string_view pem);
    /// A fresh random key (tests and stand-ins).
    static P256SigningKey generate();
    /// ECDSA with SHA-256 over `data` in the raw form JOSE uses: r then s, 32 bytes each, each
    /// left-padded with zeros (OpenSSL's DER form converted). None when the library fails.
    std::optional<std::string> signRaw(std::string_view data) const;
    /// The public half as PEM ("PUBLIC KEY"), for whoever verifies.
    std::string publicKeyPem() const;
    /// The private key as PKCS#8 PEM: for writing a key file a person or a test places.
    std::string privateKeyPem() const;

private:
    explicit P256SigningKey(std::shared_ptr<void> key);
    std::shared_ptr<void> key_;
};

/// Whether `signature` (raw r‖s, 64 bytes) is a valid ES256 signature of `data` under the P-256
/// public key in `publicPem`.
bool es256Verify(std::string_view publicPem, std::string_view data, std::string_view signature);

} // namespace kovra::platform::crypto
