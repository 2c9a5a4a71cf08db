// Signal protocol frames: decoding a received frame into a SignalResponse, and
// building each SignalRequest the signal client sends. No I/O.
#pragma once

#include "parlane/types/ice_types.h"
#include "parlane/types/participant_types.h"
#include "parlane/types/track_types.h"
#include "zadivur_rtc.pb.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace parlane {

/// The scenarios a client may ask the server to simulate.
struct SimulateScenario {
    enum class Kind {
        speakerUpdate,
        quickReconnect,
        fullReconnect,
        nodeFailure,
        migration,
        serverLeave,
        forceTCP,
        forceTLS
    };
    Kind kind = Kind::quickReconnect;
    /// Seconds, for speakerUpdate only.
    std::int32_t seconds = 0;
    bool operator==(const SimulateScenario&) const = default;
};

/// One received frame: binary protobuf, or the protocol's JSON text form.
using SignalFrame = std::variant<QByteArray, QString>;

/// Binary frames decode with a nesting limit of 100 and keep unknown fields; text
/// frames decode from JSON (unknown fields are an error). Nothing on any failure.
std::optional<zadivur::SignalResponse> decodeSignalResponse(const SignalFrame& frame);

/// The request kinds that may wait in a suspended request queue (all but offer,
/// answer, trickle, leave, sync_state and simulate).
bool isQueueable(const zadivur::SignalRequest& request);
/// Join, reconnect and leave responses are dispatched even while the queue is suspended.
bool isImmediateResponse(const zadivur::SignalResponse& response);

/// Builders of each request; fields not named stay at protocol defaults.
namespace signal_requests {
/// Throws what IceCandidate::toJsonString() throws.
zadivur::SignalRequest trickle(const IceCandidate& candidate, zadivur::SignalTarget target);
zadivur::SignalRequest leave();
zadivur::SignalRequest mute(const TrackSid& trackSid, bool muted);
zadivur::SignalRequest trackSettings(const TrackSid& trackSid, const TrackSettings& settings);
zadivur::SignalRequest updateVideoLayers(
    const TrackSid& trackSid, const std::vector<zadivur::VideoLayer>& layers);
zadivur::SignalRequest subscription(
    const ParticipantSid& participantSid, const TrackSid& trackSid, bool isSubscribed);
zadivur::SignalRequest subscriptionPermission(
    bool allParticipants, const std::vector<ParticipantTrackPermission>& trackPermissions);
zadivur::SignalRequest updateParticipant(const std::optional<std::string>& name,
    const std::optional<std::string>& metadata,
    const std::optional<std::map<std::string, std::string>>& attributes);
zadivur::SignalRequest updateLocalAudioTrack(
    const TrackSid& trackSid, const std::set<zadivur::AudioTrackFeature>& features);
zadivur::SignalRequest simulate(const SimulateScenario& scenario);
/// An offer or an answer, as the session-description conversion made it.
zadivur::SignalRequest sessionDescription(bool isOffer, zadivur::SessionDescription description);
zadivur::SignalRequest syncState(const zadivur::SyncState& state);
zadivur::SignalRequest addTrack(const std::string& cid, zadivur::AddTrackRequest request);
zadivur::SignalRequest ping(std::int64_t timestamp);
zadivur::SignalRequest pingReq(std::int64_t timestamp, std::int64_t rtt);
} // namespace signal_requests

/// Milliseconds since 1970 from the wall clock.
std::int64_t currentTimestampMs();

} // namespace parlane
