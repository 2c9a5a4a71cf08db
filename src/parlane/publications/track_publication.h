#pragma once

// One track a participant published, as the server describes it, linked to the media
// track once there is one. Base of LocalTrackPublication and RemoteTrackPublication.

#include "parlane/participant/object_will_change.h"
#include "parlane/publications/encryption_type.h"
#include "parlane/support/state_sync.h"
#include "parlane/track/track.h"
#include "parlane/types/dimensions.h"
#include "parlane/types/track_types.h"
#include "zadivur_models.pb.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace parlane {

class Participant;

/// Shared object (always held by std::shared_ptr); state behind one lock, readable
/// from any thread. It is an internal delegate of its attached track.
class TrackPublication : public std::enable_shared_from_this<TrackPublication>, public TrackDelegateInternal {
public:
    struct State {
        TrackSid sid;
        Track::Kind kind;
        Track::Source source;
        std::shared_ptr<Track> track;
        std::string name;
        std::string mimeType;
        bool isSimulcasted = false;
        std::optional<Dimensions> dimensions;
        bool isSubscriptionAllowed = true;
        StreamState streamState = StreamState::paused;
        TrackSettings trackSettings { false };
        bool isSendingTrackSettings = false;
        std::optional<bool> isSubscribePreferred;
        bool isMetadataMuted = false;
        EncryptionType encryptionType = EncryptionType::none;
        std::optional<zadivur::TrackInfo> latestInfo;
        std::optional<std::set<zadivur::AudioTrackFeature>> audioTrackFeatures;

        /// Field by field (tracks by track equality, infos by their serialized bytes).
        bool operator==(const State& other) const;
        std::size_t hash() const;
    };

    ~TrackPublication() override;
    TrackPublication(const TrackPublication&) = delete;
    TrackPublication& operator=(const TrackPublication&) = delete;

    TrackSid sid() const;
    TrackSid id() const { return sid(); }
    Track::Kind kind() const;
    Track::Source source() const;
    std::string name() const;
    std::shared_ptr<Track> track() const;
    virtual bool isMuted() const;
    virtual StreamState streamState() const;
    std::optional<Dimensions> dimensions() const;
    bool isSimulcasted() const;
    std::string mimeType() const;
    virtual bool isSubscribed() const;
    EncryptionType encryptionType() const;
    std::optional<zadivur::TrackInfo> latestInfo() const;
    std::optional<std::set<zadivur::AudioTrackFeature>> audioTrackFeatures() const;
    State stateCopy() const { return m_state.copy(); }

    std::shared_ptr<Participant> participant() const { return m_participant.lock(); }
    /// The participant, or ParlaneError(invalidState, "The publication has no participant").
    std::shared_ptr<Participant> requireParticipant() const;

    /// Applies a newer description: name, simulcast flag, MIME type, dimensions, latest info.
    void updateFromInfo(const zadivur::TrackInfo& info);
    /// Attaches, replaces or detaches the track; returns the previous one.
    virtual QCoro::Task<std::shared_ptr<Track>> set(std::shared_ptr<Track> track);

    /// Schedules the main-thread change announcement (publication, participant, room).
    void notifyObjectWillChange();
    ObjectWillChange& objectWillChange() { return m_objectWillChange; }

    /// Same class (or derived) and equal states.
    bool isEqual(const TrackPublication* other) const;
    std::size_t hash() const;

    // From the attached track.
    void trackDidUpdateIsMuted(Track& track, bool isMuted, bool shouldSendSignal) override;
    void trackDidMutateState(
        Track& track, const Track::State& newState, const Track::State& oldState) override;

    /// Mutates the shared state; the change callback runs.
    template <typename Block> auto mutateState(Block&& block)
    {
        return m_state.mutate(std::forward<Block>(block));
    }

protected:
    TrackPublication(const zadivur::TrackInfo& info, std::weak_ptr<Participant> participant);
    /// Installs the change callback; run once by the subclasses' factories after construction.
    void installStateHandler();
    /// The base attach without the subclass's extra steps.
    QCoro::Task<std::shared_ptr<Track>> setTrackBase(std::shared_ptr<Track> track);

    StateSync<State> m_state;

private:
    void onStateChanged(const State& newState, const State& oldState);

    std::weak_ptr<Participant> m_participant;
    ObjectWillChange m_objectWillChange;
};

/// The state a description gives a new publication.
TrackPublication::State makePublicationState(const zadivur::TrackInfo& info);
Track::Kind toParlaneKind(zadivur::TrackType type);
Track::Source toParlaneSource(zadivur::TrackSource source);
zadivur::TrackType toPBType(Track::Kind kind);
zadivur::TrackSource toPBType(Track::Source source);

} // namespace parlane
