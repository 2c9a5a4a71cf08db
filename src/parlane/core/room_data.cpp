// Data: sending packets on the publisher's channels, publisher negotiation, the sync
// state sent after a resume, and the dispatch of every incoming data packet.
#include "parlane/core/room.h"
#include "parlane/core/room_private.h"
#include "parlane/types/session_description.h"
#include "webrtc/peer_connection.h"

// The protocol marks the packet kind, the user packet's sender and the speaker value as
// deprecated; the server still sends them and the engine reads them as the protocol says.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace parlane {

using namespace room_detail;

// ---- Publisher ----

std::shared_ptr<Transport> Room::requirePublisher() const
{
    const auto mode = m_state.get(&State::transport);
    if (!mode) {
        PARLANE_LOG_ERROR(kLogType, "No publisher transport");
        throw ParlaneError(ParlaneErrorType::invalidState, "No publisher transport");
    }
    return publisherOf(*mode);
}

QCoro::Task<void> Room::publisherShouldNegotiate(bool force)
{
    auto self = shared_from_this();
    PARLANE_LOG_DEBUG(kLogType, "");
    auto publisher = requirePublisher();
    co_await publisher->negotiate(force);
    m_state.mutate([](State& state) { state.hasPublished = true; });
}

// ---- Sending ----

QCoro::Task<void> Room::send(zadivur::UserPacket userPacket, zadivur::DataPacket::Kind kind)
{
    zadivur::DataPacket packet;
    packet.set_kind(kind);
    // Named recipients go in the packet's own field too: a server that routes by it alone, as the
    // user packet's copy is deprecated (and unreadable once the packet is encrypted), would
    // otherwise hand a packet meant for one participant to everyone.
    *packet.mutable_destination_identities() = userPacket.destination_identities();
    *packet.mutable_user() = std::move(userPacket);
    co_await send(std::move(packet));
}

QCoro::Task<void> Room::send(zadivur::DataPacket dataPacket)
{
    auto self = shared_from_this();
    // The publisher needs its own connection only when the subscriber is the primary one.
    const auto mode = m_state.get(&State::transport);
    if (mode && mode->kind() == TransportMode::Kind::subscriberPrimary) {
        auto publisher = requirePublisher();
        const auto pcState = publisher->connectionState();
        if (pcState != kovra::webrtc::PeerConnectionState::connecting
            && pcState != kovra::webrtc::PeerConnectionState::connected)
            co_await publisherShouldNegotiate(false);
        const double timeout = m_state.get(&State::connectOptions).publisherTransportConnectTimeout();
        auto channelWait = spawn([pair = publisherDataChannel()](CancelToken) { return pair->waitOpen(); },
            CancelToken::create(), Executor::main());
        try {
            co_await m_publisherTransportConnectedCompleter.wait(timeout);
        } catch (...) {
            channelWait.cancel();
            throw;
        }
        co_await channelWait.value();
    }

    const auto current = m_state.get(&State::transport);
    if (!current || !publisherOf(*current)->isConnected())
        PARLANE_LOG_ERROR(kLogType, "publisher is not connected");
    auto pair = publisherDataChannel();
    if (!pair->isOpen())
        PARLANE_LOG_ERROR(kLogType, "publisher data channel is not open");

    std::shared_ptr<LocalParticipant> local;
    {
        std::lock_guard lock(m_lazyLock);
        local = m_localParticipant;
    }
    if (local) {
        if (auto identity = identityOf(asParticipant(local)))
            dataPacket.set_participant_identity(identity->stringValue());
        if (auto sid = sidOf(asParticipant(local)))
            dataPacket.set_participant_sid(sid->stringValue());
    }
    co_await pair->send(std::move(dataPacket));
}

