// One ICE candidate: its SDP attribute line and the media section it belongs to.
#pragma once

#include <optional>
#include <string>

namespace kovra::webrtc {

class IceCandidate {
public:
    /// `sdp` is the candidate attribute ("candidate:…", an "a=" prefix is accepted); an empty
    /// `sdp` marks the end of candidates.
    IceCandidate(std::string sdp, int sdpMLineIndex, std::optional<std::string> sdpMid = std::nullopt)
        : sdp_(std::move(sdp))
        , sdpMLineIndex_(sdpMLineIndex)
        , sdpMid_(std::move(sdpMid))
    {
    }

    const std::string& sdp() const { return sdp_; }
    int sdpMLineIndex() const { return sdpMLineIndex_; }
    const std::optional<std::string>& sdpMid() const { return sdpMid_; }

    /// Empty when the candidate line is well formed (RFC 8839 grammar: foundation, component,
    /// transport, priority, address, port, "typ", type), otherwise why it is not.
    std::string validationError() const;

    bool operator==(const IceCandidate&) const = default;

private:
    std::string sdp_;
    int sdpMLineIndex_;
    std::optional<std::string> sdpMid_;
};

} // namespace kovra::webrtc
