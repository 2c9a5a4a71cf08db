// Static client utilities: the signal URLs and the platform facts they carry, and the RTP encodings of a
// video publication.
#pragma once

#include "parlane/types/connect_options.h"
#include "parlane/types/connection_state.h"
#include "parlane/types/participant_types.h"
#include "parlane/types/video_options.h"
#include "parlane/types/video_parameters.h"
#include "platform/system_info.h"
#include "webrtc/rtp_parameters.h"

#include <QUrl>

#include <optional>
#include <string>
#include <vector>

namespace parlane {

// Platforms the client knows; this build reports "macOS" in URLs and join requests, as the
// media server and peers expect of this client.
enum class OS { macOS, iOS, visionOS, tvOS };
std::string_view toString(OS os);

class Utils {
public:
    static constexpr std::string_view sdkVersion = "2.16.0";

    // Legacy signal URL: ws(s)://host/.../rtc with every join parameter as a query item.
    // Throws ParlaneError(failedToParseUrl) for a URL that cannot be decomposed or recomposed.
    static QUrl buildUrl(const QUrl& url, const std::optional<ConnectOptions>& connectOptions = std::nullopt,
        std::optional<ReconnectMode> reconnectMode = std::nullopt,
        const std::optional<ParticipantSid>& participantSid = std::nullopt, bool adaptiveStream = false);
    // Join-request signal URL: ws(s)://host/.../rtc/v1?join_request=<base64 WrappedJoinRequest>.
    static QUrl buildJoinRequestUrl(const QUrl& url,
        const std::optional<ConnectOptions>& connectOptions = std::nullopt,
        std::optional<ReconnectMode> reconnectMode = std::nullopt,
        const std::optional<ParticipantSid>& participantSid = std::nullopt, bool adaptiveStream = false);
    // The base64 (standard alphabet, padded) of the serialized WrappedJoinRequest.
    static std::string buildWrappedJoinRequest(const ConnectOptions& connectOptions,
        std::optional<ReconnectMode> reconnectMode, const std::optional<ParticipantSid>& participantSid,
        bool adaptiveStream);
    // http(s) URL of the signal URL's path plus "/validate", query kept.
    static QUrl toValidateUrl(const QUrl& url);

    // "15", "15.1", "15.0.1": major, then minor when minor or patch is set, then patch when set.
    static std::string osVersionString();
    static std::string osVersionString(const kovra::platform::OperatingSystemVersion& version);
    // The machine's model name (DMI product name, or "Linux").
    static std::optional<std::string> modelIdentifier();
    // "wifi", "cellular" or "wired" for the interface of the default route; none otherwise.
    static std::optional<std::string> networkTypeString();
    static std::optional<std::string> networkTypeString(kovra::platform::NetworkInterfaceType type);

    // RTP encodings for a video publication (never empty): one scalable encoding for an SVC codec, one
    // plain encoding without simulcast, else up to three simulcast layers ("q", "h", "f"), lowest first.
    static std::vector<kovra::webrtc::RtpEncodingParameters> computeVideoEncodings(
        const Dimensions& dimensions, const std::optional<VideoPublishOptions>& publishOptions,
        bool isScreenShare, const std::optional<VideoCodec>& overrideVideoCodec = std::nullopt);
    // Layer presets, lowest first, the base last: [low, mid, base] from 960 px (larger side) with two or more
    // presets, [low, base] from 480 px, else [base]. Lower layers never exceed the base's frame rate, nor its
    // bit rate when the capture is not larger than the preset.
    static std::vector<VideoParameters> computeSimulcastPresets(const Dimensions& dimensions,
        const VideoParameters& baseParameters, const std::vector<VideoParameters>& requestedPresets,
        bool isScreenShare);
};

} // namespace parlane
