// The sealed box a viewing device sends its password in for a remote unlock: AES-256-GCM under a
// key both ends derive with HKDF-SHA256 from the LAN pairing secret, the sender's identity bound
// in as additional data, a timestamp and a random request identifier inside. The layout and the
// labels are written down in docs/REMOTE_UNLOCK.md; every viewing device uses the same.
#pragma once

#include "platform/secret_bytes.h"

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kovra {

class UnlockCrypto {
public:
    static constexpr std::size_t maxPasswordBytes = 63;
    static constexpr double replayWindow = 300; ///< seconds between the box's time and ours
    static constexpr std::string_view salt = "kovra-unlock-v2"; ///< HKDF salt, 15 bytes
    static constexpr std::string_view info = "kovra-key-2"; ///< HKDF info, 11 bytes
    static constexpr std::string_view aadLabel = "kovra-unlock-id"; ///< additional data, 15 bytes
    static constexpr std::size_t plaintextSize = 89;
    static constexpr std::size_t boxSize = 117; ///< nonce 12, ciphertext 89, tag 16
    static constexpr std::size_t boxTextSize = 156;

    enum class Failure { tooLong, sealFailed, malformed, badKey, badVersion };
    using RequestID = std::array<std::uint8_t, 16>;

    struct Opened {
        std::uint64_t timestamp = 0; ///< seconds since 1970 on the sender's clock
        RequestID requestID {};
        platform::SecretBytes password;
        void wipe() { password.zero(); }
    };

    /// The 32-byte key from the pairing secret exactly as stored.
    static platform::SecretBytes key(std::string_view pairingSecret);
    /// aadLabel, one zero byte, the sender's identity.
    static std::string aad(std::string_view sender);
    /// The box text for `password` (1 to 63 bytes) at `timestamp`; the overrides replace the
    /// random request identifier (first 16 bytes used), nonce (12) and filler (first 63 used).
    static std::variant<std::string, Failure> seal(const platform::SecretBytes& password,
        const platform::SecretBytes& key, std::string_view sender, std::uint64_t timestamp,
        std::optional<std::string_view> requestID = std::nullopt,
        std::optional<std::string_view> nonce = std::nullopt,
        std::optional<std::string_view> fill = std::nullopt);
    /// Opens a box sealed for `sender` under `key`: only the exact length, the standard alphabet
    /// and final padding are accepted.
    static std::variant<Opened, Failure> open(
        std::string_view box, const platform::SecretBytes& key, std::string_view sender);
    /// The pairing secret in the text of the pairing file ("lan.json": an object whose "secret"
    /// is a string); none for anything else.
    static std::optional<std::string> pairingSecret(std::string_view pairingFileText);
};

/// The attempt budget: `limit` accepted attempts per `window` seconds (steady clock).
class UnlockRateLimit {
public:
    UnlockRateLimit(int limit, double window);
    /// None when the attempt is allowed (and then counted); else the whole seconds to wait (≥ 1).
    std::optional<int> take(double now);

private:
    const int limit_;
    const double window_;
    std::mutex lock_;
    std::deque<double> stamps_;
};

} // namespace kovra
