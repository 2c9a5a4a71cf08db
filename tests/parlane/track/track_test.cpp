// The track base: start and stop on the runner, local mute and unmute, publish hooks, the statistics
// timer switch, dimensions and frames, identity.
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_audio_track.h"
#include "parlane/track/local_video_track.h"
#include "parlane/track/remote_audio_track.h"
#include "parlane/track/remote_video_track.h"
#include "support/async_wait.h"
#include "track_test_support.h"
#include "webrtc/peer_connection.h"

#include <gtest/gtest.h>

using namespace parlane;
using parlane::test::await;

namespace {

class RecordingTrackDelegate : public TrackDelegateInternal {
public:
    struct Mute {
        bool isMuted;
        bool shouldSendSignal;
    };
    void trackDidUpdateIsMuted(Track&, bool isMuted, bool shouldSendSignal) override
    {
        std::lock_guard lock(mutex);
        mutes.push_back({ isMuted, shouldSendSignal });
    }
    void trackDidMutateState(Track&, const Track::State&, const Track::State&) override
    {
        std::lock_guard lock(mutex);
        ++mutations;
    }
    void trackDidUpdateDimensions(Track&, std::optional<Dimensions> dimensions) override
    {
        std::lock_guard lock(mutex);
        sizes.push_back(dimensions);
    }
    std::mutex mutex;
    std::vector<Mute> mutes;
    std::vector<std::optional<Dimensions>> sizes;
    int mutations = 0;
};

// A buffer track whose capture start fails while `failStarts` is positive.
class FlakyVideoTrack : public LocalVideoTrack {
public:
    using LocalVideoTrack::LocalVideoTrack;
    QCoro::Task<void> startCapture() override
    {
        ++startCalls;
        if (failStarts > 0) {
            --failStarts;
            throw ParlaneError(ParlaneErrorType::deviceNotFound, "no device");
        }
        auto start = LocalVideoTrack::startCapture();
        co_await start;
    }
    int failStarts = 0;
    int startCalls = 0;
};

std::shared_ptr<FlakyVideoTrack> flakyTrack()
{
    auto source = std::make_shared<kovra::webrtc::VideoSource>();
    auto capturer = std::make_shared<BufferCapturer>(source, BufferCaptureOptions(Dimensions(64, 64), 15));
    return std::make_shared<FlakyVideoTrack>("flaky", Track::Source::camera, capturer, source, false);
}

std::shared_ptr<LocalVideoTrack> bufferTrack(bool reportStatistics = false)
{
    return LocalVideoTrack::createBufferTrack("screen", Track::Source::screenShareVideo,
        BufferCaptureOptions(Dimensions(64, 64), 15), reportStatistics);
}

std::shared_ptr<RemoteVideoTrack> remoteVideo(bool reportStatistics = false)
{
    auto rtc = std::make_shared<kovra::webrtc::VideoTrack>(
        "remote-v", std::make_shared<kovra::webrtc::VideoSource>());
    return std::make_shared<RemoteVideoTrack>("remote", Track::Source::camera, rtc, reportStatistics);
}

std::int64_t startCount(const LocalVideoTrack& track)
{
    return track.capturer()->_state.get(&VideoCapturer::State::startStopCounter);
}

} // namespace

TEST(TrackTest, StartAndStopRunCaptureOnceAndOnlyLogRepeats)
{
    auto track = flakyTrack();
    await(track->start());
    await(track->start());
    EXPECT_EQ(track->startCalls, 1);
    EXPECT_EQ(track->trackState(), Track::TrackState::started);
    EXPECT_EQ(startCount(*track), 1);
    await(track->stop());
    await(track->stop());
    EXPECT_EQ(track->trackState(), Track::TrackState::stopped);
    EXPECT_EQ(startCount(*track), 0);
}

