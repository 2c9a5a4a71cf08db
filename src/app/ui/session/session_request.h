// The value a session window is opened with.
#pragma once

#include <optional>
#include <string>

namespace kovra::ui {

/// What opens a session window; two requests that differ in any field are two windows.
struct SessionRequest {
    std::string deviceId;
    std::string name;
    std::string url;
    std::optional<std::string> appleHost;
    bool isPC = false;
    bool autoStarted = false;
    bool operator==(const SessionRequest&) const = default;
};

} // namespace kovra::ui
