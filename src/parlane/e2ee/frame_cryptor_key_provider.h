// The key store behind end-to-end encryption: key rings (one shared, or one per
// participant), key derivation, ratcheting, the failure tolerance and the markers of
// frames that travel in clear. Frame cryptors and the data-packet cryptor read keys here.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

/// Bytes as std::string (binary-safe), as the protocol messages carry them.
using Bytes = std::string;

namespace e2ee {

/// Key material a ring slot holds: the raw material and the AES key derived from it.
struct KeySet {
    Bytes material;
    Bytes encryptionKey;
};

/// AES key from key material: algorithm 0 is PBKDF2-HMAC-SHA256 (100000 iterations),
/// algorithm 1 HKDF-SHA256 with info "kovra-e2ee-key"; both salted with `salt`, 16 bytes out.
/// Empty on an unknown algorithm or a crypto failure.
Bytes deriveEncryptionKey(const Bytes& material, const Bytes& salt, int algorithm);
/// The next key material: HMAC-SHA256 keyed with the material over the salt (32 bytes).
Bytes ratchetMaterial(const Bytes& material, const Bytes& salt);

} // namespace e2ee

/// Thread-safe. Key indexes are reduced modulo the ring size; negative indexes are refused.
class FrameCryptorKeyProvider {
public:
    struct Options {
        Bytes ratchetSalt;
        std::int32_t ratchetWindowSize = 0;
        bool sharedKeyMode = true;
        Bytes uncryptedMagicBytes;
        std::int32_t failureTolerance = -1;
        std::int32_t keyRingSize = 16;
        bool discardFrameWhenCryptorNotReady = false;
        int keyDerivationAlgorithm = 0;
    };

    explicit FrameCryptorKeyProvider(Options options);

    const Options& options() const { return m_options; }

    void setSharedKey(const Bytes& key, std::int32_t index);
    std::optional<Bytes> ratchetSharedKey(std::int32_t index);
    std::optional<Bytes> exportSharedKey(std::int32_t index) const;
    void setKey(const Bytes& key, std::int32_t index, const std::string& participantId);
    std::optional<Bytes> ratchetKey(const std::string& participantId, std::int32_t index);
    std::optional<Bytes> exportKey(const std::string& participantId, std::int32_t index) const;
    void setSifTrailer(const Bytes& trailer);
    Bytes sifTrailer() const;

    /// The key for this participant at this index (the shared ring in shared-key mode);
    /// none when no key is set there or the key failed more often than the tolerance.
    std::optional<e2ee::KeySet> keySet(const std::string& participantId, std::int32_t index) const;
    /// The key at this index was replaced by `keySet` after a successful trial ratchet.
    void store(const std::string& participantId, std::int32_t index, e2ee::KeySet keySet);
    /// Counts a decryption failure against the key; past the tolerance the key is no longer used.
    void reportFailure(const std::string& participantId, std::int32_t index);
    void reportSuccess(const std::string& participantId, std::int32_t index);

private:
    struct Slot {
        std::optional<e2ee::KeySet> keySet;
        std::int32_t failures = 0;
    };
    using Ring = std::vector<Slot>;

    std::optional<std::size_t> slotIndex(std::int32_t index) const;
    Ring& ringFor(const std::string& participantId);
    const Ring* findRing(const std::string& participantId) const;
    e2ee::KeySet makeKeySet(const Bytes& material) const;
    std::optional<Bytes> ratchetIn(Ring& ring, std::int32_t index);

    const Options m_options;
    mutable std::mutex m_mutex;
    Ring m_shared;
    std::map<std::string, Ring> m_participants;
    Bytes m_sifTrailer;
};

} // namespace parlane
