#include "parlane/e2ee/data_packet_cryptor.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>

namespace parlane {

namespace e2ee {

namespace {
const EVP_CIPHER* cipherFor(const Bytes& key)
{
    if (key.size() == 16)
        return EVP_aes_128_gcm();
    if (key.size() == 32)
        return EVP_aes_256_gcm();
    return nullptr;
}

struct CipherContext {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};

unsigned char* out(Bytes& bytes)
{
    return reinterpret_cast<unsigned char*>(bytes.data());
}
const unsigned char* in(const Bytes& bytes)
{
    return reinterpret_cast<const unsigned char*>(bytes.data());
}
bool fitsInt(std::size_t size)
{
    return size <= static_cast<std::size_t>(std::numeric_limits<int>::max() - 64);
}
} // namespace

std::optional<Bytes> sealGcm(const Bytes& key, const Bytes& iv, const Bytes& plain)
{
    const EVP_CIPHER* cipher = cipherFor(key);
    CipherContext c;
    if (!cipher || !c.context || iv.size() != ivLength || !fitsInt(plain.size()))
        return std::nullopt;
    Bytes sealed(plain.size() + tagLength, '\0');
    int written = 0;
    int finished = 0;
    if (EVP_EncryptInit_ex(c.context, cipher, nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1
        || EVP_EncryptInit_ex(c.context, nullptr, nullptr, in(key), in(iv)) != 1
        || EVP_EncryptUpdate(c.context, out(sealed), &written, in(plain), static_cast<int>(plain.size())) != 1
        || EVP_EncryptFinal_ex(c.context, out(sealed) + written, &finished) != 1
        || static_cast<std::size_t>(written + finished) != plain.size()
        || EVP_CIPHER_CTX_ctrl(
               c.context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagLength), out(sealed) + plain.size())
            != 1)
        return std::nullopt;
    return sealed;
}

std::optional<Bytes> openGcm(const Bytes& key, const Bytes& iv, const Bytes& sealed)
{
    const EVP_CIPHER* cipher = cipherFor(key);
    CipherContext c;
    if (!cipher || !c.context || iv.size() != ivLength || sealed.size() < tagLength
        || !fitsInt(sealed.size()))
        return std::nullopt;
    const std::size_t length = sealed.size() - tagLength;
    Bytes plain(length, '\0');
    Bytes tag = sealed.substr(length);
    int written = 0;
    int finished = 0;
    if (EVP_DecryptInit_ex(c.context, cipher, nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1
        || EVP_DecryptInit_ex(c.context, nullptr, nullptr, in(key), in(iv)) != 1
        || EVP_DecryptUpdate(c.context, out(plain), &written, in(sealed), static_cast<int>(length)) != 1
        || EVP_CIPHER_CTX_ctrl(c.context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagLength), out(tag)) != 1
        || EVP_DecryptFinal_ex(c.context, out(plain) + written, &finished) != 1)
        return std::nullopt;
    plain.resize(static_cast<std::size_t>(written + finished));
    return plain;
}

Bytes randomBytes(std::size_t count)
{
    Bytes bytes(count, '\0');
    if (RAND_bytes(out(bytes), static_cast<int>(count)) != 1)
        return {};
    return bytes;
}

OpenResult openWithKeyRing(FrameCryptorKeyProvider& provider, const std::string& participantId,
    std::int32_t index, const Bytes& iv, const Bytes& sealed)
{
    const auto keySet = provider.keySet(participantId, index);
    if (!keySet)
        return OpenResult { std::nullopt, true, false };
    if (auto plain = openGcm(keySet->encryptionKey, iv, sealed)) {
        provider.reportSuccess(participantId, index);
        return OpenResult { std::move(plain), false, false };
    }
    // The sender may have ratcheted ahead: try the next keys within the window.
    const auto& options = provider.options();
    Bytes material = keySet->material;
    for (std::int32_t step = 0; step < std::max(options.ratchetWindowSize, 0); ++step) {
        material = ratchetMaterial(material, options.ratchetSalt);
        if (material.empty())
            break;
        KeySet trial { material,
            deriveEncryptionKey(material, options.ratchetSalt, options.keyDerivationAlgorithm) };
        if (auto plain = openGcm(trial.encryptionKey, iv, sealed)) {
            provider.store(participantId, index, std::move(trial));
            return OpenResult { std::move(plain), false, true };
        }
    }
    provider.reportFailure(participantId, index);
    return OpenResult {};
}

} // namespace e2ee

DataPacketCryptor::DataPacketCryptor(int algorithm, std::shared_ptr<FrameCryptorKeyProvider> keyProvider)
    : m_algorithm(algorithm)
    , m_keyProvider(std::move(keyProvider))
{
}

std::optional<EncryptedPacket> DataPacketCryptor::encrypt(
    const std::string& participantId, std::uint32_t keyIndex, const Bytes& data) const
{
    if (m_algorithm != 0 || !m_keyProvider || keyIndex > static_cast<std::uint32_t>(INT32_MAX))
        return std::nullopt;
    const auto keySet = m_keyProvider->keySet(participantId, static_cast<std::int32_t>(keyIndex));
    if (!keySet)
        return std::nullopt;
    Bytes iv = e2ee::randomBytes(e2ee::ivLength);
    if (iv.empty())
        return std::nullopt;
    auto sealed = e2ee::sealGcm(keySet->encryptionKey, iv, data);
    if (!sealed)
        return std::nullopt;
    return EncryptedPacket { std::move(*sealed), std::move(iv), keyIndex };
}

std::optional<Bytes> DataPacketCryptor::decrypt(
    const std::string& participantId, const EncryptedPacket& packet) const
{
    if (m_algorithm != 0 || !m_keyProvider || packet.keyIndex > static_cast<std::uint32_t>(INT32_MAX))
        return std::nullopt;
    return e2ee::openWithKeyRing(
        *m_keyProvider, participantId, static_cast<std::int32_t>(packet.keyIndex), packet.iv, packet.data)
        .plain;
}

} // namespace parlane
