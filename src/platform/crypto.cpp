#include "platform/crypto.h"

#include <QByteArray>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace kovra::platform::crypto {

namespace {

const unsigned char* bytesOf(std::string_view data)
{
    return reinterpret_cast<const unsigned char*>(data.data());
}

} // namespace

std::string sha256(std::string_view data)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytesOf(data), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool equalInConstantTime(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hkdfSha256(
    std::string_view inputKey, std::string_view salt, std::string_view info, std::size_t length)
{
    std::string out(length, '\0');
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    static const unsigned char kEmpty = 0;
    auto ptr = [](std::string_view v) { return v.empty() ? &kEmpty : bytesOf(v); };
    size_t outLength = length;
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0
        && EVP_PKEY_CTX_set1_hkdf_salt(ctx, ptr(salt), int(salt.size())) > 0
        && EVP_PKEY_CTX_set1_hkdf_key(ctx, ptr(inputKey), int(inputKey.size())) > 0
        && EVP_PKEY_CTX_add1_hkdf_info(ctx, ptr(info), int(info.size())) > 0
        && EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLength) > 0
        && outLength == length;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("HKDF-SHA256 failed");
    return out;
}

namespace {

bool gcm(bool seal, std::string_view key, std::string_view nonce, std::string_view aad,
    const unsigned char* in, std::size_t size, unsigned char* out, unsigned char* tag)
{
    if (key.size() != 32 || nonce.size() != 12 || size > std::size_t(INT32_MAX))
        return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    int n = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) > 0
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) > 0
        && EVP_CipherInit_ex(ctx, nullptr, nullptr, bytesOf(key), bytesOf(nonce), seal ? 1 : 0) > 0
        && (aad.empty() || EVP_CipherUpdate(ctx, nullptr, &n, bytesOf(aad), int(aad.size())) > 0);
    if (ok && size > 0)
        ok = EVP_CipherUpdate(ctx, out, &n, in, int(size)) > 0;
    if (ok && !seal)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) > 0;
    unsigned char tail[16];
    if (ok)
        ok = EVP_CipherFinal_ex(ctx, tail, &n) > 0;
    if (ok && seal)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) > 0;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

} // namespace

bool aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
    const unsigned char* in, std::size_t size, unsigned char* out, unsigned char tag[16])
{
    return gcm(true, key, nonce, aad, in, size, out, tag);
}

bool aes256GcmOpen(std::string_view key, std::string_view nonce, std::string_view aad,
    const unsigned char* in, std::size_t size, const unsigned char tag[16], unsigned char* out)
{
    unsigned char copy[16];
    std::copy(tag, tag + 16, copy);
    return gcm(false, key, nonce, aad, in, size, out, copy);
}

std::string hmacSha256(std::string_view key, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty key is legal HMAC; OpenSSL only needs a non-null pointer for it.
    static const char kEmpty = 0;
    if (HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), bytesOf(data),
            data.size(), out, &length)
        == nullptr)
        throw std::runtime_error("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string randomBytes(std::size_t count)
{
    std::string bytes(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("the random number generator failed");
    return bytes;
}

bool randomFill(unsigned char* out, std::size_t count)
{
    return count == 0 || (count <= std::size_t(INT32_MAX) && RAND_bytes(out, static_cast<int>(count)) == 1);
}

void md5(const unsigned char* in, std::size_t size, unsigned char digest[16])
{
    unsigned int length = 16;
    EVP_Digest(in, size, digest, &length, EVP_md5(), nullptr);
}

bool aes128EcbEncrypt(std::string_view key, const unsigned char* in, std::size_t size, unsigned char* out)
{
    if (key.size() != 16 || size % 16 != 0 || size > std::size_t(INT32_MAX))
        return false;
    if (size == 0)
        return true;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    int n = 0;
    int tail = 0;
    unsigned char rest[16];
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, bytesOf(key), nullptr) > 0
        && EVP_CIPHER_CTX_set_padding(ctx, 0) > 0 && EVP_EncryptUpdate(ctx, out, &n, in, int(size)) > 0
        && EVP_EncryptFinal_ex(ctx, rest, &tail) > 0 && std::size_t(n) + std::size_t(tail) == size;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

std::string base64Url(std::string_view bytes)
{
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

std::string base64(std::string_view bytes)
{
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

std::optional<std::string> base64DecodeStrict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t pad = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '+' || c == '/';
        if (c == '=') {
            if (i + 2 < text.size())
                return std::nullopt; // padding only in the last two places
            ++pad;
        } else if (!alpha || pad > 0) {
            return std::nullopt;
        }
    }
    auto decoded
        = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
            QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded.toStdString();
}

void startLibrary()
{
    // No options would return at once without starting anything.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

std::string x25519NewPrivateKey()
{
    return randomBytes(32);
}

std::optional<std::string> x25519PublicKey(std::string_view privateKey)
{
    if (privateKey.size() != 32)
        return std::nullopt;
    EVP_PKEY* key
        = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytesOf(privateKey), privateKey.size());
    if (!key)
        return std::nullopt;
    std::string out(32, '\0');
    std::size_t length = out.size();
    const bool ok
        = EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &length) == 1;
    EVP_PKEY_free(key);
    if (!ok || length != 32)
        return std::nullopt;
    return out;
}

namespace {

EVP_PKEY* pkeyOf(const std::shared_ptr<void>& key)
{
    return static_cast<EVP_PKEY*>(key.get());
}

std::shared_ptr<void> owned(EVP_PKEY* key)
{
    return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

bool isP256(EVP_PKEY* key)
{
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        return false;
    char group[64] = {};
    size_t length = 0;
    return EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &length) == 1
        && std::string_view(group, length) == "prime256v1";
}

std::string pemOf(EVP_PKEY* key, bool privatePart)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return {};
    const bool ok = privatePart
        ? PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
        : PEM_write_bio_PUBKEY(bio, key) == 1;
    std::string out;
    if (ok) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        if (length > 0)
            out.assign(data, std::size_t(length));
    }
    BIO_free(bio);
    return out;
}

