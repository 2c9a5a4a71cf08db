#include "parlane/e2ee/key_provider.h"

#include "parlane/support/logger.h"

namespace parlane {

namespace {
constexpr std::string_view kKeyProviderLog = "BaseKeyProvider";

std::size_t combineKeyHash(std::size_t seed, std::size_t value)
{
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

FrameCryptorKeyProvider::Options frameOptions(const KeyProviderOptions& options)
{
    FrameCryptorKeyProvider::Options out;
    out.ratchetSalt = options.ratchetSalt;
    out.ratchetWindowSize = options.ratchetWindowSize;
    out.sharedKeyMode = options.sharedKey;
    out.uncryptedMagicBytes = options.uncryptedMagicBytes;
    out.failureTolerance = options.failureTolerance;
    out.keyRingSize = options.keyRingSize;
    out.discardFrameWhenCryptorNotReady = options.discardFrameWhenCryptorNotReady;
    out.keyDerivationAlgorithm = static_cast<int>(options.keyDerivationAlgorithm);
    return out;
}

KeyProviderOptions sharedOptions(bool isSharedKey)
{
    KeyProviderOptions options;
    options.sharedKey = isSharedKey;
    return options;
}
} // namespace

std::optional<KeyDerivationAlgorithm> keyDerivationAlgorithmFromRaw(int raw)
{
    if (raw == 0 || raw == 1)
        return static_cast<KeyDerivationAlgorithm>(raw);
    return std::nullopt;
}

std::size_t KeyProviderOptions::hash() const
{
    std::size_t seed = std::hash<bool> {}(sharedKey);
    seed = combineKeyHash(seed, std::hash<std::string> {}(ratchetSalt));
    seed = combineKeyHash(seed, std::hash<std::int32_t> {}(ratchetWindowSize));
    seed = combineKeyHash(seed, std::hash<std::string> {}(uncryptedMagicBytes));
    seed = combineKeyHash(seed, std::hash<std::int32_t> {}(failureTolerance));
    seed = combineKeyHash(seed, std::hash<std::int32_t> {}(keyRingSize));
    seed = combineKeyHash(seed, std::hash<bool> {}(discardFrameWhenCryptorNotReady));
    return combineKeyHash(seed, std::hash<int> {}(static_cast<int>(keyDerivationAlgorithm)));
}

BaseKeyProvider::BaseKeyProvider(KeyProviderOptions options)
    : m_options(std::move(options))
    , m_rtcKeyProvider(std::make_shared<FrameCryptorKeyProvider>(frameOptions(m_options)))
{
}

BaseKeyProvider::BaseKeyProvider(bool isSharedKey, std::optional<std::string> sharedKey)
    : BaseKeyProvider(sharedOptions(isSharedKey))
{
    if (isSharedKey && sharedKey)
        m_rtcKeyProvider->setSharedKey(*sharedKey, 0);
}

std::int32_t BaseKeyProvider::chooseIndex(std::optional<std::int32_t> index) const
{
    return index ? *index : getCurrentKeyIndex();
}

void BaseKeyProvider::setKey(
    const std::string& key, std::optional<std::string> participantId, std::optional<std::int32_t> index)
{
    setKeyData(key, std::move(participantId), index);
}

void BaseKeyProvider::setKeyData(
    const Bytes& keyData, std::optional<std::string> participantId, std::optional<std::int32_t> index)
{
    const std::int32_t chosen = chooseIndex(index);
    if (m_options.sharedKey) {
        m_rtcKeyProvider->setSharedKey(keyData, chosen);
    } else if (!participantId) {
        PARLANE_LOG_DEBUG(
            kKeyProviderLog, "setKey: Please provide valid participantId for non-SharedKey mode.");
        return;
    } else {
        m_rtcKeyProvider->setKey(keyData, chosen, *participantId);
    }
    setCurrentKeyIndex(chosen);
}

std::optional<Bytes> BaseKeyProvider::ratchetKey(
    std::optional<std::string> participantId, std::optional<std::int32_t> index)
{
    const std::int32_t chosen = chooseIndex(index);
    std::optional<Bytes> result;
    if (m_options.sharedKey) {
        result = m_rtcKeyProvider->ratchetSharedKey(chosen);
    } else if (!participantId) {
        PARLANE_LOG_DEBUG(
            kKeyProviderLog, "ratchetKey: Please provide valid participantId for non-SharedKey mode.");
        return std::nullopt;
    } else {
        result = m_rtcKeyProvider->ratchetKey(*participantId, chosen);
    }
    return result.value_or(Bytes {});
}

std::optional<Bytes> BaseKeyProvider::exportKey(
    std::optional<std::string> participantId, std::optional<std::int32_t> index)
{
    const std::int32_t chosen = chooseIndex(index);
    std::optional<Bytes> result;
    if (m_options.sharedKey) {
        result = m_rtcKeyProvider->exportSharedKey(chosen);
    } else if (!participantId) {
        PARLANE_LOG_DEBUG(
            kKeyProviderLog, "exportKey: Please provide valid participantId for non-SharedKey mode.");
        return std::nullopt;
    } else {
        result = m_rtcKeyProvider->exportKey(*participantId, chosen);
    }
    return result.value_or(Bytes {});
}

void BaseKeyProvider::setSifTrailer(const Bytes& trailer)
{
    m_rtcKeyProvider->setSifTrailer(trailer);
}

std::int32_t BaseKeyProvider::getCurrentKeyIndex() const
{
    return m_state.get(&State::currentKeyIndex);
}

void BaseKeyProvider::setCurrentKeyIndex(std::int32_t index)
{
    // A ring size of 0 or less would divide by zero: keep the index as given.
    const std::int32_t reduced = m_options.keyRingSize > 0 ? index % m_options.keyRingSize : index;
    m_state.mutate([&](State& state) { state.currentKeyIndex = reduced; });
}

bool BaseKeyProvider::operator==(const BaseKeyProvider& other) const
{
    return m_options == other.m_options && m_rtcKeyProvider == other.m_rtcKeyProvider;
}

std::size_t BaseKeyProvider::hash() const
{
    return combineKeyHash(m_options.hash(), std::hash<const void*> {}(m_rtcKeyProvider.get()));
}

} // namespace parlane
