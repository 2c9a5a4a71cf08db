// The client's holder of the process-wide WebRTC objects. Every test runs in its own process, so
// each starts before the shared factory exists.
#include "parlane/audio/audio_manager.h"
#include "parlane/codec/kovra_video_decoder_factory.h"
#include "parlane/codec/kovra_video_encoder_factory.h"
#include "parlane/codec/rtc.h"
#include "parlane/support/logger.h"
#include "parlane/types/audio_types.h"
#include "parlane/types/video_parameters.h"
#include "parlane/types/video_quality.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>

namespace parlane {
namespace {

namespace rtc = kovra::webrtc;

// First use from two threads at once builds one factory, over the client's own codec factories.
TEST(RTC, SharedFactoryIsBuiltOnceOverTheClientCodecFactories)
{
    if (RTC::pcFactoryState().get(&RTC::PeerConnectionFactoryState::isInitialized))
        GTEST_SKIP() << "needs a process without the shared factory (as CTest runs it)";
    const auto initial = RTC::pcFactoryState().copy();
    EXPECT_FALSE(initial.isInitialized);
    EXPECT_EQ(initial.admType, AudioDeviceModuleType::audioEngine);
    EXPECT_FALSE(initial.bypassVoiceProcessing);
    auto first = std::async(std::launch::async, [] { return RTC::peerConnectionFactory().get(); });
    auto second = std::async(std::launch::async, [] { return RTC::peerConnectionFactory().get(); });
    auto* factory = first.get();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(second.get(), factory);
    EXPECT_EQ(RTC::peerConnectionFactory().get(), factory);
    EXPECT_TRUE(RTC::pcFactoryState().get(&RTC::PeerConnectionFactoryState::isInitialized));

    EXPECT_EQ(factory->encoderFactory(), RTC::encoderFactory());
    EXPECT_EQ(factory->decoderFactory(), RTC::decoderFactory());
    EXPECT_TRUE(dynamic_cast<KovraVideoEncoderFactory*>(RTC::encoderFactory().get()));
    EXPECT_TRUE(dynamic_cast<KovraVideoDecoderFactory*>(RTC::decoderFactory().get()));

    bool offersH264 = false;
    for (const auto& codec : RTC::videoSenderCapabilities().codecs)
        offersH264 = offersH264 || codec.name == "H264";
    EXPECT_TRUE(offersH264);

    rtc::Configuration configuration;
    configuration.loopbackOnly = true;
    auto pc = RTC::createPeerConnection(configuration, {});
    ASSERT_TRUE(pc);
    EXPECT_EQ(pc->connectionState(), rtc::PeerConnectionState::new_);
    pc->close();
}

// The audio side writes its settings before the factory exists; the factory reads them once.
TEST(RTC, AudioModuleSettingsAreReadWhenTheFactoryIsBuiltAndFixedAfterwards)
{
    if (RTC::pcFactoryState().get(&RTC::PeerConnectionFactoryState::isInitialized))
        GTEST_SKIP() << "needs a process without the shared factory (as CTest runs it)";
    RTC::pcFactoryState().mutate([](RTC::PeerConnectionFactoryState& state) {
        state.admType = AudioDeviceModuleType::platformDefault;
        state.bypassVoiceProcessing = true;
    });
    int calls = 0;
    std::optional<AudioDeviceModuleType> type;
    bool bypass = false;
    ASSERT_TRUE(RTC::setAudioDeviceModuleMaker([&](AudioDeviceModuleType t, bool b) {
        ++calls;
        type = t;
        bypass = b;
        return std::shared_ptr<rtc::AudioDeviceModule>();
    }));
    RTC::peerConnectionFactory();
    RTC::peerConnectionFactory();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(type, AudioDeviceModuleType::platformDefault);
    EXPECT_TRUE(bypass);
    const auto state = RTC::pcFactoryState().copy();
    EXPECT_TRUE(state.isInitialized);
    EXPECT_FALSE(RTC::setAudioDeviceModuleMaker({}));
}

TEST(RTC, EncodingParametersTakeWhatIsGiven)
{
    const VideoEncoding video(3'000'000, 24, Priority::high, Priority::medium);
    const AudioEncoding audio(48'000);
    struct Case {
        const char* what;
        std::optional<std::string> rid;
        const MediaEncoding* encoding;
        std::optional<double> scale;
        bool active;
        std::optional<ScalabilityMode> mode;
        rtc::RtpEncodingParameters expected;
    };
    rtc::RtpEncodingParameters bare;
    rtc::RtpEncodingParameters inactive;
    inactive.isActive = false;
    rtc::RtpEncodingParameters full;
    full.rid = "h";
    full.scaleResolutionDownBy = 2.0;
    full.maxBitrateBps = 3'000'000;
    full.maxFramerate = 24.0;
    full.bitratePriority = 4.0;
    full.networkPriority = rtc::Priority::medium;
    full.scalabilityMode = rawStringValue(ScalabilityMode::L3T3_KEY);
    rtc::RtpEncodingParameters audioOnly;
    audioOnly.maxBitrateBps = 48'000; // no frame rate, default priorities
    const Case cases[] = {
        { "nothing given", std::nullopt, nullptr, std::nullopt, true, std::nullopt, bare },
        { "inactive", std::nullopt, nullptr, std::nullopt, false, std::nullopt, inactive },
        { "video with all", "h", &video, 2.0, true, ScalabilityMode::L3T3_KEY, full },
        { "audio", std::nullopt, &audio, std::nullopt, true, std::nullopt, audioOnly },
    };
    for (const auto& c : cases)
        EXPECT_EQ(RTC::createRtpEncodingParameters(c.rid, c.encoding, c.scale, c.active, c.mode), c.expected)
            << c.what;
}

TEST(RTC, RecordMakersFillTheirFieldsAndPassOnCandidateErrors)
{
    const auto reliable = RTC::createDataChannelConfiguration(true, -1);
    EXPECT_TRUE(reliable.ordered);
    EXPECT_EQ(reliable.maxRetransmits, -1);
    const auto lossy = RTC::createDataChannelConfiguration(false, 0);
    EXPECT_FALSE(lossy.ordered);
    EXPECT_EQ(lossy.maxRetransmits, 0);

    const auto buffer = RTC::createDataBuffer({ 1, 2, 3 });
    EXPECT_TRUE(buffer.isBinary);
    EXPECT_EQ(buffer.data, (std::vector<uint8_t> { 1, 2, 3 }));

    const auto description = RTC::createSessionDescription(rtc::SdpType::answer, "v=0\r\n");
    EXPECT_EQ(description.type(), rtc::SdpType::answer);
    EXPECT_EQ(description.sdp(), "v=0\r\n");

    const auto candidate = RTC::createIceCandidate(
        R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host","sdpMLineIndex":0,"sdpMid":"0"})");
    EXPECT_EQ(candidate.sdpMLineIndex(), 0);
    EXPECT_EQ(candidate.sdpMid(), std::optional<std::string>("0"));
    EXPECT_ANY_THROW(RTC::createIceCandidate("not json"));

    auto track = RTC::createVideoTrack(RTC::createVideoSource(true));
    ASSERT_TRUE(track);
    EXPECT_TRUE(track->source()->isScreencast());
    EXPECT_EQ(track->trackId().size(), 36u); // a UUID
    EXPECT_NE(RTC::createAudioTrack(RTC::createAudioSource())->trackId(), track->trackId());
}

// With nothing set up by the caller, the WebRTC layer's warnings reach the client's logger (the
// default one writes them to standard error under the category "WebRTC").
TEST(RTC, WebRtcWarningsReachTheClientLoggerWithoutSetUp)
{
    qunsetenv("KOVRA_WEBRTC_LOOPBACK_ONLY");
    testing::internal::CaptureStderr();
    rtc::Configuration configuration;
    configuration.iceServers.push_back({ { "gopher://127.0.0.1:3478" }, std::nullopt, std::nullopt });
    auto connection = RTC::createPeerConnection(configuration, {});
    EXPECT_TRUE(connection);
    auto* logger = dynamic_cast<OSLogger*>(&sharedLogger());
    if (logger)
        logger->flush();
    if (connection)
        connection->close();
    const std::string written = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(logger) << "the default logger is an OSLogger";
    EXPECT_NE(written.find(
                  "parlane.sdk[WebRTC] <Default> WebRTC.log ignoring ICE server URL with an unknown scheme"),
        std::string::npos)
        << written;
}

} // namespace
} // namespace parlane
