// Room-wide option records and identifiers: RoomOptions (the defaults a Room is made or
// connected with), RoomSid (the server's room id), RoomConfiguration with its agent
// dispatches (the JSON record token requests carry), and the two encryption settings.
#pragma once

#include "parlane/e2ee/e2ee_options.h"
#include "parlane/types/audio_options.h"
#include "parlane/types/data_publish_options.h"
#include "parlane/types/video_options.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

/// The room-wide defaults; compared and hashed by value. The default-constructed
/// record holds the documented defaults.
struct RoomOptions {
    CameraCaptureOptions defaultCameraCaptureOptions {};
    ScreenShareCaptureOptions defaultScreenShareCaptureOptions {};
    AudioCaptureOptions defaultAudioCaptureOptions {};
    VideoPublishOptions defaultVideoPublishOptions {};
    AudioPublishOptions defaultAudioPublishOptions {};
    DataPublishOptions defaultDataPublishOptions = DataPublishOptions::roomDefault();
    bool adaptiveStream = false;
    bool dynacast = false;
    bool stopLocalTrackOnUnpublish = true;
    bool suspendLocalVideoTracksInBackground = true;
    std::optional<E2EEOptions> e2eeOptions;
    std::optional<EncryptionOptions> encryptionOptions;
    bool reportRemoteTrackStatistics = false;
    bool singlePeerConnection = false;

    /// All fourteen values in field order; logs an error (and keeps both) when both
    /// encryption settings are given.
    static RoomOptions make(CameraCaptureOptions defaultCameraCaptureOptions,
        ScreenShareCaptureOptions defaultScreenShareCaptureOptions,
        AudioCaptureOptions defaultAudioCaptureOptions, VideoPublishOptions defaultVideoPublishOptions,
        AudioPublishOptions defaultAudioPublishOptions, DataPublishOptions defaultDataPublishOptions,
        bool adaptiveStream, bool dynacast, bool stopLocalTrackOnUnpublish,
        bool suspendLocalVideoTracksInBackground, std::optional<E2EEOptions> e2eeOptions,
        std::optional<EncryptionOptions> encryptionOptions, bool reportRemoteTrackStatistics,
        bool singlePeerConnection);

    bool operator==(const RoomOptions& other) const;
    std::size_t hash() const;
};

/// The server-assigned identifier of a room.
class RoomSid {
public:
    explicit RoomSid(std::string stringValue)
        : m_stringValue(std::move(stringValue))
    {
    }
    const std::string& stringValue() const { return m_stringValue; }
    const std::string& description() const { return m_stringValue; }
    bool operator==(const RoomSid&) const = default;
    std::size_t hash() const { return std::hash<std::string> {}(m_stringValue); }

private:
    std::string m_stringValue;
};

/// {"stringValue": "..."}; decoding throws when the key is missing or not a string.
nlohmann::json toJson(const RoomSid& sid);
RoomSid roomSidFromJson(const nlohmann::json& json);

struct RoomAgentDispatch {
    std::optional<std::string> agentName;
    std::optional<std::string> metadata;
    std::optional<std::string> deployment;
    bool operator==(const RoomAgentDispatch&) const = default;
};

struct RoomConfiguration {
    std::optional<std::string> name;
    std::optional<std::uint32_t> emptyTimeout;
    std::optional<std::uint32_t> departureTimeout;
    std::optional<std::uint32_t> maxParticipants;
    std::optional<std::string> metadata;
    std::optional<std::uint32_t> minPlayoutDelay;
    std::optional<std::uint32_t> maxPlayoutDelay;
    std::optional<bool> syncStreams;
    std::optional<std::vector<RoomAgentDispatch>> agents;
    bool operator==(const RoomConfiguration&) const = default;
};

/// Present fields only, under their snake_case keys ("agent_name", "empty_timeout", ...).
nlohmann::json toJson(const RoomAgentDispatch& dispatch);
nlohmann::json toJson(const RoomConfiguration& configuration);

} // namespace parlane

template <> struct std::hash<parlane::RoomOptions> {
    std::size_t operator()(const parlane::RoomOptions& o) const { return o.hash(); }
};
template <> struct std::hash<parlane::RoomSid> {
    std::size_t operator()(const parlane::RoomSid& o) const { return o.hash(); }
};
