#include "parlane/track/track.h"

#include "parlane/core/transport.h"
#include "parlane/support/logger.h"
#include "parlane/track/local_video_track.h"
#include "parlane/track/video_renderer.h"
#include "webrtc/media_stream_track.h"
#include "webrtc/peer_connection.h"

#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace parlane {
namespace {

constexpr const char* kTrackLog = "Track";

std::string dimensionsText(const std::optional<Dimensions>& dimensions)
{
    return dimensions ? dimensions->description() : std::string("none");
}

bool sameStatistics(const Track::State& a, const Track::State& b)
{
    if (a.statistics != b.statistics || a.simulcastStatistics.size() != b.simulcastStatistics.size())
        return false;
    for (const auto& [codec, snapshot] : a.simulcastStatistics) {
        auto other = b.simulcastStatistics.find(codec);
        if (other == b.simulcastStatistics.end() || other->second != snapshot)
            return false;
    }
    return true;
}

// The timer's and the runner's work take the track weakly and by value, so no coroutine frame refers
// to a closure that may be replaced while it is suspended.
QCoro::Task<void> statisticsTick(std::weak_ptr<Track> weak)
{
    auto track = weak.lock();
    if (!track)
        co_return;
    auto tick = track->_onStatsTimer();
    co_await tick;
}

} // namespace

Track::Track(std::string name, Kind kind, Source source,
    std::shared_ptr<kovra::webrtc::MediaStreamTrack> track, bool reportStatistics)
    : mediaTrack_(std::move(track))
    , _state([&] {
        State state;
        state.name = std::move(name);
        state.kind = kind;
        state.source = source;
        state.reportStatistics = reportStatistics;
        return state;
    }())
    , _statisticsTimer(std::make_shared<AsyncTimer>(1.0))
{
    _state.setOnDidMutate(
        [this](const State& newState, const State& oldState) { onStateDidMutate(newState, oldState); });
}

Track::~Track() = default;

Track::Kind Track::kind() const
{
    return _state.get(&State::kind);
}
Track::Source Track::source() const
{
    return _state.get(&State::source);
}
std::string Track::name() const
{
    return _state.get(&State::name);
}
std::optional<Track::Sid> Track::sid() const
{
    return _state.get(&State::sid);
}
bool Track::isMuted() const
{
    return _state.get(&State::isMuted);
}
std::shared_ptr<const TrackStatistics> Track::statistics() const
{
    return _state.get(&State::statistics);
}
SimulcastStatistics Track::simulcastStatistics() const
{
    return _state.get(&State::simulcastStatistics);
}
std::optional<Dimensions> Track::dimensions() const
{
    return _state.get(&State::dimensions);
}
std::shared_ptr<const VideoFrame> Track::videoFrame() const
{
    return _state.get(&State::videoFrame);
}
Track::TrackState Track::trackState() const
{
    return _state.get(&State::trackState);
}

std::string Track::id() const
{
    std::string className = typeid(*this).name();
    int status = 0;
    if (char* demangled = abi::__cxa_demangle(className.c_str(), nullptr, nullptr, &status)) {
        className = demangled;
        std::free(demangled);
    }
    const std::string prefix = "parlane::";
    if (className.rfind(prefix, 0) == 0)
        className = "Parlane." + className.substr(prefix.size());
    const auto trackSid = sid();
    return className + "-" + (trackSid ? trackSid->stringValue() : std::to_string(hash()));
}

bool Track::isEqual(const Track& other) const
{
    return typeid(*this) == typeid(other) && mediaTrack_ && other.mediaTrack_
        && mediaTrack_->trackId() == other.mediaTrack_->trackId();
}

std::size_t Track::hash() const
{
    return std::hash<std::string> {}(mediaTrack_ ? mediaTrack_->trackId() : std::string());
}

double Track::aspectRatio() const
{
    const auto size = dimensions();
    if (!size)
        return 1.0;
    return static_cast<double>(size->width) / static_cast<double>(size->height);
}

