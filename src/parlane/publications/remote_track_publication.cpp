#include "parlane/publications/remote_track_publication.h"

#include "parlane/core/room.h"
#include "parlane/core/signal_client.h"
#include "parlane/participant/participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/support/logger.h"
#include "parlane/track/video_renderer.h"
#include "webrtc/media_stream_track.h"

#include <cmath>
#include <limits>

namespace parlane {

namespace {
constexpr const char* kRemoteTrackPublicationLog = "RemoteTrackPublication";

std::int32_t roundUpToInt32(double value)
{
    const double up = std::ceil(value);
    if (!(up > 0))
        return 0;
    if (up >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(up);
}
} // namespace

bool containsOneOrMoreAdaptiveStreamEnabledRenderers(const std::vector<AdaptiveRendererInfo>& renderers)
{
    for (const auto& renderer : renderers) {
        if (renderer.isAdaptiveStreamEnabled)
            return true;
    }
    return false;
}

std::optional<std::pair<double, double>> largestSize(const std::vector<AdaptiveRendererInfo>& renderers)
{
    std::optional<std::pair<double, double>> result;
    for (const auto& renderer : renderers) {
        if (!renderer.isAdaptiveStreamEnabled || (renderer.width == 0 && renderer.height == 0))
            continue;
        if (!result)
            result = std::make_pair(renderer.width, renderer.height);
        else
            result = std::make_pair(
                std::max(result->first, renderer.width), std::max(result->second, renderer.height));
    }
    return result;
}

RemoteTrackPublication::RemoteTrackPublication(
    const zadivur::TrackInfo& info, std::weak_ptr<Participant> participant)
    : TrackPublication(info, std::move(participant))
    , m_asTimer(std::make_shared<AsyncTimer>(0.3))
{
}

RemoteTrackPublication::~RemoteTrackPublication()
{
    m_asTimer->cancel();
}

std::shared_ptr<RemoteTrackPublication> RemoteTrackPublication::create(
    const zadivur::TrackInfo& info, const std::shared_ptr<Participant>& participant)
{
    std::shared_ptr<RemoteTrackPublication> publication(new RemoteTrackPublication(info, participant));
    publication->installStateHandler();
    return publication;
}

bool RemoteTrackPublication::isSubscriptionAllowed() const
{
    return m_state.read([](const State& s) { return s.isSubscriptionAllowed; });
}

bool RemoteTrackPublication::isEnabled() const
{
    return m_state.read([](const State& s) { return s.trackSettings.isEnabled; });
}

bool RemoteTrackPublication::isMuted() const
{
    const auto state = m_state.copy();
    return state.track ? state.track->isMuted() : state.isMetadataMuted;
}

bool RemoteTrackPublication::isSubscribed() const
{
    const auto state = m_state.copy();
    return state.isSubscriptionAllowed && state.isSubscribePreferred != false && state.track != nullptr;
}

bool RemoteTrackPublication::isDesired() const
{
    return m_state.read([](const State& s) { return s.isSubscribePreferred != false; });
}

SubscriptionState RemoteTrackPublication::subscriptionState() const
{
    if (!isSubscriptionAllowed())
        return SubscriptionState::notAllowed;
    return isSubscribed() ? SubscriptionState::subscribed : SubscriptionState::unsubscribed;
}

TrackSettings RemoteTrackPublication::trackSettings() const
{
    return m_state.read([](const State& s) { return s.trackSettings; });
}

bool RemoteTrackPublication::isAdaptiveStreamEnabled() const
{
    bool adaptiveStream = false;
    if (auto participant = this->participant()) {
        if (auto room = participant->room())
            adaptiveStream = room->state().copy().roomOptions.adaptiveStream;
    }
    return adaptiveStream && kind() == Track::Kind::video;
}

ConnectionState RemoteTrackPublication::engineConnectionState() const
{
    auto participant = this->participant();
    auto room = participant ? participant->room() : nullptr;
    if (!room) {
        PARLANE_LOG_WARNING(
            kRemoteTrackPublicationLog, "No room: the publication's participant or its room is gone");
        return ConnectionState::disconnected;
    }
    return room->connectionState();
}

QCoro::Task<void> RemoteTrackPublication::setSubscribed(bool subscribed)
{
    if (m_state.read([](const State& s) { return s.isSubscribePreferred; }) == subscribed)
        co_return;
    auto participant = requireParticipant();
    auto room = participant->requireRoom();
    const auto participantSid = participant->sid();
    if (!participantSid)
        co_return;
    m_state.mutate([&](State& state) { state.isSubscribePreferred = subscribed; });
    if (!subscribed)
        co_await set(std::shared_ptr<Track>());
    co_await room->signalClient()->sendUpdateSubscription(*participantSid, sid(), subscribed);
}

QCoro::Task<void> RemoteTrackPublication::setManual(TrackSettings changed, bool unchanged)
{
    if (unchanged)
        co_return;
    if (isAdaptiveStreamEnabled() || !isSubscribed())
        throw ParlaneError(
            ParlaneErrorType::invalidState, "adaptiveStream must be disabled and track must be subscribed");
    co_await send(changed);
}

QCoro::Task<void> RemoteTrackPublication::setEnabled(bool enabled)
{
    auto settings = trackSettings();
    const bool unchanged = settings.isEnabled == enabled;
    settings.isEnabled = enabled;
    return setManual(settings, unchanged);
}

QCoro::Task<void> RemoteTrackPublication::setPreferredFPS(std::uint64_t preferredFPS)
{
    auto settings = trackSettings();
    const bool unchanged = settings.preferredFPS == preferredFPS;
    settings.preferredFPS = preferredFPS;
    return setManual(settings, unchanged);
}

QCoro::Task<void> RemoteTrackPublication::setPreferredDimensions(Dimensions dimensions)
{
    auto settings = trackSettings();
    const bool unchanged = settings.dimensions == dimensions;
    settings.dimensions = dimensions;
    return setManual(settings, unchanged);
}

QCoro::Task<void> RemoteTrackPublication::setVideoQuality(VideoQuality videoQuality)
{
    auto settings = trackSettings();
    const bool unchanged = settings.videoQuality == videoQuality;
    settings.videoQuality = videoQuality;
    return setManual(settings, unchanged);
}

QCoro::Task<void> RemoteTrackPublication::send(TrackSettings trackSettings)
{
    auto participant = requireParticipant();
    auto room = participant->requireRoom();
    const TrackSid trackSid = sid();
    PARLANE_LOG_DEBUG(kRemoteTrackPublicationLog,
        "[adaptiveStream] sending " + trackSettings.description() + ", sid: " + trackSid.stringValue());

    std::optional<TrackSettings> remembered;
    const bool wasBusy = m_state.mutate([&](State& state) {
        if (state.isSendingTrackSettings)
            return true;
        remembered = state.trackSettings;
        state.trackSettings = trackSettings;
        state.isSendingTrackSettings = true;
        return false;
    });
    if (wasBusy) {
        PARLANE_LOG_ERROR(
            kRemoteTrackPublicationLog, "send(trackSettings:) called while previous send not completed");
        throw ParlaneError(ParlaneErrorType::invalidState, "Already busy sending new track settings");
    }

    std::exception_ptr failure;
    try {
        co_await room->signalClient()->sendUpdateTrackSettings(trackSid, trackSettings);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        m_state.mutate([](State& state) { state.isSendingTrackSettings = false; });
        co_return;
    }
    m_state.mutate([&](State& state) {
        state.trackSettings = *remembered;
        state.isSendingTrackSettings = false;
    });
    PARLANE_LOG_DEBUG(kRemoteTrackPublicationLog,
        "Failed to send track settings: " + trackSettings.description() + ", sid: " + trackSid.stringValue()
            + ", error: " + errorText(failure));
}

void RemoteTrackPublication::resetTrackSettings()
{
    const bool enabled = !isAdaptiveStreamEnabled();
    m_state.mutate([&](State& state) {
        state.trackSettings = TrackSettings(enabled, Dimensions::zero, VideoQuality::low, 0);
    });
}

QCoro::Task<std::shared_ptr<Track>> RemoteTrackPublication::set(std::shared_ptr<Track> track)
{
    PARLANE_LOG_DEBUG(kRemoteTrackPublicationLog,
        "RemoteTrackPublication set track: " + (track ? track->id() : std::string("none")));
    auto self = std::static_pointer_cast<RemoteTrackPublication>(shared_from_this());
    auto previous = co_await setTrackBase(track);
    const bool same = (!previous && !track) || (previous && track && previous->isEqual(*track));
    if (same)
        co_return previous;

    m_asTimer->cancel();

    if (track) {
        const auto state = m_state.copy();
        track->_state.mutate([&](Track::State& trackState) {
            trackState.sid = state.sid;
            if (!trackState.dimensions)
                trackState.dimensions = state.dimensions;
        });
        resetTrackSettings();
        PARLANE_LOG_DEBUG(kRemoteTrackPublicationLog,
            "[adaptiveStream] did reset trackSettings: " + trackSettings().description()
                + ", kind: " + std::to_string(static_cast<int>(track->kind())));
        if (isAdaptiveStreamEnabled()) {
            std::weak_ptr<RemoteTrackPublication> weak = self;
            m_asTimer->setTimerBlock([weak]() -> QCoro::Task<void> {
                const auto publication = weak.lock();
                if (publication)
                    co_await publication->onAdaptiveStreamTimer();
            });
            m_asTimer->restart();
        }
        const bool metadataMuted = state.isMetadataMuted;
        if (metadataMuted != track->isMuted()) {
            track->_state.mutate([&](Track::State& trackState) { trackState.isMuted = metadataMuted; });
            if (metadataMuted)
                track->setVideoFrame(nullptr);
        }
    } else if (previous) {
        auto remoteParticipant = std::dynamic_pointer_cast<RemoteParticipant>(participant());
        auto room = remoteParticipant ? remoteParticipant->room() : nullptr;
        if (room) {
            remoteParticipant->delegates().notify([remoteParticipant, self](ParticipantDelegate& delegate) {
                delegate.participantDidUnsubscribeTrack(remoteParticipant, self);
            });
            room->delegates().notify([room, remoteParticipant, self](RoomDelegate& delegate) {
                delegate.roomParticipantDidUnsubscribeTrack(*room, remoteParticipant, self);
            });
        }
    }
    co_return previous;
}

void RemoteTrackPublication::setMetadataMuted(bool muted)
{
    if (m_state.read([](const State& s) { return s.isMetadataMuted; }) == muted)
        return;
    auto participant = this->participant();
    auto room = participant ? participant->room() : nullptr;
    if (!room) {
        PARLANE_LOG_WARNING(
            kRemoteTrackPublicationLog, "No room: the publication's participant or its room is gone");
        return;
    }
    m_state.mutate([&](State& state) { state.isMetadataMuted = muted; });
    if (track())
        return;
    auto self = shared_from_this();
    participant->delegates().notify([participant, self, muted](ParticipantDelegate& delegate) {
        delegate.participantTrackPublicationDidUpdateIsMuted(participant, self, muted);
    });
    room->delegates().notify([room, participant, self, muted](RoomDelegate& delegate) {
        delegate.roomParticipantTrackPublicationDidUpdateIsMuted(*room, participant, self, muted);
    });
}

void RemoteTrackPublication::setSubscriptionAllowed(bool allowed)
{
    const bool changed = m_state.mutate([&](State& state) {
        if (state.isSubscriptionAllowed == allowed)
            return false;
        state.isSubscriptionAllowed = allowed;
        return true;
    });
    if (!changed)
        return;
    auto remoteParticipant = std::dynamic_pointer_cast<RemoteParticipant>(participant());
    auto room = remoteParticipant ? remoteParticipant->room() : nullptr;
    if (!room)
        return;
    auto self = std::static_pointer_cast<RemoteTrackPublication>(shared_from_this());
    remoteParticipant->delegates().notify([remoteParticipant, self, allowed](ParticipantDelegate& delegate) {
        delegate.participantTrackPublicationDidUpdateIsSubscriptionAllowed(remoteParticipant, self, allowed);
    });
    room->delegates().notify([room, remoteParticipant, self, allowed](RoomDelegate& delegate) {
        delegate.roomParticipantTrackPublicationDidUpdateIsSubscriptionAllowed(
            *room, remoteParticipant, self, allowed);
    });
}

QCoro::Task<void> RemoteTrackPublication::onAdaptiveStreamTimer()
{
    if (engineConnectionState() == ConnectionState::disconnected) {
        PARLANE_LOG_DEBUG(kRemoteTrackPublicationLog, "engine is disconnected");
        co_return;
    }
    auto track = this->track();
    std::vector<AdaptiveRendererInfo> renderers;
    std::vector<std::string> descriptions;
    if (track) {
        const auto adapters = track->_state.read(
            [](const Track::State& state) { return state.videoRendererAdapters.objectEnumerator(); });
        for (const auto& adapter : adapters) {
            auto view = adapter ? adapter->renderer() : nullptr;
            if (!view)
                continue;
            const QSizeF size = view->adaptiveStreamSize();
            const AdaptiveRendererInfo renderer { view->isAdaptiveStreamEnabled(), size.width(),
                size.height() };
            renderers.push_back(renderer);
            descriptions.push_back("videoRenderer" + std::to_string(descriptions.size())
                + "(adaptiveStreamIsEnabled: " + (renderer.isAdaptiveStreamEnabled ? "true" : "false")
                + ", adaptiveStreamSize: (" + std::to_string(renderer.width) + ", "
                + std::to_string(renderer.height) + "))");
        }
    }
    const bool enabled = containsOneOrMoreAdaptiveStreamEnabledRenderers(renderers);
    Dimensions wanted = Dimensions::zero;
    if (enabled) {
        if (auto size = largestSize(renderers))
            wanted = Dimensions(roundUpToInt32(size->first), roundUpToInt32(size->second));
    }
    const TrackSettings current = trackSettings();
    TrackSettings next = current;
    next.isEnabled = enabled;
    next.dimensions = wanted;
    if (next == current)
        co_return;
    m_state.mutate([&](State& state) { state.trackSettings = next; });

    if (current.isEnabled && !next.isEnabled) {
        std::string joined;
        for (const auto& text : descriptions)
            joined += (joined.empty() ? "" : ", ") + text;
        PARLANE_LOG_DEBUG(kRemoteTrackPublicationLog,
            "[adaptiveStream] disabling sid: " + sid().stringValue()
                + ", videoRenderersCount: " + std::to_string(renderers.size()) + ", " + joined);
    }

    if (track) {
        if (auto videoTrack = std::dynamic_pointer_cast<kovra::webrtc::VideoTrack>(track->mediaTrack())) {
            PARLANE_LOG_DEBUG(kRemoteTrackPublicationLog,
                std::string("VideoTrack.shouldReceive: ") + (enabled ? "true" : "false"));
            videoTrack->setShouldReceive(enabled);
        }
    }

    try {
        co_await send(next);
    } catch (...) {
        const auto error = std::current_exception();
        m_state.mutate([&](State& state) { state.trackSettings = current; });
        PARLANE_LOG_ERROR(kRemoteTrackPublicationLog,
            "[adaptiveStream] failed to send trackSettings, sid: " + sid().stringValue()
                + " error: " + errorText(error));
    }
}

} // namespace parlane