TEST(TrackTest, FailedCaptureStartLeavesTheTrackStoppedAndALaterStartRetries)
{
    auto track = flakyTrack();
    track->failStarts = 1;
    try {
        await(track->start());
        ADD_FAILURE() << "start did not fail";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::deviceNotFound);
    }
    EXPECT_EQ(track->trackState(), Track::TrackState::stopped);
    await(track->start());
    EXPECT_EQ(track->trackState(), Track::TrackState::started);
    EXPECT_EQ(track->startCalls, 2);
    await(track->stop());

    // The completion-callback form reports the outcome once.
    track->failStarts = 1;
    std::vector<std::exception_ptr> outcomes;
    track->start([&](std::exception_ptr error) { outcomes.push_back(error); });
    ASSERT_TRUE(parlane::test::pumpUntil([&] { return outcomes.size() == 1; }));
    EXPECT_TRUE(outcomes[0]);
    track->start([&](std::exception_ptr error) { outcomes.push_back(error); });
    ASSERT_TRUE(parlane::test::pumpUntil([&] { return outcomes.size() == 2; }));
    EXPECT_FALSE(outcomes[1]);
    EXPECT_EQ(track->trackState(), Track::TrackState::started);
    await(track->stop());
}

TEST(TrackTest, StartsQueuedOnTheRunnerRunOneAtATimeInOrder)
{
    auto track = flakyTrack();
    auto both = [](std::shared_ptr<FlakyVideoTrack> track) -> QCoro::Task<void> {
        auto first = track->start();
        auto second = track->stop();
        auto third = track->start();
        co_await first;
        co_await second;
        co_await third;
    };
    await(both(track));
    EXPECT_EQ(track->startCalls, 2);
    EXPECT_EQ(track->trackState(), Track::TrackState::started);
    EXPECT_EQ(startCount(*track), 1);
    await(track->stop());
}

TEST(TrackTest, StartEnablesAReceivedTrackButLeavesALocalTracksFlag)
{
    auto remote = remoteVideo();
    remote->mediaTrack()->setEnabled(false);
    await(remote->start());
    EXPECT_TRUE(remote->mediaTrack()->isEnabled());
    await(remote->stop());
    EXPECT_FALSE(remote->mediaTrack()->isEnabled());

    auto local = bufferTrack();
    local->mediaTrack()->setEnabled(false);
    await(local->start());
    EXPECT_FALSE(local->mediaTrack()->isEnabled());
    await(local->stop());
}

TEST(TrackTest, MutingALocalVideoTrackStopsItClearsTheFrameAndSignalsOnce)
{
    auto track = bufferTrack();
    auto delegate = std::make_shared<RecordingTrackDelegate>();
    track->add(delegate);
    await(track->start());
    track->setVideoFrame(
        std::make_shared<const VideoFrame>(Dimensions(64, 64), VideoRotation::_0, 1, nullptr));

    await(track->mute());
    await(track->mute());
    EXPECT_FALSE(track->mediaTrack()->isEnabled());
    EXPECT_EQ(track->trackState(), Track::TrackState::stopped);
    EXPECT_TRUE(track->isMuted());
    EXPECT_FALSE(track->videoFrame());
    EXPECT_EQ(startCount(*track), 0);

    await(track->unmute());
    EXPECT_TRUE(track->mediaTrack()->isEnabled());
    EXPECT_EQ(track->trackState(), Track::TrackState::started);
    EXPECT_FALSE(track->isMuted());

    track->delegates().flush();
    std::lock_guard lock(delegate->mutex);
    ASSERT_EQ(delegate->mutes.size(), 2u);
    EXPECT_TRUE(delegate->mutes[0].isMuted);
    EXPECT_TRUE(delegate->mutes[0].shouldSendSignal);
    EXPECT_FALSE(delegate->mutes[1].isMuted);
    EXPECT_TRUE(delegate->mutes[1].shouldSendSignal);
    EXPECT_GT(delegate->mutations, 0);
    await(track->stop());
}