QCoro::Task<void> Track::start()
{
    std::weak_ptr<Track> weak = weak_from_this();
    auto run = _startStopSerialRunner.run([weak](CancelToken) { return runStartStop(weak, true); });
    co_await run;
}

QCoro::Task<void> Track::stop()
{
    std::weak_ptr<Track> weak = weak_from_this();
    auto run = _startStopSerialRunner.run([weak](CancelToken) { return runStartStop(weak, false); });
    co_await run;
}

void Track::start(CompletionHandler completionHandler)
{
    auto self = shared_from_this();
    spawn([self, completionHandler = std::move(completionHandler)](CancelToken) -> QCoro::Task<void> {
        std::exception_ptr error;
        try {
            auto run = self->start();
            co_await run;
        } catch (...) {
            error = std::current_exception();
        }
        if (completionHandler)
            completionHandler(error);
    });
}

void Track::stop(CompletionHandler completionHandler)
{
    auto self = shared_from_this();
    spawn([self, completionHandler = std::move(completionHandler)](CancelToken) -> QCoro::Task<void> {
        std::exception_ptr error;
        try {
            auto run = self->stop();
            co_await run;
        } catch (...) {
            error = std::current_exception();
        }
        if (completionHandler)
            completionHandler(error);
    });
}

QCoro::Task<void> Track::runStartStop(std::weak_ptr<Track> weak, bool start)
{
    auto track = weak.lock();
    if (!track)
        co_return;
    auto block = track->startStopBlock(start);
    co_await block;
}

QCoro::Task<void> Track::startStopBlock(bool start)
{
    const bool isRemote = dynamic_cast<RemoteTrackProtocol*>(this) != nullptr;
    if (start) {
        if (trackState() == TrackState::started) {
            PARLANE_LOG_WARNING(kTrackLog, "Already started");
            co_return;
        }
        auto capture = startCapture();
        co_await capture;
        if (isRemote && mediaTrack_ && !mediaTrack_->isEnabled())
            mediaTrack_->setEnabled(true);
        _state.mutate([](State& state) { state.trackState = TrackState::started; });
    } else {
        if (trackState() == TrackState::stopped) {
            PARLANE_LOG_WARNING(kTrackLog, "Already stopped");
            co_return;
        }
        auto capture = stopCapture();
        co_await capture;
        if (isRemote && mediaTrack_ && mediaTrack_->isEnabled())
            mediaTrack_->setEnabled(false);
        _state.mutate([](State& state) { state.trackState = TrackState::stopped; });
    }
}

QCoro::Task<void> Track::startCapture()
{
    co_return;
}

QCoro::Task<void> Track::stopCapture()
{
    co_return;
}

QCoro::Task<bool> Track::enable()
{
    if (!mediaTrack_ || mediaTrack_->isEnabled())
        co_return false;
    mediaTrack_->setEnabled(true);
    co_return true;
}

QCoro::Task<bool> Track::disable()
{
    if (!mediaTrack_ || !mediaTrack_->isEnabled())
        co_return false;
    mediaTrack_->setEnabled(false);
    co_return true;
}

QCoro::Task<void> Track::_mute()
{
    if (!dynamic_cast<LocalTrackProtocol*>(this) || isMuted())
        co_return;
    auto off = disable();
    co_await off;
    if (dynamic_cast<LocalVideoTrack*>(this)) {
        auto stopping = stop();
        co_await stopping;
    }
    setMuted(true, true, true);
}

QCoro::Task<void> Track::_unmute()
{
    if (!dynamic_cast<LocalTrackProtocol*>(this) || !isMuted())
        co_return;
    if (dynamic_cast<LocalVideoTrack*>(this)) {
        auto starting = start();
        co_await starting;
    }
    auto on = enable();
    co_await on;
    setMuted(false, true, true);
}

