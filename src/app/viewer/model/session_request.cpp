#include "app/viewer/model/session_request.h"

#include <QUrl>
#include <nlohmann/json.hpp>

#include <functional>

namespace kovra::viewer {

std::size_t SessionRequest::hash() const
{
    std::size_t seed = 0;
    const auto mix
        = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    std::hash<std::string> text;
    mix(text(deviceId));
    mix(text(name));
    mix(text(url));
    mix(appleHost ? 1 : 0);
    if (appleHost)
        mix(text(*appleHost));
    mix(isPC ? 1 : 0);
    mix(autoStarted ? 1 : 0);
    mix(viewOnly ? 1 : 0);
    return seed;
}

nlohmann::json SessionRequest::toJson() const
{
    nlohmann::ordered_json out;
    out["deviceId"] = deviceId;
    out["name"] = name;
    out["url"] = url;
    if (appleHost)
        out["appleHost"] = *appleHost;
    out["isPC"] = isPC;
    out["autoStarted"] = autoStarted;
    if (viewOnly)
        out["viewOnly"] = true;
    return nlohmann::json::parse(out.dump());
}

std::optional<SessionRequest> SessionRequest::fromJson(const nlohmann::json& object)
{
    if (!object.is_object())
        return std::nullopt;
    const auto text = [&](const char* key) -> const nlohmann::json* {
        const auto found = object.find(key);
        return found != object.end() && found->is_string() ? &*found : nullptr;
    };
    const auto flag = [&](const char* key) -> const nlohmann::json* {
        const auto found = object.find(key);
        return found != object.end() && found->is_boolean() ? &*found : nullptr;
    };
    const auto* deviceId = text("deviceId");
    const auto* name = text("name");
    const auto* url = text("url");
    const auto* isPC = flag("isPC");
    const auto* autoStarted = flag("autoStarted");
    if (!deviceId || !name || !url || !isPC || !autoStarted)
        return std::nullopt;
    const QUrl parsed(QString::fromStdString(url->get<std::string>()), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty())
        return std::nullopt;
    SessionRequest request { deviceId->get<std::string>(), name->get<std::string>(), url->get<std::string>(),
        std::nullopt, isPC->get<bool>(), autoStarted->get<bool>() };
    if (const auto found = object.find("appleHost"); found != object.end() && !found->is_null()) {
        if (!found->is_string())
            return std::nullopt;
        request.appleHost = found->get<std::string>();
    }
    if (const auto* only = flag("viewOnly"))
        request.viewOnly = only->get<bool>();
    return request;
}

} // namespace kovra::viewer
