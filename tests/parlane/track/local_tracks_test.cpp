// Local video tracks around a buffer capturer, and local audio tracks: constraints, capture start
// results, waiting for the first audio, voice-processing options.
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_audio_track.h"
#include "parlane/track/local_video_track.h"
#include "support/async_wait.h"
#include "track_test_support.h"
#include "webrtc/peer_connection.h"

#include <gtest/gtest.h>

using namespace parlane;
using parlane::test::await;
using parlane::test::bgra;
using parlane::test::FrameSink;
using parlane::test::ScopedEnv;

namespace {

std::shared_ptr<LocalVideoTrack> localBufferTrack(Track::Source source)
{
    return LocalVideoTrack::createBufferTrack(
        "track", source, BufferCaptureOptions(Dimensions(1920, 1080), 15), true);
}

std::int64_t localStartCount(const LocalVideoTrack& track)
{
    return track.capturer()->_state.get(&VideoCapturer::State::startStopCounter);
}

} // namespace

TEST(LocalVideoTrackTest, BufferTrackFactoryWiresSourceCapturerAndTrack)
{
    for (auto source : { Track::Source::screenShareVideo, Track::Source::camera, Track::Source::unknown }) {
        auto track = localBufferTrack(source);
        EXPECT_EQ(track->videoSource()->isScreencast(), source == Track::Source::screenShareVideo);
        EXPECT_EQ(track->source(), source);
        EXPECT_EQ(track->kind(), Track::Kind::video);
        EXPECT_EQ(track->name(), "track");
        EXPECT_TRUE(track->_state.get(&Track::State::reportStatistics));
        EXPECT_TRUE(track->mediaTrack()->isEnabled());
        EXPECT_EQ(track->trackState(), Track::TrackState::stopped);
        EXPECT_EQ(track->publishState(), Track::PublishState::unpublished);
        auto rtc = std::dynamic_pointer_cast<kovra::webrtc::VideoTrack>(track->mediaTrack());
        ASSERT_TRUE(rtc);
        EXPECT_EQ(rtc->source(), track->videoSource());
        EXPECT_TRUE(std::dynamic_pointer_cast<BufferCapturer>(track->capturer()));
        EXPECT_EQ(rtc->trackId().size(), 36u); // a UUID
    }
}

TEST(LocalVideoTrackTest, NeverStartedTrackStillDeliversFedFramesToItsSource)
{
    ScopedEnv env("KOVRA_CAPTURE_QUEUE", nullptr);
    auto track = localBufferTrack(Track::Source::screenShareVideo);
    FrameSink sink;
    track->videoSource()->broadcaster().addRenderer(&sink);
    auto capturer = std::dynamic_pointer_cast<BufferCapturer>(track->capturer());
    capturer->capture(bgra(2560, 1440), 1, VideoRotation::_0);
    track->videoSource()->broadcaster().removeRenderer(&sink);
    ASSERT_EQ(sink.count(), 1u);
    EXPECT_EQ(sink.frames()[0].width, 2560);
    EXPECT_EQ(capturer->dimensions(), Dimensions(2560, 1440));
}

TEST(LocalVideoTrackTest, StartsMoveTheSharedCapturerOncePerStartedTrack)
{
    auto track = localBufferTrack(Track::Source::camera);
    await(track->start());
    await(track->start());
    EXPECT_EQ(localStartCount(*track), 1);
    auto clone = track->clone();
    EXPECT_EQ(clone->capturer(), track->capturer());
    EXPECT_EQ(clone->videoSource(), track->videoSource());
    EXPECT_EQ(clone->name(), track->name());
    await(clone->start());
    EXPECT_EQ(localStartCount(*track), 2);
    await(clone->stop());
    await(track->stop());
    EXPECT_EQ(track->capturer()->captureState(), VideoCapturerState::stopped);
}

TEST(LocalVideoTrackTest, RendererThroughTheTrackUsesTheProcessingQueueUntilRemoved)
{
    ScopedEnv env("KOVRA_CAPTURE_QUEUE", nullptr);
    auto track = localBufferTrack(Track::Source::camera);
    auto capturer = std::dynamic_pointer_cast<BufferCapturer>(track->capturer());
    FrameSink sink;
    track->videoSource()->broadcaster().addRenderer(&sink);
    auto renderer = std::make_shared<parlane::test::CountingRenderer>();
    track->addVideoRenderer(renderer);
    capturer->capture(bgra(64, 64), 1, VideoRotation::_0);
    ASSERT_TRUE(parlane::test::pumpUntil([&] { return renderer->plainCount() == 1 && sink.count() == 1; }));
    EXPECT_NE(sink.frames()[0].thread, std::this_thread::get_id());
    track->removeVideoRenderer(renderer);
    capturer->capture(bgra(64, 64), 2, VideoRotation::_0);
    ASSERT_EQ(sink.count(), 2u);
    EXPECT_EQ(sink.frames()[1].thread, std::this_thread::get_id());
    track->videoSource()->broadcaster().removeRenderer(&sink);
}