QCoro::Task<void> Room::sendSyncState()
{
    auto self = shared_from_this();
    const auto state = m_state.copy();
    if (!state.transport) {
        PARLANE_LOG_ERROR(kLogType, "No transport: the sync state is not sent");
        co_return;
    }
    const auto descriptions = state.transport->syncStateDescriptions();
    std::vector<std::shared_ptr<RemoteParticipant>> participants;
    for (const auto& [identity, participant] : state.remoteParticipants)
        participants.push_back(participant);
    const bool autoSubscribe = state.connectOptions.autoSubscribe();
    const auto trackSids = syncStateTrackSids(participants, autoSubscribe);
    std::string sidList = "[";
    for (std::size_t i = 0; i < trackSids.size(); ++i)
        sidList += (i ? ", \"" : "\"") + trackSids[i] + "\"";
    PARLANE_LOG_DEBUG(kLogType, "trackSids: " + sidList + "]");

    zadivur::SyncState sync;
    // The descriptions in place carry no offer id of their own.
    if (descriptions.answer)
        *sync.mutable_answer() = toPBType(*descriptions.answer, 0);
    if (descriptions.offer)
        *sync.mutable_offer() = toPBType(*descriptions.offer, 0);
    auto* subscription = sync.mutable_subscription();
    for (const auto& sid : trackSids)
        subscription->add_track_sids(sid);
    subscription->set_subscribe(!autoSubscribe);
    std::shared_ptr<LocalParticipant> local;
    {
        std::lock_guard lock(m_lazyLock);
        local = m_localParticipant;
    }
    if (local) {
        for (const auto& info : publishedTracksInfo(local))
            *sync.add_publish_tracks() = info;
    }
    for (const auto& info : publisherDataChannel()->infos())
        *sync.add_data_channels() = info;
    for (const auto& receiveState : subscriberDataChannel()->receiveStates())
        *sync.add_datachannel_receive_states() = receiveState;
    co_await m_signalClient->sendSyncState(std::move(sync));
}

// ---- Incoming packets ----

void Room::didFailToDecryptDataPacket(DataChannelPair&, const zadivur::DataPacket&, const ParlaneError& error)
{
    auto self = shared_from_this();
    m_delegates.notify([self, error](RoomDelegate& d) { d.roomDidFailToDecryptData(*self, error); });
}

void Room::didReceiveDataPacket(DataChannelPair& pair, const zadivur::DataPacket& packet)
{
    didReceiveDataPacket(pair, packet, EncryptionType::none);
}

void Room::didReceiveDataPacket(
    DataChannelPair&, const zadivur::DataPacket& packet, EncryptionType encryption)
{
    auto self = shared_from_this();
    using V = zadivur::DataPacket::ValueCase;
    switch (packet.value_case()) {
    case V::kUser: {
        const auto& user = packet.user();
        // The sender is the one the server stamped on the packet itself; the user packet's copy of
        // it is deprecated, and a server that stamps only the current field leaves there whatever
        // the sender claimed.
        const std::string& sender = packet.participant_identity().empty() ? user.participant_identity()
                                                                          : packet.participant_identity();
        EarlyUserData::Packet arrived { ParticipantIdentity(sender), user.payload(),
            user.has_topic() ? user.topic() : std::string(), encryption };
        // Under the state lock: before the room reads connected the packet is kept for the change
        // that makes it so, which tells the kept ones first.
        m_state.read([&](const State& state) {
            switch (state.connectionState) {
            case ConnectionState::connected:
                tellUserData(state, arrived.sender, arrived.payload, arrived.topic, arrived.encryption);
                return;
            case ConnectionState::connecting:
            case ConnectionState::reconnecting:
                if (!m_impl->earlyData.keep(std::move(arrived)))
                    PARLANE_LOG_WARNING(kLogType,
                        "Data packet dropped: " + std::to_string(earlyDataKept)
                            + " wait already for the room to connect");
                return;
            default:
                return;
            }
        });
        return;
    }
    case V::kSpeaker: {
        std::vector<zadivur::SpeakerInfo> speakers(
            packet.speaker().speakers().begin(), packet.speaker().speakers().end());
        std::shared_ptr<LocalParticipant> local;
        {
            std::lock_guard lock(m_lazyLock);
            local = m_localParticipant;
        }
        auto speaking = m_state.mutate([&](State& state) {
            std::vector<std::shared_ptr<Participant>> result;
            std::vector<ParticipantSid> listed;
            const auto localSid = local ? sidOf(asParticipant(local)) : std::nullopt;
            for (const auto& speaker : speakers) {
                const ParticipantSid sid(speaker.sid());
                listed.push_back(sid);
                std::shared_ptr<Participant> participant;
                if (localSid && *localSid == sid)
                    participant = asParticipant(local);
                else if (auto remote = state.remoteParticipant(sid))
                    participant = asParticipant(remote);
                if (!participant)
                    continue;
                updateSpeaking(participant, speaker.level(), true);
                result.push_back(participant);
            }
            const auto isListed = [&](const ParticipantSid& sid) {
                return std::find(listed.begin(), listed.end(), sid) != listed.end();
            };
            if (localSid && !isListed(*localSid))
                updateSpeaking(asParticipant(local), 0, false);
            for (const auto& [identity, remote] : state.remoteParticipants) {
                const auto sid = sidOf(asParticipant(remote));
                if (sid && !isListed(*sid))
                    updateSpeaking(asParticipant(remote), 0, false);
            }
            return result;
        });
        if (m_state.get(&State::connectionState) == ConnectionState::connected) {
            m_delegates.notify(
                [self, speaking](RoomDelegate& d) { d.roomDidUpdateSpeakingParticipants(*self, speaking); });
        }
        return;
    }
    case V::kTranscription:
        handleTranscription(packet.transcription());
        return;
    case V::kRpcRequest:
    case V::kRpcAck:
    case V::kRpcResponse:
    case V::kStreamHeader:
    case V::kStreamChunk:
    case V::kStreamTrailer:
        dispatchStreamOrCallPacket(packet, encryption);
        return;
    default:
        return;
    }
}

