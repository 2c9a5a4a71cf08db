// Whether session windows gather as tabs of one tab host window ("tabs", the default) or stand as
// windows of their own ("spaces" and any other text). Read afresh at every call; nothing is kept.
#pragma once

#include "platform/defaults.h"

#include <functional>
#include <optional>
#include <string>

namespace kovra::ui {

using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

/// The process environment (a set but empty variable reads as "").
std::optional<std::string> processEnvironment(const char* name);

/// KOVRA_SESSION_WINDOWS when set (even empty), else "tabs" when KOVRA_OPEN_SESSION_DEMO2 is
/// exactly "1", else the "viewer_session_windows" setting, else "tabs".
std::string viewerSessionWindowsMode(const EnvironmentReader& environment = processEnvironment,
    const platform::Defaults& defaults = platform::Defaults::standard());

inline bool isTabsMode(const std::string& mode)
{
    return mode == "tabs";
}

} // namespace kovra::ui
