#pragma once

// Conversion of SDP offers and answers between the protocol message and the WebRTC layer.

#include "webrtc/session_description.h"
#include "zadivur_rtc.pb.h"

#include <cstdint>
#include <utility>

namespace parlane {

// type "offer"/"pranswer"/"answer", the SDP unchanged, the offer id, no mid-to-track entries.
// A rollback has no protocol form: throws ParlaneError(invalidParameter, "Unknown state rollback").
zadivur::SessionDescription toPBType(
    const kovra::webrtc::SessionDescription& description, std::uint32_t offerId);

// The WebRTC description and the offer id. Types are exact ("answer", "offer", "pranswer"); any other text
// throws ParlaneError(invalidParameter, "Unknown state <type>").
std::pair<kovra::webrtc::SessionDescription, std::uint32_t> toRTCType(
    const zadivur::SessionDescription& message);

} // namespace parlane
