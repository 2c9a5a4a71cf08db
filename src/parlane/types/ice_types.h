#pragma once

// ICE candidates with their trickle JSON form, ICE server entries and the candidate policy.

#include "webrtc/configuration.h"
#include "webrtc/ice_candidate.h"
#include "zadivur_rtc.pb.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace parlane {

struct IceCandidate {
    std::string sdp;
    std::int32_t sdpMLineIndex = 0;
    std::optional<std::string> sdpMid;

    bool operator==(const IceCandidate&) const = default;

    // {"candidate": sdp, "sdpMLineIndex": n[, "sdpMid": mid]}; "sdpMid" only when present.
    // Throws ParlaneError(failedToConvertData, "Failed to convert Data to String") when a text is not UTF-8.
    std::string toJsonString() const;
    // Throws DecodingError on malformed JSON, a missing or mistyped "candidate" or "sdpMLineIndex", an index
    // outside the signed 32-bit range, or a non-string "sdpMid". Other members are ignored.
    static IceCandidate fromJsonString(const std::string& json);

    kovra::webrtc::IceCandidate toRTCType() const { return { sdp, sdpMLineIndex, sdpMid }; }
};

// The three fields of a WebRTC candidate.
IceCandidate toParlaneType(const kovra::webrtc::IceCandidate& candidate);
// A WebRTC candidate from a trickle text; throws as IceCandidate::fromJsonString.
kovra::webrtc::IceCandidate rtcIceCandidateFromJsonString(const std::string& json);

// One STUN/TURN server entry. Entries have no equality of their own: they are shared as objects and
// compared by identity.
class IceServer {
public:
    IceServer(std::vector<std::string> urls, std::optional<std::string> username = std::nullopt,
        std::optional<std::string> credential = std::nullopt)
        : urls_(std::move(urls))
        , username_(std::move(username))
        , credential_(std::move(credential))
    {
    }

    static std::shared_ptr<const IceServer> make(std::vector<std::string> urls,
        std::optional<std::string> username = std::nullopt,
        std::optional<std::string> credential = std::nullopt)
    {
        return std::make_shared<const IceServer>(std::move(urls), std::move(username), std::move(credential));
    }

    const std::vector<std::string>& urls() const { return urls_; }
    const std::optional<std::string>& username() const { return username_; }
    const std::optional<std::string>& credential() const { return credential_; }

    // The values exactly as stored (an empty user name stays empty).
    kovra::webrtc::IceServer toRTCType() const { return { urls_, username_, credential_ }; }

private:
    std::vector<std::string> urls_;
    std::optional<std::string> username_;
    std::optional<std::string> credential_;
};

using IceServerRef = std::shared_ptr<const IceServer>;

// The raw values are the WebRTC layer's policy values.
enum class IceTransportPolicy : int {
    none = 0,
    relay = 1,
    noHost = 2,
    all = 3,
};

std::optional<IceTransportPolicy> iceTransportPolicyFromRaw(int rawValue);
kovra::webrtc::IceTransportPolicy toRTCType(IceTransportPolicy policy);

// A server's ICE entry: the protocol has no absent value, so empty user name and credential become absent.
kovra::webrtc::IceServer toRTCType(const zadivur::ICEServer& server);

} // namespace parlane
