// The account service's routes: the browser sign-in's authorize redirect, the code exchange and
// the token renewal. Bodies and queries carry codes, verifiers and tokens: nothing of them is logged.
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

std::optional<CloudServer::Reply> CloudServer::accountRoute(const HttpRequest& request)
{
    const std::string& path = request.path;
    const bool authorize = path == "/native/authorize";
    if (!authorize && path != "/native/token" && path != "/native/renew")
        return std::nullopt;
    if (request.method != (authorize ? "GET" : "POST"))
        return Reply { 405, R"({"error":"method not allowed"})" };
    if (accounts_.controls.silent) {
        Reply hang;
        hang.silent = true;
        return hang;
    }
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    AccountAnswer answer;
    if (authorize) {
        answer = accounts_.authorize(request.rawQuery);
    } else if (path == "/native/token") {
        std::string error;
        const auto body = zadivur_server::parseWireObject(request.body.toStdString(), error);
        if (!body)
            return Reply { 400, nlohmann::json { { "error", "body must be a JSON object" } }.dump() };
        answer = accounts_.exchange(*body, now);
    } else {
        const std::string auth = request.header("authorization");
        const std::string prefix = "Bearer ";
        answer = accounts_.renew(auth.starts_with(prefix) ? auth.substr(prefix.size()) : std::string(), now);
    }
    Reply reply { answer.status, answer.body.dump() };
    reply.location = answer.location;
    return reply;
}

} // namespace kovra::cloud
