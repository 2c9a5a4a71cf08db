// Track: the base of every media track. It wraps one WebRTC media track and adds a lock-protected
// state record, start and stop serialised per track, mute of local tracks, the binding to the
// transport and RTP sender or receiver (which switches a one-second statistics timer), and delegates.
#pragma once

#include "parlane/support/async_timer.h"
#include "parlane/support/map_table.h"
#include "parlane/support/multicast_delegate.h"
#include "parlane/support/serial_runner.h"
#include "parlane/support/state_sync.h"
#include "parlane/types/audio_options.h"
#include "parlane/types/dimensions.h"
#include "parlane/types/track_statistics.h"
#include "parlane/types/track_types.h"
#include "parlane/types/video_codec.h"
#include "parlane/types/video_frame.h"
#include "parlane/types/video_options.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace kovra::webrtc {
class MediaStreamTrack;
class RtpReceiver;
class RtpSender;
} // namespace kovra::webrtc

namespace parlane {

class Track;
class TrackDelegateInternal;
class Transport;
class VideoRenderer;
class VideoRendererAdapter;

/// The options a local track was last published with.
using AnyTrackPublishOptions = std::variant<VideoPublishOptions, AudioPublishOptions>;
/// Latest statistics snapshot of each further codec sender of a local video track.
using SimulcastStatistics = std::unordered_map<VideoCodec, std::shared_ptr<const TrackStatistics>>;

/// Public track callbacks, both optional; called later on the track's delegate queue.
class TrackDelegate {
public:
    virtual ~TrackDelegate() = default;
    virtual void trackDidUpdateDimensions(Track& track, std::optional<Dimensions> dimensions)
    {
        (void)track, (void)dimensions;
    }
    virtual void trackDidUpdateStatistics(Track& track, std::shared_ptr<const TrackStatistics> statistics,
        SimulcastStatistics simulcastStatistics)
    {
        (void)track, (void)statistics, (void)simulcastStatistics;
    }
};

/// Base of every track. Create derived tracks with std::make_shared. Accessors and setters may be
/// called from any thread; start, stop, mute and the binding setters from the main thread (their
/// runner and timer run on the calling thread's event loop).
class Track : public std::enable_shared_from_this<Track>, public MulticastDelegateProtocol<TrackDelegate> {
public:
    enum class Kind : int { audio = 0, video = 1, none = 2 };
    enum class Source : int {
        unknown = 0,
        camera = 1,
        microphone = 2,
        screenShareVideo = 3,
        screenShareAudio = 4
    };
    enum class TrackState : int { stopped = 0, started = 1 };
    enum class PublishState : int { unpublished = 0, published = 1 };
    using Sid = TrackSid;

    static constexpr const char* cameraName = "camera";
    static constexpr const char* microphoneName = "microphone";
    static constexpr const char* screenShareVideoName = "screen_share";
    static constexpr const char* screenShareAudioName = "screen_share_audio";

    struct State {
        std::string name;
        Kind kind = Kind::none;
        Source source = Source::unknown;
        std::optional<Sid> sid;
        std::optional<Dimensions> dimensions;
        /// Last shown frame; frames compare by identity.
        std::shared_ptr<const VideoFrame> videoFrame;
        TrackState trackState = TrackState::stopped;
        bool isMuted = false;
        std::shared_ptr<const TrackStatistics> statistics;
        SimulcastStatistics simulcastStatistics;
        bool reportStatistics = false;
        std::optional<AnyTrackPublishOptions> lastPublishOptions;
        PublishState publishState = PublishState::unpublished;
        std::weak_ptr<Transport> transport;
        std::optional<VideoCodec> videoCodec;
        std::shared_ptr<kovra::webrtc::RtpSender> rtpSender;
        std::unordered_map<VideoCodec, std::shared_ptr<kovra::webrtc::RtpSender>> rtpSenderForCodec;
        std::shared_ptr<kovra::webrtc::RtpReceiver> rtpReceiver;
        /// Renderers (held weakly) and the adapters that feed them.
        MapTable<VideoRenderer, std::shared_ptr<VideoRendererAdapter>> videoRendererAdapters;
    };

    virtual ~Track();
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

    Kind kind() const;
    Source source() const;
    std::string name() const;
    std::optional<Sid> sid() const;
    bool isMuted() const;
    std::shared_ptr<const TrackStatistics> statistics() const;
    SimulcastStatistics simulcastStatistics() const;
    std::optional<Dimensions> dimensions() const;
    std::shared_ptr<const VideoFrame> videoFrame() const;
    TrackState trackState() const;

    const std::shared_ptr<kovra::webrtc::MediaStreamTrack>& mediaTrack() const { return mediaTrack_; }
    MulticastDelegate<TrackDelegate>& delegates() { return delegates_; }

    /// "Parlane.<Class>-<sid>", or "-<hash>" while the track has no sid.
    std::string id() const;
    /// Same class and same WebRTC track id.
    bool isEqual(const Track& other) const;
    /// Hash of the WebRTC track id (equal tracks hash equally).
    std::size_t hash() const;
    /// Width / height of `dimensions`; 1.0 without dimensions.
    double aspectRatio() const;

