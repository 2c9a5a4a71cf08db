#include "parlane/publications/track_publication.h"

#include "parlane/core/room.h"
#include "parlane/core/signal_client.h"
#include "parlane/participant/participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/support/logger.h"
#include "parlane/support/task_helpers.h"
#include "parlane/types/hashing.h"

#include <limits>
#include <typeinfo>

namespace parlane {

namespace {
constexpr const char* kTrackPublicationLog = "TrackPublication";

bool sameTrack(const std::shared_ptr<Track>& a, const std::shared_ptr<Track>& b)
{
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    return a->isEqual(*b);
}

std::string trackText(const std::shared_ptr<Track>& track)
{
    return track ? track->id() : std::string("none");
}

// Server sizes above the signed range are clamped rather than wrapped to negative sizes.
std::int32_t toSigned(std::uint32_t value)
{
    return value > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
        ? std::numeric_limits<std::int32_t>::max()
        : static_cast<std::int32_t>(value);
}

std::optional<Dimensions> dimensionsOf(const zadivur::TrackInfo& info)
{
    if (info.type() != zadivur::VIDEO)
        return std::nullopt;
    return Dimensions(toSigned(info.width()), toSigned(info.height()));
}
} // namespace

Track::Kind toParlaneKind(zadivur::TrackType type)
{
    switch (type) {
    case zadivur::AUDIO:
        return Track::Kind::audio;
    case zadivur::VIDEO:
        return Track::Kind::video;
    default:
        return Track::Kind::none;
    }
}

Track::Source toParlaneSource(zadivur::TrackSource source)
{
    switch (source) {
    case zadivur::CAMERA:
        return Track::Source::camera;
    case zadivur::MICROPHONE:
        return Track::Source::microphone;
    case zadivur::SCREEN_SHARE:
        return Track::Source::screenShareVideo;
    case zadivur::SCREEN_SHARE_AUDIO:
        return Track::Source::screenShareAudio;
    default:
        return Track::Source::unknown;
    }
}

zadivur::TrackType toPBType(Track::Kind kind)
{
    return kind == Track::Kind::audio ? zadivur::AUDIO
        : kind == Track::Kind::video  ? zadivur::VIDEO
                                      : zadivur::DATA;
}

zadivur::TrackSource toPBType(Track::Source source)
{
    switch (source) {
    case Track::Source::camera:
        return zadivur::CAMERA;
    case Track::Source::microphone:
        return zadivur::MICROPHONE;
    case Track::Source::screenShareVideo:
        return zadivur::SCREEN_SHARE;
    case Track::Source::screenShareAudio:
        return zadivur::SCREEN_SHARE_AUDIO;
    default:
        return zadivur::UNKNOWN;
    }
}

// The simulcast flag is deprecated in the protocol; servers still send it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

TrackPublication::State makePublicationState(const zadivur::TrackInfo& info)
{
    std::set<zadivur::AudioTrackFeature> features;
    for (int feature : info.audio_features())
        features.insert(static_cast<zadivur::AudioTrackFeature>(feature));
    return TrackPublication::State {
        .sid = TrackSid(info.sid()),
        .kind = toParlaneKind(info.type()),
        .source = toParlaneSource(info.source()),
        .track = nullptr,
        .name = info.name(),
        .mimeType = info.mime_type(),
        .isSimulcasted = info.simulcast(),
        .dimensions = dimensionsOf(info),
        .isSubscriptionAllowed = true,
        .streamState = StreamState::paused,
        .trackSettings = TrackSettings(false),
        .isSendingTrackSettings = false,
        .isSubscribePreferred = std::nullopt,
        .isMetadataMuted = info.muted(),
        .encryptionType = toParlaneType(info.encryption()),
        .latestInfo = info,
        .audioTrackFeatures = features,
    };
}

#pragma GCC diagnostic pop

bool TrackPublication::State::operator==(const State& other) const
{
    const bool sameInfo = latestInfo.has_value() == other.latestInfo.has_value()
        && (!latestInfo || latestInfo->SerializeAsString() == other.latestInfo->SerializeAsString());
    return sid == other.sid && kind == other.kind && source == other.source && sameTrack(track, other.track)
        && name == other.name && mimeType == other.mimeType && isSimulcasted == other.isSimulcasted
        && dimensions == other.dimensions && isSubscriptionAllowed == other.isSubscriptionAllowed
        && streamState == other.streamState && trackSettings == other.trackSettings
        && isSendingTrackSettings == other.isSendingTrackSettings
        && isSubscribePreferred == other.isSubscribePreferred && isMetadataMuted == other.isMetadataMuted
        && encryptionType == other.encryptionType && sameInfo
        && audioTrackFeatures == other.audioTrackFeatures;
}

std::size_t TrackPublication::State::hash() const
{
    Hasher hasher;
    hasher.combine(sid.stringValue()).combine(static_cast<int>(kind)).combine(static_cast<int>(source));
    hasher.combine(track && track->mediaTrack() ? track->mediaTrack()->trackId() : std::string());
    hasher.combine(name).combine(mimeType).combine(isSimulcasted);
    hasher.combine(dimensions.has_value());
    if (dimensions)
        hasher.combine(dimensions->width).combine(dimensions->height);
    hasher.combine(isSubscriptionAllowed)
        .combine(static_cast<int>(streamState))
        .combine(trackSettings.hash());
    hasher.combine(isSendingTrackSettings).combine(isSubscribePreferred).combine(isMetadataMuted);
    hasher.combine(static_cast<int>(encryptionType));
    hasher.combine(latestInfo ? latestInfo->SerializeAsString() : std::string());
    hasher.combine(audioTrackFeatures.has_value());
    if (audioTrackFeatures) {
        for (auto feature : *audioTrackFeatures)
            hasher.combine(static_cast<int>(feature));
    }
    return hasher.finalize();
}

TrackPublication::TrackPublication(const zadivur::TrackInfo& info, std::weak_ptr<Participant> participant)
    : m_state(makePublicationState(info))
    , m_participant(std::move(participant))
{
}

TrackPublication::~TrackPublication() = default;

void TrackPublication::installStateHandler()
{
    std::weak_ptr<TrackPublication> weak = weak_from_this();
    m_state.setOnDidMutate([weak](const State& newState, const State& oldState) {
        if (auto self = weak.lock())
            self->onStateChanged(newState, oldState);
    });
}

void TrackPublication::onStateChanged(const State& newState, const State& oldState)
{
    if (newState.streamState != oldState.streamState) {
        auto remoteParticipant = std::dynamic_pointer_cast<RemoteParticipant>(m_participant.lock());
        auto room = remoteParticipant ? remoteParticipant->room() : nullptr;
        auto remotePublication = std::dynamic_pointer_cast<RemoteTrackPublication>(shared_from_this());
        if (room && remotePublication) {
            const StreamState streamState = newState.streamState;
            remoteParticipant->delegates().notify(
                [remoteParticipant, remotePublication, streamState](ParticipantDelegate& delegate) {
                    delegate.participantTrackPublicationDidUpdateStreamState(
                        remoteParticipant, remotePublication, streamState);
                });
            room->delegates().notify(
                [room, remoteParticipant, remotePublication, streamState](RoomDelegate& delegate) {
                    delegate.roomParticipantTrackPublicationDidUpdateStreamState(
                        *room, remoteParticipant, remotePublication, streamState);
                });
        }
    }
    notifyObjectWillChange();
}

void TrackPublication::notifyObjectWillChange()
{
    m_objectWillChange.send();
    if (auto participant = m_participant.lock()) {
        participant->objectWillChange().send();
        if (auto room = participant->room())
            room->sendObjectWillChange();
    }
}

TrackSid TrackPublication::sid() const
{
    return m_state.read([](const State& s) { return s.sid; });
}
Track::Kind TrackPublication::kind() const
{
    return m_state.read([](const State& s) { return s.kind; });
}
Track::Source TrackPublication::source() const
{
    return m_state.read([](const State& s) { return s.source; });
}
std::string TrackPublication::name() const
{
    return m_state.read([](const State& s) { return s.name; });
}
std::shared_ptr<Track> TrackPublication::track() const
{
    return m_state.read([](const State& s) { return s.track; });
}

bool TrackPublication::isMuted() const
{
    auto current = track();
    return current ? current->isMuted() : false;
}

StreamState TrackPublication::streamState() const
{
    return m_state.read([](const State& s) { return s.streamState; });
}
std::optional<Dimensions> TrackPublication::dimensions() const
{
    return m_state.read([](const State& s) { return s.dimensions; });
}
bool TrackPublication::isSimulcasted() const
{
    return m_state.read([](const State& s) { return s.isSimulcasted; });
}
std::string TrackPublication::mimeType() const
{
    return m_state.read([](const State& s) { return s.mimeType; });
}
bool TrackPublication::isSubscribed() const
{
    return track() != nullptr;
}
EncryptionType TrackPublication::encryptionType() const
{
    return m_state.read([](const State& s) { return s.encryptionType; });
}
std::optional<zadivur::TrackInfo> TrackPublication::latestInfo() const
{
    return m_state.read([](const State& s) { return s.latestInfo; });
}
std::optional<std::set<zadivur::AudioTrackFeature>> TrackPublication::audioTrackFeatures() const
{
    return m_state.read([](const State& s) { return s.audioTrackFeatures; });
}

std::shared_ptr<Participant> TrackPublication::requireParticipant() const
{
    auto participant = m_participant.lock();
    if (!participant) {
        PARLANE_LOG_ERROR(kTrackPublicationLog, "The publication has no participant");
        throw ParlaneError(ParlaneErrorType::invalidState, "The publication has no participant");
    }
    return participant;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void TrackPublication::updateFromInfo(const zadivur::TrackInfo& info)
{
    m_state.mutate([&](State& state) {
        state.name = info.name();
        state.isSimulcasted = info.simulcast();
        state.mimeType = info.mime_type();
        state.dimensions = dimensionsOf(info);
        state.latestInfo = info;
    });
}
#pragma GCC diagnostic pop

QCoro::Task<std::shared_ptr<Track>> TrackPublication::set(std::shared_ptr<Track> track)
{
    return setTrackBase(std::move(track));
}

QCoro::Task<std::shared_ptr<Track>> TrackPublication::setTrackBase(std::shared_ptr<Track> track)
{
    auto previous = this->track();
    if (sameTrack(previous, track))
        co_return previous;
    PARLANE_LOG_DEBUG(kTrackPublicationLog, trackText(previous) + " -> " + trackText(track));
    auto self = shared_from_this();
    std::shared_ptr<TrackDelegate> asDelegate(self, static_cast<TrackDelegate*>(this));
    if (previous)
        previous->remove(asDelegate);
    if (track)
        track->add(asDelegate);
    m_state.mutate([&](State& state) { state.track = track; });
    co_return previous;
}

void TrackPublication::trackDidUpdateIsMuted(Track& /*track*/, bool isMuted, bool shouldSendSignal)
{
    PARLANE_LOG_DEBUG(kTrackPublicationLog,
        std::string("isMuted: ") + (isMuted ? "true" : "false")
            + " shouldSendSignal: " + (shouldSendSignal ? "true" : "false"));
    std::weak_ptr<TrackPublication> weak = weak_from_this();
    detachedDiscarding([weak, isMuted, shouldSendSignal](CancelToken) -> QCoro::Task<void> {
        auto self = weak.lock();
        if (!self)
            co_return;
        auto participant = self->requireParticipant();
        auto room = participant->requireRoom();
        if (shouldSendSignal)
            co_await room->signalClient()->sendMuteTrack(self->sid(), isMuted);
        participant->delegates().notify([participant, self, isMuted](ParticipantDelegate& delegate) {
            delegate.participantTrackPublicationDidUpdateIsMuted(participant, self, isMuted);
        });
        // The change's own value, not the state now: a later toggle may have landed while the
        // signal was sent, and its own notice follows.
        room->delegates().notify([room, participant, self, isMuted](RoomDelegate& delegate) {
            delegate.roomParticipantTrackPublicationDidUpdateIsMuted(*room, participant, self, isMuted);
        });
        self->m_objectWillChange.send();
    });
}

void TrackPublication::trackDidMutateState(
    Track& track, const Track::State& newState, const Track::State& oldState)
{
    if (newState.isMuted == oldState.isMuted)
        return;
    PARLANE_LOG_DEBUG(kTrackPublicationLog,
        std::string("Track didMutateState newState: isMuted ") + (newState.isMuted ? "true" : "false")
            + ", oldState: isMuted " + (oldState.isMuted ? "true" : "false")
            + ", kind: " + std::to_string(static_cast<int>(track.kind())));
    notifyObjectWillChange();
}

bool TrackPublication::isEqual(const TrackPublication* other) const
{
    if (!other)
        return false;
    if (typeid(*this) != typeid(*other))
        return false;
    if (other == this)
        return true;
    return m_state.copy() == other->m_state.copy();
}

std::size_t TrackPublication::hash() const
{
    return m_state.copy().hash();
}

} // namespace parlane
