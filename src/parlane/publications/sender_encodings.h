#pragma once

// Carrying newly computed send encodings over to a sender's current encodings.

#include "webrtc/rtp_parameters.h"

#include <vector>

namespace parlane {

/// For each current encoding, the first computed one with the same rid (two absent rids match; an absent
/// rid never matches a present one) gives its active flag, scale, bitrate and frame-rate caps; an
/// encoding without a match becomes inactive with no caps. Count and order stay as they are.
void applyComputedEncodings(std::vector<kovra::webrtc::RtpEncodingParameters>& current,
    const std::vector<kovra::webrtc::RtpEncodingParameters>& computed);

} // namespace parlane
