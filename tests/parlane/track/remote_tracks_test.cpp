// Received tracks: the audio gain and audio renderers, video renderers attached through adapters.
#include "parlane/track/remote_audio_track.h"
#include "parlane/track/remote_video_track.h"
#include "support/async_wait.h"
#include "track_test_support.h"

#include <gtest/gtest.h>

using namespace parlane;
using parlane::test::bgra;

namespace {

std::shared_ptr<kovra::webrtc::AudioTrack> rtcAudio()
{
    return std::make_shared<kovra::webrtc::AudioTrack>("a", std::make_shared<kovra::webrtc::AudioSource>());
}

std::shared_ptr<kovra::webrtc::VideoTrack> rtcVideo()
{
    return std::make_shared<kovra::webrtc::VideoTrack>("v", std::make_shared<kovra::webrtc::VideoSource>());
}

class CountingAudioRenderer : public AudioRenderer {
public:
    void render(const kovra::platform::AudioPcmBuffer& buffer) override
    {
        ++buffers;
        firstSample = buffer.int16ChannelData(1) ? buffer.int16ChannelData(1)[0] : -1;
    }
    std::atomic<int> buffers { 0 };
    std::atomic<int> firstSample { 0 };
};

void decodedAudio(kovra::webrtc::AudioTrack& track)
{
    // Interleaved stereo: left 1, right 2.
    std::vector<int16_t> samples(2 * 160);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = i % 2 ? 2 : 1;
    track.source()->pushPcm(samples.data(), 160, 16000, 2);
}

} // namespace

TEST(RemoteAudioTrackTest, VolumeIsLimitedToZeroToTen)
{
    auto rtc = rtcAudio();
    RemoteAudioTrack track("mic", Track::Source::microphone, rtc, false);
    struct Case {
        double written, read;
    };
    for (const Case& c :
        { Case { -1, 0 }, Case { 12.5, 10 }, Case { 3, 3 }, Case { 0, 0 }, Case { 10, 10 } }) {
        track.setVolume(c.written);
        EXPECT_DOUBLE_EQ(track.volume(), c.read) << c.written;
        EXPECT_DOUBLE_EQ(rtc->source()->volume(), c.read) << c.written;
    }
    // The gain lives in the source: a value set there reads back limited.
    rtc->source()->setVolume(40);
    EXPECT_DOUBLE_EQ(track.volume(), 10);

    // Over a WebRTC video track there is no gain.
    RemoteAudioTrack odd("odd", Track::Source::microphone, rtcVideo(), false);
    EXPECT_DOUBLE_EQ(odd.volume(), 0);
    odd.setVolume(5);
    EXPECT_DOUBLE_EQ(odd.volume(), 0);
}

TEST(RemoteAudioTrackTest, RenderersGetEachBufferOnceUntilRemovedOrReleased)
{
    auto rtc = rtcAudio();
    auto track = std::make_shared<RemoteAudioTrack>("mic", Track::Source::microphone, rtc, false);
    auto kept = std::make_shared<CountingAudioRenderer>();
    auto released = std::make_shared<CountingAudioRenderer>();
    track->addAudioRenderer(kept);
    track->addAudioRenderer(kept);
    track->addAudioRenderer(released);
    decodedAudio(*rtc);
    ASSERT_TRUE(parlane::test::pumpUntil([&] { return kept->buffers == 1 && released->buffers == 1; }));
    EXPECT_EQ(kept->firstSample, 2); // channel 1 of the non-interleaved copy

    std::weak_ptr<CountingAudioRenderer> gone = released;
    released.reset();
    // The delivery that just ran may still hold it for a moment.
    ASSERT_TRUE(parlane::test::pumpUntil([&] { return gone.expired(); }));
    decodedAudio(*rtc);
    ASSERT_TRUE(parlane::test::pumpUntil([&] { return kept->buffers == 2; }));

    track->removeAudioRenderer(kept);
    decodedAudio(*rtc);
    track.reset(); // unregisters the fan-out from the WebRTC track
    decodedAudio(*rtc);
    EXPECT_EQ(kept->buffers, 2);
}

TEST(RemoteVideoTrackTest, RenderersAttachThroughAdaptersAndDetachCleanly)
{
    auto rtc = rtcVideo();
    auto track = std::make_shared<RemoteVideoTrack>("screen", Track::Source::screenShareVideo, rtc, false);
    auto first = std::make_shared<parlane::test::CountingRenderer>();
    auto second = std::make_shared<parlane::test::CountingRenderer>();
    track->addVideoRenderer(first);
    track->addVideoRenderer(first); // replaces its adapter: still one delivery per frame
    track->addVideoRenderer(second);
    EXPECT_EQ(track->_state.read([](const Track::State& s) { return s.videoRendererAdapters.count(); }), 2u);

    auto frame = [&] {
        rtc->source()->pushFrame(kovra::webrtc::VideoFrame(
            kovra::webrtc::PlanarBuffer::create(320, 240), kovra::webrtc::VideoRotation::rotation0, 1));
    };
    frame();
    // Both entries, on the delivering thread (synchronously here).
    EXPECT_EQ(first->plainCount(), 1);
    EXPECT_EQ(first->withCaptureCount(), 1);
    EXPECT_FALSE(first->hadOptions);
    EXPECT_EQ(first->lastDimensions(), Dimensions(320, 240));
    EXPECT_EQ(second->plainCount(), 1);
    EXPECT_EQ(second->sizes, std::vector<QSizeF> { QSizeF(320, 240) }); // a new size is reported once

    // Removing one that was never added changes nothing.
    track->removeVideoRenderer(std::make_shared<parlane::test::CountingRenderer>());
    track->removeVideoRenderer(first);
    frame();
    EXPECT_EQ(first->plainCount(), 1);
    EXPECT_EQ(second->plainCount(), 2);
    EXPECT_FALSE(track->_state.read([&](const Track::State& s) {
        auto table = s.videoRendererAdapters;
        return table.object(first) != nullptr;
    }));

    // A renderer released without removal is simply not called; the track going away detaches the rest.
    second.reset();
    frame();
    auto third = std::make_shared<parlane::test::CountingRenderer>();
    track->addVideoRenderer(third);
    track.reset();
    frame();
    EXPECT_EQ(third->plainCount(), 0);
}

TEST(RemoteVideoTrackTest, AVideoTrackOverAnAudioTrackRefusesRenderers)
{
    auto track = std::make_shared<RemoteVideoTrack>("odd", Track::Source::camera, rtcAudio(), false);
    auto renderer = std::make_shared<parlane::test::CountingRenderer>();
    track->addVideoRenderer(renderer);
    EXPECT_EQ(track->_state.read([](const Track::State& s) { return s.videoRendererAdapters.count(); }), 0u);
    track->removeVideoRenderer(renderer);
}
