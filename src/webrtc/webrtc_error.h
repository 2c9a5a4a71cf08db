// The error type of the WebRTC layer: a kind the caller can act on and a readable message.
#pragma once

#include <stdexcept>
#include <string>

namespace kovra::webrtc {

class WebRtcError : public std::runtime_error {
public:
    enum class Kind {
        invalidArgument, ///< malformed SDP, candidate or parameter
        invalidState, ///< the call is not allowed in the current state (closed, wrong signaling state)
        operationFailed, ///< the media stack refused or failed the operation
        unsupported, ///< the request is understood but not offered by this build
    };

    WebRtcError(Kind kind, const std::string& message)
        : std::runtime_error(message)
        , kind_(kind)
    {
    }

    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

} // namespace kovra::webrtc
