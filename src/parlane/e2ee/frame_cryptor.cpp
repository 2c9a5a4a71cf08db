#include "parlane/e2ee/frame_cryptor.h"

#include "parlane/e2ee/data_packet_cryptor.h"
#include "parlane/e2ee/frame_layout.h"
#include "webrtc/peer_connection.h"

namespace parlane {

namespace {
constexpr std::size_t kTrailerLength = 2; // IV length, key index

bool isNalVideo(const std::string& codec, bool& hevc)
{
    hevc = codec == "H265";
    return hevc || codec == "H264";
}

/// The frame transformer of a sender or receiver; the cryptor's lifetime stays with its owner.
class CryptorTransformer final : public kovra::webrtc::FrameTransformer {
public:
    explicit CryptorTransformer(std::weak_ptr<FrameCryptor> cryptor)
        : m_cryptor(std::move(cryptor))
    {
    }
    std::optional<std::string> transformFrame(const kovra::webrtc::EncodedMediaFrame& frame) override
    {
        const auto cryptor = m_cryptor.lock();
        // An encrypted track whose cryptor is gone sends and decodes nothing rather than clear frames.
        return cryptor ? cryptor->transformFrame(frame) : std::nullopt;
    }

private:
    std::weak_ptr<FrameCryptor> m_cryptor;
};

class HoldingTransformer final : public kovra::webrtc::FrameTransformer {
public:
    std::optional<std::string> transformFrame(const kovra::webrtc::EncodedMediaFrame&) override
    {
        return std::nullopt;
    }
};

bool hasSuffix(const Bytes& data, const Bytes& suffix)
{
    return !suffix.empty() && data.size() >= suffix.size()
        && data.compare(data.size() - suffix.size(), suffix.size(), suffix) == 0;
}
} // namespace

FrameCryptor::FrameCryptor(std::shared_ptr<kovra::webrtc::RtpSender> sender,
    std::shared_ptr<kovra::webrtc::RtpReceiver> receiver, std::string participantId,
    std::shared_ptr<FrameCryptorKeyProvider> keyProvider)
    : m_sender(std::move(sender))
    , m_receiver(std::move(receiver))
    , m_participantId(std::move(participantId))
    , m_keyProvider(std::move(keyProvider))
{
}

std::shared_ptr<FrameCryptor> FrameCryptor::forSender(std::shared_ptr<kovra::webrtc::RtpSender> sender,
    std::string participantId, int algorithm, std::shared_ptr<FrameCryptorKeyProvider> keyProvider)
{
    if (!sender || !keyProvider || algorithm != 0)
        return nullptr;
    auto cryptor = std::shared_ptr<FrameCryptor>(
        new FrameCryptor(std::move(sender), nullptr, std::move(participantId), std::move(keyProvider)));
    cryptor->attach();
    return cryptor;
}

std::shared_ptr<FrameCryptor> FrameCryptor::forReceiver(std::shared_ptr<kovra::webrtc::RtpReceiver> receiver,
    std::string participantId, int algorithm, std::shared_ptr<FrameCryptorKeyProvider> keyProvider)
{
    if (!receiver || !keyProvider || algorithm != 0)
        return nullptr;
    auto cryptor = std::shared_ptr<FrameCryptor>(
        new FrameCryptor(nullptr, std::move(receiver), std::move(participantId), std::move(keyProvider)));
    cryptor->attach();
    return cryptor;
}

void FrameCryptor::holdFrames(const std::shared_ptr<kovra::webrtc::RtpSender>& sender)
{
    if (sender)
        sender->setFrameTransformer(std::make_shared<HoldingTransformer>());
}

void FrameCryptor::holdFrames(const std::shared_ptr<kovra::webrtc::RtpReceiver>& receiver)
{
    if (receiver)
        receiver->setFrameTransformer(std::make_shared<HoldingTransformer>());
}

void FrameCryptor::attach()
{
    // A later cryptor for the same sender or receiver takes its place.
    auto transformer = std::make_shared<CryptorTransformer>(weak_from_this());
    if (m_sender)
        m_sender->setFrameTransformer(std::move(transformer));
    else if (m_receiver)
        m_receiver->setFrameTransformer(std::move(transformer));
}

std::optional<Bytes> FrameCryptor::transformFrame(const kovra::webrtc::EncodedMediaFrame& frame)
{
    return isSender() ? encryptFrame(frame.data, frame.codec) : decryptFrame(frame.data, frame.codec);
}

void FrameCryptor::setDelegate(std::weak_ptr<FrameCryptorDelegate> delegate)
{
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

bool FrameCryptor::hasDelegate() const
{
    std::lock_guard lock(m_mutex);
    return !m_delegate.expired();
}

void FrameCryptor::setEnabled(bool enabled)
{
    std::lock_guard lock(m_mutex);
    m_enabled = enabled;
}

bool FrameCryptor::enabled() const
{
    std::lock_guard lock(m_mutex);
    return m_enabled;
}

void FrameCryptor::setKeyIndex(std::int32_t index)
{
    std::lock_guard lock(m_mutex);
    m_keyIndex = index;
}

std::int32_t FrameCryptor::keyIndex() const
{
    std::lock_guard lock(m_mutex);
    return m_keyIndex;
}

void FrameCryptor::report(FrameCryptionState state)
{
    std::shared_ptr<FrameCryptorDelegate> delegate;
    {
        std::lock_guard lock(m_mutex);
        if (state == m_lastState)
            return;
        m_lastState = state;
        delegate = m_delegate.lock();
    }
    if (delegate)
        delegate->frameCryptorDidStateChange(*this, m_participantId, static_cast<int>(state));
}

std::optional<Bytes> FrameCryptor::encryptFrame(const Bytes& frame, const std::string& codec)
{
    if (!enabled())
        return frame;
    const std::int32_t index = keyIndex();
    const auto keySet = m_keyProvider->keySet(m_participantId, index);
    if (!keySet || index < 0 || index > 255) {
        report(FrameCryptionState::missingKey);
        if (m_keyProvider->options().discardFrameWhenCryptorNotReady)
            return std::nullopt;
        return frame;
    }
    bool hevc = false;
    const bool nalVideo = isNalVideo(codec, hevc);
    std::size_t clear = 0;
    if (nalVideo) {
        const auto prefix = e2ee::videoClearPrefixLength(frame, hevc);
        if (!prefix)
            return frame; // parameter sets only: nothing of the picture to hide
        clear = *prefix;
    }
    const Bytes iv = e2ee::randomBytes(e2ee::ivLength);
    auto sealed = iv.empty() ? std::nullopt : e2ee::sealGcm(keySet->encryptionKey, iv, frame.substr(clear));
    if (!sealed) {
        report(FrameCryptionState::encryptionFailed);
        return std::nullopt;
    }
    sealed->append(iv);
    sealed->push_back(static_cast<char>(e2ee::ivLength));
    sealed->push_back(static_cast<char>(static_cast<unsigned char>(index)));
    report(FrameCryptionState::ok);
    if (!nalVideo)
        return sealed;
    return frame.substr(0, clear) + e2ee::escapeNalPayload(*sealed);
}

std::optional<Bytes> FrameCryptor::decryptFrame(const Bytes& frame, const std::string& codec)
{
    if (!enabled())
        return frame;
    const auto& magic = m_keyProvider->options().uncryptedMagicBytes;
    if (hasSuffix(frame, magic))
        return frame.substr(0, frame.size() - magic.size());
    if (hasSuffix(frame, m_keyProvider->sifTrailer()))
        return frame;
    bool hevc = false;
    std::size_t clear = 0;
    std::optional<Bytes> unescaped;
    if (isNalVideo(codec, hevc)) {
        const auto prefix = e2ee::videoClearPrefixLength(frame, hevc);
        if (!prefix)
            return frame; // parameter sets only, sent in clear
        clear = *prefix;
        unescaped = e2ee::unescapeNalPayload(frame.substr(clear));
        if (!unescaped) {
            report(FrameCryptionState::decryptionFailed);
            return std::nullopt;
        }
    }
    const Bytes& body = unescaped ? *unescaped : frame;
    if (body.size() < e2ee::tagLength + e2ee::ivLength + kTrailerLength
        || static_cast<unsigned char>(body[body.size() - 2]) != e2ee::ivLength) {
        report(FrameCryptionState::decryptionFailed);
        return std::nullopt;
    }
    const auto index = static_cast<std::int32_t>(static_cast<unsigned char>(body.back()));
    const std::size_t sealedLength = body.size() - kTrailerLength - e2ee::ivLength;
    const Bytes iv = body.substr(sealedLength, e2ee::ivLength);
    const Bytes sealed = body.substr(0, sealedLength);
    auto opened = e2ee::openWithKeyRing(*m_keyProvider, m_participantId, index, iv, sealed);
    if (opened.plain)
        report(opened.ratcheted ? FrameCryptionState::keyRatcheted : FrameCryptionState::ok);
    else
        report(opened.missingKey ? FrameCryptionState::missingKey : FrameCryptionState::decryptionFailed);
    if (!opened.plain || clear == 0)
        return std::move(opened.plain);
    return frame.substr(0, clear) + *opened.plain;
}

} // namespace parlane
