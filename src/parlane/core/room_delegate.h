// RoomDelegate: everything a Room tells its listeners. Every callback is optional (the
// defaults do nothing) and takes the Room first. Notices of one Room are delivered one
// at a time, in the order they were raised, on the Room's delegate queue
// ("ParlaneSDK.Multicast.RoomDelegate"); a delegate that needs another thread moves the
// work itself. Delegates are held weakly.
#pragma once

#include "parlane/core/room_options.h"
#include "parlane/support/parlane_error.h"
#include "parlane/types/connection_state.h"
#include "parlane/types/participant_types.h"
#include "parlane/types/track_types.h"
#include "parlane/types/transcription_segment.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

class Room;
class Participant;
class LocalParticipant;
class RemoteParticipant;
class TrackPublication;
class LocalTrackPublication;
class RemoteTrackPublication;

class RoomDelegate {
public:
    virtual ~RoomDelegate() = default;

    // Connection (raised by the engine's state handler).
    /// Every change of the connection state.
    virtual void roomDidUpdateConnectionState(
        Room&, ConnectionState /*newState*/, ConnectionState /*oldState*/)
    {
    }
    /// The first connect of a session succeeded.
    virtual void roomDidConnect(Room&) { }
    /// A full reconnect began (the room is reconnecting).
    virtual void roomIsReconnecting(Room&) { }
    /// A full reconnect succeeded.
    virtual void roomDidReconnect(Room&) { }
    /// A reconnect attempt of the given mode started (quick ones show only here).
    virtual void roomDidStartReconnect(Room&, ReconnectMode) { }
    /// A reconnect of the given mode completed.
    virtual void roomDidCompleteReconnect(Room&, ReconnectMode) { }
    /// The running reconnect switched mode.
    virtual void roomDidUpdateReconnectMode(Room&, ReconnectMode) { }
    /// Connecting failed; the error, when one is known.
    virtual void roomDidFailToConnect(Room&, const std::optional<ParlaneError>&) { }
    /// A connected room disconnected; the error, when one is known.
    virtual void roomDidDisconnect(Room&, const std::optional<ParlaneError>&) { }

    // Room facts (raised while connected).
    virtual void roomDidUpdateMetadata(Room&, const std::string& /*metadata*/) { }
    virtual void roomDidUpdateIsRecording(Room&, bool /*isRecording*/) { }
    /// The server moved the session to another room.
    virtual void roomDidMoveToRoomNamed(Room&, const std::string& /*roomName*/) { }

    // Participants.
    virtual void roomParticipantDidConnect(Room&, const std::shared_ptr<RemoteParticipant>&) { }
    virtual void roomParticipantDidDisconnect(Room&, const std::shared_ptr<RemoteParticipant>&) { }
    virtual void roomDidUpdateSpeakingParticipants(Room&, const std::vector<std::shared_ptr<Participant>>&) {
    }
    virtual void roomParticipantDidUpdateMetadata(
        Room&, const std::shared_ptr<Participant>&, const std::string& /*metadata*/)
    {
    }
    virtual void roomParticipantDidUpdateName(
        Room&, const std::shared_ptr<Participant>&, const std::string& /*name*/)
    {
    }
    virtual void roomParticipantDidUpdateState(Room&, const std::shared_ptr<Participant>&, ParticipantState)
    {
    }
    virtual void roomParticipantDidUpdateConnectionQuality(
        Room&, const std::shared_ptr<Participant>&, ConnectionQuality)
    {
    }
    virtual void roomParticipantDidUpdatePermissions(
        Room&, const std::shared_ptr<Participant>&, const ParticipantPermissions&)
    {
    }
    virtual void roomParticipantDidUpdateAttributes(
        Room&, const std::shared_ptr<Participant>&, const std::map<std::string, std::string>&)
    {
    }
    virtual void roomParticipantTrackPublicationDidReceiveTranscriptionSegments(Room&,
        const std::shared_ptr<Participant>&, const std::shared_ptr<TrackPublication>&,
        const std::vector<TranscriptionSegment>&)
    {
    }

    // Publications and subscriptions.
    virtual void roomLocalParticipantDidPublishTrack(
        Room&, const std::shared_ptr<LocalParticipant>&, const std::shared_ptr<LocalTrackPublication>&)
    {
    }
    virtual void roomRemoteParticipantDidPublishTrack(
        Room&, const std::shared_ptr<RemoteParticipant>&, const std::shared_ptr<RemoteTrackPublication>&)
    {
    }
    virtual void roomLocalParticipantDidUnpublishTrack(
        Room&, const std::shared_ptr<LocalParticipant>&, const std::shared_ptr<LocalTrackPublication>&)
    {
    }
    /// A remote participant subscribed to one of the local tracks.
    virtual void roomLocalParticipantRemoteDidSubscribeTrack(
        Room&, const std::shared_ptr<LocalParticipant>&, const std::shared_ptr<LocalTrackPublication>&)
    {
    }
    virtual void roomRemoteParticipantDidUnpublishTrack(
        Room&, const std::shared_ptr<RemoteParticipant>&, const std::shared_ptr<RemoteTrackPublication>&)
    {
    }
    virtual void roomParticipantDidSubscribeTrack(
        Room&, const std::shared_ptr<RemoteParticipant>&, const std::shared_ptr<RemoteTrackPublication>&)
    {
    }
    virtual void roomParticipantDidUnsubscribeTrack(
        Room&, const std::shared_ptr<RemoteParticipant>&, const std::shared_ptr<RemoteTrackPublication>&)
    {
    }
    virtual void roomParticipantDidFailToSubscribeTrack(
        Room&, const std::shared_ptr<RemoteParticipant>&, const TrackSid&, const ParlaneError&)
    {
    }

    // Data.
    /// User data of a remote participant (absent when the sender is not known);
    /// delivered only while the room is connected.
    virtual void roomParticipantDidReceiveData(Room&, const std::shared_ptr<RemoteParticipant>&,
        const std::string& /*data*/, const std::string& /*topic*/, EncryptionType)
    {
    }
    /// A received encrypted data packet could not be decrypted (kind decryptionFailed).
    virtual void roomDidFailToDecryptData(Room&, const ParlaneError&) { }

    // Track state.
    virtual void roomTrackPublicationDidUpdateE2EEState(
        Room&, const std::shared_ptr<TrackPublication>&, E2EEState)
    {
    }
    virtual void roomParticipantTrackPublicationDidUpdateIsMuted(Room&, const std::shared_ptr<Participant>&,
        const std::shared_ptr<TrackPublication>&, bool /*isMuted*/)
    {
    }
    virtual void roomParticipantTrackPublicationDidUpdateStreamState(Room&,
        const std::shared_ptr<RemoteParticipant>&, const std::shared_ptr<RemoteTrackPublication>&,
        StreamState)
    {
    }
    virtual void roomParticipantTrackPublicationDidUpdateIsSubscriptionAllowed(Room&,
        const std::shared_ptr<RemoteParticipant>&, const std::shared_ptr<RemoteTrackPublication>&,
        bool /*isAllowed*/)
    {
    }
};

} // namespace parlane
