// What opens one session window: the device, its display name, the session page, the address for
// the desktop's own screen-sharing viewer, and who asked. One window per distinct request.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace kovra::viewer {

struct SessionRequest {
    std::string deviceId; ///< as the roster or link gave it (may carry "kovra-")
    std::string name;
    std::string url; ///< the session page, absolute
    std::optional<std::string> appleHost;
    bool isPC = false;
    bool autoStarted = false;
    /// Opens without control and offers none (a help link's watch view).
    bool viewOnly = false;

    bool operator==(const SessionRequest&) const = default;
    std::size_t hash() const;
    /// Keys "deviceId", "name", "url", "appleHost" (only when present), "isPC", "autoStarted",
    /// "viewOnly" (only when set).
    nlohmann::json toJson() const;
    /// Every key but "appleHost" is required; other keys are ignored.
    static std::optional<SessionRequest> fromJson(const nlohmann::json& object);
};

/// Who asked for a session.
enum class OpenOrigin { person, kovra, link };

} // namespace kovra::viewer