void Track::setMuted(bool muted, bool notify, bool shouldSendSignal)
{
    if (isMuted() == muted)
        return;
    const bool changed = _state.mutate([&](State& state) {
        if (state.isMuted == muted)
            return false;
        state.isMuted = muted;
        return true;
    });
    if (!changed)
        return;
    if (muted)
        setVideoFrame(nullptr);
    if (notify) {
        notifyInternal([muted, shouldSendSignal](TrackDelegateInternal& delegate, Track& track) {
            delegate.trackDidUpdateIsMuted(track, muted, shouldSendSignal);
        });
    }
}

QCoro::Task<bool> Track::onPublish()
{
    if (!dynamic_cast<LocalTrackProtocol*>(this)
        || _state.get(&State::publishState) == PublishState::published)
        co_return false;
    co_return _state.mutate([](State& state) {
        if (state.publishState == PublishState::published)
            return false;
        state.publishState = PublishState::published;
        return true;
    });
}

QCoro::Task<bool> Track::onUnpublish()
{
    if (!dynamic_cast<LocalTrackProtocol*>(this)
        || _state.get(&State::publishState) == PublishState::unpublished)
        co_return false;
    co_return _state.mutate([](State& state) {
        if (state.publishState == PublishState::unpublished)
            return false;
        state.publishState = PublishState::unpublished;
        return true;
    });
}

QCoro::Task<void> Track::setTransport(
    std::shared_ptr<Transport> transport, std::shared_ptr<kovra::webrtc::RtpSender> rtpSender)
{
    _state.mutate([&](State& state) {
        state.transport = transport;
        state.rtpSender = std::move(rtpSender);
    });
    auto timer = _resumeOrSuspendStatisticsTimer();
    co_await timer;
}

QCoro::Task<void> Track::setTransport(
    std::shared_ptr<Transport> transport, std::shared_ptr<kovra::webrtc::RtpReceiver> rtpReceiver)
{
    _state.mutate([&](State& state) {
        state.transport = transport;
        state.rtpReceiver = std::move(rtpReceiver);
    });
    auto timer = _resumeOrSuspendStatisticsTimer();
    co_await timer;
}

QCoro::Task<void> Track::setReportStatistics(bool reportStatistics)
{
    _state.mutate([&](State& state) { state.reportStatistics = reportStatistics; });
    auto timer = _resumeOrSuspendStatisticsTimer();
    co_await timer;
}

QCoro::Task<void> Track::_resumeOrSuspendStatisticsTimer()
{
    const bool shouldRun = _state.read(
        [](const State& state) { return state.reportStatistics && (state.rtpSender || state.rtpReceiver); });
    if (shouldRun) {
        std::weak_ptr<Track> weak = weak_from_this();
        _statisticsTimer->setTimerBlock([weak] { return statisticsTick(weak); });
        _statisticsTimer->restart();
    } else {
        _statisticsTimer->cancel();
    }
    co_return;
}

void Track::cancelStatisticsTimer()
{
    _statisticsTimer->cancel();
}

bool Track::isStatisticsTimerRunning() const
{
    return _statisticsTimer->isRunning();
}

QCoro::Task<void> Track::_onStatsTimer()
{
    struct Binding {
        std::shared_ptr<Transport> transport;
        std::shared_ptr<kovra::webrtc::RtpSender> sender;
        std::shared_ptr<kovra::webrtc::RtpReceiver> receiver;
        std::unordered_map<VideoCodec, std::shared_ptr<kovra::webrtc::RtpSender>> senders;
    };
    const Binding binding = _state.read([](const State& state) {
        return Binding { state.transport.lock(), state.rtpSender, state.rtpReceiver,
            state.rtpSenderForCodec };
    });
    if (!binding.transport)
        co_return;
    const auto previous = statistics();

    kovra::webrtc::StatisticsReport report;
    if (binding.sender) {
        auto request = binding.transport->statistics(binding.sender);
        report = co_await request;
    } else if (binding.receiver) {
        auto request = binding.transport->statistics(binding.receiver);
        report = co_await request;
    } else {
        PARLANE_LOG_ERROR(kTrackLog, "No sender or receiver to read statistics of");
        co_return;
    }
    auto entriesOf = [](const kovra::webrtc::StatisticsReport& report) {
        std::vector<kovra::webrtc::Statistics> entries;
        entries.reserve(report.statistics.size());
        for (const auto& [id, entry] : report.statistics)
            entries.push_back(entry);
        return entries;
    };
    auto snapshot = std::make_shared<const TrackStatistics>(entriesOf(report), previous);

    const auto previousMap = simulcastStatistics();
    SimulcastStatistics map;
    for (const auto& [codec, sender] : binding.senders) {
        auto request = binding.transport->statistics(sender);
        const auto codecReport = co_await request;
        auto earlier = previousMap.find(codec);
        map.insert_or_assign(codec,
            std::make_shared<const TrackStatistics>(
                entriesOf(codecReport), earlier == previousMap.end() ? nullptr : earlier->second));
    }
    _state.mutate([&](State& state) {
        state.statistics = snapshot;
        state.simulcastStatistics = map;
    });
}

