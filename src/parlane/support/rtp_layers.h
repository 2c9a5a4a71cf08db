// Dynacast layer switching of a video sender and codec ordering of a video transceiver.
#pragma once

#include "parlane/types/video_codec.h"
#include "webrtc/peer_connection.h"
#include "webrtc/rtp_parameters.h"
#include "zadivur_rtc.pb.h"

#include <optional>
#include <vector>

namespace parlane {

using SubscribedQualities = std::vector<zadivur::SubscribedQuality>;

// The enabled quality of greatest rank (HIGH > MEDIUM > LOW > OFF/unknown); the first of equals wins;
// OFF when nothing enabled outranks OFF.
zadivur::VideoQuality highest(const SubscribedQualities& qualities);

// Switches the encodings on and off for the qualities subscribers need: a scalable (SVC) first encoding
// is active exactly when some quality is needed; simulcast layers "q", "h", "f" follow LOW, MEDIUM and
// HIGH; a single encoding follows the first entry. Logs each switched layer. True when a flag changed.
bool applySubscribedQualities(
    std::vector<kovra::webrtc::RtpEncodingParameters>& encodings, const SubscribedQualities& qualities);

// Reads the sender's parameters, applies the qualities and writes them back once when anything changed.
// Never throws: a sender that refuses the parameters is logged.
void setSubscribedQualities(kovra::webrtc::RtpSender& sender, const SubscribedQualities& qualities);

// Capabilities named like `preferred` (lower-cased compare) first, then the rest in their order,
// leaving out those named like `except`.
std::vector<kovra::webrtc::RtpCodecCapability> orderCodecPreferences(
    const std::vector<kovra::webrtc::RtpCodecCapability>& capabilities, const VideoCodec& preferred,
    const std::optional<VideoCodec>& except = std::nullopt);

// Sets the transceiver's codec preferences to the ordered `capabilities` (the factory's video sender
// capabilities). Throws ParlaneError(webRTC, "Failed to set codec preferences") when refused; logs an
// error line (and still succeeds) when the preferred codec did not end up first.
void setPreferredVideoCodec(kovra::webrtc::RtpTransceiver& transceiver,
    const std::vector<kovra::webrtc::RtpCodecCapability>& capabilities, const VideoCodec& preferred,
    const std::optional<VideoCodec>& except = std::nullopt);

} // namespace parlane
