#include "parlane/core/signal_messages.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/json_util.h>

#include <chrono>

namespace parlane {

namespace {
constexpr int kNestingLimit = 100;

// Depth of JSON nesting, counted outside strings; the JSON parser's own limit
// is not configurable, so the rule is checked before parsing.
int jsonNestingDepth(const std::string& text)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '{' || c == '[')
            deepest = std::max(deepest, ++depth);
        else if (c == '}' || c == ']')
            --depth;
    }
    return deepest;
}
} // namespace

std::optional<zadivur::SignalResponse> decodeSignalResponse(const SignalFrame& frame)
{
    zadivur::SignalResponse response;
    if (const auto* data = std::get_if<QByteArray>(&frame)) {
        google::protobuf::io::CodedInputStream input(
            reinterpret_cast<const std::uint8_t*>(data->constData()), static_cast<int>(data->size()));
        input.SetRecursionLimit(kNestingLimit);
        if (!response.ParseFromCodedStream(&input) || !input.ConsumedEntireMessage())
            return std::nullopt;
        return response;
    }
    const std::string text = std::get<QString>(frame).toStdString();
    if (jsonNestingDepth(text) > kNestingLimit)
        return std::nullopt;
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;
    if (!google::protobuf::util::JsonStringToMessage(text, &response, options).ok())
        return std::nullopt;
    return response;
}

bool isQueueable(const zadivur::SignalRequest& request)
{
    switch (request.message_case()) {
    case zadivur::SignalRequest::kOffer:
    case zadivur::SignalRequest::kAnswer:
    case zadivur::SignalRequest::kTrickle:
    case zadivur::SignalRequest::kLeave:
    case zadivur::SignalRequest::kSyncState:
    case zadivur::SignalRequest::kSimulate:
        return false;
    default:
        return true;
    }
}

bool isImmediateResponse(const zadivur::SignalResponse& response)
{
    switch (response.message_case()) {
    case zadivur::SignalResponse::kJoin:
    case zadivur::SignalResponse::kReconnect:
    case zadivur::SignalResponse::kLeave:
        return true;
    default:
        return false;
    }
}

namespace signal_requests {

zadivur::SignalRequest trickle(const IceCandidate& candidate, zadivur::SignalTarget target)
{
    zadivur::SignalRequest request;
    auto* trickle = request.mutable_trickle();
    trickle->set_candidateinit(candidate.toJsonString());
    trickle->set_target(target);
    trickle->set_final(false);
    return request;
}

zadivur::SignalRequest leave()
{
    zadivur::SignalRequest request;
    auto* leave = request.mutable_leave();
    leave->set_can_reconnect(false);
    leave->set_reason(zadivur::CLIENT_INITIATED);
    leave->set_action(zadivur::LeaveRequest::DISCONNECT);
    return request;
}

zadivur::SignalRequest mute(const TrackSid& trackSid, bool muted)
{
    zadivur::SignalRequest request;
    request.mutable_mute()->set_sid(trackSid.stringValue());
    request.mutable_mute()->set_muted(muted);
    return request;
}

zadivur::SignalRequest trackSettings(const TrackSid& trackSid, const TrackSettings& settings)
{
    zadivur::SignalRequest request;
    *request.mutable_track_setting() = settings.toPBType(trackSid);
    return request;
}

zadivur::SignalRequest updateVideoLayers(
    const TrackSid& trackSid, const std::vector<zadivur::VideoLayer>& layers)
{
    zadivur::SignalRequest request;
    // The protocol marks this request deprecated; servers still read it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    auto* update = request.mutable_update_layers();
#pragma GCC diagnostic pop
    update->set_track_sid(trackSid.stringValue());
    for (const auto& layer : layers)
        *update->add_layers() = layer;
    return request;
}

zadivur::SignalRequest subscription(
    const ParticipantSid& participantSid, const TrackSid& trackSid, bool isSubscribed)
{
    zadivur::SignalRequest request;
    auto* update = request.mutable_subscription();
    update->add_track_sids(trackSid.stringValue());
    update->set_subscribe(isSubscribed);
    auto* tracks = update->add_participant_tracks();
    tracks->set_participant_sid(participantSid.stringValue());
    tracks->add_track_sids(trackSid.stringValue());
    return request;
}

zadivur::SignalRequest subscriptionPermission(
    bool allParticipants, const std::vector<ParticipantTrackPermission>& trackPermissions)
{
    zadivur::SignalRequest request;
    auto* permission = request.mutable_subscription_permission();
    permission->set_all_participants(allParticipants);
    for (const auto& entry : trackPermissions)
        *permission->add_track_permissions() = entry.toPBType();
    return request;
}

zadivur::SignalRequest updateParticipant(const std::optional<std::string>& name,
    const std::optional<std::string>& metadata,
    const std::optional<std::map<std::string, std::string>>& attributes)
{
    zadivur::SignalRequest request;
    auto* update = request.mutable_update_metadata();
    update->set_metadata(metadata.value_or(""));
    update->set_name(name.value_or(""));
    if (attributes) {
        for (const auto& [key, value] : *attributes)
            (*update->mutable_attributes())[key] = value;
    }
    update->set_request_id(0);
    return request;
}

zadivur::SignalRequest updateLocalAudioTrack(
    const TrackSid& trackSid, const std::set<zadivur::AudioTrackFeature>& features)
{
    zadivur::SignalRequest request;
    auto* update = request.mutable_update_audio_track();
    update->set_track_sid(trackSid.stringValue());
    for (const auto feature : features)
        update->add_features(feature);
    return request;
}

zadivur::SignalRequest simulate(const SimulateScenario& scenario)
{
    zadivur::SignalRequest request;
    auto* simulate = request.mutable_simulate();
    using Kind = SimulateScenario::Kind;
    switch (scenario.kind) {
    case Kind::speakerUpdate:
        simulate->set_speaker_update(scenario.seconds);
        break;
    case Kind::quickReconnect:
    case Kind::fullReconnect:
        break;
    case Kind::nodeFailure:
        simulate->set_node_failure(true);
        break;
    case Kind::migration:
        simulate->set_migration(true);
        break;
    case Kind::serverLeave:
        simulate->set_server_leave(true);
        break;
    case Kind::forceTCP:
        simulate->set_switch_candidate_protocol(zadivur::TCP);
        break;
    case Kind::forceTLS:
        simulate->set_switch_candidate_protocol(zadivur::TLS);
        break;
    }
    return request;
}

zadivur::SignalRequest sessionDescription(bool isOffer, zadivur::SessionDescription description)
{
    zadivur::SignalRequest request;
    *(isOffer ? request.mutable_offer() : request.mutable_answer()) = std::move(description);
    return request;
}

zadivur::SignalRequest syncState(const zadivur::SyncState& state)
{
    zadivur::SignalRequest request;
    *request.mutable_sync_state() = state;
    return request;
}

zadivur::SignalRequest addTrack(const std::string& cid, zadivur::AddTrackRequest addTrack)
{
    zadivur::SignalRequest request;
    addTrack.set_cid(cid);
    *request.mutable_add_track() = std::move(addTrack);
    return request;
}

zadivur::SignalRequest ping(std::int64_t timestamp)
{
    zadivur::SignalRequest request;
    request.set_ping(timestamp);
    return request;
}

zadivur::SignalRequest pingReq(std::int64_t timestamp, std::int64_t rtt)
{
    zadivur::SignalRequest request;
    request.mutable_ping_req()->set_timestamp(timestamp);
    request.mutable_ping_req()->set_rtt(rtt);
    return request;
}

} // namespace signal_requests

std::int64_t currentTimestampMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace parlane
