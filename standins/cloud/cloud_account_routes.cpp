// The account service's routes: the browser sign-in's authorize redirect, the code exchange and
// the token renewal; the web viewer host's console session and a page that shows its cookies. Bodies and
// queries carry codes, verifiers and tokens: nothing of them is logged.
#include "cloud_server.h"
#include "http_request.h"
#include "wire_json.h"

#include <QDateTime>

namespace kovra::cloud {

using zadivur_server::HttpRequest;

bool CloudServer::accountTokenOk(const std::string& token) const
{
    return !token.empty()
        && (state_.knowsAccountToken(token) || accounts_.valid(token, QDateTime::currentSecsSinceEpoch()));
}

CloudServer::Reply CloudServer::accountViewers(const HttpRequest& request)
{
    // The device proves itself with its install key in the query (which the access log leaves out).
    const auto query = zadivur_server::parseQuery(request.rawQuery);
    const std::string deviceId = zadivur_server::queryValue(query, "deviceId").value_or("");
    const std::string installKey = zadivur_server::queryValue(query, "installKey").value_or("");
    const DeviceRecord* device = state_.device(deviceId);
    if (!device || installKey.empty() || device->installKey != installKey)
        return { 403, R"({"error":"this device is not known with that key"})" };
    if (accountViewersStatus != 0)
        return { accountViewersStatus, accountViewersBody };
    if (!accountViewersBody.empty())
        return { 200, accountViewersBody };
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& [viewerId, name] : accountViewers_[deviceId])
        rows.push_back({ { "viewerId", viewerId }, { "name", name }, { "createdAt", 1760000000 } });
    return { 200, nlohmann::json { { "viewers", rows } }.dump() };
}

CloudServer::Reply CloudServer::accountRevoke(const HttpRequest& request)
{
    if (!bearerOk(request))
        return { 401, R"({"error":"unauthorized"})" };
    if (!accountTokenOk(request.header("x-kovra-account")))
        return { 401, R"({"error":"account token refused"})" };
    std::string error;
    const auto body = zadivur_server::parseWireObject(request.body.toStdString(), error);
    if (!body || !body->contains("deviceId") || !body->contains("viewerId")
        || !(*body)["deviceId"].is_string() || !(*body)["viewerId"].is_string())
        return { 400, R"({"error":"deviceId and viewerId are required"})" };
    const std::string deviceId = (*body)["deviceId"].get<std::string>();
    const std::string viewerId = (*body)["viewerId"].get<std::string>();
    auto& viewers = accountViewers_[deviceId];
    const auto before = viewers.size();
    std::erase_if(viewers, [&](const auto& row) { return row.first == viewerId; });
    revoked.emplace_back(deviceId, viewerId);
    return { viewers.size() < before ? 200 : 404, R"({"ok":true})" };
}

CloudServer::Reply CloudServer::consoleCookies(const HttpRequest& request) const
{
    // A page of the web viewer and assist hosts: it shows the cookies its request carried, as text
    // (tests read it in a real web view; nothing of it is logged).
    std::string shown;
    for (const char c : request.header("cookie")) {
        if (c == '<')
            shown += "&lt;";
        else if (c == '&')
            shown += "&amp;";
        else if (c == '>')
            shown += "&gt;";
        else
            shown += c;
    }
    return { 200, "<!doctype html><title>console</title><pre id=\"cookies\">" + shown + "</pre>",
        "text/html; charset=utf-8" };
}

std::optional<CloudServer::Reply> CloudServer::accountRoute(const HttpRequest& request)
{
    const std::string& path = request.path;
    if (path == "/pair/account/viewers")
        return request.method == "GET" ? accountViewers(request)
                                       : Reply { 405, R"({"error":"method not allowed"})" };
    if (path == "/pair/account/revoke")
        return request.method == "POST" ? accountRevoke(request)
                                        : Reply { 405, R"({"error":"method not allowed"})" };
    if (path == "/console/cookies")
        return request.method == "GET" ? consoleCookies(request)
                                       : Reply { 405, R"({"error":"method not allowed"})" };
    const bool authorize = path == "/native/authorize";
    const bool account = path == "/api/account";
    if (!authorize && !account && path != "/native/token" && path != "/native/renew"
        && path != "/native/handoff" && path != "/native/session" && path != "/api/appsync/kovra/signout")
        return std::nullopt;
    if (request.method != (authorize || account ? "GET" : "POST"))
        return Reply { 405, R"({"error":"method not allowed"})" };
    if (accounts_.controls.silent) {
        Reply hang;
        hang.silent = true;
        return hang;
    }
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    const std::string auth = request.header("authorization");
    const std::string bearer = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
    auto body = [&]() -> std::optional<nlohmann::json> {
        std::string error;
        return zadivur_server::parseWireObject(request.body.toStdString(), error);
    };
    AccountAnswer answer;
    if (authorize) {
        answer = accounts_.authorize(request.rawQuery);
    } else if (account) {
        const auto slices
            = zadivur_server::queryValue(zadivur_server::parseQuery(request.rawQuery), "slices");
        answer = slices == "emails" ? accounts_.emails(bearer, now) : accounts_.overview(bearer, now);
    } else if (path == "/native/token" || path == "/native/handoff" || path == "/native/session") {
        const auto object = body();
        if (!object)
            return Reply { 400, nlohmann::json { { "error", "body must be a JSON object" } }.dump() };
        if (path == "/native/token")
            answer = accounts_.exchange(*object, now);
        else if (path == "/native/handoff")
            answer = accounts_.handoff(bearer, *object, now);
        else
            answer = accounts_.consoleSession(bearer, *object, now);
    } else if (path == "/native/renew") {
        answer = accounts_.renew(bearer, now);
    } else {
        answer = accounts_.retire(bearer);
    }
    Reply reply { answer.status, answer.body.dump() };
    reply.location = answer.location;
    return reply;
}

} // namespace kovra::cloud