    /// Runs startCapture() once on the track's start/stop runner and marks the track started (a
    /// received track's WebRTC track is enabled too); a started track only logs "Already started".
    QCoro::Task<void> start();
    /// The mirror image of start(); "Already stopped" for a stopped track.
    QCoro::Task<void> stop();
    /// Completion-callback forms of start() and stop(): return at once and call `completionHandler`
    /// once, on this thread's loop, with the failure or none.
    using CompletionHandler = std::function<void(std::exception_ptr error)>;
    void start(CompletionHandler completionHandler);
    void stop(CompletionHandler completionHandler);
    /// Hooks of start() and stop(); empty here.
    virtual QCoro::Task<void> startCapture();
    virtual QCoro::Task<void> stopCapture();
    /// Enable or disable the WebRTC track; true when the flag changed.
    QCoro::Task<bool> enable();
    QCoro::Task<bool> disable();

    /// Local tracks: disable the WebRTC track, stop a video track, mark muted and tell the internal
    /// delegates (which signal the server). Nothing for a muted or received track.
    QCoro::Task<void> _mute();
    /// Local tracks: start a video track, enable the WebRTC track, mark unmuted and tell the internal
    /// delegates. Nothing for an unmuted or received track.
    QCoro::Task<void> _unmute();
    /// Stores the flag when it changes (muting also clears the last frame) and, with `notify`, tells
    /// the internal delegates.
    void setMuted(bool muted, bool notify, bool shouldSendSignal);

    /// Local tracks: published / unpublished; true when the publish state changed.
    QCoro::Task<bool> onPublish();
    QCoro::Task<bool> onUnpublish();

    /// Binds a published local track to its transport (held weakly) and sender, then switches the
    /// statistics timer.
    QCoro::Task<void> setTransport(
        std::shared_ptr<Transport> transport, std::shared_ptr<kovra::webrtc::RtpSender> rtpSender);
    /// Binds a received track to its transport and receiver, then switches the statistics timer.
    QCoro::Task<void> setTransport(
        std::shared_ptr<Transport> transport, std::shared_ptr<kovra::webrtc::RtpReceiver> rtpReceiver);
    QCoro::Task<void> setReportStatistics(bool reportStatistics);
    /// Runs the statistics timer exactly while statistics are on and a sender or receiver is bound.
    QCoro::Task<void> _resumeOrSuspendStatisticsTimer();
    void cancelStatisticsTimer();
    /// Whether the statistics timer is running.
    bool isStatisticsTimerRunning() const;
    /// One statistics tick (run by the timer).
    QCoro::Task<void> _onStatsTimer();

    void setTrackState(TrackState trackState);
    /// Stores the size; true when it changed (video tracks then tell their delegates).
    bool setDimensions(std::optional<Dimensions> dimensions);
    void setVideoFrame(std::shared_ptr<const VideoFrame> videoFrame);

    void add(const std::shared_ptr<TrackDelegate>& delegate) override { delegates_.add(delegate); }
    void remove(const std::shared_ptr<TrackDelegate>& delegate) override { delegates_.remove(delegate); }
    void removeAllDelegates() override { delegates_.removeAllDelegates(); }

protected:
    Track(std::string name, Kind kind, Source source, std::shared_ptr<kovra::webrtc::MediaStreamTrack> track,
        bool reportStatistics);

private:
    static QCoro::Task<void> runStartStop(std::weak_ptr<Track> weak, bool start);
    QCoro::Task<void> startStopBlock(bool start);
    void onStateDidMutate(const State& newState, const State& oldState);
    void notifyInternal(std::function<void(TrackDelegateInternal&, Track&)> action);

    MulticastDelegate<TrackDelegate> delegates_ { "TrackDelegate" };
    const std::shared_ptr<kovra::webrtc::MediaStreamTrack> mediaTrack_;

public:
    StateSync<State> _state;

private:
    std::shared_ptr<AsyncTimer> _statisticsTimer;
    SerialRunnerActor<void> _startStopSerialRunner;
};

/// What a publication follows of its track.
class TrackDelegateInternal : public TrackDelegate {
public:
    virtual void trackDidUpdateIsMuted(Track& track, bool isMuted, bool shouldSendSignal)
    {
        (void)track, (void)isMuted, (void)shouldSendSignal;
    }
    /// After every mutation of the track's state, also one that changed nothing.
    virtual void trackDidMutateState(Track& track, const Track::State& newState, const Track::State& oldState)
    {
        (void)track, (void)newState, (void)oldState;
    }
};

/// Tracks this process sends.
class LocalTrackProtocol {
public:
    virtual ~LocalTrackProtocol() = default;
    /// The options of the last publish, or none.
    virtual std::optional<AnyTrackPublishOptions> publishOptions() const = 0;
    virtual Track::PublishState publishState() const = 0;
    virtual QCoro::Task<void> mute() = 0;
    virtual QCoro::Task<void> unmute() = 0;
};

/// Tracks received from other participants.
class RemoteTrackProtocol {
public:
    virtual ~RemoteTrackProtocol() = default;
};

/// Video tracks: renderers attach here.
class VideoTrackProtocol {
public:
    virtual ~VideoTrackProtocol() = default;
    virtual void addVideoRenderer(const std::shared_ptr<VideoRenderer>& videoRenderer) = 0;
    virtual void removeVideoRenderer(const std::shared_ptr<VideoRenderer>& videoRenderer) = 0;
};

/// Audio tracks.
class AudioTrackProtocol {
public:
    virtual ~AudioTrackProtocol() = default;
};

/// "unknown", "camera", "microphone", "screenShareVideo", "screenShareAudio".
const char* description(Track::Source source);

} // namespace parlane