TEST(LocalVideoTrackTest, MaxBitrateNeedsASenderAndSubscribedCodecsWithoutSenderAreReturned)
{
    auto track = localBufferTrack(Track::Source::screenShareVideo);
    EXPECT_FALSE(track->kovraSetMaxBitrate(2'000'000));

    zadivur::SubscribedCodec unknown;
    unknown.set_codec("nonsense");
    zadivur::SubscribedCodec vp8;
    vp8.set_codec("vp8");
    const auto missing = track->_setSubscribedCodecs({ unknown, vp8 });
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[0].codec(), "nonsense");
    EXPECT_EQ(missing[1].codec(), "vp8");
}

TEST(LocalAudioTrackTest, ConstraintTableFollowsTheCaptureOptions)
{
    using Table = std::vector<std::pair<std::string, std::string>>;
    const Table defaults { { "googEchoCancellation", "true" }, { "googAutoGainControl", "true" },
        { "googNoiseSuppression", "true" }, { "googTypingNoiseDetection", "false" },
        { "googHighpassFilter", "false" }, { "echoCancellationMode", "auto" },
        { "autoGainControlMode", "auto" }, { "noiseSuppressionMode", "auto" },
        { "highPassFilterMode", "auto" } };
    EXPECT_EQ(LocalAudioTrack::constraintTable(AudioCaptureOptions()), defaults);

    AudioCaptureOptions custom(false, true, false, true, true);
    custom.echoCancellationMode = EchoCancellationMode::platform;
    custom.autoGainControlMode = AutoGainControlMode::software;
    custom.highpassFilterMode = HighpassFilterMode::software;
    const Table expected { { "googEchoCancellation", "false" }, { "googAutoGainControl", "true" },
        { "googNoiseSuppression", "false" }, { "googTypingNoiseDetection", "true" },
        { "googHighpassFilter", "true" }, { "echoCancellationMode", "platform" },
        { "autoGainControlMode", "software" }, { "noiseSuppressionMode", "auto" },
        { "highPassFilterMode", "software" } };
    EXPECT_EQ(LocalAudioTrack::constraintTable(custom), expected);
    const auto constraints = LocalAudioTrack::mediaConstraints(custom);
    EXPECT_TRUE(constraints.mandatory.empty());
    EXPECT_EQ(constraints.optional.size(), 9u);

    auto track = LocalAudioTrack::createTrack("mic", std::nullopt, true);
    EXPECT_EQ(track->source(), Track::Source::microphone);
    EXPECT_EQ(track->kind(), Track::Kind::audio);
    EXPECT_EQ(track->captureOptions(), AudioCaptureOptions());
    EXPECT_TRUE(track->mediaTrack()->isEnabled());
}

TEST(LocalAudioTrackTest, CaptureStartPassesTheDeviceResultOn)
{
    struct Case {
        int code;
        std::optional<ParlaneErrorType> error;
        std::string message;
    };
    const Case cases[] = {
        { 0, std::nullopt, "" },
        { -4100, ParlaneErrorType::audioSession, "Failed to configure audio session" },
        { -9001, ParlaneErrorType::audioSession, "Audio session category does not support recording" },
        { -9000, ParlaneErrorType::deviceAccessDenied, "Microphone permission is not granted" },
        { 7, ParlaneErrorType::audioEngine, "Audio engine returned error code: 7" },
    };
    for (const Case& c : cases) {
        std::optional<AudioProcessingOptions> received;
        LocalAudioTrack::setRecordingStarter([&](const AudioProcessingOptions& options) {
            received = options;
            return c.code;
        });
        auto track = LocalAudioTrack::createTrack("mic", std::nullopt, false);
        try {
            await(track->start());
            EXPECT_FALSE(c.error) << c.code;
            EXPECT_EQ(track->trackState(), Track::TrackState::started);
        } catch (const ParlaneError& error) {
            ASSERT_TRUE(c.error) << c.code;
            EXPECT_EQ(error.type(), *c.error);
            EXPECT_EQ(error.message().value_or(""), c.message);
            EXPECT_EQ(track->trackState(), Track::TrackState::stopped);
        }
        ASSERT_TRUE(received);
        EXPECT_EQ(*received, AudioCaptureOptions().audioProcessing());
    }
    LocalAudioTrack::setRecordingStarter(nullptr);
}

