// What the Room uses of its participants and their publications, in one place.
#include "parlane/core/room.h"
#include "parlane/core/room_private.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/publications/track_publication.h"
#include "parlane/track/local_audio_track.h"
#include "parlane/track/local_video_track.h"
#include "parlane/track/metrics/metrics_manager.h"
#include "parlane/track/track.h"

namespace parlane {
namespace room_detail {

LocalPtr makeLocalParticipant(const std::shared_ptr<Room>& room)
{
    return LocalParticipant::create(room);
}

RemotePtr makeRemoteParticipant(
    const std::shared_ptr<Room>& room, const zadivur::ParticipantInfo& info, ConnectionState connectionState)
{
    return RemoteParticipant::create(info, room, connectionState);
}

std::optional<ParticipantSid> sidOf(const ParticipantPtr& participant)
{
    return participant ? participant->sid() : std::nullopt;
}

std::optional<ParticipantIdentity> identityOf(const ParticipantPtr& participant)
{
    return participant ? participant->identity() : std::nullopt;
}

ParticipantPtr asParticipant(const LocalPtr& participant)
{
    return participant;
}

ParticipantPtr asParticipant(const RemotePtr& participant)
{
    return participant;
}

float audioLevelOf(const ParticipantPtr& participant)
{
    return participant ? participant->audioLevel() : 0.0f;
}

void applyLocalInfo(const LocalPtr& participant, const zadivur::ParticipantInfo& info,
    ConnectionState connectionState, const std::vector<zadivur::Codec>& enabledPublishCodecs)
{
    if (!participant)
        return;
    participant->set(info, connectionState);
    if (!enabledPublishCodecs.empty())
        participant->set(enabledPublishCodecs);
}

void applyRemoteInfo(
    const RemotePtr& participant, const zadivur::ParticipantInfo& info, ConnectionState connectionState)
{
    if (participant)
        participant->set(info, connectionState);
}

QCoro::Task<void> sendTrackSubscriptionPermissions(LocalPtr participant)
{
    if (participant)
        co_await participant->sendTrackSubscriptionPermissions();
}

QCoro::Task<void> republishAllTracks(LocalPtr participant)
{
    if (participant)
        co_await participant->republishAllTracks();
}

QCoro::Task<void> addSubscribedMediaTrack(RemotePtr participant,
    std::shared_ptr<kovra::webrtc::MediaStreamTrack> track,
    std::shared_ptr<kovra::webrtc::RtpReceiver> receiver, TrackSid trackSid)
{
    if (participant)
        co_await participant->addSubscribedMediaTrack(track, receiver, trackSid);
}

QCoro::Task<bool> detachRemoteTrack(std::vector<RemotePtr> participants, TrackSid trackSid)
{
    for (const auto& participant : participants) {
        if (!participant)
            continue;
        for (const auto& [sid, publication] : participant->trackPublications()) {
            if (publication && publication->sid() == trackSid) {
                co_await publication->set(nullptr);
                co_return true;
            }
        }
    }
    co_return false;
}

QCoro::Task<void> cleanUpParticipant(ParticipantPtr participant, bool notify)
{
    // The participant's own clean-up, step by step: unpublish all, announce a remote
    // member's departure to the room's delegates, reset its state. (Done here rather than
    // through Participant::cleanUp, whose notice is built inside a co_await expression that
    // this compiler releases twice.)
    if (!participant)
        co_return;
    // A remote member another road is already cleaning up is left to it.
    auto remote = std::dynamic_pointer_cast<RemoteParticipant>(participant);
    if (remote && !remote->claimDeparture())
        co_return;
    co_await participant->unpublishAll(notify);
    auto room = participant->room();
    if (remote && room) {
        std::function<void(RoomDelegate&)> announce = [room, remote](RoomDelegate& delegate) {
            delegate.roomParticipantDidDisconnect(*room, remote);
        };
        auto announced = notifyDelegatesAndWait(*room, std::move(announce));
        co_await announced;
    }
    participant->mutateState([](Participant::State& state) { state = Participant::State {}; });
}

QCoro::Task<void> notifyDelegatesAndWait(Room& room, std::function<void(RoomDelegate&)> action)
{
    // The delivery holds the only other reference to the barrier: it resumes the waiter when
    // the queued delivery has run and been released, or at once when nothing was queued.
    struct Barrier {
        explicit Barrier(Continuation<void> continuation)
            : continuation(std::move(continuation))
        {
        }
        ~Barrier() { continuation.resume(); }
        Continuation<void> continuation;
    };
    auto delivered = withContinuation<void>([&room, &action](Continuation<void> continuation) {
        auto barrier = std::make_shared<Barrier>(std::move(continuation));
        room.delegates().notify(
            [barrier, action = std::move(action)](RoomDelegate& delegate) { action(delegate); });
    });
    co_await delivered;
}

QCoro::Task<void> unpublishAllRemote(RemotePtr participant, bool notify)
{
    if (participant)
        co_await participant->unpublishAll(notify);
}

bool claimDeparture(const RemotePtr& participant)
{
    return participant && participant->claimDeparture();
}

void resetParticipantState(const RemotePtr& participant)
{
    if (!participant)
        return;
    participant->mutateState([](Participant::State& state) {
        const auto sid = state.sid;
        const auto identity = state.identity;
        state = Participant::State {};
        state.sid = sid;
        state.identity = identity;
    });
}

std::vector<zadivur::TrackPublishedResponse> publishedTracksInfo(const LocalPtr& participant)
{
    return participant ? participant->publishedTracksInfo() : std::vector<zadivur::TrackPublishedResponse> {};
}

std::vector<std::string> syncStateTrackSids(const std::vector<RemotePtr>& participants, bool autoSubscribe)
{
    std::vector<std::string> sids;
    for (const auto& participant : participants) {
        if (!participant)
            continue;
        for (const auto& publication : participant->remoteTrackPublications()) {
            const bool preferred = publication->stateCopy().isSubscribePreferred.value_or(true);
            if (preferred != autoSubscribe)
                sids.push_back(publication->sid().stringValue());
        }
    }
    return sids;
}

void cancelTrackTimers(const ParticipantPtr& participant)
{
    for (const auto& [sid, publication] : publicationsOf(participant)) {
        if (publication) {
            if (auto track = publication->track())
                track->cancelStatisticsTimer();
        }
    }
}

void resetRemoteTrackSettings(const RemotePtr& participant)
{
    if (!participant)
        return;
    for (const auto& publication : participant->remoteTrackPublications())
        publication->resetTrackSettings();
}

void notifyParticipantData(const RemotePtr& participant, const std::string& data, const std::string& topic,
    EncryptionType encryptionType)
{
    if (!participant)
        return;
    std::weak_ptr<RemoteParticipant> weak = participant;
    participant->delegates().notify([weak, data, topic, encryptionType](ParticipantDelegate& d) {
        if (auto alive = weak.lock())
            d.participantDidReceiveData(alive, data, topic, encryptionType);
    });
}

void updateSpeaking(const ParticipantPtr& participant, float audioLevel, bool isSpeaking)
{
    if (!participant)
        return;
    participant->mutateState([&](Participant::State& state) {
        state.audioLevel = audioLevel;
        if (isSpeaking && !state.isSpeaking)
            state.lastSpokeAt = Participant::Clock::now();
        state.isSpeaking = isSpeaking;
    });
}

void updateConnectionQuality(const ParticipantPtr& participant, ConnectionQuality quality)
{
    if (participant)
        participant->mutateState([&](Participant::State& state) { state.connectionQuality = quality; });
}

void updateRemoteMute(const LocalPtr& participant, const std::shared_ptr<SignalClient>& signalClient,
    const TrackSid& trackSid, bool muted)
{
    if (!participant)
        return;
    const auto publications = participant->trackPublications();
    auto found = publications.find(trackSid);
    auto publication = found == publications.end()
        ? nullptr
        : std::dynamic_pointer_cast<LocalTrackPublication>(found->second);
    if (!publication)
        return;
    if (!muted) {
        // A server may silence what this client sends but never turn it back on: a microphone,
        // camera or screen muted here stays muted until it is unmuted here. The server is told so.
        if (!publication->isMuted() || !signalClient)
            return;
        PARLANE_LOG_WARNING(kLogType,
            "The server asked to unmute track " + trackSid.stringValue()
                + "; it stays muted until it is unmuted here");
        startTask(
            [signalClient, trackSid](
                CancelToken) -> QCoro::Task<void> { co_await signalClient->sendMuteTrack(trackSid, true); },
            "Failed to tell the server a track stays muted, error: ");
        return;
    }
    startTask([publication](CancelToken) -> QCoro::Task<void> { co_await publication->mute(); },
        "Failed to update mute for publication, error: ");
}

void updateStreamState(const RemotePtr& participant, const TrackSid& trackSid, StreamState streamState)
{
    for (const auto& [sid, candidate] : publicationsOf(participant)) {
        if (sid == trackSid) {
            if (auto publication = std::dynamic_pointer_cast<RemoteTrackPublication>(candidate))
                publication->mutateState(
                    [&](TrackPublication::State& state) { state.streamState = streamState; });
            return;
        }
    }
}

void updateSubscriptionAllowed(const RemotePtr& participant, const TrackSid& trackSid, bool allowed)
{
    for (const auto& [sid, candidate] : publicationsOf(participant)) {
        if (sid == trackSid) {
            if (auto publication = std::dynamic_pointer_cast<RemoteTrackPublication>(candidate))
                publication->setSubscriptionAllowed(allowed);
            return;
        }
    }
}

void unpublishLocalTrack(const LocalPtr& participant, const TrackSid& trackSid)
{
    std::shared_ptr<TrackPublication> publication;
    for (const auto& [sid, candidate] : publicationsOf(participant)) {
        if (sid == trackSid)
            publication = candidate;
    }
    if (!publication) {
        PARLANE_LOG_WARNING(kLogType, "track publication not found");
        return;
    }
    const std::string sid = trackSid.stringValue();
    startTask(
        [participant, publication, sid](CancelToken) -> QCoro::Task<void> {
            try {
                co_await participant->unpublish(publication, true);
                PARLANE_LOG_DEBUG(kLogType, "Unpublished track(" + sid);
            } catch (...) {
                PARLANE_LOG_WARNING(kLogType,
                    "Failed to unpublish track(" + sid + ", error: " + errorText(std::current_exception()));
            }
        },
        "Task error: ");
}

bool notifyRemoteDidSubscribe(
    const std::shared_ptr<Room>& room, const LocalPtr& participant, const TrackSid& trackSid)
{
    std::shared_ptr<LocalTrackPublication> publication;
    for (const auto& [sid, candidate] : publicationsOf(participant)) {
        if (sid == trackSid)
            publication = std::dynamic_pointer_cast<LocalTrackPublication>(candidate);
    }
    if (publication) {
        room->delegates().notify([room, participant, publication](RoomDelegate& d) {
            d.roomLocalParticipantRemoteDidSubscribeTrack(*room, participant, publication);
        });
        participant->delegates().notify([participant, publication](ParticipantDelegate& d) {
            d.localParticipantRemoteDidSubscribeTrack(participant, publication);
        });
        return true;
    }
    PARLANE_LOG_DEBUG(kLogType, "Could not find local track publication for subscribed event");
    return false;
}

void setSubscribedQualities(const LocalPtr& participant,
    const std::vector<zadivur::SubscribedQuality>& qualities, const TrackSid& trackSid)
{
    if (participant)
        participant->_set(qualities, trackSid);
}

QCoro::Task<void> applySubscribedCodecs(
    LocalPtr participant, TrackSid trackSid, std::vector<zadivur::SubscribedCodec> codecs)
{
    std::shared_ptr<TrackPublication> publication;
    for (const auto& [sid, candidate] : publicationsOf(participant)) {
        if (sid == trackSid)
            publication = candidate;
    }
    if (!publication) {
        PARLANE_LOG_WARNING(kLogType, "Received subscribed quality update for an unknown track");
        co_return;
    }
    auto videoTrack = std::dynamic_pointer_cast<LocalVideoTrack>(publication->track());
    if (!videoTrack)
        co_return;
    std::vector<zadivur::SubscribedCodec> missing;
    try {
        missing = videoTrack->_setSubscribedCodecs(codecs);
    } catch (...) {
        missing.clear();
    }
    if (missing.empty())
        co_return;
    std::string printed;
    for (const auto& codec : missing)
        printed += (printed.empty() ? "" : ", ") + codec.ShortDebugString();
    PARLANE_LOG_DEBUG(kLogType, "Missing codecs: [" + printed + "]");
    for (const auto& codec : missing) {
        PARLANE_LOG_DEBUG(kLogType, "Publishing additional codec: " + codec.ShortDebugString());
        try {
            co_await participant->publish(codec, publication);
        } catch (...) {
            PARLANE_LOG_ERROR(kLogType,
                "Failed publishing additional codec: " + codec.codec()
                    + ", error: " + errorText(std::current_exception()));
        }
    }
}

QCoro::Task<std::shared_ptr<Track>> startMicrophoneTrack(AudioCaptureOptions options, bool reportStatistics)
{
    std::shared_ptr<Track> track = LocalAudioTrack::createTrack("microphone", options, reportStatistics);
    co_await track->start();
    co_return track;
}

QCoro::Task<void> stopTrack(std::shared_ptr<Track> track)
{
    if (track)
        co_await track->stop();
}

QCoro::Task<std::shared_ptr<Track>> readyTrack(std::shared_ptr<Track> track)
{
    co_return track;
}

QCoro::Task<void> publishMicrophone(
    LocalPtr participant, std::shared_ptr<Track> track, AudioPublishOptions options)
{
    if (participant && track)
        co_await participant->_publish(track, AnyTrackPublishOptions(options));
}

std::vector<std::pair<TrackSid, std::shared_ptr<TrackPublication>>> publicationsOf(
    const ParticipantPtr& participant)
{
    std::vector<std::pair<TrackSid, std::shared_ptr<TrackPublication>>> result;
    if (!participant)
        return result;
    for (const auto& [sid, publication] : participant->trackPublications())
        result.emplace_back(sid, publication);
    return result;
}

void notifyParticipantTranscription(const ParticipantPtr& participant,
    const std::shared_ptr<TrackPublication>& publication, const std::vector<TranscriptionSegment>& segments)
{
    if (!participant)
        return;
    participant->delegates().notify([participant, publication, segments](ParticipantDelegate& d) {
        d.participantTrackPublicationDidReceiveTranscriptionSegments(participant, publication, segments);
    });
}
} // namespace room_detail

void Room::registerMetricsManager()
{
    // On the main loop (the manager's thread): make the manager and let it hear the room's
    // events, so that it reports the metrics of published and subscribed tracks.
    std::weak_ptr<Room> weak = weak_from_this();
    Executor::main().post([weak] {
        if (auto room = weak.lock())
            room->metricsManager()->registerRoom(*room);
    });
}

std::shared_ptr<MetricsManager> Room::metricsManager()
{
    std::lock_guard lock(m_lazyLock);
    if (!m_metricsManager)
        m_metricsManager = std::make_shared<MetricsManager>();
    return m_metricsManager;
}

void Room::setMetricsManager(std::shared_ptr<MetricsManager> manager)
{
    std::lock_guard lock(m_lazyLock);
    m_metricsManager = std::move(manager);
}

std::unordered_map<ParticipantIdentity, std::shared_ptr<Participant>> Room::agentParticipants() const
{
    // An avatar worker is of kind agent too; it publishes on the agent's behalf and is not one.
    auto agents = allParticipants();
    std::erase_if(agents, [](const auto& entry) {
        const auto attributes = entry.second->agentAttributes();
        return !entry.second->isAgent() || (attributes && attributes->plPublishOnBehalf);
    });
    return agents;
}

std::shared_ptr<Participant> Room::agentParticipant() const
{
    const auto agents = agentParticipants();
    return agents.empty() ? nullptr : agents.begin()->second;
}

} // namespace parlane
