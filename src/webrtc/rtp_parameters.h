// RTP parameter records: send encodings, codec capabilities and transceiver set-up.
#pragma once

#include "webrtc/media_stream_track.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::webrtc {

enum class RtpTransceiverDirection { sendRecv, sendOnly, recvOnly, inactive, stopped };

enum class DegradationPreference { disabled, maintainFramerate, maintainResolution, balanced };

/// Network priority levels of an encoding.
enum class Priority { veryLow, low, medium, high };

struct RtpEncodingParameters {
    std::optional<std::string> rid;
    bool isActive = true;
    std::optional<int> maxBitrateBps;
    std::optional<int> minBitrateBps;
    std::optional<double> maxFramerate;
    std::optional<double> scaleResolutionDownBy;
    std::optional<std::string> scalabilityMode;
    double bitratePriority = 1.0;
    Priority networkPriority = Priority::low;
    std::optional<uint32_t> ssrc;
    bool operator==(const RtpEncodingParameters&) const = default;
};

struct RtpParameters {
    std::string transactionId;
    std::vector<RtpEncodingParameters> encodings;
    std::optional<DegradationPreference> degradationPreference;
};

/// A codec as offered in SDP ("video/H264" is mimeType(), "H264" the name).
struct RtpCodecCapability {
    std::string name;
    MediaKind kind = MediaKind::video;
    int clockRate = 90000;
    std::optional<int> numChannels;
    std::optional<int> preferredPayloadType;
    std::map<std::string, std::string> parameters;
    std::string mimeType() const { return std::string(mediaKindName(kind)) + "/" + name; }
    bool operator==(const RtpCodecCapability&) const = default;
};

struct RtpCapabilities {
    std::vector<RtpCodecCapability> codecs;
};

struct RtpTransceiverInit {
    RtpTransceiverDirection direction = RtpTransceiverDirection::sendRecv;
    std::vector<std::string> streamIds;
    std::vector<RtpEncodingParameters> sendEncodings;
};

/// The encoding a single RTP stream sends: the active one with the smallest down-scaling (the
/// layer sends one stream per sender). nullopt when no encoding is active.
std::optional<RtpEncodingParameters> effectiveEncoding(const std::vector<RtpEncodingParameters>& encodings);

} // namespace kovra::webrtc
