#pragma once

// What a participant tells its observers about itself and its publications.

#include "parlane/publications/encryption_type.h"
#include "parlane/support/parlane_error.h"
#include "parlane/types/connection_state.h"
#include "parlane/types/participant_types.h"
#include "parlane/types/track_types.h"
#include "parlane/types/transcription_segment.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace parlane {

class Participant;
class LocalParticipant;
class RemoteParticipant;
class TrackPublication;
class LocalTrackPublication;
class RemoteTrackPublication;

/// Every callback is optional (the defaults do nothing). Callbacks arrive one at a
/// time, in event order, on the participant's delegate queue
/// ("ParlaneSDK.Multicast.ParticipantDelegate"), never on the caller's thread.
class ParticipantDelegate {
public:
    virtual ~ParticipantDelegate() = default;

    virtual void participantDidUpdateMetadata(
        const std::shared_ptr<Participant>&, const std::string& /*metadata*/)
    {
    }
    virtual void participantDidUpdateName(const std::shared_ptr<Participant>&, const std::string& /*name*/) {
    }
    virtual void participantDidUpdateIsSpeaking(const std::shared_ptr<Participant>&, bool /*isSpeaking*/) { }
    virtual void participantDidUpdateState(const std::shared_ptr<Participant>&, ParticipantState) { }
    virtual void participantDidUpdateConnectionQuality(const std::shared_ptr<Participant>&, ConnectionQuality)
    {
    }
    /// Only the keys that changed; a removed key carries the empty text.
    virtual void participantDidUpdateAttributes(
        const std::shared_ptr<Participant>&, const std::map<std::string, std::string>& /*changed*/)
    {
    }
    virtual void participantDidUpdatePermissions(
        const std::shared_ptr<Participant>&, const ParticipantPermissions&)
    {
    }
    virtual void participantTrackPublicationDidUpdateIsMuted(
        const std::shared_ptr<Participant>&, const std::shared_ptr<TrackPublication>&, bool /*isMuted*/)
    {
    }
    virtual void participantTrackPublicationDidReceiveTranscriptionSegments(
        const std::shared_ptr<Participant>&, const std::shared_ptr<TrackPublication>&,
        const std::vector<TranscriptionSegment>&)
    {
    }

    virtual void localParticipantDidPublishTrack(
        const std::shared_ptr<LocalParticipant>&, const std::shared_ptr<LocalTrackPublication>&)
    {
    }
    virtual void localParticipantDidUnpublishTrack(
        const std::shared_ptr<LocalParticipant>&, const std::shared_ptr<LocalTrackPublication>&)
    {
    }
    virtual void localParticipantRemoteDidSubscribeTrack(
        const std::shared_ptr<LocalParticipant>&, const std::shared_ptr<LocalTrackPublication>&)
    {
    }
    virtual void localParticipantDidMoveToRoomNamed(
        const std::shared_ptr<LocalParticipant>&, const std::string& /*roomName*/)
    {
    }

    virtual void remoteParticipantDidPublishTrack(
        const std::shared_ptr<RemoteParticipant>&, const std::shared_ptr<RemoteTrackPublication>&)
    {
    }
    virtual void remoteParticipantDidUnpublishTrack(
        const std::shared_ptr<RemoteParticipant>&, const std::shared_ptr<RemoteTrackPublication>&)
    {
    }
    virtual void participantDidSubscribeTrack(
        const std::shared_ptr<RemoteParticipant>&, const std::shared_ptr<RemoteTrackPublication>&)
    {
    }
    virtual void participantDidUnsubscribeTrack(
        const std::shared_ptr<RemoteParticipant>&, const std::shared_ptr<RemoteTrackPublication>&)
    {
    }
    virtual void participantDidFailToSubscribeTrack(
        const std::shared_ptr<RemoteParticipant>&, const TrackSid& /*trackSid*/, const ParlaneError&)
    {
    }
    virtual void participantTrackPublicationDidUpdateStreamState(const std::shared_ptr<RemoteParticipant>&,
        const std::shared_ptr<RemoteTrackPublication>&, StreamState)
    {
    }
    virtual void participantTrackPublicationDidUpdateIsSubscriptionAllowed(
        const std::shared_ptr<RemoteParticipant>&, const std::shared_ptr<RemoteTrackPublication>&,
        bool /*isSubscriptionAllowed*/)
    {
    }
    virtual void participantDidReceiveData(const std::shared_ptr<RemoteParticipant>&,
        const std::string& /*data*/, const std::string& /*topic*/, EncryptionType)
    {
    }
};

} // namespace parlane
