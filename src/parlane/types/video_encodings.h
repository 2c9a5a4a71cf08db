#pragma once

// From a published track's size to WebRTC send encodings, and from the encodings set on a sender to the
// protocol's video layers.

#include "parlane/types/dimensions.h"
#include "parlane/types/video_parameters.h"
#include "parlane/types/video_quality.h"
#include "webrtc/rtp_parameters.h"
#include "zadivur_models.pb.h"

#include <optional>
#include <vector>

namespace parlane {

// Sets the bitrate priority factor and network priority of `encoding`'s present priorities; absent ones
// leave the WebRTC defaults.
void applyPriorities(kovra::webrtc::RtpEncodingParameters& parameters, const MediaEncoding& encoding);

// The WebRTC preference, or nothing for automatic.
std::optional<kovra::webrtc::DegradationPreference> toRTCDegradationPreference(
    DegradationPreference preference);

// Simulcast encodings for a track of `dimensions`: absent presets are dropped, at most three are taken, low
// to high, with stream ids "q", "h", "f", each scaled down by the ratio of the larger sides (never below 1).
std::vector<kovra::webrtc::RtpEncodingParameters> encodings(
    const Dimensions& dimensions, const std::vector<std::optional<VideoParameters>>& presets);

// The protocol layers of the encodings set on a sender: the spatial layers of a scalable first encoding, or
// one layer per active encoding otherwise.
std::vector<zadivur::VideoLayer> videoLayers(
    const Dimensions& dimensions, const std::vector<kovra::webrtc::RtpEncodingParameters>& encodings);

} // namespace parlane
