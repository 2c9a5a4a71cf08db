// Checked reads of the optional fields of the JSON messages viewers send the engine (input,
// control and remote-access messages).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace kovra {

/// Reads `key` of `o` into `out`: left absent for a missing key or null; false when the value is
/// there but not a string.
bool readOptionalString(const nlohmann::json& o, const char* key, std::optional<std::string>& out);

} // namespace kovra
