// The account's preference document, "/prefs": GET answers the account's document, PUT keeps the
// latest value of each field it carries (device states under "devices", keyed by "device").
#include "cloud_server.h"
#include "http_request.h"
#include "wire_json.h"

namespace kovra::cloud {

using zadivur_server::HttpRequest;

std::string CloudServer::prefsAccount(const std::string& token) const
{
    // A signed-in person's tokens share one document; a token the tests added stands for itself.
    return accounts_.emailOf(token).value_or(token);
}

nlohmann::json CloudServer::prefs(const std::string& token) const
{
    const auto it = prefs_.find(prefsAccount(token));
    return it == prefs_.end() ? nlohmann::json::object() : it->second;
}

void CloudServer::setPrefs(const std::string& token, nlohmann::json document)
{
    prefs_[prefsAccount(token)] = std::move(document);
}

std::optional<CloudServer::Reply> CloudServer::prefsRoute(const HttpRequest& request)
{
    if (request.path != "/prefs")
        return std::nullopt;
    if (request.method != "GET" && request.method != "PUT")
        return Reply { 405, R"({"error":"method not allowed"})" };
    if (!bearerOk(request))
        return Reply { 401, R"({"error":"unauthorized"})" };
    const std::string token = request.header("x-kovra-account");
    if (!accountTokenOk(token))
        return Reply { 401, R"({"error":"account token refused"})" };
    if (prefsStatus != 0)
        return Reply { prefsStatus, R"({"error":"refused"})" };
    ++(request.method == "GET" ? prefsPulls : prefsPushes);
    nlohmann::json& document = prefs_[prefsAccount(token)];
    if (!document.is_object())
        document = nlohmann::json::object();
    if (request.method == "GET")
        return Reply { 200, document.dump() };
    std::string error;
    const auto body = zadivur_server::parseWireObject(request.body.toStdString(), error);
    if (!body)
        return Reply { 400, R"({"error":"body must be a JSON object"})" };
    if (const auto device = body->find("device"); device != body->end()) {
        const auto state = body->find("state");
        if (!device->is_string() || device->get<std::string>().empty() || state == body->end()
            || !state->is_object())
            return Reply { 400, R"({"error":"a device state needs \"device\" and \"state\""})" };
        document["devices"][device->get<std::string>()] = *state;
    } else {
        for (const auto& [key, value] : body->items())
            document[key] = value;
    }
    return Reply { 200, R"({"ok":true})" };
}

} // namespace kovra::cloud
