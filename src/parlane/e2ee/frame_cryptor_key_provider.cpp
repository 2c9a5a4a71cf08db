#include "parlane/e2ee/frame_cryptor_key_provider.h"

#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <algorithm>

namespace parlane {

namespace e2ee {

namespace {
constexpr int kPbkdf2Iterations = 100'000;
constexpr std::size_t kKeyLength = 16;
constexpr std::string_view kHkdfInfo = "kovra-e2ee-key";

const unsigned char* bytesOf(const Bytes& bytes)
{
    return reinterpret_cast<const unsigned char*>(bytes.data());
}
} // namespace

Bytes deriveEncryptionKey(const Bytes& material, const Bytes& salt, int algorithm)
{
    Bytes key(kKeyLength, '\0');
    auto* out = reinterpret_cast<unsigned char*>(key.data());
    if (algorithm == 0) {
        if (PKCS5_PBKDF2_HMAC(material.data(), static_cast<int>(material.size()), bytesOf(salt),
                static_cast<int>(salt.size()), kPbkdf2Iterations, EVP_sha256(), static_cast<int>(key.size()),
                out)
            != 1)
            return {};
        return key;
    }
    if (algorithm != 1)
        return {};
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    if (!context)
        return {};
    std::size_t length = key.size();
    const bool ok = EVP_PKEY_derive_init(context) == 1 && EVP_PKEY_CTX_set_hkdf_md(context, EVP_sha256()) == 1
        && EVP_PKEY_CTX_set1_hkdf_salt(context, bytesOf(salt), static_cast<int>(salt.size())) == 1
        && EVP_PKEY_CTX_set1_hkdf_key(context, bytesOf(material), static_cast<int>(material.size())) == 1
        && EVP_PKEY_CTX_add1_hkdf_info(context, reinterpret_cast<const unsigned char*>(kHkdfInfo.data()),
               static_cast<int>(kHkdfInfo.size()))
            == 1
        && EVP_PKEY_derive(context, out, &length) == 1 && length == key.size();
    EVP_PKEY_CTX_free(context);
    return ok ? key : Bytes {};
}

Bytes ratchetMaterial(const Bytes& material, const Bytes& salt)
{
    return kovra::platform::crypto::hmacSha256(material, salt);
}

} // namespace e2ee

FrameCryptorKeyProvider::FrameCryptorKeyProvider(Options options)
    : m_options(std::move(options))
    , m_shared(static_cast<std::size_t>(std::max(m_options.keyRingSize, 1)))
{
}

std::optional<std::size_t> FrameCryptorKeyProvider::slotIndex(std::int32_t index) const
{
    if (index < 0)
        return std::nullopt;
    return static_cast<std::size_t>(index) % m_shared.size();
}

FrameCryptorKeyProvider::Ring& FrameCryptorKeyProvider::ringFor(const std::string& participantId)
{
    if (m_options.sharedKeyMode)
        return m_shared;
    auto [it, inserted] = m_participants.try_emplace(participantId);
    if (inserted)
        it->second.resize(m_shared.size());
    return it->second;
}

const FrameCryptorKeyProvider::Ring* FrameCryptorKeyProvider::findRing(const std::string& participantId) const
{
    if (m_options.sharedKeyMode)
        return &m_shared;
    const auto found = m_participants.find(participantId);
    return found == m_participants.end() ? nullptr : &found->second;
}

e2ee::KeySet FrameCryptorKeyProvider::makeKeySet(const Bytes& material) const
{
    return { material,
        e2ee::deriveEncryptionKey(material, m_options.ratchetSalt, m_options.keyDerivationAlgorithm) };
}

void FrameCryptorKeyProvider::setSharedKey(const Bytes& key, std::int32_t index)
{
    const auto slot = slotIndex(index);
    if (!slot)
        return;
    auto keySet = makeKeySet(key); // derivation is slow: outside the lock
    std::lock_guard lock(m_mutex);
    m_shared[*slot] = Slot { std::move(keySet), 0 };
}

void FrameCryptorKeyProvider::setKey(const Bytes& key, std::int32_t index, const std::string& participantId)
{
    const auto slot = slotIndex(index);
    if (!slot)
        return;
    auto keySet = makeKeySet(key);
    std::lock_guard lock(m_mutex);
    auto [it, inserted] = m_participants.try_emplace(participantId);
    if (inserted)
        it->second.resize(m_shared.size());
    it->second[*slot] = Slot { std::move(keySet), 0 };
}

std::optional<Bytes> FrameCryptorKeyProvider::ratchetIn(Ring& ring, std::int32_t index)
{
    const auto slot = slotIndex(index);
    if (!slot || !ring[*slot].keySet)
        return std::nullopt;
    const Bytes next = e2ee::ratchetMaterial(ring[*slot].keySet->material, m_options.ratchetSalt);
    if (next.empty())
        return std::nullopt;
    ring[*slot] = Slot { makeKeySet(next), 0 };
    return next;
}

std::optional<Bytes> FrameCryptorKeyProvider::ratchetSharedKey(std::int32_t index)
{
    std::lock_guard lock(m_mutex);
    return ratchetIn(m_shared, index);
}

std::optional<Bytes> FrameCryptorKeyProvider::ratchetKey(const std::string& participantId, std::int32_t index)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_participants.find(participantId);
    if (found == m_participants.end())
        return std::nullopt;
    return ratchetIn(found->second, index);
}

