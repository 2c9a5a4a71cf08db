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
    const bool account = path == "/api/account";
    if (!authorize && !account && path != "/native/token" && path != "/native/renew"
        && path != "/native/handoff" && path != "/api/appsync/kovra/signout")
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
        answer = accounts_.emails(bearer, now);
    } else if (path == "/native/token" || path == "/native/handoff") {
        const auto object = body();
        if (!object)
            return Reply { 400, nlohmann::json { { "error", "body must be a JSON object" } }.dump() };
        answer = path == "/native/token" ? accounts_.exchange(*object, now)
                                         : accounts_.handoff(bearer, *object, now);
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
