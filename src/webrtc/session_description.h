// An SDP offer or answer as handed between the application and a peer connection.
#pragma once

#include <string>

namespace kovra::webrtc {

/// SDP types with the numbering the signalling layer uses.
enum class SdpType { offer = 0, prAnswer = 1, answer = 2, rollback = 3 };

/// "offer", "pranswer", "answer", "rollback".
const char* sdpTypeName(SdpType type);

class SessionDescription {
public:
    SessionDescription(SdpType type, std::string sdp)
        : type_(type)
        , sdp_(std::move(sdp))
    {
    }

    SdpType type() const { return type_; }
    const std::string& sdp() const { return sdp_; }

    /// Empty when the text is a structurally valid SDP session, otherwise why it is not
    /// (missing version/origin/session lines, malformed lines, media line without port or format).
    std::string validationError() const;

    bool operator==(const SessionDescription&) const = default;

private:
    SdpType type_;
    std::string sdp_;
};

} // namespace kovra::webrtc