// DER ECDSA-Sig-Value to r‖s, each 32 bytes left-padded.
std::optional<std::string> rawFromDer(const unsigned char* der, std::size_t size)
{
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(size));
    if (!sig)
        return std::nullopt;
    std::string out(64, '\0');
    const bool ok
        = BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32) == 32
        && BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    return ok ? std::optional<std::string>(out) : std::nullopt;
}

} // namespace

P256SigningKey::P256SigningKey(std::shared_ptr<void> key)
    : key_(std::move(key))
{
}

std::optional<P256SigningKey> P256SigningKey::fromPem(std::string_view pem)
{
    if (pem.empty() || pem.size() > 64 * 1024)
        return std::nullopt;
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!bio)
        return std::nullopt;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!isP256(key)) {
        EVP_PKEY_free(key);
        return std::nullopt;
    }
    return P256SigningKey(owned(key));
}

P256SigningKey P256SigningKey::generate()
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key)
        throw std::runtime_error("P-256 key generation failed");
    return P256SigningKey(owned(key));
}

std::optional<std::string> P256SigningKey::signRaw(std::string_view data) const
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx)
        return std::nullopt;
    std::size_t length = 0;
    std::string der;
    bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkeyOf(key_)) == 1
        && EVP_DigestSign(ctx, nullptr, &length, bytesOf(data), data.size()) == 1;
    if (ok) {
        der.resize(length);
        ok = EVP_DigestSign(
                 ctx, reinterpret_cast<unsigned char*>(der.data()), &length, bytesOf(data), data.size())
            == 1;
    }
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return std::nullopt;
    return rawFromDer(bytesOf(der), length);
}

std::string P256SigningKey::publicKeyPem() const
{
    return pemOf(pkeyOf(key_), false);
}

std::string P256SigningKey::privateKeyPem() const
{
    return pemOf(pkeyOf(key_), true);
}

bool es256Verify(std::string_view publicPem, std::string_view data, std::string_view signature)
{
    if (signature.size() != 64 || publicPem.empty() || publicPem.size() > 64 * 1024)
        return false;
    BIO* bio = BIO_new_mem_buf(publicPem.data(), int(publicPem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!isP256(key)) {
        EVP_PKEY_free(key);
        return false;
    }
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(bytesOf(signature), 32, nullptr);
    BIGNUM* s = BN_bin2bn(bytesOf(signature) + 32, 32, nullptr);
    bool ok = sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1;
    if (!ok) {
        BN_free(r);
        BN_free(s);
    }
    unsigned char* der = nullptr;
    const int derLength = ok ? i2d_ECDSA_SIG(sig, &der) : -1;
    ok = derLength > 0;
    EVP_MD_CTX* ctx = ok ? EVP_MD_CTX_new() : nullptr;
    ok = ok && ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1
        && EVP_DigestVerify(ctx, der, std::size_t(derLength), bytesOf(data), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(key);
    return ok;
}

} // namespace kovra::platform::crypto
