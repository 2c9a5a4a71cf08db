// The application's key store for end-to-end encryption: options, and BaseKeyProvider,
// which configures the frame-cryptor key provider, forwards key operations to it and keeps
// the current key index outgoing data packets are encrypted with.
#pragma once

#include "parlane/e2ee/frame_cryptor_key_provider.h"
#include "parlane/support/state_sync.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace parlane {

inline constexpr const char* defaultRatchetSalt = "QXSessionCipherSeed1";
inline constexpr const char* defaultMagicBytes = "CE-MJZMZ";
inline constexpr std::int32_t defaultRatchetWindowSize = 0;
inline constexpr std::int32_t defaultFailureTolerance = -1;
inline constexpr std::int32_t defaultKeyRingSize = 16;

/// Which key derivation the frame-cryptor key provider uses (0: PBKDF2, 1: HKDF).
enum class KeyDerivationAlgorithm : int { pbkdf2 = 0, hkdf = 1 };
std::optional<KeyDerivationAlgorithm> keyDerivationAlgorithmFromRaw(int raw);

/// Immutable once made; compared and hashed over all eight fields.
struct KeyProviderOptions {
    bool sharedKey = true;
    Bytes ratchetSalt = defaultRatchetSalt;
    std::int32_t ratchetWindowSize = defaultRatchetWindowSize;
    Bytes uncryptedMagicBytes = defaultMagicBytes;
    std::int32_t failureTolerance = defaultFailureTolerance;
    std::int32_t keyRingSize = defaultKeyRingSize;
    bool discardFrameWhenCryptorNotReady = false;
    KeyDerivationAlgorithm keyDerivationAlgorithm = KeyDerivationAlgorithm::pbkdf2;

    bool operator==(const KeyProviderOptions&) const = default;
    std::size_t hash() const;
};

/// Shared by option records and encryption managers; any thread may call it.
class BaseKeyProvider {
public:
    explicit BaseKeyProvider(KeyProviderOptions options);
    /// Shared-key mode when `isSharedKey`; then a given key string is set at index 0.
    BaseKeyProvider(bool isSharedKey, std::optional<std::string> sharedKey = std::nullopt);

    const KeyProviderOptions& options() const { return m_options; }
    const std::shared_ptr<FrameCryptorKeyProvider>& rtcKeyProvider() const { return m_rtcKeyProvider; }

    /// Without an index the current key index is used; the index used becomes the current one
    /// (reduced by the ring size). In per-participant mode a participant id is required.
    void setKey(const std::string& key, std::optional<std::string> participantId = std::nullopt,
        std::optional<std::int32_t> index = std::nullopt);
    void setKeyData(const Bytes& keyData, std::optional<std::string> participantId = std::nullopt,
        std::optional<std::int32_t> index = std::nullopt);
    /// The ratcheted key material (empty when there was no key); none in per-participant
    /// mode without a participant id. Neither changes the current key index.
    std::optional<Bytes> ratchetKey(std::optional<std::string> participantId = std::nullopt,
        std::optional<std::int32_t> index = std::nullopt);
    std::optional<Bytes> exportKey(std::optional<std::string> participantId = std::nullopt,
        std::optional<std::int32_t> index = std::nullopt);
    void setSifTrailer(const Bytes& trailer);

    std::int32_t getCurrentKeyIndex() const;
    /// Stores the index modulo the ring size, keeping its sign (17 -> 1, -1 -> -1).
    void setCurrentKeyIndex(std::int32_t index);

    /// Equal options and the same frame-cryptor key provider.
    bool operator==(const BaseKeyProvider& other) const;
    std::size_t hash() const;

private:
    std::int32_t chooseIndex(std::optional<std::int32_t> index) const;

    const KeyProviderOptions m_options;
    const std::shared_ptr<FrameCryptorKeyProvider> m_rtcKeyProvider;
    struct State {
        std::int32_t currentKeyIndex = 0;
    };
    StateSync<State> m_state { State {} };
};

} // namespace parlane