TEST(TrackTest, MuteFollowsTheKindOfTrack)
{
    // Audio: disabled and muted, but still started.
    auto audio = LocalAudioTrack::createTrack("mic", std::nullopt, false);
    await(audio->start());
    await(audio->mute());
    EXPECT_TRUE(audio->isMuted());
    EXPECT_FALSE(audio->mediaTrack()->isEnabled());
    EXPECT_EQ(audio->trackState(), Track::TrackState::started);
    await(audio->unmute());
    EXPECT_TRUE(audio->mediaTrack()->isEnabled());

    // A video track that was never started still mutes; one already started still unmutes.
    auto video = bufferTrack();
    await(video->mute());
    EXPECT_TRUE(video->isMuted());
    await(video->start());
    await(video->unmute());
    EXPECT_FALSE(video->isMuted());
    EXPECT_EQ(startCount(*video), 1);
    await(video->stop());

    // Received tracks are not muted by these operations.
    auto remote = remoteVideo();
    await(remote->_mute());
    EXPECT_FALSE(remote->isMuted());
    EXPECT_TRUE(remote->mediaTrack()->isEnabled());
    remote->setMuted(true, true, false);
    await(remote->_unmute());
    EXPECT_TRUE(remote->isMuted());
}

TEST(TrackTest, SetMutedWithoutNotifyChangesTheFlagSilently)
{
    auto track = bufferTrack();
    auto delegate = std::make_shared<RecordingTrackDelegate>();
    track->add(delegate);
    track->setVideoFrame(
        std::make_shared<const VideoFrame>(Dimensions(64, 64), VideoRotation::_0, 1, nullptr));
    track->setMuted(true, false, false);
    EXPECT_TRUE(track->isMuted());
    EXPECT_FALSE(track->videoFrame());
    track->delegates().flush();
    int mutations = 0;
    {
        std::lock_guard lock(delegate->mutex);
        EXPECT_TRUE(delegate->mutes.empty());
        mutations = delegate->mutations;
    }
    // The same value again does nothing at all: no state mutation either.
    track->setMuted(true, true, true);
    track->delegates().flush();
    std::lock_guard lock(delegate->mutex);
    EXPECT_TRUE(delegate->mutes.empty());
    EXPECT_EQ(delegate->mutations, mutations);
}

TEST(TrackTest, PublishHooksToggleOnlyLocalTracks)
{
    auto local = bufferTrack();
    EXPECT_TRUE(await(local->onPublish()));
    EXPECT_FALSE(await(local->onPublish()));
    EXPECT_EQ(local->publishState(), Track::PublishState::published);
    EXPECT_TRUE(await(local->onUnpublish()));
    EXPECT_FALSE(await(local->onUnpublish()));
    EXPECT_EQ(local->publishState(), Track::PublishState::unpublished);

    auto remote = remoteVideo();
    EXPECT_FALSE(await(remote->onPublish()));
    EXPECT_FALSE(await(remote->onUnpublish()));
}

TEST(TrackTest, StatisticsTimerRunsOnlyWithReportingAndABinding)
{
    // A sender object that belongs to no connection is enough for the switch.
    auto sender
        = std::make_shared<kovra::webrtc::RtpSender>(std::weak_ptr<kovra::webrtc::PeerConnectionImpl>(), 0);
    auto receiver
        = std::make_shared<kovra::webrtc::RtpReceiver>(std::weak_ptr<kovra::webrtc::PeerConnectionImpl>(), 0);

    auto local = bufferTrack(false);
    await(local->setReportStatistics(true));
    EXPECT_FALSE(local->isStatisticsTimerRunning());
    await(local->setTransport(nullptr, sender));
    EXPECT_TRUE(local->isStatisticsTimerRunning());
    await(local->setTransport(nullptr, std::shared_ptr<kovra::webrtc::RtpSender>()));
    EXPECT_FALSE(local->isStatisticsTimerRunning());
    await(local->setTransport(nullptr, sender));
    local->cancelStatisticsTimer();
    EXPECT_FALSE(local->isStatisticsTimerRunning());

    auto remote = remoteVideo(false);
    await(remote->setTransport(nullptr, receiver));
    EXPECT_FALSE(remote->isStatisticsTimerRunning());
    await(remote->setReportStatistics(true));
    EXPECT_TRUE(remote->isStatisticsTimerRunning());
    // Without a transport a tick does nothing and stores nothing.
    await(remote->_onStatsTimer());
    EXPECT_FALSE(remote->statistics());
    await(remote->setReportStatistics(false));
    EXPECT_FALSE(remote->isStatisticsTimerRunning());
}

