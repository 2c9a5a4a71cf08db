// The local participant's own state: construction, server records, permissions, metadata and data packets.
#include "parlane/participant/local_participant.h"

#include "parlane/core/room.h"
#include "parlane/core/signal_client.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/support/logger.h"
#include "parlane/support/task_helpers.h"

namespace parlane {

namespace {
constexpr const char* kLocalParticipantLog = "LocalParticipant";
} // namespace

LocalParticipant::LocalParticipant(std::weak_ptr<Room> room)
    : Participant(std::move(room), std::nullopt, std::nullopt)
{
}

LocalParticipant::~LocalParticipant() = default;

std::shared_ptr<LocalParticipant> LocalParticipant::create(std::weak_ptr<Room> room)
{
    std::shared_ptr<LocalParticipant> participant(new LocalParticipant(std::move(room)));
    participant->installStateHandler();
    return participant;
}

void LocalParticipant::set(const zadivur::ParticipantInfo& info, ConnectionState connectionState)
{
    Participant::set(info, connectionState);
    const auto publications = trackPublications();
    std::weak_ptr<Participant> weak = weak_from_this();
    for (const auto& trackInfo : info.tracks()) {
        const TrackSid trackSid(trackInfo.sid());
        auto found = publications.find(trackSid);
        if (found == publications.end())
            continue;
        auto publication = std::dynamic_pointer_cast<LocalTrackPublication>(found->second);
        if (!publication)
            continue;
        auto track = publication->track();
        const bool localMuted = track ? track->isMuted() : false;
        if (localMuted == trackInfo.muted())
            continue;
        PARLANE_LOG_DEBUG(kLocalParticipantLog,
            "updating server mute state after reconcile, track: " + trackSid.stringValue()
                + ", muted: " + (localMuted ? "true" : "false"));
        detachedDiscarding([weak, trackSid, localMuted](CancelToken) -> QCoro::Task<void> {
            try {
                auto self = weak.lock();
                if (!self)
                    throw ParlaneError(ParlaneErrorType::invalidState, "The local participant is gone");
                auto room = self->requireRoom();
                co_await room->signalClient()->sendMuteTrack(trackSid, localMuted);
            } catch (...) {
                PARLANE_LOG_ERROR(kLocalParticipantLog,
                    "Failed to update server mute state after reconcile, error: "
                        + errorText(std::current_exception()));
            }
        });
    }
}

bool LocalParticipant::set(const ParticipantPermissions& permissions)
{
    auto room = this->room();
    if (!room)
        return false;
    const bool changed = Participant::set(permissions);
    if (changed) {
        auto self = std::static_pointer_cast<LocalParticipant>(shared_from_this());
        std::shared_ptr<Participant> asParticipant = self;
        delegates().notify([asParticipant, permissions](ParticipantDelegate& delegate) {
            delegate.participantDidUpdatePermissions(asParticipant, permissions);
        });
        room->delegates().notify([room, asParticipant, permissions](RoomDelegate& delegate) {
            delegate.roomParticipantDidUpdatePermissions(*room, asParticipant, permissions);
        });
    }
    return changed;
}

bool LocalParticipant::isMicrophoneEnabled() const
{
    return Participant::isMicrophoneEnabled();
}

bool LocalParticipant::allParticipantsAllowed() const
{
    std::lock_guard lock(m_permissionsMutex);
    return m_allParticipantsAllowed;
}

std::vector<ParticipantTrackPermission> LocalParticipant::trackPermissions() const
{
    std::lock_guard lock(m_permissionsMutex);
    return m_trackPermissions;
}

QCoro::Task<void> LocalParticipant::setTrackSubscriptionPermissions(
    bool allParticipantsAllowed, std::vector<ParticipantTrackPermission> trackPermissions)
{
    {
        std::lock_guard lock(m_permissionsMutex);
        m_allParticipantsAllowed = allParticipantsAllowed;
        m_trackPermissions = std::move(trackPermissions);
    }
    co_await sendTrackSubscriptionPermissions();
}

QCoro::Task<void> LocalParticipant::sendTrackSubscriptionPermissions()
{
    auto room = requireRoom();
    if (room->connectionState() != ConnectionState::connected)
        co_return;
    bool all = true;
    std::vector<ParticipantTrackPermission> permissions;
    {
        std::lock_guard lock(m_permissionsMutex);
        all = m_allParticipantsAllowed;
        permissions = m_trackPermissions;
    }
    co_await room->signalClient()->sendUpdateSubscriptionPermission(all, permissions);
}

QCoro::Task<void> LocalParticipant::setMetadata(std::string metadata)
{
    auto room = requireRoom();
    co_await room->signalClient()->sendUpdateParticipant(std::nullopt, metadata, std::nullopt);
    mutateState([&](State& state) { state.metadata = metadata; });
}

QCoro::Task<void> LocalParticipant::setName(std::string name)
{
    auto room = requireRoom();
    co_await room->signalClient()->sendUpdateParticipant(name, std::nullopt, std::nullopt);
    mutateState([&](State& state) { state.name = name; });
}

QCoro::Task<void> LocalParticipant::setAttributes(std::map<std::string, std::string> attributes)
{
    auto room = requireRoom();
    co_await room->signalClient()->sendUpdateParticipant(std::nullopt, std::nullopt, attributes);
    mutateState([&](State& state) { state.attributes = attributes; });
}

QCoro::Task<void> LocalParticipant::publish(QByteArray data, std::optional<DataPublishOptions> options)
{
    auto room = requireRoom();
    const DataPublishOptions resolved
        = options ? *options : room->state().copy().roomOptions.defaultDataPublishOptions;
    const auto identity = this->identity();
    if (!identity)
        throw ParlaneError(ParlaneErrorType::invalidState, "The local participant has no identity");
    zadivur::UserPacket packet;
    // The protocol marks the sender and destination fields deprecated; servers still route by them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    packet.set_participant_sid("");
    packet.set_participant_identity(identity->stringValue());
    packet.set_payload(data.constData(), static_cast<std::size_t>(data.size()));
    for (const auto& destination : resolved.destinationIdentities)
        packet.add_destination_identities(destination.stringValue());
#pragma GCC diagnostic pop
    packet.set_topic(resolved.topic.value_or(""));
    const auto kind = resolved.reliable ? zadivur::DataPacket::RELIABLE : zadivur::DataPacket::LOSSY;
    co_await room->send(packet, kind);
}

void LocalParticipant::publish(QByteArray data, std::optional<DataPublishOptions> options,
    std::function<void(std::exception_ptr)> completionHandler)
{
    auto self = std::static_pointer_cast<LocalParticipant>(shared_from_this());
    spawn([self, data, options, completionHandler](CancelToken) -> QCoro::Task<void> {
        std::exception_ptr error;
        try {
            co_await self->publish(data, options);
        } catch (...) {
            error = std::current_exception();
        }
        if (completionHandler)
            completionHandler(error);
    });
}

QCoro::Task<void> LocalParticipant::publishDtmf(std::uint32_t code, std::string digit)
{
    auto room = requireRoom();
    zadivur::DataPacket packet;
    // The packet kind is deprecated in the protocol; the data channel is chosen by it all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    packet.set_kind(zadivur::DataPacket::RELIABLE);
#pragma GCC diagnostic pop
    packet.mutable_sip_dtmf()->set_code(code);
    packet.mutable_sip_dtmf()->set_digit(digit);
    co_await room->send(packet);
}

} // namespace parlane
