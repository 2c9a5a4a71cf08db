// Internal parts of the Room shared by its implementation files; not for other code.
#pragma once

#include "parlane/core/room.h"
#include "parlane/participant/participant_delegate.h"
#include "parlane/support/continuation.h"
#include "parlane/support/logger.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::webrtc {
class PeerConnectionFactory;
}

namespace parlane {

class Track;

class EarlySubscriptions;

/// User packets that arrived while the room was connecting or reconnecting: the server's data
/// channel opens as the transport connects, and what it held for the participant (the other
/// side's greeting) comes at once, while the connect is still finishing on the main loop. They
/// are told, in order, once the room reads connected; a disconnect or a clean-up drops them.
/// Kept and taken under the room's state lock (the change to connected tells them in the same
/// hold), so a packet is either kept before that change or told after the kept ones.
class EarlyUserData {
public:
    struct Packet {
        ParticipantIdentity sender;
        std::string payload;
        std::string topic;
        EncryptionType encryption = EncryptionType::none;
    };
    /// False when Room::earlyDataKept packets wait already (the packet is dropped).
    bool keep(Packet packet);
    std::vector<Packet> take();
    void clear();

private:
    std::mutex lock_;
    std::vector<Packet> packets_;
};

struct Room::Impl {
    EngineOptions engine;
    std::shared_ptr<kovra::webrtc::PeerConnectionFactory> factory;
    /// Plain clean-ups under way: a signal drop they cause must not start a reconnect.
    std::atomic<int> plainCleanUps { 0 };
    /// Remote subscriptions reported before the publish step listed the publication (made on
    /// first need, under earlyLock).
    std::mutex earlyLock;
    std::shared_ptr<EarlySubscriptions> earlySubscriptions;
    /// User packets that arrived before the room read connected (taken under the state lock).
    EarlyUserData earlyData;
};

/// Remote subscriptions to local tracks that the server reported before the publish step had
/// listed the publication (it answers the publish and tells of a subscriber at once): the newest
/// few are kept and told as their publication is published. Any thread.
class EarlySubscriptions final : public ParticipantDelegate {
public:
    static constexpr std::size_t kept = 32;
    explicit EarlySubscriptions(std::weak_ptr<Room> room);
    /// Keeps `trackSid` until the local participant (which this observes) publishes it.
    void keep(const TrackSid& trackSid);
    void clear();
    void localParticipantDidPublishTrack(const std::shared_ptr<LocalParticipant>& participant,
        const std::shared_ptr<LocalTrackPublication>& publication) override;

private:
    const std::weak_ptr<Room> room_;
    std::mutex lock_;
    std::deque<TrackSid> sids_;
};

namespace room_detail {

inline constexpr const char* kLogType = "Room";

/// Starts `body` on the main loop as a task of its own; a failure is logged.
void startTask(std::function<QCoro::Task<void>(CancelToken)> body, std::string failureLogPrefix);

/// "none" or the error's text.
std::string describe(const std::optional<std::exception_ptr>& error);
std::string describe(const std::optional<ParlaneError>& error);
std::string boolText(bool value);
/// "new", "connecting", ... ("unknown" for other values).
std::string describe(kovra::webrtc::PeerConnectionState state);
/// "publisher" or "subscriber".
std::string describe(zadivur::SignalTarget target);

/// The publisher of a layout (every layout has one), and the receiving transport
/// (the single transport, else the subscriber).
std::shared_ptr<Transport> publisherOf(const TransportMode& mode);
std::shared_ptr<Transport> receiverOf(const TransportMode& mode);

// ---- What the Room uses of its participants (one place, so the rest of the engine does
// not depend on their classes' shape). Every function accepts a null participant and then
// does nothing (or returns nothing). ----
using ParticipantPtr = std::shared_ptr<Participant>;
using LocalPtr = std::shared_ptr<LocalParticipant>;
using RemotePtr = std::shared_ptr<RemoteParticipant>;

LocalPtr makeLocalParticipant(const std::shared_ptr<Room>& room);
RemotePtr makeRemoteParticipant(
    const std::shared_ptr<Room>& room, const zadivur::ParticipantInfo& info, ConnectionState connectionState);
std::optional<ParticipantSid> sidOf(const ParticipantPtr& participant);
std::optional<ParticipantIdentity> identityOf(const ParticipantPtr& participant);
ParticipantPtr asParticipant(const LocalPtr& participant);
ParticipantPtr asParticipant(const RemotePtr& participant);
float audioLevelOf(const ParticipantPtr& participant);
void applyLocalInfo(const LocalPtr& participant, const zadivur::ParticipantInfo& info,
    ConnectionState connectionState, const std::vector<zadivur::Codec>& enabledPublishCodecs);
void applyRemoteInfo(
    const RemotePtr& participant, const zadivur::ParticipantInfo& info, ConnectionState connectionState);
QCoro::Task<void> sendTrackSubscriptionPermissions(LocalPtr participant);
QCoro::Task<void> republishAllTracks(LocalPtr participant);
QCoro::Task<void> addSubscribedMediaTrack(RemotePtr participant,
    std::shared_ptr<kovra::webrtc::MediaStreamTrack> track,
    std::shared_ptr<kovra::webrtc::RtpReceiver> receiver, TrackSid trackSid);
/// Detaches the track of the first remote publication whose sid is `trackSid`; false when none.
QCoro::Task<bool> detachRemoteTrack(std::vector<RemotePtr> participants, TrackSid trackSid);
QCoro::Task<void> cleanUpParticipant(ParticipantPtr participant, bool notify);
/// Delivers `action` to the room's delegates (on their queue) and resumes once every delegate
/// live at the call has been called; at once when there is none.
QCoro::Task<void> notifyDelegatesAndWait(Room& room, std::function<void(RoomDelegate&)> action);
QCoro::Task<void> unpublishAllRemote(RemotePtr participant, bool notify);
void resetParticipantState(const RemotePtr& participant);
/// True for the one road that cleans `participant` up and announces its departure.
bool claimDeparture(const RemotePtr& participant);
std::vector<zadivur::TrackPublishedResponse> publishedTracksInfo(const LocalPtr& participant);
/// Sids of remote publications whose subscription wish (unset counts as true) differs from autoSubscribe.
std::vector<std::string> syncStateTrackSids(const std::vector<RemotePtr>& participants, bool autoSubscribe);
void cancelTrackTimers(const ParticipantPtr& participant);
void resetRemoteTrackSettings(const RemotePtr& participant);
void notifyParticipantData(const RemotePtr& participant, const std::string& data, const std::string& topic,
    EncryptionType encryptionType);
void updateSpeaking(const ParticipantPtr& participant, float audioLevel, bool isSpeaking);
void updateConnectionQuality(const ParticipantPtr& participant, ConnectionQuality quality);
/// A server's mute is applied; its unmute of a track muted here is refused and the server told
/// the track stays muted.
void updateRemoteMute(const LocalPtr& participant, const std::shared_ptr<SignalClient>& signalClient,
    const TrackSid& trackSid, bool muted);
void updateStreamState(const RemotePtr& participant, const TrackSid& trackSid, StreamState state);
void updateSubscriptionAllowed(const RemotePtr& participant, const TrackSid& trackSid, bool allowed);
void unpublishLocalTrack(const LocalPtr& participant, const TrackSid& trackSid);
/// Tells the delegates that a remote participant subscribed to `trackSid`; false when the local
/// participant lists no such publication (nothing is told).
bool notifyRemoteDidSubscribe(
    const std::shared_ptr<Room>& room, const LocalPtr& participant, const TrackSid& trackSid);
void setSubscribedQualities(const LocalPtr& participant,
    const std::vector<zadivur::SubscribedQuality>& qualities, const TrackSid& trackSid);
/// Applies subscribed codecs to the local video track of `trackSid` and publishes the codecs
/// it has no sender for as backup encodings (failures logged per codec).
QCoro::Task<void> applySubscribedCodecs(
    LocalPtr participant, TrackSid trackSid, std::vector<zadivur::SubscribedCodec> codecs);
/// A started microphone track named "microphone" (null when the start fails: the error is thrown).
QCoro::Task<std::shared_ptr<Track>> startMicrophoneTrack(AudioCaptureOptions options, bool reportStatistics);
/// A task that yields `track` at once (the pre-connect recording's running track).
QCoro::Task<std::shared_ptr<Track>> readyTrack(std::shared_ptr<Track> track);
QCoro::Task<void> stopTrack(std::shared_ptr<Track> track);
QCoro::Task<void> publishMicrophone(
    LocalPtr participant, std::shared_ptr<Track> track, AudioPublishOptions options);
/// The participant's publications as (sid, publication) pairs.
std::vector<std::pair<TrackSid, std::shared_ptr<TrackPublication>>> publicationsOf(
    const ParticipantPtr& participant);
/// Reports a transcription to the participant's own delegates.
void notifyParticipantTranscription(const ParticipantPtr& participant,
    const std::shared_ptr<TrackPublication>& publication, const std::vector<TranscriptionSegment>& segments);

} // namespace room_detail
} // namespace parlane