namespace {

// Pushes one chunk of PCM into a local audio track's source, as the capture path does.
void pushAudio(LocalAudioTrack& track)
{
    auto rtc = std::dynamic_pointer_cast<kovra::webrtc::AudioTrack>(track.mediaTrack());
    const std::vector<int16_t> samples(480 * 2, 100);
    rtc->source()->pushPcm(samples.data(), 480, 48000, 2);
}

int liveRenderers()
{
    return LocalAudioTrack::capturePostProcessingRenderers().countDelegates();
}

} // namespace

TEST(LocalAudioTrackTest, WaitingForFramesEndsOnTheFirstBufferAndLeavesNoRenderer)
{
    auto track = LocalAudioTrack::createTrack("mic", std::nullopt, false);
    const int before = liveRenderers();
    auto first = track->startWaitingForFrames();
    auto second = track->startWaitingForFrames(); // replaces the first wait
    EXPECT_EQ(liveRenderers(), before + 1);
    try {
        await(std::move(first));
        ADD_FAILURE() << "the replaced wait succeeded";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::cancelled);
    }
    pushAudio(*track);
    await(std::move(second));
    EXPECT_EQ(liveRenderers(), before);

    // stopCapture() on a track that is not waiting changes nothing.
    await(track->stopCapture());
    EXPECT_EQ(liveRenderers(), before);
}

TEST(LocalAudioTrackTest, WaitWithoutAudioTimesOutAndKeepsItsWatcherUntilStop)
{
    auto track = LocalAudioTrack::createTrack("mic", std::nullopt, false);
    const int before = liveRenderers();
    try {
        await(track->startWaitingForFrames(), std::chrono::seconds(10));
        ADD_FAILURE() << "the wait succeeded without audio";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::timedOut);
    }
    EXPECT_EQ(liveRenderers(), before + 1);
    await(track->stopCapture());
    EXPECT_EQ(liveRenderers(), before);
}

TEST(LocalAudioTrackTest, RenderersReceiveEveryLocalCaptureBuffer)
{
    auto first = LocalAudioTrack::createTrack("mic", std::nullopt, false);
    auto second = LocalAudioTrack::createTrack("other", std::nullopt, false);
    class Counter : public AudioRenderer {
    public:
        void render(const kovra::platform::AudioPcmBuffer& buffer) override
        {
            frames += static_cast<int>(buffer.frameLength());
            channels = static_cast<int>(buffer.format().channelCount);
            ++buffers;
        }
        std::atomic<int> buffers { 0 }, frames { 0 }, channels { 0 };
    };
    auto counter = std::make_shared<Counter>();
    first->addAudioRenderer(counter);
    first->addAudioRenderer(counter);
    pushAudio(*first);
    pushAudio(*second); // the renderers are shared by the process's local tracks
    ASSERT_TRUE(parlane::test::pumpUntil([&] { return counter->buffers == 2; }));
    EXPECT_EQ(counter->frames, 960);
    EXPECT_EQ(counter->channels, 2);
    first->removeAudioRenderer(counter);
    pushAudio(*first);
    LocalAudioTrack::capturePostProcessingRenderers().flush();
    EXPECT_EQ(counter->buffers, 2);
}

TEST(LocalAudioTrackTest, ProcessingOptionsAreStoredOnAnAudioTrackOnly)
{
    auto track = LocalAudioTrack::createTrack("mic", std::nullopt, false);
    AudioProcessingOptions options;
    options.echoCancellation = true;
    EXPECT_EQ(track->setAudioProcessingOptions(options), AudioProcessingOptionsResult::stored);
    EXPECT_EQ(track->audioProcessingOptions(), options);

    auto overVideo = std::make_shared<LocalAudioTrack>("odd", Track::Source::microphone,
        std::make_shared<kovra::webrtc::VideoTrack>("v", std::make_shared<kovra::webrtc::VideoSource>()),
        false, AudioCaptureOptions());
    try {
        overVideo->setAudioProcessingOptions(options);
        ADD_FAILURE() << "no error";
    } catch (const AudioProcessingOptionsError& error) {
        EXPECT_EQ(error.code(), AudioProcessingOptionsError::Code::invalidState);
        EXPECT_EQ(error.message(), "Media track is not an audio track");
    }
}
