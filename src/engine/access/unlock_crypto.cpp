#include "engine/access/unlock_crypto.h"

#include "platform/crypto.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>

namespace kovra {

namespace crypto = platform::crypto;
using platform::SecretBytes;

namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr std::uint8_t kVersion = 2;

} // namespace

SecretBytes UnlockCrypto::key(std::string_view pairingSecret)
{
    std::string derived = crypto::hkdfSha256(pairingSecret, salt, info, 32);
    SecretBytes out = SecretBytes::copyOf(derived.data(), derived.size());
    platform::secureWipe(derived.data(), derived.size());
    return out;
}

std::string UnlockCrypto::aad(std::string_view sender)
{
    std::string out(aadLabel);
    out.push_back('\0');
    out.append(sender);
    return out;
}

std::variant<std::string, UnlockCrypto::Failure> UnlockCrypto::seal(const SecretBytes& password,
    const SecretBytes& key, std::string_view sender, std::uint64_t timestamp,
    std::optional<std::string_view> requestID, std::optional<std::string_view> nonce,
    std::optional<std::string_view> fill)
{
    const std::size_t n = password.size();
    if (n < 1 || n > maxPasswordBytes)
        return Failure::tooLong;
    if ((requestID && requestID->size() < 16) || (fill && fill->size() < maxPasswordBytes)
        || (nonce && nonce->size() != kNonce))
        return Failure::sealFailed;
    // Plaintext and ciphertext share one secret buffer: nonce ‖ text ‖ tag.
    SecretBytes box(boxSize);
    std::uint8_t* plain = box.data() + kNonce;
    plain[0] = kVersion;
    for (int i = 0; i < 8; ++i)
        plain[1 + i] = std::uint8_t(timestamp >> (56 - 8 * i));
    bool ok = true;
    if (requestID)
        std::memcpy(plain + 9, requestID->data(), 16);
    else
        ok = crypto::randomFill(plain + 9, 16);
    plain[25] = std::uint8_t(n);
    if (fill)
        std::memcpy(plain + 26, fill->data(), maxPasswordBytes);
    else
        ok = ok && crypto::randomFill(plain + 26, maxPasswordBytes);
    std::memcpy(plain + 26, password.data(), n);
    if (nonce)
        std::memcpy(box.data(), nonce->data(), kNonce);
    else
        ok = ok && crypto::randomFill(box.data(), kNonce);
    const std::string_view nonceView(reinterpret_cast<const char*>(box.data()), kNonce);
    ok = ok
        && crypto::aes256GcmSeal(key.view(), nonceView, aad(sender), plain, plaintextSize, plain,
            box.data() + kNonce + plaintextSize);
    if (!ok)
        return Failure::sealFailed;
    return crypto::base64(box.view());
}

std::variant<UnlockCrypto::Opened, UnlockCrypto::Failure> UnlockCrypto::open(
    std::string_view box, const SecretBytes& key, std::string_view sender)
{
    if (box.size() != boxTextSize)
        return Failure::malformed;
    auto raw = crypto::base64DecodeStrict(box);
    if (!raw || raw->size() != boxSize)
        return Failure::malformed;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    const std::string_view nonce(raw->data(), kNonce);
    SecretBytes plain(plaintextSize);
    if (!crypto::aes256GcmOpen(key.view(), nonce, aad(sender), bytes + kNonce, plaintextSize,
            bytes + kNonce + plaintextSize, plain.data()))
        return Failure::badKey; // `plain` is wiped as it goes
    const std::size_t n = plain[25];
    if (plain[0] != kVersion || n < 1 || n > maxPasswordBytes)
        return Failure::badVersion;
    Opened opened;
    for (int i = 0; i < 8; ++i)
        opened.timestamp = (opened.timestamp << 8) | plain[1 + i];
    std::memcpy(opened.requestID.data(), plain.data() + 9, 16);
    opened.password = SecretBytes::copyOf(plain.data() + 26, n);
    return opened;
}

std::optional<std::string> UnlockCrypto::pairingSecret(std::string_view pairingFileText)
{
    const auto parsed = nlohmann::json::parse(pairingFileText.begin(), pairingFileText.end(), nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    const auto it = parsed.find("secret");
    if (it == parsed.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

UnlockRateLimit::UnlockRateLimit(int limit, double window)
    : limit_(limit)
    , window_(window)
{
}

std::optional<int> UnlockRateLimit::take(double now)
{
    std::lock_guard guard(lock_);
    while (!stamps_.empty() && now - stamps_.front() >= window_)
        stamps_.pop_front();
    if (int(stamps_.size()) < limit_) {
        stamps_.push_back(now);
        return std::nullopt;
    }
    const double wait = std::ceil(window_ - (now - stamps_.front()));
    return std::max(1, int(wait));
}

} // namespace kovra