TEST(TrackTest, DimensionsNotifyVideoDelegatesOnlyOnChange)
{
    auto video = bufferTrack();
    auto delegate = std::make_shared<RecordingTrackDelegate>();
    video->add(delegate);
    EXPECT_TRUE(video->setDimensions(Dimensions(1920, 1080)));
    EXPECT_FALSE(video->setDimensions(Dimensions(1920, 1080)));
    EXPECT_TRUE(video->setDimensions(std::nullopt));
    EXPECT_FALSE(video->setDimensions(std::nullopt));
    video->delegates().flush();
    {
        std::lock_guard lock(delegate->mutex);
        EXPECT_EQ(delegate->sizes,
            (std::vector<std::optional<Dimensions>> { Dimensions(1920, 1080), std::nullopt }));
    }

    auto audio = LocalAudioTrack::createTrack("mic", std::nullopt, false);
    auto audioDelegate = std::make_shared<RecordingTrackDelegate>();
    audio->add(audioDelegate);
    EXPECT_TRUE(audio->setDimensions(Dimensions(2, 2)));
    audio->delegates().flush();
    std::lock_guard lock(audioDelegate->mutex);
    EXPECT_TRUE(audioDelegate->sizes.empty());
}

TEST(TrackTest, IdentityAspectRatioAndFrames)
{
    auto video = bufferTrack();
    EXPECT_DOUBLE_EQ(video->aspectRatio(), 1.0);
    video->setDimensions(Dimensions(1920, 1080));
    EXPECT_DOUBLE_EQ(video->aspectRatio(), 1920.0 / 1080.0);
    video->setDimensions(Dimensions(4, 0));
    EXPECT_TRUE(std::isinf(video->aspectRatio()));

    auto audio = LocalAudioTrack::createTrack("mic", std::nullopt, false);
    const std::string anonymous = audio->id();
    EXPECT_EQ(anonymous, "Parlane.LocalAudioTrack-" + std::to_string(audio->hash()));
    audio->_state.mutate([](Track::State& state) { state.sid = TrackSid("TR_abc"); });
    EXPECT_EQ(audio->id(), "Parlane.LocalAudioTrack-TR_abc");

    // Same class and WebRTC id: equal, same hash. A local and a received track over one WebRTC track never
    // are.
    auto clone = video->clone();
    EXPECT_FALSE(video->isEqual(*clone)); // a clone gets its own WebRTC track
    auto rtc = std::make_shared<kovra::webrtc::VideoTrack>(
        "same-id", std::make_shared<kovra::webrtc::VideoSource>());
    auto a = std::make_shared<RemoteVideoTrack>("a", Track::Source::camera, rtc, false);
    auto b = std::make_shared<RemoteVideoTrack>("b", Track::Source::camera, rtc, false);
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_EQ(a->hash(), b->hash());
    auto audioOverVideo = std::make_shared<RemoteAudioTrack>("c", Track::Source::camera, rtc, false);
    EXPECT_FALSE(a->isEqual(*audioOverVideo));

    // Frames compare by identity.
    auto frame = std::make_shared<const VideoFrame>(Dimensions(2, 2), VideoRotation::_0, 1, nullptr);
    video->setVideoFrame(frame);
    EXPECT_EQ(video->videoFrame(), frame);
    video->setVideoFrame(nullptr);
    EXPECT_FALSE(video->videoFrame());
    EXPECT_STREQ(description(Track::Source::screenShareVideo), "screenShareVideo");
}
