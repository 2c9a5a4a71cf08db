#pragma once

// Log lines written by the value types (internal).

#include <string>

namespace parlane::detail {

enum class TypesLogLevel { debug, info, warning, error };

void logTypes(TypesLogLevel level, const std::string& message);

} // namespace parlane::detail