void Room::tellUserData(const State& state, const ParticipantIdentity& identity, const std::string& payload,
    const std::string& topic, EncryptionType encryption)
{
    auto self = shared_from_this();
    std::shared_ptr<RemoteParticipant> sender;
    if (auto found = state.remoteParticipants.find(identity); found != state.remoteParticipants.end())
        sender = found->second;
    m_delegates.notify([self, sender, payload, topic, encryption](RoomDelegate& d) {
        d.roomParticipantDidReceiveData(*self, sender, payload, topic, encryption);
    });
    if (sender)
        notifyParticipantData(sender, payload, topic, encryption);
}

bool EarlyUserData::keep(Packet packet)
{
    std::lock_guard guard(lock_);
    if (packets_.size() >= Room::earlyDataKept)
        return false;
    packets_.push_back(std::move(packet));
    return true;
}

std::vector<EarlyUserData::Packet> EarlyUserData::take()
{
    std::lock_guard guard(lock_);
    return std::exchange(packets_, {});
}

void EarlyUserData::clear()
{
    std::lock_guard guard(lock_);
    packets_.clear();
}

void Room::handleTranscription(const zadivur::Transcription& transcription)
{
    auto self = shared_from_this();
    const ParticipantIdentity identity(transcription.transcribed_participant_identity());
    const auto all = allParticipants();
    auto found = all.find(identity);
    if (found == all.end()) {
        PARLANE_LOG_WARNING(
            kLogType, "[Transcription] Could not find participant: " + identity.stringValue());
        return;
    }
    auto participant = found->second;
    std::shared_ptr<TrackPublication> publication;
    for (const auto& [sid, candidate] : publicationsOf(participant)) {
        if (sid == TrackSid(transcription.track_id()))
            publication = candidate;
    }
    if (!publication) {
        PARLANE_LOG_WARNING(
            kLogType, "[Transcription] Could not find publication: " + transcription.track_id());
        return;
    }
    if (transcription.segments().empty()) {
        PARLANE_LOG_WARNING(kLogType, "[Transcription] Received segments are empty");
        return;
    }
    std::vector<TranscriptionSegment> segments;
    for (const auto& wire : transcription.segments()) {
        const auto now = std::chrono::system_clock::now();
        const auto times = m_state.get(&State::transcriptionReceivedTimes);
        const auto first = times.find(wire.id());
        segments.push_back(TranscriptionSegment { wire.id(), wire.text(), wire.language(),
            first == times.end() ? now : first->second, now, wire.final() });
    }
    m_state.mutate([&](State& state) {
        for (const auto& segment : segments) {
            if (segment.isFinal)
                state.transcriptionReceivedTimes.erase(segment.id);
            else
                state.transcriptionReceivedTimes[segment.id] = segment.firstReceivedTime;
        }
    });
    m_delegates.notify([self, participant, publication, segments](RoomDelegate& d) {
        d.roomParticipantTrackPublicationDidReceiveTranscriptionSegments(
            *self, participant, publication, segments);
    });
    notifyParticipantTranscription(participant, publication, segments);
}

} // namespace parlane
