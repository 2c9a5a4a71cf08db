// LocalVideoTrack: a video track this process sends: a WebRTC video source, the WebRTC video track on
// it and the capturer that feeds the source. Capture start and stop go to the capturer; local
// renderers and a processor attach to the capturer; factories build a track around each capturer.
#pragma once

#include "parlane/track/track.h"
#include "parlane/track/video_capturer.h"
#include "parlane/types/video_options.h"
#include "zadivur_rtc.pb.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::webrtc {
class VideoSource;
}

namespace parlane {

class LocalVideoTrack : public Track, public LocalTrackProtocol, public VideoTrackProtocol {
public:
    /// Makes a WebRTC video track (new UUID id, enabled) on `videoSource`. Create with make_shared.
    LocalVideoTrack(std::string name, Source source, std::shared_ptr<VideoCapturer> capturer,
        std::shared_ptr<kovra::webrtc::VideoSource> videoSource, bool reportStatistics);

    std::shared_ptr<VideoCapturer> capturer() const;
    void setCapturer(std::shared_ptr<VideoCapturer> capturer);
    /// The track keeps the source alive; the capturer holds it only weakly.
    std::shared_ptr<kovra::webrtc::VideoSource> videoSource() const;
    void setVideoSource(std::shared_ptr<kovra::webrtc::VideoSource> videoSource);

    /// A new track with this track's name, source kind and statistics switch, sharing its capturer
    /// and video source.
    std::shared_ptr<LocalVideoTrack> clone() const;

    /// capturer()->startCapture() / stopCapture(); their Boolean results are dropped.
    QCoro::Task<void> startCapture() override;
    QCoro::Task<void> stopCapture() override;

    QCoro::Task<void> mute() override;
    QCoro::Task<void> unmute() override;
    std::optional<AnyTrackPublishOptions> publishOptions() const override;
    PublishState publishState() const override;

    /// Renderers join the capturer's renderer list: they see frames before encoding, and a track with
    /// a renderer uses the capturer's processing queue.
    void addVideoRenderer(const std::shared_ptr<VideoRenderer>& videoRenderer) override;
    void removeVideoRenderer(const std::shared_ptr<VideoRenderer>& videoRenderer) override;
    /// The capturer's processor (held weakly: the caller keeps it alive).
    std::shared_ptr<VideoProcessor> processor() const;
    void setProcessor(std::weak_ptr<VideoProcessor> processor);

    /// Caps every encoding of the track's sender at `bps` and hands the parameters to it; false when
    /// the track has no sender (or `bps` is below 1).
    bool kovraSetMaxBitrate(std::int64_t bps);

    /// Gives each subscribed codec's sender (the main one when its codec matches, else the one for that
    /// codec) the entry's qualities. Returns the entries without a known codec or sender (logged as
    /// "Sender for codec <name> not found"): the codecs still to publish.
    std::vector<zadivur::SubscribedCodec> _setSubscribedCodecs(
        const std::vector<zadivur::SubscribedCodec>& subscribedCodecs);

    /// A track fed by a BufferCapturer with `options`; the source is a screen-cast source exactly when
    /// `source` is screenShareVideo. Not started, not published.
    static std::shared_ptr<LocalVideoTrack> createBufferTrack(
        std::string name, Source source, BufferCaptureOptions options, bool reportStatistics);

private:
    StateSync<std::shared_ptr<VideoCapturer>> capturer_;
    StateSync<std::shared_ptr<kovra::webrtc::VideoSource>> videoSource_;
};

} // namespace parlane
