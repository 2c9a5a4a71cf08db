// How an encrypted video frame keeps the parts the media path reads in clear. An H.264/H.265
// access unit (Annex-B) keeps its leading non-picture NAL units (parameter sets, SEI,
// delimiters) and the start code and header of its first picture NAL unit in clear; the rest
// of the access unit is encrypted and carried as that NAL unit's payload, escaped so that no
// start code appears in it and ended by a guard byte so that stripped trailing zeros are seen.
// Payloaders, forwarders and key-frame detection read only clear bytes. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace parlane::e2ee {

/// Length of the clear prefix of an access unit (through the header of its first picture
/// NAL unit); none when it holds no picture NAL unit.
std::optional<std::size_t> videoClearPrefixLength(const std::string& accessUnit, bool hevc);

/// `data` followed by the guard byte 0x80, with an emulation-prevention byte 0x03 inserted
/// after every two zero bytes that precede a byte up to 0x03.
std::string escapeNalPayload(const std::string& data);

/// Reverses escapeNalPayload; none when the guard byte is missing.
std::optional<std::string> unescapeNalPayload(const std::string& payload);

} // namespace parlane::e2ee
