// What the Room does with what its signal client and transports report: the join
// response, server updates, track and negotiation updates, and peer-connection events.
#include "parlane/core/region_manager.h"
#include "parlane/core/room.h"
#include "parlane/core/room_private.h"
#include "parlane/core/sdp_munging.h"
#include "parlane/e2ee/e2ee_manager.h"
#include "parlane/participant/local_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/support/async_timer.h"
#include "parlane/support/stream_id.h"
#include "webrtc/media_stream_track.h"
#include "webrtc/peer_connection.h"

#include <algorithm>

namespace parlane {

using namespace room_detail;

namespace {

std::string actionName(zadivur::LeaveRequest::Action action)
{
    return zadivur::LeaveRequest::Action_Name(action);
}

} // namespace

// ---- Join and reconnect responses ----

void Room::didReceiveConnectResponse(SignalClient&, const SignalConnectResponse& response)
{
    if (!response.isJoin())
        return;
    auto self = shared_from_this();
    const auto& join = std::get<zadivur::JoinResponse>(response.response);
    PARLANE_LOG_INFO(kLogType, join.server_info().ShortDebugString());
    if (const auto manager = e2eeManager(); manager && !join.sif_trailer().empty())
        manager->keyProvider()->setSifTrailer(join.sif_trailer());
    auto local = localParticipant();
    const std::vector<zadivur::Codec> codecs(
        join.enabled_publish_codecs().begin(), join.enabled_publish_codecs().end());
    m_state.mutate([&](State& state) {
        state.apply(join.room());
        state.serverInfo = join.server_info();
        applyLocalInfo(local, join.participant(), state.connectionState, codecs);
        for (const auto& info : join.other_participants())
            state.updateRemoteParticipant(info, self);
    });
}

// ---- Server updates ----

void Room::didUpdateConnectionState(SignalClient&, ConnectionState newState, ConnectionState oldState,
    const std::optional<ParlaneError>& disconnectError)
{
    if (newState == oldState || newState != ConnectionState::disconnected || !disconnectError
        || disconnectError->type() == ParlaneErrorType::cancelled
        || m_state.get(&State::connectionState) != ConnectionState::connected || m_impl->plainCleanUps > 0)
        return;
    auto self = shared_from_this();
    startTask([self](CancelToken) { return self->startReconnect(StartReconnectReason::websocket); },
        "Failed calling startReconnect, error: ");
}

void Room::didReceiveLeave(SignalClient&, zadivur::LeaveRequest::Action action,
    zadivur::DisconnectReason reason, const std::optional<zadivur::RegionSettings>& regions)
{
    PARLANE_LOG_DEBUG(
        kLogType, "action: " + actionName(action) + ", reason: " + zadivur::DisconnectReason_Name(reason));
    auto self = shared_from_this();
    // The regions a leaving server names are the ones the reconnect that follows fails over to.
    if (regions) {
        if (const auto provided = m_state.get(&State::providedUrl))
            if (const auto manager = regionManager(*provided))
                manager->updateFromServerReportedRegions(*regions);
    }
    const auto error = std::make_exception_ptr(ParlaneError::from(reason));
    switch (action) {
    case zadivur::LeaveRequest::DISCONNECT:
        startTask([self, error](CancelToken) { return self->cleanUp(error, false); }, "Task error: ");
        return;
    case zadivur::LeaveRequest::RECONNECT:
        m_state.mutate([](State& state) { state.nextReconnectMode = ReconnectMode::full; });
        [[fallthrough]];
    case zadivur::LeaveRequest::RESUME:
        startTask(
            [self, error](CancelToken) { return self->m_signalClient->cleanUp(error); }, "Task error: ");
        return;
    default:
        PARLANE_LOG_WARNING(kLogType, "Unknown leave action: " + std::to_string(action) + ", ignoring");
    }
}

void Room::didReceiveRoomMoved(SignalClient&, const zadivur::RoomMovedResponse& moved)
{
    auto self = shared_from_this();
    PARLANE_LOG_DEBUG(
        kLogType, "didReceiveRoomMoved to room: " + (moved.has_room() ? moved.room().name() : "unknown"));
    if (!moved.token().empty())
        m_state.mutate([&](State& state) { state.token = moved.token(); });
    if (moved.has_room())
        m_state.mutate([&](State& state) { state.apply(moved.room()); });
    auto run = [self, moved](CancelToken) -> QCoro::Task<void> {
        std::vector<ParticipantIdentity> identities;
        for (const auto& [identity, participant] : self->m_state.get(&State::remoteParticipants))
            identities.push_back(identity);
        for (const auto& identity : identities) {
            try {
                co_await self->_onParticipantDidDisconnect(identity);
            } catch (...) {
                PARLANE_LOG_ERROR(kLogType,
                    "Failed to disconnect participant " + identity.stringValue()
                        + " with error: " + errorText(std::current_exception()));
            }
        }
        if (moved.has_room()) {
            const std::string name = moved.room().name();
            self->m_delegates.notify(
                [self, name](RoomDelegate& d) { d.roomDidMoveToRoomNamed(*self, name); });
        }
        auto local = self->localParticipant();
        if (moved.has_participant()) {
            applyLocalInfo(
                local, moved.participant(), self->connectionState(), std::vector<zadivur::Codec>());
        }
        PARLANE_LOG_DEBUG(kLogType, "Re-publishing local tracks after room move...");
        std::weak_ptr<Room> weak = self;
        startTask(
            [weak](CancelToken) -> QCoro::Task<void> {
                auto room = weak.lock();
                if (!room)
                    co_return;
                auto local = room->localParticipant();
                co_await republishAllTracks(local);
                PARLANE_LOG_DEBUG(kLogType, "Successfully re-published local tracks after room move");
            },
            "Failed to re-publish local tracks after room move, error: ");
        std::vector<std::shared_ptr<RemoteParticipant>> added;
        for (const auto& info : moved.other_participants())
            added.push_back(self->m_state.mutate(
                [&](State& state) { return state.updateRemoteParticipant(info, self); }));
        for (const auto& participant : added)
            self->m_delegates.notify(
                [self, participant](RoomDelegate& d) { d.roomParticipantDidConnect(*self, participant); });
    };
    startTask(std::move(run), "Task error: ");
}

void Room::didUpdateRoom(SignalClient&, const zadivur::Room& room)
{
    m_state.mutate([&](State& state) { state.apply(room); });
}

void Room::didUpdateSpeakers(SignalClient&, const std::vector<zadivur::SpeakerInfo>& speakers)
{
    auto self = shared_from_this();
    auto local = localParticipant();
    auto sorted = m_state.mutate([&](State& state) {
        std::vector<std::pair<ParticipantSid, std::shared_ptr<Participant>>> active;
        for (const auto& participant : state.activeSpeakers) {
            if (auto sid = sidOf(participant))
                active.emplace_back(*sid, participant);
        }
        const auto localSid = sidOf(asParticipant(local));
        for (const auto& speaker : speakers) {
            const ParticipantSid sid(speaker.sid());
            std::shared_ptr<Participant> participant;
            if (localSid && *localSid == sid)
                participant = asParticipant(local);
            else if (auto remote = state.remoteParticipant(sid))
                participant = asParticipant(remote);
            if (!participant)
                continue;
            updateSpeaking(participant, speaker.level(), speaker.active());
            auto found = std::find_if(
                active.begin(), active.end(), [&](const auto& entry) { return entry.first == sid; });
            if (speaker.active()) {
                if (found != active.end())
                    found->second = participant;
                else
                    active.emplace_back(sid, participant);
            } else if (found != active.end()) {
                active.erase(found);
            }
        }
        std::vector<std::pair<float, std::shared_ptr<Participant>>> levels;
        for (const auto& [sid, participant] : active)
            levels.emplace_back(audioLevelOf(participant), participant);
        std::stable_sort(
            levels.begin(), levels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::shared_ptr<Participant>> result;
        for (const auto& [level, participant] : levels)
            result.push_back(participant);
        state.activeSpeakers = result;
        return result;
    });
    if (m_state.get(&State::connectionState) == ConnectionState::connected)
        m_delegates.notify(
            [self, sorted](RoomDelegate& d) { d.roomDidUpdateSpeakingParticipants(*self, sorted); });
}

void Room::didUpdateConnectionQuality(
    SignalClient&, const std::vector<zadivur::ConnectionQualityInfo>& entries)
{
    auto local = localParticipant();
    const auto localSid = sidOf(asParticipant(local));
    for (const auto& entry : entries) {
        const ParticipantSid sid(entry.participant_sid());
        const auto quality = toParlaneType(entry.quality());
        if (localSid && *localSid == sid) {
            updateConnectionQuality(asParticipant(local), quality);
        } else if (auto remote = m_state.copy().remoteParticipant(sid)) {
            updateConnectionQuality(asParticipant(remote), quality);
        }
    }
}

void Room::didUpdateParticipants(SignalClient&, const std::vector<zadivur::ParticipantInfo>& infos)
{
    auto self = shared_from_this();
    std::string printed;
    for (const auto& info : infos)
        printed += (printed.empty() ? "" : ", ") + info.ShortDebugString();
    PARLANE_LOG_DEBUG(kLogType, "participants: [" + printed + "]");
    auto local = localParticipant();
    const auto localIdentity = identityOf(asParticipant(local));
    std::vector<ParticipantIdentity> left;
    std::vector<std::shared_ptr<RemoteParticipant>> added;
    m_state.mutate([&](State& state) {
        for (const auto& info : infos) {
            const ParticipantIdentity identity(info.identity());
            if (localIdentity && *localIdentity == identity) {
                applyLocalInfo(local, info, state.connectionState, {});
                continue;
            }
            if (info.state() == zadivur::ParticipantInfo::DISCONNECTED) {
                left.push_back(identity);
                continue;
            }
            if (auto found = state.remoteParticipants.find(identity);
                found != state.remoteParticipants.end()) {
                applyRemoteInfo(found->second, info, state.connectionState);
            } else {
                added.push_back(state.updateRemoteParticipant(info, self));
            }
        }
    });
    auto run = [self, left, added](CancelToken) -> QCoro::Task<void> {
        std::vector<TaskHandle<void>> removals;
        for (const auto& identity : left) {
            removals.push_back(spawn(
                [self, identity](CancelToken) -> QCoro::Task<void> {
                    try {
                        co_await self->_onParticipantDidDisconnect(identity);
                    } catch (...) {
                        PARLANE_LOG_ERROR(kLogType,
                            "Failed to process participant disconnection, error: "
                                + errorText(std::current_exception()));
                    }
                },
                CancelToken::create(), Executor::main()));
        }
        for (const auto& removal : removals)
            co_await removal.join();
        for (const auto& participant : added)
            if (const auto identity = identityOf(asParticipant(participant)))
                self->m_incomingStreams->senderArrived(*identity);
        if (self->connectionState() != ConnectionState::connected)
            co_return;
        for (const auto& participant : added)
            self->m_delegates.notify(
                [self, participant](RoomDelegate& d) { d.roomParticipantDidConnect(*self, participant); });
    };
    startTask(std::move(run), "Task error: ");
}

void Room::didUpdateToken(SignalClient&, const std::string& token)
{
    m_state.mutate([&](State& state) { state.token = token; });
}

// ---- Track and negotiation updates ----

void Room::didUpdateSubscribedCodecs(SignalClient&, const std::vector<zadivur::SubscribedCodec>& codecs,
    const std::vector<zadivur::SubscribedQuality>& qualities, const std::string& trackSid)
{
    if (!m_state.get(&State::roomOptions).dynacast)
        return;
    std::string text = "[Publish/Backup] Qualities: ";
    for (std::size_t i = 0; i < qualities.size(); ++i) {
        text += (i ? ", " : "") + std::string("SubscribedQuality(quality: ")
            + zadivur::VideoQuality_Name(qualities[i].quality())
            + ", enabled: " + boolText(qualities[i].enabled()) + ")";
    }
    text += ", Codecs: ";
    for (std::size_t i = 0; i < codecs.size(); ++i)
        text += (i ? ", " : "") + codecs[i].ShortDebugString();
    PARLANE_LOG_DEBUG(kLogType, text);
    auto local = localParticipant();
    if (codecs.empty()) {
        setSubscribedQualities(local, qualities, TrackSid(trackSid));
        return;
    }
    startTask([local, trackSid, codecs](
                  CancelToken) { return applySubscribedCodecs(local, TrackSid(trackSid), codecs); },
        "Task error: ");
}

void Room::didUpdateRemoteMute(SignalClient&, const TrackSid& trackSid, bool muted)
{
    PARLANE_LOG_DEBUG(kLogType, "trackSid: " + trackSid.stringValue() + " isMuted: " + boolText(muted));
    updateRemoteMute(localParticipant(), m_signalClient, trackSid, muted);
}

void Room::didUpdateSubscriptionPermission(SignalClient&, const zadivur::SubscriptionPermissionUpdate& update)
{
    PARLANE_LOG_DEBUG(kLogType, "did update subscriptionPermission: " + update.ShortDebugString());
    if (auto remote = m_state.copy().remoteParticipant(ParticipantSid(update.participant_sid())))
        updateSubscriptionAllowed(remote, TrackSid(update.track_sid()), update.allowed());
}

void Room::didUpdateTrackStreamStates(SignalClient&, const std::vector<zadivur::StreamStateInfo>& states)
{
    std::string text;
    for (const auto& entry : states) {
        text += (text.empty() ? "" : ", ") + std::string("(") + entry.track_sid() + ": "
            + zadivur::StreamState_Name(entry.state()) + ")";
    }
    PARLANE_LOG_DEBUG(kLogType, "did update trackStates: " + text);
    const auto state = m_state.copy();
    for (const auto& entry : states) {
        if (auto remote = state.remoteParticipant(ParticipantSid(entry.participant_sid()))) {
            updateStreamState(remote, TrackSid(entry.track_sid()),
                entry.state() == zadivur::ACTIVE ? StreamState::active : StreamState::paused);
        }
    }
}

void Room::didUnpublishLocalTrack(SignalClient&, const zadivur::TrackUnpublishedResponse& response)
{
    PARLANE_LOG_DEBUG(kLogType, "");
    unpublishLocalTrack(localParticipant(), TrackSid(response.track_sid()));
}

void Room::didSubscribeTrack(SignalClient&, const TrackSid& trackSid)
{
    const auto self = shared_from_this();
    const auto local = localParticipant();
    if (notifyRemoteDidSubscribe(self, local, trackSid) || !local)
        return;
    std::shared_ptr<EarlySubscriptions> early;
    {
        std::lock_guard guard(m_impl->earlyLock);
        if (!m_impl->earlySubscriptions)
            m_impl->earlySubscriptions = std::make_shared<EarlySubscriptions>(self);
        early = m_impl->earlySubscriptions;
    }
    early->keep(trackSid);
    local->delegates().add(early); // once per participant
}

EarlySubscriptions::EarlySubscriptions(std::weak_ptr<Room> room)
    : room_(std::move(room))
{
}

void EarlySubscriptions::keep(const TrackSid& trackSid)
{
    std::lock_guard guard(lock_);
    if (std::find(sids_.begin(), sids_.end(), trackSid) == sids_.end())
        sids_.push_back(trackSid);
    while (sids_.size() > kept)
        sids_.pop_front();
}

void EarlySubscriptions::clear()
{
    std::lock_guard guard(lock_);
    sids_.clear();
}

void EarlySubscriptions::localParticipantDidPublishTrack(const std::shared_ptr<LocalParticipant>& participant,
    const std::shared_ptr<LocalTrackPublication>& publication)
{
    {
        std::lock_guard guard(lock_);
        const auto found = std::find(sids_.begin(), sids_.end(), publication->sid());
        if (found == sids_.end())
            return;
        sids_.erase(found);
    }
    if (const auto room = room_.lock())
        notifyRemoteDidSubscribe(room, participant, publication->sid());
}

void Room::didReceiveIceCandidate(SignalClient&, const IceCandidate& candidate, zadivur::SignalTarget target)
{
    const auto mode = m_state.get(&State::transport);
    if (!mode) {
        PARLANE_LOG_ERROR(
            kLogType, "Failed to add ice candidate, no transport for target: " + describe(target));
        return;
    }
    const auto transport = mode->kind() == TransportMode::Kind::publisherOnly || target != zadivur::SUBSCRIBER
        ? publisherOf(*mode)
        : receiverOf(*mode);
    auto self = shared_from_this();
    startTask([self, transport, candidate](CancelToken) { return transport->add(candidate); },
        "Failed to add ice candidate for target: " + describe(target) + ", error: ");
}

void Room::didReceiveAnswer(
    SignalClient&, const kovra::webrtc::SessionDescription& answer, std::uint32_t offerId)
{
    PARLANE_LOG_DEBUG(kLogType, "Received answer for offerId: " + std::to_string(offerId));
    const auto parsed = parseSDPMaxMessageSize(answer.sdp());
    const std::uint64_t size = parsed && *parsed < 64'000 ? *parsed : 64'000;
    publisherDataChannel()->setMaxMessageSize(size);
    PARLANE_LOG_DEBUG(
        kLogType, "Negotiated data channel max-message-size: " + std::to_string(size) + " bytes");
    auto self = shared_from_this();
    startTask(
        [self, answer, offerId](CancelToken) -> QCoro::Task<void> {
            auto publisher = self->requirePublisher();
            co_await publisher->setRemoteDescription(answer, offerId);
        },
        "Failed to set remote description with offerId: " + std::to_string(offerId) + ", error: ");
}

void Room::didReceiveOffer(
    SignalClient&, const kovra::webrtc::SessionDescription& offer, std::uint32_t offerId)
{
    const auto mode = m_state.get(&State::transport);
    if (!mode || mode->kind() == TransportMode::Kind::publisherOnly) {
        PARLANE_LOG_DEBUG(kLogType, "Received offer but not in dual PC mode, ignoring");
        return;
    }
    PARLANE_LOG_DEBUG(kLogType,
        "Received offer with offerId: " + std::to_string(offerId) + ", creating & sending answer...");
    auto self = shared_from_this();
    auto subscriber = receiverOf(*mode);
    startTask(
        [self, subscriber, offer, offerId](CancelToken) -> QCoro::Task<void> {
            co_await subscriber->setRemoteDescription(offer);
            auto answer = co_await subscriber->createAnswer();
            co_await subscriber->setLocalDescription(answer);
            co_await self->m_signalClient->sendAnswer(answer, offerId);
            if (auto span = self->m_state.get(&State::connectSpan))
                span->split("answer_sent");
        },
        "Failed to send answer for offerId: " + std::to_string(offerId) + ", error: ");
}

void Room::didReceiveMediaSectionsRequirement(
    SignalClient&, const zadivur::MediaSectionsRequirement& requirement)
{
    const auto mode = m_state.get(&State::transport);
    if (!mode || mode->kind() != TransportMode::Kind::publisherOnly)
        return;
    auto self = shared_from_this();
    auto publisher = publisherOf(*mode);
    startTask(
        [self, publisher, requirement](CancelToken) -> QCoro::Task<void> {
            kovra::webrtc::RtpTransceiverInit init;
            init.direction = kovra::webrtc::RtpTransceiverDirection::recvOnly;
            const auto add = [&](kovra::webrtc::MediaKind kind, std::uint32_t count) {
                for (std::uint32_t i = 0; i < count; ++i) {
                    if (!publisher->peerConnection()
                        || !publisher->peerConnection()->addTransceiver(kind, init))
                        throw ParlaneError(ParlaneErrorType::webRTC, "Failed to add transceiver");
                }
            };
            add(kovra::webrtc::MediaKind::audio, requirement.num_audios());
            add(kovra::webrtc::MediaKind::video, requirement.num_videos());
            co_await self->publisherShouldNegotiate(false);
        },
        "Failed to add transceivers for media sections requirement: ");
}

// ---- Transport events (arrive on the transports' delegate queues) ----

void Room::transportDidUpdateState(Transport& transport, kovra::webrtc::PeerConnectionState pcState)
{
    const auto target = transport.target();
    const bool primary = transport.isPrimary();
    PARLANE_LOG_DEBUG(kLogType, "target: " + describe(target) + ", connectionState: " + describe(pcState));
    std::exception_ptr error;
    const auto roomState = m_state.get(&State::connectionState);
    if (roomState != ConnectionState::disconnected && roomState != ConnectionState::disconnecting) {
        error = std::make_exception_ptr(ParlaneError(ParlaneErrorType::network,
            "Transport " + describe(target) + " state changed to " + describe(pcState)));
    }
    using S = kovra::webrtc::PeerConnectionState;
    const bool lost = pcState == S::disconnected || pcState == S::failed;
    if (primary) {
        if (pcState == S::connected)
            m_primaryTransportConnectedCompleter.resume();
        else if (lost)
            m_primaryTransportConnectedCompleter.reset(error);
    }
    if (target == zadivur::PUBLISHER) {
        if (pcState == S::connected)
            m_publisherTransportConnectedCompleter.resume();
        else if (lost)
            m_publisherTransportConnectedCompleter.reset(error);
    }
    const auto state = m_state.copy();
    if (state.connectionState == ConnectionState::connected
        && (primary || (state.hasPublished && target == zadivur::PUBLISHER)) && lost) {
        auto self = shared_from_this();
        onMain([self] {
            startTask([self](CancelToken) { return self->startReconnect(StartReconnectReason::transport); },
                "Failed calling startReconnect, error: ");
        });
    }
}

void Room::transportDidGenerateIceCandidate(Transport& transport, const IceCandidate& candidate)
{
    auto self = shared_from_this();
    const auto target = transport.target();
    onMain([self, candidate, target] {
        startTask(
            [self, candidate, target](CancelToken) -> QCoro::Task<void> {
                PARLANE_LOG_DEBUG(kLogType, "sending iceCandidate");
                co_await self->m_signalClient->sendCandidate(candidate, target);
            },
            "Failed to send iceCandidate, error: ");
    });
}

namespace {
bool isReceiving(const std::optional<TransportMode>& mode, const Transport& transport)
{
    if (!mode)
        return false;
    const auto receiver = receiverOf(*mode);
    return receiver && receiver->target() == transport.target();
}
} // namespace

void Room::transportDidAddTrack(Transport& transport, std::shared_ptr<kovra::webrtc::MediaStreamTrack> track,
    std::shared_ptr<kovra::webrtc::RtpReceiver> receiver, const std::vector<std::string>& streamIds)
{
    if (streamIds.empty()) {
        PARLANE_LOG_WARNING(kLogType, "Received onTrack with no streams!");
        return;
    }
    if (!isReceiving(m_state.get(&State::transport), transport))
        return;
    std::weak_ptr<Room> weak = weak_from_this();
    const std::string streamId = streamIds.front();
    execute([](const State& state,
                const std::optional<State>&) { return state.connectionState == ConnectionState::connected; },
        [](const State& state, const std::optional<State>&) {
            return state.connectionState == ConnectionState::disconnected;
        },
        [weak, track, receiver, streamId] {
            auto room = weak.lock();
            if (!room)
                return;
            room->onMain([room, track, receiver, streamId] {
                startTask(
                    [room, track, receiver, streamId](
                        CancelToken) { return room->handleRemoteTrackAdded(track, receiver, streamId); },
                    "Task error: ");
            });
        });
}

void Room::transportDidRemoveTrack(
    Transport& transport, std::shared_ptr<kovra::webrtc::MediaStreamTrack> track)
{
    if (!isReceiving(m_state.get(&State::transport), transport))
        return;
    auto self = shared_from_this();
    onMain([self, track] {
        startTask(
            [self, track](CancelToken) { return self->handleRemoteTrackRemoved(track); }, "Task error: ");
    });
}

void Room::transportDidOpenDataChannel(
    Transport& transport, std::shared_ptr<kovra::webrtc::DataChannel> channel)
{
    // The channel was attached when it appeared (attachServerDataChannel); this only reports it.
    if (!channel)
        return;
    PARLANE_LOG_DEBUG(kLogType,
        "Server opened data channel " + channel->label() + "("
            + std::to_string(static_cast<int>(channel->readyState())) + ")");
    (void)transport;
}

void Room::attachServerDataChannel(
    zadivur::SignalTarget target, std::shared_ptr<kovra::webrtc::DataChannel> channel)
{
    const auto mode = m_state.get(&State::transport);
    if (!channel || !mode || !receiverOf(*mode) || receiverOf(*mode)->target() != target)
        return;
    const std::string label = channel->label();
    if (label == DataChannelPair::reliableLabel)
        subscriberDataChannel()->setReliable(channel);
    else if (label == DataChannelPair::lossyLabel)
        subscriberDataChannel()->setLossy(channel);
    else
        PARLANE_LOG_WARNING(kLogType, "Unknown data channel label " + label);
}

void Room::transportShouldNegotiate(Transport&) { }

// ---- Remote tracks ----

QCoro::Task<void> Room::handleRemoteTrackAdded(std::shared_ptr<kovra::webrtc::MediaStreamTrack> track,
    std::shared_ptr<kovra::webrtc::RtpReceiver> receiver, std::string streamId)
{
    auto self = shared_from_this();
    const auto parsed = parse(streamId);
    const TrackSid trackSid = parsed.trackId ? *parsed.trackId : TrackSid(track->trackId());
    const auto state = m_state.copy();
    auto participant = state.remoteParticipant(parsed.participantSid);
    if (!participant) {
        std::string known;
        for (const auto& [identity, remote] : state.remoteParticipants)
            known += (known.empty() ? "" : ", ") + identity.stringValue();
        PARLANE_LOG_WARNING(kLogType,
            "RemoteParticipant not found for sid: " + parsed.participantSid.stringValue()
                + ", remoteParticipants: [" + known + "]");
        co_return;
    }
    // The publication may be announced just after its track arrives: three attempts, 0.2 s
    // apart, through the shared retry operation.
    std::function<QCoro::Task<void>(int, int)> attach = [participant, track, receiver, trackSid](int, int) {
        return addSubscribedMediaTrack(participant, track, receiver, trackSid);
    };
    auto task = retrying<void>(3, RetryDelay(0.2), attach);
    try {
        auto attached = task.value();
        co_await attached;
    } catch (...) {
        PARLANE_LOG_ERROR(
            kLogType, "addSubscribedMediaTrack failed, error: " + errorText(std::current_exception()));
    }
}

QCoro::Task<void> Room::handleRemoteTrackRemoved(std::shared_ptr<kovra::webrtc::MediaStreamTrack> track)
{
    auto self = shared_from_this();
    std::vector<std::shared_ptr<RemoteParticipant>> participants;
    for (const auto& [identity, participant] : m_state.get(&State::remoteParticipants))
        participants.push_back(participant);
    co_await detachRemoteTrack(participants, TrackSid(track->trackId()));
}

} // namespace parlane
