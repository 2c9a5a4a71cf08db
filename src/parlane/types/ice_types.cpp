#include "parlane/types/ice_types.h"

#include "parlane/support/parlane_error.h"
#include "parlane/types/coding_error.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace parlane {

std::string IceCandidate::toJsonString() const
{
    nlohmann::json json { { "candidate", sdp }, { "sdpMLineIndex", sdpMLineIndex } };
    if (sdpMid) {
        json["sdpMid"] = *sdpMid;
    }
    try {
        return json.dump();
    } catch (const nlohmann::json::type_error&) {
        // The only failure of dump() with default settings: a text that is not valid UTF-8.
        throw ParlaneError(ParlaneErrorType::failedToConvertData, "Failed to convert Data to String");
    }
}

IceCandidate IceCandidate::fromJsonString(const std::string& text)
{
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw DecodingError(std::string("IceCandidate: ") + e.what());
    }
    if (!json.is_object()) {
        throw DecodingError("IceCandidate: expected an object");
    }

    IceCandidate candidate;
    const auto line = json.find("candidate");
    if (line == json.end() || !line->is_string()) {
        throw DecodingError("IceCandidate: \"candidate\" missing or not a string");
    }
    candidate.sdp = line->get<std::string>();

    const auto index = json.find("sdpMLineIndex");
    if (index == json.end() || !index->is_number()) {
        throw DecodingError("IceCandidate: \"sdpMLineIndex\" missing or not a number");
    }
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    if (index->is_number_unsigned()) {
        const auto value = index->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(hi)) {
            throw DecodingError("IceCandidate: \"sdpMLineIndex\" out of range");
        }
        candidate.sdpMLineIndex = static_cast<std::int32_t>(value);
    } else if (index->is_number_integer()) {
        const auto value = index->get<std::int64_t>();
        if (value < lo || value > hi) {
            throw DecodingError("IceCandidate: \"sdpMLineIndex\" out of range");
        }
        candidate.sdpMLineIndex = static_cast<std::int32_t>(value);
    } else {
        // A floating-point number is accepted only when it is an integer in range.
        const double value = index->get<double>();
        if (!(value >= lo && value <= hi) || std::trunc(value) != value) {
            throw DecodingError("IceCandidate: \"sdpMLineIndex\" not a 32-bit integer");
        }
        candidate.sdpMLineIndex = static_cast<std::int32_t>(value);
    }

    const auto mid = json.find("sdpMid");
    if (mid != json.end() && !mid->is_null()) {
        if (!mid->is_string()) {
            throw DecodingError("IceCandidate: \"sdpMid\" not a string");
        }
        candidate.sdpMid = mid->get<std::string>();
    }
    return candidate;
}

std::optional<IceTransportPolicy> iceTransportPolicyFromRaw(int rawValue)
{
    if (rawValue < 0 || rawValue > 3) {
        return std::nullopt;
    }
    return static_cast<IceTransportPolicy>(rawValue);
}

IceCandidate toParlaneType(const kovra::webrtc::IceCandidate& candidate)
{
    return IceCandidate { candidate.sdp(), candidate.sdpMLineIndex(), candidate.sdpMid() };
}

kovra::webrtc::IceCandidate rtcIceCandidateFromJsonString(const std::string& json)
{
    return IceCandidate::fromJsonString(json).toRTCType();
}

kovra::webrtc::IceTransportPolicy toRTCType(IceTransportPolicy policy)
{
    switch (policy) {
    case IceTransportPolicy::none:
        return kovra::webrtc::IceTransportPolicy::none;
    case IceTransportPolicy::relay:
        return kovra::webrtc::IceTransportPolicy::relay;
    case IceTransportPolicy::noHost:
        return kovra::webrtc::IceTransportPolicy::noHost;
    case IceTransportPolicy::all:
        return kovra::webrtc::IceTransportPolicy::all;
    }
    return kovra::webrtc::IceTransportPolicy::all;
}

kovra::webrtc::IceServer toRTCType(const zadivur::ICEServer& server)
{
    kovra::webrtc::IceServer result;
    result.urls.assign(server.urls().begin(), server.urls().end());
    if (!server.username().empty()) {
        result.username = server.username();
    }
    if (!server.credential().empty()) {
        result.credential = server.credential();
    }
    return result;
}

} // namespace parlane