std::optional<Bytes> FrameCryptorKeyProvider::exportSharedKey(std::int32_t index) const
{
    std::lock_guard lock(m_mutex);
    const auto slot = slotIndex(index);
    if (!slot || !m_shared[*slot].keySet)
        return std::nullopt;
    return m_shared[*slot].keySet->material;
}

std::optional<Bytes> FrameCryptorKeyProvider::exportKey(
    const std::string& participantId, std::int32_t index) const
{
    std::lock_guard lock(m_mutex);
    const auto slot = slotIndex(index);
    const auto found = m_participants.find(participantId);
    if (!slot || found == m_participants.end() || !found->second[*slot].keySet)
        return std::nullopt;
    return found->second[*slot].keySet->material;
}

void FrameCryptorKeyProvider::setSifTrailer(const Bytes& trailer)
{
    std::lock_guard lock(m_mutex);
    m_sifTrailer = trailer;
}

Bytes FrameCryptorKeyProvider::sifTrailer() const
{
    std::lock_guard lock(m_mutex);
    return m_sifTrailer;
}

std::optional<e2ee::KeySet> FrameCryptorKeyProvider::keySet(
    const std::string& participantId, std::int32_t index) const
{
    std::lock_guard lock(m_mutex);
    const auto slot = slotIndex(index);
    const Ring* ring = findRing(participantId);
    if (!slot || !ring)
        return std::nullopt;
    const Slot& held = (*ring)[*slot];
    if (!held.keySet || held.keySet->encryptionKey.empty())
        return std::nullopt;
    if (m_options.failureTolerance >= 0 && held.failures > m_options.failureTolerance)
        return std::nullopt;
    return held.keySet;
}

void FrameCryptorKeyProvider::store(const std::string& participantId, std::int32_t index, e2ee::KeySet keySet)
{
    std::lock_guard lock(m_mutex);
    const auto slot = slotIndex(index);
    if (!slot)
        return;
    ringFor(participantId)[*slot] = Slot { std::move(keySet), 0 };
}

void FrameCryptorKeyProvider::reportFailure(const std::string& participantId, std::int32_t index)
{
    std::lock_guard lock(m_mutex);
    const auto slot = slotIndex(index);
    if (!slot || !findRing(participantId))
        return;
    auto& held = ringFor(participantId)[*slot];
    if (held.keySet && held.failures < INT32_MAX)
        ++held.failures;
}

void FrameCryptorKeyProvider::reportSuccess(const std::string& participantId, std::int32_t index)
{
    std::lock_guard lock(m_mutex);
    const auto slot = slotIndex(index);
    if (!slot || !findRing(participantId))
        return;
    ringFor(participantId)[*slot].failures = 0;
}

} // namespace parlane
