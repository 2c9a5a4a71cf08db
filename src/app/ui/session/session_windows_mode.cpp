#include "app/ui/session/session_windows_mode.h"

#include <cstdlib>

namespace kovra::ui {

std::optional<std::string> processEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::string viewerSessionWindowsMode(const EnvironmentReader& environment, const platform::Defaults& defaults)
{
    if (auto forced = environment("KOVRA_SESSION_WINDOWS"))
        return *forced;
    if (environment("KOVRA_OPEN_SESSION_DEMO2") == std::optional<std::string>("1"))
        return "tabs";
    if (auto stored = defaults.string("viewer_session_windows"))
        return *stored;
    return "tabs";
}

} // namespace kovra::ui
