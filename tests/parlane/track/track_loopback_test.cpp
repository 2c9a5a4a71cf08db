// A buffer-capturer track sent between two transports on 127.0.0.1: the received track's renderer gets
// the frames at their size, and both tracks' statistics timers report real figures.
#include "parlane/core/transport.h"
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_video_track.h"
#include "parlane/track/remote_video_track.h"
#include "parlane/track/track_bit_rates.h"
#include "support/async_wait.h"
#include "track_test_support.h"
#include "webrtc/peer_pair.h"
#include "webrtc/runtime.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace parlane;
using kovra::webrtc::test::PeerPair;
using parlane::test::await;
using parlane::test::bgra;

namespace {

// Collects what a transport reports (on its delegate queue).
class Events : public TransportDelegate {
public:
    void transportDidGenerateIceCandidate(Transport&, const parlane::IceCandidate& candidate) override
    {
        std::lock_guard lock(mutex);
        candidates.push_back(candidate);
    }
    void transportDidAddTrack(Transport&, std::shared_ptr<kovra::webrtc::MediaStreamTrack> track,
        std::shared_ptr<kovra::webrtc::RtpReceiver> receiver, const std::vector<std::string>&) override
    {
        std::lock_guard lock(mutex);
        tracks.emplace_back(std::move(track), std::move(receiver));
    }
    std::vector<parlane::IceCandidate> takeCandidates()
    {
        std::lock_guard lock(mutex);
        return std::exchange(candidates, {});
    }
    std::mutex mutex;
    std::vector<parlane::IceCandidate> candidates;
    std::vector<std::pair<std::shared_ptr<kovra::webrtc::MediaStreamTrack>,
        std::shared_ptr<kovra::webrtc::RtpReceiver>>>
        tracks;
};

class StatisticsRecorder : public TrackDelegate {
public:
    void trackDidUpdateStatistics(
        Track&, std::shared_ptr<const TrackStatistics> statistics, SimulcastStatistics) override
    {
        std::lock_guard lock(mutex);
        snapshots.push_back(std::move(statistics)); // held, so the newer snapshot's links stay readable
    }
    std::vector<std::shared_ptr<const TrackStatistics>> taken()
    {
        std::lock_guard lock(mutex);
        return snapshots;
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<const TrackStatistics>> snapshots;
};

// Renders received frames and remembers their size.
class SizeRenderer : public parlane::test::CountingRenderer { };

// A picture with a moving bar, so the encoder has something to send.
kovra::platform::PixelBuffer::Ptr picture(int width, int height, int n)
{
    auto buffer = bgra(width, height);
    auto* row = buffer->planeData(0);
    const int stride = buffer->planeStride(0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool bar = ((x + n * 8) / 32) % 2 == 0;
            auto* pixel = row + y * stride + x * 4;
            pixel[0] = bar ? 200 : 30;
            pixel[1] = static_cast<uint8_t>(y);
            pixel[2] = static_cast<uint8_t>(n * 5);
            pixel[3] = 255;
        }
    }
    return buffer;
}

} // namespace

