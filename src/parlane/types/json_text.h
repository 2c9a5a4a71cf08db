#pragma once

// String members of the client's JSON forms, read with the decoding rules (DecodingError).

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace parlane {

/// The member as text; none when it is absent or null, a DecodingError when it is another type.
std::optional<std::string> optionalJsonText(const nlohmann::json& json, const char* key);

} // namespace parlane
