// Offer rewrites applied by the peer-connection transport before an offer is set:
// inactive media sections to recvonly (single peer connection) and the start-bitrate
// hint on every video payload. Pure functions over SDP text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlane {

/// Name of the environment variable that carries the start-bitrate hint (kbps).
inline constexpr const char* kStartBitrateEnvironmentVariable = "PL_START_BITRATE_KBPS";

/// The hint in kbps when `value` is a whole decimal integer (optional sign) of at
/// least 1 within the signed 64-bit range; nothing otherwise (absent, empty, 0, ...).
std::optional<std::int64_t> parseStartBitrateKbps(const std::optional<std::string>& value);

/// The minimum bitrate written beside a start bitrate of `kbps`: 300 below 1200, kbps/4 from 1200.
std::int64_t startBitrateMinimumKbps(std::int64_t kbps);

/// Every RTP media section (not the data-channel section) that is inactive becomes recvonly.
std::string mungeInactiveToRecvOnlyForMedia(std::string_view sdp);

/// Appends "x-google-start-bitrate=<kbps>" and "x-google-min-bitrate=<min>" to each fmtp
/// payload of every RTP video section. Sections and payloads without fmtp are left alone.
std::string kovraMungeStartBitrate(std::string_view sdp, std::int64_t kbps);

/// "KOVRA-START-BITRATE: APPLIED kbps=<kbps>\n" when `appliedSdp` carries the start
/// parameter with that value, "... NOT-APPLIED ..." otherwise.
std::string startBitrateReportLine(std::string_view appliedSdp, std::int64_t kbps);

} // namespace parlane

namespace parlane {

/// The value of the first "a=max-message-size:" line (lines trimmed of spaces and
/// tabs) read as an unsigned 64-bit decimal; nothing when that value is not a number
/// or no such line exists. Later lines are not looked at.
std::optional<std::uint64_t> parseSDPMaxMessageSize(std::string_view sdp);

} // namespace parlane
