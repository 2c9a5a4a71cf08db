// The arithmetic and ciphers of RFB security type 30 (the Diffie-Hellman sign-in of macOS Screen
// Sharing): an unsigned big integer, the client's private exponent, the shared key (MD5 of the
// shared secret), the 128-byte credential block and its AES-128-ECB encryption. Every secret made
// on the way is wiped.
#pragma once

#include "platform/secret_bytes.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kovra {

/// An unsigned integer of any size, least significant 32-bit word first, always normalised (no
/// leading zero word; zero has no words). Its words are wiped when it goes.
class RFBBigUInt {
public:
    RFBBigUInt() = default;
    explicit RFBBigUInt(std::vector<uint32_t> limbs);
    static RFBBigUInt fromBigEndian(const uint8_t* bytes, std::size_t size);
    static RFBBigUInt fromBigEndian(const std::vector<uint8_t>& bytes)
    {
        return fromBigEndian(bytes.data(), bytes.size());
    }
    ~RFBBigUInt();
    RFBBigUInt(const RFBBigUInt&) = default;
    RFBBigUInt& operator=(const RFBBigUInt&) = default;
    RFBBigUInt(RFBBigUInt&&) noexcept = default;
    RFBBigUInt& operator=(RFBBigUInt&&) noexcept = default;

    const std::vector<uint32_t>& limbs() const { return limbs_; }
    bool isZero() const { return limbs_.empty(); }
    /// Big-endian, left-padded with zeros to `length`; a longer value comes back whole.
    std::vector<uint8_t> bytes(std::size_t length) const;
    /// The same into a secret's own buffer.
    platform::SecretBytes secretBytes(std::size_t length) const;
    RFBBigUInt shiftedLeft1(bool orOne) const;

    static int compare(const RFBBigUInt& a, const RFBBigUInt& b);
    static RFBBigUInt add(const RFBBigUInt& a, const RFBBigUInt& b);
    /// a − b; a must not be smaller.
    static RFBBigUInt sub(const RFBBigUInt& a, const RFBBigUInt& b);
    static RFBBigUInt mod(const RFBBigUInt& a, const RFBBigUInt& m);
    /// (a × b) mod m for b below m.
    static RFBBigUInt mulMod(const RFBBigUInt& a, const RFBBigUInt& b, const RFBBigUInt& m);
    static RFBBigUInt powMod(const RFBBigUInt& base, const RFBBigUInt& exponent, const RFBBigUInt& m);

private:
    void normalise();
    std::vector<uint32_t> limbs_;
};

struct RFBType30 {
    struct Response {
        std::vector<uint8_t> cipher; ///< 128 bytes
        std::vector<uint8_t> clientPublic; ///< key-length bytes
    };
    /// The response to the server's values; `privateKey` absent: a fresh exponent in [2^255, 2^256).
    static std::optional<Response> respond(const RFBBigUInt& generator, const RFBBigUInt& prime,
        const RFBBigUInt& serverPublic, std::size_t keyLength, const std::vector<uint8_t>& user,
        const platform::SecretBytes& password,
        const std::optional<std::vector<uint8_t>>& privateKey = std::nullopt);
    /// User field (≤ 63 bytes, a zero byte, random rest) then password field: 128 bytes.
    static std::optional<platform::SecretBytes> credentialBlock(
        const std::vector<uint8_t>& user, const platform::SecretBytes& password);
    /// The seconds one full response computation takes here (1024-bit prime).
    static double benchmarkHandshake();
};

} // namespace kovra
