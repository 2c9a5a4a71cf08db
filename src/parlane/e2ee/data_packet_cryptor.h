// AES-GCM encryption of data-packet contents with the keys of a frame-cryptor key provider.
#pragma once

#include "parlane/e2ee/frame_cryptor_key_provider.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace parlane {

/// One encrypted packet: ciphertext with its 16-byte tag appended, the 12-byte IV and
/// the index of the key it was encrypted with.
struct EncryptedPacket {
    Bytes data;
    Bytes iv;
    std::uint32_t keyIndex = 0;
    bool operator==(const EncryptedPacket&) const = default;
};

/// Thread-safe; stateless apart from the key provider it reads.
class DataPacketCryptor {
public:
    /// Algorithm 0 is AES-GCM, the only one there is; others make every call fail.
    DataPacketCryptor(int algorithm, std::shared_ptr<FrameCryptorKeyProvider> keyProvider);

    /// Encrypts with the key of `participantId` at `keyIndex` and a fresh random IV;
    /// none without such a key or on a crypto failure.
    std::optional<EncryptedPacket> encrypt(
        const std::string& participantId, std::uint32_t keyIndex, const Bytes& data) const;
    /// Decrypts with the sender's key at the packet's index; when that fails and the
    /// ratchet window allows, tries the ratcheted keys and keeps the one that works.
    /// None when nothing authenticates.
    std::optional<Bytes> decrypt(const std::string& participantId, const EncryptedPacket& packet) const;

    const std::shared_ptr<FrameCryptorKeyProvider>& keyProvider() const { return m_keyProvider; }

private:
    int m_algorithm;
    std::shared_ptr<FrameCryptorKeyProvider> m_keyProvider;
};

namespace e2ee {
inline constexpr std::size_t ivLength = 12;
inline constexpr std::size_t tagLength = 16;
/// AES-GCM (128 or 256 by key length) without additional data; output is ciphertext || tag.
std::optional<Bytes> sealGcm(const Bytes& key, const Bytes& iv, const Bytes& plain);
std::optional<Bytes> openGcm(const Bytes& key, const Bytes& iv, const Bytes& sealed);
/// Cryptographically random bytes; empty on failure.
Bytes randomBytes(std::size_t count);

struct OpenResult {
    std::optional<Bytes> plain;
    bool missingKey = false;
    bool ratcheted = false;
};
/// Opens `sealed` with the participant's key at `index`; when that fails, tries the keys
/// ratcheted ahead within the provider's window and keeps the one that works. Failures
/// count against the key's tolerance.
OpenResult openWithKeyRing(FrameCryptorKeyProvider& provider, const std::string& participantId,
    std::int32_t index, const Bytes& iv, const Bytes& sealed);
} // namespace e2ee

} // namespace parlane
