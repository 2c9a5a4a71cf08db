#pragma once
// The media client's single holder of the process-wide WebRTC objects: the peer-connection
// factory built with the client's own encoder and decoder factories, its start-up settings,
// and the functions through which the client makes every WebRTC object.
//
// Each shared object is made once per process on first use (safe from any thread) and lives
// for the rest of the process. Tests that need their own factory build one themselves.

#include "parlane/support/state_sync.h"
#include "webrtc/data_channel.h"
#include "webrtc/peer_connection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

class MediaEncoding;
enum class ScalabilityMode : int;
/// Audio device module the peer-connection factory is built with (audioEngine, platformDefault;
/// defined with the audio manager).
enum class AudioDeviceModuleType;

class RTC {
public:
    RTC() = delete;

    struct PeerConnectionFactoryState {
        bool isInitialized = false; ///< set when the factory is built; never cleared
        AudioDeviceModuleType admType {}; ///< audioEngine
        bool bypassVoiceProcessing = false;
        bool operator==(const PeerConnectionFactoryState&) const = default;
    };

    /// Makes the factory's audio device module from the settings read when it is built; installed
    /// by the audio side before the factory exists (no maker: a factory without one).
    using AudioDeviceModuleMaker = std::function<std::shared_ptr<kovra::webrtc::AudioDeviceModule>(
        AudioDeviceModuleType type, bool bypassVoiceProcessing)>;

    /// The factory's start-up settings; the audio manager writes admType and
    /// bypassVoiceProcessing while isInitialized is false.
    static StateSync<PeerConnectionFactoryState>& pcFactoryState();
    /// False (nothing changes) once the factory exists.
    static bool setAudioDeviceModuleMaker(AudioDeviceModuleMaker maker);

    static const std::shared_ptr<kovra::webrtc::VideoEncoderFactory>& encoderFactory();
    static const std::shared_ptr<kovra::webrtc::VideoDecoderFactory>& decoderFactory();
    /// Built on first use (marks pcFactoryState initialised). Throws WebRtcError when the media
    /// stack cannot start; a later call tries again.
    static const std::shared_ptr<kovra::webrtc::PeerConnectionFactory>& peerConnectionFactory();
    static const kovra::webrtc::RtpCapabilities& videoSenderCapabilities();

    // Makers. Plain records are made on the client's WebRTC queue; a peer connection is bound to
    // the main thread and is made on the caller's (main) thread. None of them logs.

    /// Null when the media stack refuses the connection.
    static std::unique_ptr<kovra::webrtc::PeerConnection> createPeerConnection(
        const kovra::webrtc::Configuration& configuration, const kovra::webrtc::MediaConstraints& constraints,
        kovra::webrtc::PeerConnectionDelegate* delegate = nullptr);
    static std::shared_ptr<kovra::webrtc::VideoSource> createVideoSource(bool forScreenShare);
    /// The track id is a fresh UUID.
    static std::shared_ptr<kovra::webrtc::VideoTrack> createVideoTrack(
        std::shared_ptr<kovra::webrtc::VideoSource> source);
    static std::shared_ptr<kovra::webrtc::AudioSource> createAudioSource(
        const std::optional<kovra::webrtc::MediaConstraints>& constraints = std::nullopt);
    static std::shared_ptr<kovra::webrtc::AudioTrack> createAudioTrack(
        std::shared_ptr<kovra::webrtc::AudioSource> source);
    /// Reliable channels use (true, -1), lossy ones (false, 0).
    static kovra::webrtc::DataChannelInit createDataChannelConfiguration(
        bool ordered, int32_t maxRetransmits);
    /// Always binary.
    static kovra::webrtc::DataBuffer createDataBuffer(std::vector<uint8_t> data);
    /// Throws what the JSON candidate reader throws.
    static kovra::webrtc::IceCandidate createIceCandidate(const std::string& fromJsonString);
    static kovra::webrtc::SessionDescription createSessionDescription(
        kovra::webrtc::SdpType type, const std::string& sdp);
    /// Rid and scale when given; bit rate, frame rate (video encodings) and priorities from
    /// `encoding` when given (null: none).
    static kovra::webrtc::RtpEncodingParameters createRtpEncodingParameters(
        const std::optional<std::string>& rid, const MediaEncoding* encoding,
        std::optional<double> scaleDownBy, bool active,
        std::optional<ScalabilityMode> scalabilityMode = std::nullopt);
};

} // namespace parlane
