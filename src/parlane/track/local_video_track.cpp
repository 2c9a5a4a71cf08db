#include "parlane/track/local_video_track.h"

#include "parlane/codec/kovra_sender_bitrate.h"
#include "parlane/support/logger.h"
#include "parlane/support/rtp_layers.h"
#include "parlane/track/buffer_capturer.h"
#include "webrtc/media_stream_track.h"
#include "webrtc/peer_connection.h"

#include <QUuid>

namespace parlane {
namespace {

constexpr const char* kLocalVideoTrackLog = "LocalVideoTrack";

std::shared_ptr<kovra::webrtc::VideoTrack> makeVideoTrack(
    const std::shared_ptr<kovra::webrtc::VideoSource>& source)
{
    auto track = std::make_shared<kovra::webrtc::VideoTrack>(
        QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), source);
    track->setEnabled(true);
    return track;
}

} // namespace

LocalVideoTrack::LocalVideoTrack(std::string name, Source source, std::shared_ptr<VideoCapturer> capturer,
    std::shared_ptr<kovra::webrtc::VideoSource> videoSource, bool reportStatistics)
    : Track(std::move(name), Kind::video, source, makeVideoTrack(videoSource), reportStatistics)
    , capturer_(std::move(capturer))
    , videoSource_(std::move(videoSource))
{
}

std::shared_ptr<VideoCapturer> LocalVideoTrack::capturer() const
{
    return capturer_.copy();
}

void LocalVideoTrack::setCapturer(std::shared_ptr<VideoCapturer> capturer)
{
    capturer_.mutate([&](std::shared_ptr<VideoCapturer>& slot) { slot = std::move(capturer); });
}

std::shared_ptr<kovra::webrtc::VideoSource> LocalVideoTrack::videoSource() const
{
    return videoSource_.copy();
}

void LocalVideoTrack::setVideoSource(std::shared_ptr<kovra::webrtc::VideoSource> videoSource)
{
    videoSource_.mutate(
        [&](std::shared_ptr<kovra::webrtc::VideoSource>& slot) { slot = std::move(videoSource); });
}

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::clone() const
{
    const auto state = _state.copy();
    return std::make_shared<LocalVideoTrack>(
        state.name, state.source, capturer(), videoSource(), state.reportStatistics);
}

QCoro::Task<void> LocalVideoTrack::startCapture()
{
    auto target = capturer();
    auto start = target->startCapture();
    co_await start;
}

QCoro::Task<void> LocalVideoTrack::stopCapture()
{
    auto target = capturer();
    auto stop = target->stopCapture();
    co_await stop;
}

QCoro::Task<void> LocalVideoTrack::mute()
{
    auto body = _mute();
    co_await body;
}

QCoro::Task<void> LocalVideoTrack::unmute()
{
    auto body = _unmute();
    co_await body;
}

std::optional<AnyTrackPublishOptions> LocalVideoTrack::publishOptions() const
{
    return _state.get(&State::lastPublishOptions);
}

Track::PublishState LocalVideoTrack::publishState() const
{
    return _state.get(&State::publishState);
}

void LocalVideoTrack::addVideoRenderer(const std::shared_ptr<VideoRenderer>& videoRenderer)
{
    capturer()->rendererDelegates().add(videoRenderer);
}

void LocalVideoTrack::removeVideoRenderer(const std::shared_ptr<VideoRenderer>& videoRenderer)
{
    capturer()->rendererDelegates().remove(videoRenderer);
}

std::shared_ptr<VideoProcessor> LocalVideoTrack::processor() const
{
    return capturer()->processor();
}

void LocalVideoTrack::setProcessor(std::weak_ptr<VideoProcessor> processor)
{
    capturer()->setProcessor(std::move(processor));
}

bool LocalVideoTrack::kovraSetMaxBitrate(std::int64_t bps)
{
    return ::parlane::kovraSetMaxBitrate(_state.get(&State::rtpSender), bps);
}

std::vector<zadivur::SubscribedCodec> LocalVideoTrack::_setSubscribedCodecs(
    const std::vector<zadivur::SubscribedCodec>& subscribedCodecs)
{
    std::vector<zadivur::SubscribedCodec> missing;
    const auto state = _state.copy();
    for (const auto& entry : subscribedCodecs) {
        const VideoCodec* codec = VideoCodec::from(entry.codec());
        std::shared_ptr<kovra::webrtc::RtpSender> sender;
        if (codec) {
            if (state.videoCodec && *state.videoCodec == *codec) {
                sender = state.rtpSender;
            } else if (auto found = state.rtpSenderForCodec.find(*codec);
                       found != state.rtpSenderForCodec.end()) {
                sender = found->second;
            }
        }
        if (!codec || !sender) {
            PARLANE_LOG_INFO(kLocalVideoTrackLog, "Sender for codec " + entry.codec() + " not found");
            missing.push_back(entry);
            continue;
        }
        setSubscribedQualities(
            *sender, SubscribedQualities(entry.qualities().begin(), entry.qualities().end()));
    }
    return missing;
}

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::createBufferTrack(
    std::string name, Source source, BufferCaptureOptions options, bool reportStatistics)
{
    auto videoSource = std::make_shared<kovra::webrtc::VideoSource>(source == Source::screenShareVideo);
    auto capturer = std::make_shared<BufferCapturer>(videoSource, std::move(options));
    return std::make_shared<LocalVideoTrack>(
        std::move(name), source, std::move(capturer), std::move(videoSource), reportStatistics);
}

} // namespace parlane
