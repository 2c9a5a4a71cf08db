// What an application asks for: E2EEOptions encrypts media frames only, EncryptionOptions
// media frames and data packets; both carry the key provider. Also the encryption state a
// track publication reports.
#pragma once

#include "parlane/e2ee/key_provider.h"
#include "parlane/publications/encryption_type.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace parlane {

/// The encryption state of one track publication as the application sees it.
enum class E2EEState : int {
    new_ = 0,
    ok = 1,
    key_ratcheted = 2,
    missing_key = 3,
    encryption_failed = 4,
    decryption_failed = 5,
    internal_error = 6,
};
/// "new", "ok", "key_ratcheted", ... as the case names read.
std::string toString(E2EEState state);
/// Raw values 0-6 only.
std::optional<E2EEState> e2eeStateFromRaw(int raw);
/// A frame cryptor reports its state in its own order (0 new, 1 ok, 2 encryption failed,
/// 3 decryption failed, 4 missing key, 5 key ratcheted); anything else is an internal error.
E2EEState e2eeStateFromFrameCryptorState(int state);

namespace detail {
template <typename Tag> struct EncryptionSettings {
    std::shared_ptr<BaseKeyProvider> keyProvider;
    EncryptionType encryptionType = EncryptionType::gcm;

    EncryptionSettings(std::shared_ptr<BaseKeyProvider> provider, EncryptionType type)
        : keyProvider(std::move(provider))
        , encryptionType(type)
    {
    }
    /// A shared-key provider with no key yet, GCM.
    EncryptionSettings()
        : keyProvider(std::make_shared<BaseKeyProvider>(true))
    {
    }

    bool operator==(const EncryptionSettings& other) const
    {
        const bool sameProvider = keyProvider == other.keyProvider
            || (keyProvider && other.keyProvider && *keyProvider == *other.keyProvider);
        return sameProvider && encryptionType == other.encryptionType;
    }
    std::size_t hash() const
    {
        const std::size_t seed = keyProvider ? keyProvider->hash() : 0;
        return seed ^ (std::hash<int> {}(static_cast<int>(encryptionType)) + 0x9e3779b9 + (seed << 6));
    }
};
struct E2EEOptionsTag;
struct EncryptionOptionsTag;
} // namespace detail

/// Media frames only.
struct E2EEOptions : detail::EncryptionSettings<detail::E2EEOptionsTag> {
    using EncryptionSettings::EncryptionSettings;
};

/// Media frames and data packets.
struct EncryptionOptions : detail::EncryptionSettings<detail::EncryptionOptionsTag> {
    using EncryptionSettings::EncryptionSettings;
    /// A shared-key provider holding `key` (its UTF-8 bytes) at index 0.
    static EncryptionOptions sharedKey(
        const std::string& key, EncryptionType encryptionType = EncryptionType::gcm);
};

} // namespace parlane
