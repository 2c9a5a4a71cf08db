// A frame cryptor bound to one RTP sender or receiver: encrypts the encoded frames a
// sender sends or decrypts those a receiver gets, with the keys of a frame-cryptor key
// provider, and reports its state changes to a delegate.
//
// Frame layout: ciphertext || 16-byte tag || 12-byte IV || IV length (1 byte) || key index (1 byte).
// H.264/H.265 access units keep their parameter sets and first picture NAL header in clear
// and carry the sealed rest escaped in that NAL unit (see frame_layout.h); Opus packets and
// other frames are sealed whole. A frame ending in the key provider's clear-frame marker or
// SIF trailer passes decryption as it is (the marker is stripped). Made for a sender or
// receiver, the cryptor attaches itself as its frame transformer; while disabled, frames pass
// unchanged; once it is destroyed, they are dropped.
#pragma once

#include "parlane/e2ee/frame_cryptor_key_provider.h"
#include "webrtc/frame_transformer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra::webrtc {
class RtpSender;
class RtpReceiver;
} // namespace kovra::webrtc

namespace parlane {

class FrameCryptor;

/// States in the cryptor's own order (see e2eeStateFromFrameCryptorState).
enum class FrameCryptionState : int {
    new_ = 0,
    ok = 1,
    encryptionFailed = 2,
    decryptionFailed = 3,
    missingKey = 4,
    keyRatcheted = 5,
    internalError = 6,
};

class FrameCryptorDelegate {
public:
    virtual ~FrameCryptorDelegate() = default;
    /// Called on the thread that ran the transform, once per change of state.
    virtual void frameCryptorDidStateChange(
        FrameCryptor& cryptor, const std::string& participantId, int state)
        = 0;
};

/// Thread-safe.
class FrameCryptor : public std::enable_shared_from_this<FrameCryptor> {
public:
    /// None without a sender (receiver), without a key provider, or for an algorithm other than 0 (AES-GCM).
    static std::shared_ptr<FrameCryptor> forSender(std::shared_ptr<kovra::webrtc::RtpSender> sender,
        std::string participantId, int algorithm, std::shared_ptr<FrameCryptorKeyProvider> keyProvider);
    static std::shared_ptr<FrameCryptor> forReceiver(std::shared_ptr<kovra::webrtc::RtpReceiver> receiver,
        std::string participantId, int algorithm, std::shared_ptr<FrameCryptorKeyProvider> keyProvider);

    /// Drops every frame of the sender (receiver) until a cryptor attaches itself, so that
    /// nothing of an encrypted track is sent (or decoded) before its cryptor is in place.
    static void holdFrames(const std::shared_ptr<kovra::webrtc::RtpSender>& sender);
    static void holdFrames(const std::shared_ptr<kovra::webrtc::RtpReceiver>& receiver);

    const std::string& participantId() const { return m_participantId; }
    bool isSender() const { return static_cast<bool>(m_sender); }
    const std::shared_ptr<kovra::webrtc::RtpSender>& rtpSender() const { return m_sender; }
    const std::shared_ptr<kovra::webrtc::RtpReceiver>& rtpReceiver() const { return m_receiver; }

    void setDelegate(std::weak_ptr<FrameCryptorDelegate> delegate);
    bool hasDelegate() const;
    void setEnabled(bool enabled);
    bool enabled() const;
    /// The key index a sender encrypts with (0 at creation).
    void setKeyIndex(std::int32_t index);
    std::int32_t keyIndex() const;

    /// Sender side. None when the frame had to be dropped (no key and frames are not to
    /// be sent in clear, or a crypto failure). `codec` "H264"/"H265" keeps the NAL layout;
    /// any other seals the whole frame.
    std::optional<Bytes> encryptFrame(const Bytes& frame, const std::string& codec = {});
    /// Receiver side. None when the frame had to be dropped.
    std::optional<Bytes> decryptFrame(const Bytes& frame, const std::string& codec = {});
    /// What the attached sender or receiver calls with each encoded frame.
    std::optional<Bytes> transformFrame(const kovra::webrtc::EncodedMediaFrame& frame);

private:
    FrameCryptor(std::shared_ptr<kovra::webrtc::RtpSender> sender,
        std::shared_ptr<kovra::webrtc::RtpReceiver> receiver, std::string participantId,
        std::shared_ptr<FrameCryptorKeyProvider> keyProvider);
    void report(FrameCryptionState state);
    void attach();

    const std::shared_ptr<kovra::webrtc::RtpSender> m_sender;
    const std::shared_ptr<kovra::webrtc::RtpReceiver> m_receiver;
    const std::string m_participantId;
    const std::shared_ptr<FrameCryptorKeyProvider> m_keyProvider;
    mutable std::mutex m_mutex;
    std::weak_ptr<FrameCryptorDelegate> m_delegate;
    bool m_enabled = false;
    std::int32_t m_keyIndex = 0;
    FrameCryptionState m_lastState = FrameCryptionState::new_;
};

} // namespace parlane