void Track::setTrackState(TrackState trackState)
{
    _state.mutate([&](State& state) { state.trackState = trackState; });
}

bool Track::setDimensions(std::optional<Dimensions> dimensions)
{
    if (_state.get(&State::dimensions) == dimensions)
        return false;
    _state.mutate([&](State& state) { state.dimensions = dimensions; });
    if (dynamic_cast<VideoTrackProtocol*>(this)) {
        std::weak_ptr<Track> weak = weak_from_this();
        delegates_.notify(
            [weak, dimensions](TrackDelegate& delegate) {
                if (auto track = weak.lock())
                    delegate.trackDidUpdateDimensions(*track, dimensions);
            },
            [] { return std::string("track(_:didUpdateDimensions:)"); });
    }
    return true;
}

void Track::setVideoFrame(std::shared_ptr<const VideoFrame> videoFrame)
{
    if (_state.get(&State::videoFrame) == videoFrame)
        return;
    _state.mutate([&](State& state) { state.videoFrame = std::move(videoFrame); });
}

void Track::onStateDidMutate(const State& newState, const State& oldState)
{
    if (newState.dimensions != oldState.dimensions) {
        PARLANE_LOG_DEBUG(kTrackLog,
            "Track.dimensions " + dimensionsText(oldState.dimensions) + " -> "
                + dimensionsText(newState.dimensions));
    }
    std::weak_ptr<Track> weak = weak_from_this();
    if (weak.expired())
        return;
    auto newCopy = std::make_shared<const State>(newState);
    auto oldCopy = std::make_shared<const State>(oldState);
    notifyInternal([newCopy, oldCopy](TrackDelegateInternal& delegate, Track& track) {
        delegate.trackDidMutateState(track, *newCopy, *oldCopy);
    });
    if (newState.statistics && !sameStatistics(newState, oldState)) {
        auto statistics = newState.statistics;
        auto map = newState.simulcastStatistics;
        delegates_.notify(
            [weak, statistics, map](TrackDelegate& delegate) {
                if (auto track = weak.lock())
                    delegate.trackDidUpdateStatistics(*track, statistics, map);
            },
            [] { return std::string("track(_:didUpdateStatistics:simulcastStatistics:)"); });
    }
}

void Track::notifyInternal(std::function<void(TrackDelegateInternal&, Track&)> action)
{
    std::weak_ptr<Track> weak = weak_from_this();
    delegates_.notify([weak, action = std::move(action)](TrackDelegate& delegate) {
        auto* internal = dynamic_cast<TrackDelegateInternal*>(&delegate);
        if (!internal)
            return;
        if (auto track = weak.lock())
            action(*internal, *track);
    });
}

const char* description(Track::Source source)
{
    switch (source) {
    case Track::Source::unknown:
        return "unknown";
    case Track::Source::camera:
        return "camera";
    case Track::Source::microphone:
        return "microphone";
    case Track::Source::screenShareVideo:
        return "screenShareVideo";
    case Track::Source::screenShareAudio:
        return "screenShareAudio";
    }
    return "unknown";
}

} // namespace parlane
