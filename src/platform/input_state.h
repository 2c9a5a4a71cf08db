// The desktop's own idle counter, for when no event tap runs.
#pragma once

#include <optional>
#include <string>

namespace kovra::platform {

/// Seconds since the desktop last had user input (the screen saver's idle counter); nullopt
/// without a display or the extension.
std::optional<double> secondsSinceUserInput(const std::string& display = {});

} // namespace kovra::platform