TEST(TrackLoopbackTest, BufferTrackFramesReachTheRemoteRendererAndStatisticsReportRealFigures)
{
    kovra::webrtc::initialize();
    kovra::webrtc::PeerConnectionFactory factory;
    auto publisherEvents = std::make_shared<Events>();
    auto subscriberEvents = std::make_shared<Events>();
    auto publisher = Transport::create(
        factory, PeerPair::loopbackConfig(), zadivur::SignalTarget::PUBLISHER, true, false, publisherEvents);
    auto subscriber = Transport::create(factory, PeerPair::loopbackConfig(),
        zadivur::SignalTarget::SUBSCRIBER, false, false, subscriberEvents);

    auto local = LocalVideoTrack::createBufferTrack(Track::screenShareVideoName,
        Track::Source::screenShareVideo, BufferCaptureOptions(Dimensions(640, 360), 15), true);
    await(local->start());
    kovra::webrtc::RtpTransceiverInit init;
    init.direction = kovra::webrtc::RtpTransceiverDirection::sendOnly;
    init.streamIds = { "screen" };
    auto sender = publisher->peerConnection()->addTransceiver(local->mediaTrack(), init)->sender();
    ASSERT_TRUE(sender);

    std::vector<kovra::webrtc::SessionDescription> offers;
    publisher->setOnOffer([&](kovra::webrtc::SessionDescription offer, std::uint32_t) -> QCoro::Task<void> {
        offers.push_back(offer);
        co_return;
    });
    await(publisher->createAndSendOffer());
    ASSERT_EQ(offers.size(), 1u);
    await(subscriber->setRemoteDescription(offers[0]));
    const auto answer = await(subscriber->createAnswer());
    await(subscriber->setLocalDescription(answer));
    await(publisher->setRemoteDescription(answer, publisher->latestOfferId()));

    auto capturer = std::dynamic_pointer_cast<BufferCapturer>(local->capturer());
    ASSERT_TRUE(capturer);
    std::shared_ptr<RemoteVideoTrack> remote;
    std::shared_ptr<kovra::webrtc::RtpReceiver> receiver;
    auto renderer = std::make_shared<SizeRenderer>();
    int fed = 0;
    QElapsedTimer clock;
    clock.start();
    // One step of the call: trickle candidates both ways, feed one frame, run the loop for ~33 ms.
    auto step = [&] {
        for (const auto& c : publisherEvents->takeCandidates())
            await(subscriber->add(c));
        for (const auto& c : subscriberEvents->takeCandidates())
            await(publisher->add(c));
        if (!remote) {
            std::lock_guard lock(subscriberEvents->mutex);
            if (!subscriberEvents->tracks.empty()) {
                receiver = subscriberEvents->tracks.front().second;
                remote = std::make_shared<RemoteVideoTrack>(
                    "screen", Track::Source::screenShareVideo, subscriberEvents->tracks.front().first, true);
                remote->addVideoRenderer(renderer);
            }
        }
        if (publisher->isConnected())
            capturer->capture(
                picture(640, 360, fed++), VideoCapturer::createTimeStampNs(), VideoRotation::_0);
        const qint64 due = clock.elapsed() + 33;
        kovra::test::pumpUntilUnscaled(
            [&] { return clock.elapsed() >= due; }, std::chrono::milliseconds(100));
    };

    for (int n = 0; n < 600 && renderer->plainCount() < 5; ++n)
        step();
    ASSERT_TRUE(remote) << "no track arrived";
    ASSERT_GE(renderer->plainCount(), 5) << "frames fed: " << fed;
    EXPECT_EQ(renderer->lastDimensions(), Dimensions(640, 360));
    EXPECT_EQ(renderer->withCaptureCount(), renderer->plainCount());

    // Statistics: bind both tracks and wait for two ticks each.
    auto localStats = std::make_shared<StatisticsRecorder>();
    auto remoteStats = std::make_shared<StatisticsRecorder>();
    local->add(localStats);
    remote->add(remoteStats);
    await(local->setTransport(publisher, sender));
    await(remote->setTransport(subscriber, receiver));
    for (int n = 0; n < 200 && (localStats->taken().size() < 2 || remoteStats->taken().size() < 2); ++n)
        step();
    const auto sent = localStats->taken();
    const auto received = remoteStats->taken();
    ASSERT_GE(sent.size(), 2u);
    ASSERT_GE(received.size(), 2u);

    ASSERT_FALSE(sent[0]->outboundRtpStream.empty());
    EXPECT_EQ(bps(*sent[0]->outboundRtpStream.front()), 0u); // the first tick has no previous entry
    ASSERT_FALSE(sent[1]->outboundRtpStream.empty());
    const auto& outbound = *sent[1]->outboundRtpStream.front();
    ASSERT_EQ(outbound.previous(), sent[0]->outboundRtpStream.front());
    EXPECT_GT(outbound.bytesSent.value_or(0), sent[0]->outboundRtpStream.front()->bytesSent.value_or(0));
    EXPECT_GT(outbound.framesEncoded.value_or(0), 0u);
    const double seconds = (outbound.timestamp() - outbound.previous()->timestamp()) / 1e6;
    const double expected = double(*outbound.bytesSent - *outbound.previous()->bytesSent) * 8 / seconds;
    EXPECT_NEAR(double(bps(outbound)), expected, 1.0);
    EXPECT_GT(bps(outbound), 0u);

    ASSERT_FALSE(received[1]->inboundRtpStream.empty());
    const auto& inbound = *received[1]->inboundRtpStream.front();
    EXPECT_GT(inbound.bytesReceived.value_or(0), 0u);
    EXPECT_GT(inbound.framesDecoded.value_or(0), 0u);
    EXPECT_GT(bps(inbound), 0u);
    EXPECT_EQ(local->statistics(), sent.back());

    // The sender the track is bound to follows subscribed qualities and the bitrate cap.
    local->_state.mutate([](Track::State& state) { state.videoCodec = *VideoCodec::from("h264"); });
    zadivur::SubscribedCodec h264;
    h264.set_codec("H264");
    auto* quality = h264.add_qualities();
    quality->set_quality(zadivur::VideoQuality::LOW);
    quality->set_enabled(false);
    EXPECT_TRUE(local->_setSubscribedCodecs({ h264 }).empty());
    ASSERT_FALSE(sender->parameters().encodings.empty());
    EXPECT_FALSE(sender->parameters().encodings[0].isActive);
    quality->set_enabled(true);
    EXPECT_TRUE(local->_setSubscribedCodecs({ h264 }).empty());
    EXPECT_TRUE(sender->parameters().encodings[0].isActive);
    EXPECT_TRUE(local->kovraSetMaxBitrate(500'000));
    EXPECT_EQ(sender->parameters().encodings[0].maxBitrateBps, 500'000);

    local->cancelStatisticsTimer();
    remote->cancelStatisticsTimer();
    remote->removeVideoRenderer(renderer);
    await(local->stop());
    await(publisher->close());
    await(subscriber->close());
}
