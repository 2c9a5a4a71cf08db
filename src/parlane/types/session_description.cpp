#include "parlane/types/session_description.h"

#include "parlane/support/parlane_error.h"

namespace parlane {

using kovra::webrtc::SdpType;

zadivur::SessionDescription toPBType(
    const kovra::webrtc::SessionDescription& description, std::uint32_t offerId)
{
    zadivur::SessionDescription message;
    switch (description.type()) {
    case SdpType::offer:
        message.set_type("offer");
        break;
    case SdpType::prAnswer:
        message.set_type("pranswer");
        break;
    case SdpType::answer:
        message.set_type("answer");
        break;
    default:
        throw ParlaneError(ParlaneErrorType::invalidParameter,
            std::string("Unknown state ") + kovra::webrtc::sdpTypeName(description.type()));
    }
    message.set_sdp(description.sdp());
    message.set_id(offerId);
    return message;
}

std::pair<kovra::webrtc::SessionDescription, std::uint32_t> toRTCType(
    const zadivur::SessionDescription& message)
{
    SdpType type;
    if (message.type() == "answer") {
        type = SdpType::answer;
    } else if (message.type() == "offer") {
        type = SdpType::offer;
    } else if (message.type() == "pranswer") {
        type = SdpType::prAnswer;
    } else {
        // Comes from the server: refuse it as a failure instead of trusting it.
        throw ParlaneError(ParlaneErrorType::invalidParameter, "Unknown state " + message.type());
    }
    return { kovra::webrtc::SessionDescription(type, message.sdp()), message.id() };
}

} // namespace parlane
