#pragma once

// A member of a room: its server-reported state, its track publications, and the
// look-ups over them. Base of LocalParticipant and RemoteParticipant.

#include "parlane/participant/object_will_change.h"
#include "parlane/participant/participant_delegate.h"
#include "parlane/publications/encryption_type.h"
#include "parlane/support/multicast_delegate.h"
#include "parlane/support/serial_runner.h"
#include "parlane/support/state_sync.h"
#include "parlane/track/track.h"
#include "parlane/types/agent_attributes.h"
#include "parlane/types/connection_state.h"
#include "parlane/types/participant_types.h"
#include "parlane/types/track_types.h"
#include "parlane/types/video_codec.h"
#include "zadivur_models.pb.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace parlane {

class Room;
class TrackPublication;
class LocalTrackPublication;

/// Shared object (always held by std::shared_ptr). State lives behind one lock and
/// may be read from any thread; delegate callbacks are queued, never run inline.
class Participant : public std::enable_shared_from_this<Participant>,
                    public MulticastDelegateProtocol<ParticipantDelegate> {
public:
    using Sid = ParticipantSid;
    using Identity = ParticipantIdentity;
    using Clock = std::chrono::system_clock;
    using PublicationMap = std::unordered_map<TrackSid, std::shared_ptr<TrackPublication>>;

    enum class Kind : int { unknown = 0, standard = 1, ingress = 2, egress = 3, sip = 4, agent = 5 };

    struct State {
        std::optional<Sid> sid;
        std::optional<Identity> identity;
        std::optional<std::string> name;
        float audioLevel = 0;
        bool isSpeaking = false;
        std::optional<Clock::time_point> lastSpokeAt;
        std::optional<std::string> metadata;
        std::optional<Clock::time_point> joinedAt;
        Kind kind = Kind::unknown;
        ParticipantState state = ParticipantState::unknown;
        ConnectionQuality connectionQuality = ConnectionQuality(0);
        ParticipantPermissions permissions;
        PublicationMap trackPublications;
        std::map<std::string, std::string> attributes;
        std::optional<AgentAttributes> agentAttributes;

        /// Field by field; publications by their own equality.
        bool operator==(const State& other) const;
        std::size_t hash() const;
    };

    struct InternalState {
        std::vector<VideoCodec> enabledPublishVideoCodecs;
        bool operator==(const InternalState&) const = default;
    };

    ~Participant() override;
    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;

    // Locked reads of one field.
    std::optional<Sid> sid() const;
    std::optional<Identity> identity() const;
    std::optional<std::string> name() const;
    float audioLevel() const;
    bool isSpeaking() const;
    std::optional<Clock::time_point> lastSpokeAt() const;
    std::optional<std::string> metadata() const;
    std::map<std::string, std::string> attributes() const;
    ParticipantState state() const;
    ConnectionQuality connectionQuality() const;
    ParticipantPermissions permissions() const;
    std::optional<Clock::time_point> joinedAt() const;
    Kind kind() const;
    std::optional<AgentAttributes> agentAttributes() const;
    PublicationMap trackPublications() const;
    std::vector<std::shared_ptr<TrackPublication>> audioTracks() const;
    std::vector<std::shared_ptr<TrackPublication>> videoTracks() const;
    /// 1 when the last description says so, else 0.
    int clientProtocol() const;
    std::optional<zadivur::ParticipantInfo> info() const;
    std::vector<VideoCodec> enabledPublishVideoCodecs() const;

    /// "LocalParticipant-<sid>", or "...-<hash>" before a sid is known.
    std::string id() const;
    /// Over the whole current state; changes whenever the state changes.
    std::size_t hash() const;
    /// Same class (or derived) and equal states.
    bool isEqual(const Participant* other) const;

    MulticastDelegate<ParticipantDelegate>& delegates() { return m_delegates; }
    void add(const std::shared_ptr<ParticipantDelegate>& delegate) override { m_delegates.add(delegate); }
    void remove(const std::shared_ptr<ParticipantDelegate>& delegate) override
    {
        m_delegates.remove(delegate);
    }
    void removeAllDelegates() override { m_delegates.removeAllDelegates(); }

    /// Fired on the main thread after every state change.
    ObjectWillChange& objectWillChange() { return m_objectWillChange; }

    std::shared_ptr<Room> room() const { return m_room.lock(); }

    /// Removes every publication; delegates hear of each only when `notify`. Never fails.
    virtual QCoro::Task<void> unpublishAll(bool notify) = 0;
    /// Unpublishes all, tells the room a remote member left (whatever `notify`), resets the state.
    QCoro::Task<void> cleanUp(bool notify);
    void cleanUp(bool notify, std::function<void()> completionHandler);

    /// Applies the server's description of this member.
    virtual void set(const zadivur::ParticipantInfo& info, ConnectionState connectionState);
    /// Stores changed permissions; true when they changed.
    virtual bool set(const ParticipantPermissions& permissions);
    /// The video codecs the server accepts for publishing (others are dropped).
    void set(const std::vector<zadivur::Codec>& enabledPublishCodecs);
    /// Registers a publication under its sid (replacing any) and stamps its track with that sid.
    void add(const std::shared_ptr<TrackPublication>& publication);

    /// The room, or ParlaneError(invalidState, "The participant has no room").
    std::shared_ptr<Room> requireRoom() const;
    /// The identity, or ParlaneError(invalidState, "The participant has no identity").
    Identity requireIdentity() const;

    // Look-ups over the publications (first match in the map's order).
    std::shared_ptr<TrackPublication> getTrackPublication(const std::string& name) const;
    std::shared_ptr<TrackPublication> getTrackPublication(Track::Source source) const;
    virtual bool isCameraEnabled() const;
    virtual bool isMicrophoneEnabled() const;
    virtual bool isScreenShareEnabled() const;
    std::shared_ptr<TrackPublication> firstCameraPublication() const;
    std::shared_ptr<TrackPublication> firstScreenSharePublication() const;
    std::shared_ptr<TrackPublication> firstAudioPublication() const;
    std::shared_ptr<Track> firstCameraVideoTrack() const;
    std::shared_ptr<Track> firstScreenShareVideoTrack() const;
    std::shared_ptr<Track> firstAudioTrack() const;
    EncryptionType firstTrackEncryptionType() const;

    // Agent facts (participant_agent.cpp), each from one locked read at a time.
    /// The kind is agent.
    bool isAgent() const;
    /// "pl.agent.state" of the agent attributes, whatever the kind; idle when absent.
    AgentState agentState() const;
    std::string agentStateString() const;
    /// The first participant of the room publishing on behalf of this one ("pl.publish_on_behalf").
    std::shared_ptr<Participant> avatarWorker() const;
    /// The track of the first microphone publication, when it is an audio track (the agent's voice).
    std::shared_ptr<Track> agentAudioTrack() const;

    /// Whole-state mutation (the room's speaker and quality updates); the change handler runs.
    template <typename Block> auto mutateState(Block&& block)
    {
        return m_state.mutate(std::forward<Block>(block));
    }
    State stateCopy() const { return m_state.copy(); }

protected:
    Participant(std::weak_ptr<Room> room, std::optional<Sid> sid, std::optional<Identity> identity);
    /// Installs the change handler; run once by the subclasses' factories after construction.
    void installStateHandler();
    virtual const char* className() const = 0;

    SerialRunnerActor<std::shared_ptr<LocalTrackPublication>>& publishSerialRunner()
    {
        return m_publishSerialRunner;
    }
    StateSync<InternalState>& internalState() { return m_internalState; }

private:
    void onStateChanged(const State& newState, const State& oldState);

    MulticastDelegate<ParticipantDelegate> m_delegates;
    StateSync<std::optional<zadivur::ParticipantInfo>> m_info;
    std::weak_ptr<Room> m_room;
    StateSync<State> m_state;
    StateSync<InternalState> m_internalState;
    SerialRunnerActor<std::shared_ptr<LocalTrackPublication>> m_publishSerialRunner;
    ObjectWillChange m_objectWillChange;
    // The identity given at creation; the active-state waits use it, not later identities.
    std::optional<Identity> m_initialIdentity;
};

/// Text form of a kind: its case name.
std::string description(Participant::Kind kind);
/// The participant kind of a server description kind (connector, bridge and unknown values: unknown).
Participant::Kind toParlaneType(zadivur::ParticipantInfo::Kind kind);
/// The participant state of a server state (unknown values: unknown).
ParticipantState toParlaneType(zadivur::ParticipantInfo::State state);

} // namespace parlane
