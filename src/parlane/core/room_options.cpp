#include "parlane/core/room_options.h"

#include "parlane/support/logger.h"

#include <nlohmann/json.hpp>

namespace parlane {

namespace {
std::size_t combineOptionsHash(std::size_t seed, std::size_t value)
{
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
} // namespace

RoomOptions RoomOptions::make(CameraCaptureOptions defaultCameraCaptureOptions,
    ScreenShareCaptureOptions defaultScreenShareCaptureOptions,
    AudioCaptureOptions defaultAudioCaptureOptions, VideoPublishOptions defaultVideoPublishOptions,
    AudioPublishOptions defaultAudioPublishOptions, DataPublishOptions defaultDataPublishOptions,
    bool adaptiveStream, bool dynacast, bool stopLocalTrackOnUnpublish,
    bool suspendLocalVideoTracksInBackground, std::optional<E2EEOptions> e2eeOptions,
    std::optional<EncryptionOptions> encryptionOptions, bool reportRemoteTrackStatistics,
    bool singlePeerConnection)
{
    if (e2eeOptions && encryptionOptions) {
        PARLANE_LOG_ERROR("RoomOptions",
            "Specifying both 'e2eeOptions' and 'encryptionOptions' is not supported. Migrate to "
            "'EncryptionOptions' to enable data channel encryption (requires support from all platforms).");
    }
    RoomOptions options;
    options.defaultCameraCaptureOptions = std::move(defaultCameraCaptureOptions);
    options.defaultScreenShareCaptureOptions = std::move(defaultScreenShareCaptureOptions);
    options.defaultAudioCaptureOptions = std::move(defaultAudioCaptureOptions);
    options.defaultVideoPublishOptions = std::move(defaultVideoPublishOptions);
    options.defaultAudioPublishOptions = std::move(defaultAudioPublishOptions);
    options.defaultDataPublishOptions = std::move(defaultDataPublishOptions);
    options.adaptiveStream = adaptiveStream;
    options.dynacast = dynacast;
    options.stopLocalTrackOnUnpublish = stopLocalTrackOnUnpublish;
    options.suspendLocalVideoTracksInBackground = suspendLocalVideoTracksInBackground;
    options.e2eeOptions = e2eeOptions;
    options.encryptionOptions = encryptionOptions;
    options.reportRemoteTrackStatistics = reportRemoteTrackStatistics;
    options.singlePeerConnection = singlePeerConnection;
    return options;
}

bool RoomOptions::operator==(const RoomOptions& other) const
{
    return defaultCameraCaptureOptions == other.defaultCameraCaptureOptions
        && defaultScreenShareCaptureOptions == other.defaultScreenShareCaptureOptions
        && defaultAudioCaptureOptions == other.defaultAudioCaptureOptions
        && defaultVideoPublishOptions == other.defaultVideoPublishOptions
        && defaultAudioPublishOptions == other.defaultAudioPublishOptions
        && defaultDataPublishOptions == other.defaultDataPublishOptions
        && adaptiveStream == other.adaptiveStream && dynacast == other.dynacast
        && stopLocalTrackOnUnpublish == other.stopLocalTrackOnUnpublish
        && suspendLocalVideoTracksInBackground == other.suspendLocalVideoTracksInBackground
        && e2eeOptions == other.e2eeOptions && encryptionOptions == other.encryptionOptions
        && reportRemoteTrackStatistics == other.reportRemoteTrackStatistics
        && singlePeerConnection == other.singlePeerConnection;
}

std::size_t RoomOptions::hash() const
{
    std::size_t seed = 0;
    seed = combineOptionsHash(seed, defaultCameraCaptureOptions.hash());
    seed = combineOptionsHash(seed, defaultScreenShareCaptureOptions.hash());
    seed = combineOptionsHash(seed, defaultAudioCaptureOptions.hash());
    seed = combineOptionsHash(seed, defaultVideoPublishOptions.hash());
    seed = combineOptionsHash(seed, defaultAudioPublishOptions.hash());
    seed = combineOptionsHash(seed, defaultDataPublishOptions.hash());
    for (bool flag :
        { adaptiveStream, dynacast, stopLocalTrackOnUnpublish, suspendLocalVideoTracksInBackground })
        seed = combineOptionsHash(seed, std::hash<bool> {}(flag));
    seed = combineOptionsHash(seed, e2eeOptions ? e2eeOptions->hash() : 0x51);
    seed = combineOptionsHash(seed, encryptionOptions ? encryptionOptions->hash() : 0x52);
    seed = combineOptionsHash(seed, std::hash<bool> {}(reportRemoteTrackStatistics));
    seed = combineOptionsHash(seed, std::hash<bool> {}(singlePeerConnection));
    return seed;
}

nlohmann::json toJson(const RoomSid& sid)
{
    return nlohmann::json { { "stringValue", sid.stringValue() } };
}

RoomSid roomSidFromJson(const nlohmann::json& json)
{
    if (!json.is_object() || !json.contains("stringValue") || !json.at("stringValue").is_string())
        throw std::invalid_argument("RoomSid: missing or non-text \"stringValue\"");
    return RoomSid(json.at("stringValue").get<std::string>());
}

nlohmann::json toJson(const RoomAgentDispatch& dispatch)
{
    auto json = nlohmann::json::object();
    if (dispatch.agentName)
        json["agent_name"] = *dispatch.agentName;
    if (dispatch.metadata)
        json["metadata"] = *dispatch.metadata;
    if (dispatch.deployment)
        json["deployment"] = *dispatch.deployment;
    return json;
}

nlohmann::json toJson(const RoomConfiguration& configuration)
{
    auto json = nlohmann::json::object();
    if (configuration.name)
        json["name"] = *configuration.name;
    if (configuration.emptyTimeout)
        json["empty_timeout"] = *configuration.emptyTimeout;
    if (configuration.departureTimeout)
        json["departure_timeout"] = *configuration.departureTimeout;
    if (configuration.maxParticipants)
        json["max_participants"] = *configuration.maxParticipants;
    if (configuration.metadata)
        json["metadata"] = *configuration.metadata;
    if (configuration.minPlayoutDelay)
        json["min_playout_delay"] = *configuration.minPlayoutDelay;
    if (configuration.maxPlayoutDelay)
        json["max_playout_delay"] = *configuration.maxPlayoutDelay;
    if (configuration.syncStreams)
        json["sync_streams"] = *configuration.syncStreams;
    if (configuration.agents) {
        auto agents = nlohmann::json::array();
        for (const auto& agent : *configuration.agents)
            agents.push_back(toJson(agent));
        json["agents"] = agents;
    }
    return json;
}

} // namespace parlane
