#include "parlane/codec/rtc.h"

#include "parlane/codec/kovra_video_decoder_factory.h"
#include "parlane/codec/kovra_video_encoder_factory.h"
#include "parlane/support/client_queues.h"
#include "parlane/support/logger.h"
#include "parlane/types/ice_types.h"
#include "parlane/types/video_encodings.h"
#include "parlane/types/video_parameters.h"
#include "parlane/types/video_quality.h"

#include <QUuid>

#include <limits>
#include <mutex>

namespace parlane {

namespace {

constexpr std::string_view kRtcLog = "RTC";

namespace rtc = kovra::webrtc;

std::string freshTrackId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

int clampedBps(std::int64_t value)
{
    if (value > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    return value < 0 ? 0 : int(value);
}

struct FactoryHolder {
    std::mutex mutex;
    std::shared_ptr<rtc::PeerConnectionFactory> factory;
    RTC::AudioDeviceModuleMaker admMaker;
};

FactoryHolder& holder()
{
    static FactoryHolder instance;
    return instance;
}

} // namespace

StateSync<RTC::PeerConnectionFactoryState>& RTC::pcFactoryState()
{
    static StateSync<PeerConnectionFactoryState> state { PeerConnectionFactoryState {} };
    return state;
}

bool RTC::setAudioDeviceModuleMaker(AudioDeviceModuleMaker maker)
{
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    if (h.factory)
        return false;
    h.admMaker = std::move(maker);
    return true;
}

const std::shared_ptr<rtc::VideoEncoderFactory>& RTC::encoderFactory()
{
    static const std::shared_ptr<rtc::VideoEncoderFactory> factory
        = std::make_shared<KovraVideoEncoderFactory>();
    return factory;
}

const std::shared_ptr<rtc::VideoDecoderFactory>& RTC::decoderFactory()
{
    static const std::shared_ptr<rtc::VideoDecoderFactory> factory
        = std::make_shared<KovraVideoDecoderFactory>();
    return factory;
}

const std::shared_ptr<rtc::PeerConnectionFactory>& RTC::peerConnectionFactory()
{
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    if (h.factory)
        return h.factory;
    const auto settings = pcFactoryState().mutate([](PeerConnectionFactoryState& state) {
        state.isInitialized = true;
        return state;
    });
    PARLANE_LOG_DEBUG(kRtcLog, "Initializing SSL...");
    // The media stack's one-time start-up (TLS included) runs when the factory is built.
    PARLANE_LOG_DEBUG(kRtcLog, "Initializing PeerConnectionFactory...");
    auto adm = h.admMaker ? h.admMaker(settings.admType, settings.bypassVoiceProcessing) : nullptr;
    h.factory
        = std::make_shared<rtc::PeerConnectionFactory>(encoderFactory(), decoderFactory(), std::move(adm));
    return h.factory;
}

const rtc::RtpCapabilities& RTC::videoSenderCapabilities()
{
    static const rtc::RtpCapabilities capabilities
        = peerConnectionFactory()->rtpSenderCapabilities(rtc::MediaKind::video);
    return capabilities;
}

std::unique_ptr<rtc::PeerConnection> RTC::createPeerConnection(const rtc::Configuration& configuration,
    const rtc::MediaConstraints& constraints, rtc::PeerConnectionDelegate* delegate)
{
    auto factory = peerConnectionFactory();
    try {
        return factory->createPeerConnection(configuration, constraints, delegate);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::shared_ptr<rtc::VideoSource> RTC::createVideoSource(bool forScreenShare)
{
    auto factory = peerConnectionFactory();
    return createOnParlaneWebRTC([&] { return factory->createVideoSource(forScreenShare); });
}

std::shared_ptr<rtc::VideoTrack> RTC::createVideoTrack(std::shared_ptr<rtc::VideoSource> source)
{
    auto factory = peerConnectionFactory();
    return createOnParlaneWebRTC([&] { return factory->createVideoTrack(source, freshTrackId()); });
}

std::shared_ptr<rtc::AudioSource> RTC::createAudioSource(const std::optional<rtc::MediaConstraints>&)
{
    auto factory = peerConnectionFactory();
    return createOnParlaneWebRTC([&] { return factory->createAudioSource(); });
}

std::shared_ptr<rtc::AudioTrack> RTC::createAudioTrack(std::shared_ptr<rtc::AudioSource> source)
{
    auto factory = peerConnectionFactory();
    return createOnParlaneWebRTC([&] { return factory->createAudioTrack(source, freshTrackId()); });
}

rtc::DataChannelInit RTC::createDataChannelConfiguration(bool ordered, int32_t maxRetransmits)
{
    return createOnParlaneWebRTC([&] {
        rtc::DataChannelInit init;
        init.ordered = ordered;
        init.maxRetransmits = maxRetransmits;
        return init;
    });
}

rtc::DataBuffer RTC::createDataBuffer(std::vector<uint8_t> data)
{
    return createOnParlaneWebRTC([&] { return rtc::DataBuffer { std::move(data), true }; });
}

rtc::IceCandidate RTC::createIceCandidate(const std::string& fromJsonString)
{
    return createOnParlaneWebRTC([&] { return rtcIceCandidateFromJsonString(fromJsonString); });
}

rtc::SessionDescription RTC::createSessionDescription(rtc::SdpType type, const std::string& sdp)
{
    return createOnParlaneWebRTC([&] { return rtc::SessionDescription(type, sdp); });
}

rtc::RtpEncodingParameters RTC::createRtpEncodingParameters(const std::optional<std::string>& rid,
    const MediaEncoding* encoding, std::optional<double> scaleDownBy, bool active,
    std::optional<ScalabilityMode> scalabilityMode)
{
    return createOnParlaneWebRTC([&] {
        rtc::RtpEncodingParameters parameters;
        parameters.isActive = active;
        if (rid)
            parameters.rid = *rid;
        if (scaleDownBy)
            parameters.scaleResolutionDownBy = *scaleDownBy;
        if (encoding) {
            parameters.maxBitrateBps = clampedBps(encoding->maxBitrate());
            if (const auto* video = dynamic_cast<const VideoEncoding*>(encoding))
                parameters.maxFramerate = double(video->maxFps());
            applyPriorities(parameters, *encoding);
        }
        if (scalabilityMode)
            parameters.scalabilityMode = rawStringValue(*scalabilityMode);
        return parameters;
    });
}

} // namespace parlane
