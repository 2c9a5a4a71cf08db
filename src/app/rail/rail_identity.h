// This computer's identity on the private tunnel when the system's tunnel extension carries it:
// an X25519 key pair whose private key lives in one keychain item, and the tunnel configuration
// saved for the extension. The private key leaves its item only into that configuration.
#pragma once

#include "platform/tunnel_provider.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace kovra::account {
class KeychainStore;
class KeychainBound;
} // namespace kovra::account

namespace kovra::rail {

inline constexpr const char* kKeyService = "com.ostrel.kovradesktop.anywhere.ne";
inline constexpr const char* kKeyAccount = "rail-private-key";
inline constexpr const char* kKeyDescription = "Kovra Rozeruva tunnel key (this computer)";
inline constexpr const char* kExtensionId = "com.ostrel.kovradesktop.tunnel";
inline constexpr const char* kExtensionAddress = "10.77.0.5";
inline constexpr const char* kConfigurationName = "Kovra Rozeruva";

/// The key pair in standard base64 (44 characters each). `privateKeyBase64` is a secret.
struct RailKeys {
    std::string privateKeyBase64;
    std::string publicKeyBase64;
};

/// A failure of the identity's item; `code` as the keychain layer numbers it (-2 damaged key, -3
/// not text, -4 write failed, else the read status).
class RailIdentityError : public std::runtime_error {
public:
    RailIdentityError(int code, const std::string& description);
    int code() const { return code_; }

private:
    int code_;
};

namespace RailNEIdentity {
/// The stored identity, none when no item exists; throws RailIdentityError.
std::optional<RailKeys> load(account::KeychainStore& store);
/// Stores the private key (8 s budget on `lane`); throws RailIdentityError -4.
void store(account::KeychainStore& store, account::KeychainBound& lane, const std::string& privateKeyBase64);
/// A new random key pair, stored before it is given. A stored identity is never replaced.
RailKeys create(account::KeychainStore& store, account::KeychainBound& lane);
} // namespace RailNEIdentity

/// The hub the tunnel joins (settings of the build).
struct RailHub {
    std::string endpointHost;
    std::string publicKeyBase64;
    /// "rail.hubHost" (default: the relay media server's host) and "rail.hubPublicKey".
    static RailHub current();
    /// host:51820
    std::string endpoint() const;
};

/// `manager` configured for the extension: every value rewritten.
platform::TunnelManager configureRailManager(
    platform::TunnelManager manager, const RailKeys& keys, const RailHub& hub, bool onHomeSubnet);
/// Why a configuration cannot be saved (a hub key that is not 32 bytes of base64, no endpoint
/// host, a damaged private key), none when it is sound.
std::optional<std::string> railConfigurationProblem(const platform::TunnelManager& manager);

} // namespace kovra::rail
