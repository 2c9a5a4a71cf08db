// The push service: "/3/device/<token>" (and "/sandbox/3/device/<token>", the development
// endpoint) takes one notification, checks its provider token (an
// ES256 JWT under the key a test names) and answers as the real service does, or as a test
// scripts for that device (a gone device 410, "BadDeviceToken" 400).
#include "cloud_server.h"
#include "http_request.h"
#include "platform/crypto.h"

namespace kovra::cloud {

using zadivur_server::HttpRequest;

namespace {

std::optional<std::string> base64UrlDecode(std::string text)
{
    for (char& c : text) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (text.size() % 4 != 0)
        text += '=';
    return platform::crypto::base64DecodeStrict(text);
}

std::string reasonBody(const std::string& reason)
{
    return nlohmann::json { { "reason", reason } }.dump();
}

} // namespace

std::optional<CloudServer::Reply> CloudServer::pushRoute(const HttpRequest& request)
{
    // Both endpoints on one port: the development one under "/sandbox".
    static const std::string prefix = "/3/device/";
    static const std::string development = "/sandbox";
    const bool sandbox = request.path.starts_with(development + prefix);
    if (!sandbox && !request.path.starts_with(prefix))
        return std::nullopt;
    if (request.method != "POST")
        return Reply { 405, reasonBody("MethodNotAllowed") };
    PushRequest taken;
    taken.development = sandbox;
    taken.token = request.path.substr((sandbox ? development.size() : 0) + prefix.size());
    taken.authorization = request.header("authorization");
    taken.topic = request.header("apns-topic");
    taken.pushType = request.header("apns-push-type");
    taken.priority = request.header("apns-priority");
    taken.payload = nlohmann::json::parse(request.body.toStdString(), nullptr, false);

    // "bearer <header>.<claims>.<signature>", the signature raw r‖s.
    const std::string bearer = "bearer ";
    if (taken.authorization.rfind(bearer, 0) == 0) {
        const std::string jwt = taken.authorization.substr(bearer.size());
        const auto first = jwt.find('.');
        const auto second = first == std::string::npos ? first : jwt.find('.', first + 1);
        if (second != std::string::npos) {
            const auto header = base64UrlDecode(jwt.substr(0, first));
            const auto claims = base64UrlDecode(jwt.substr(first + 1, second - first - 1));
            const auto signature = base64UrlDecode(jwt.substr(second + 1));
            const auto h = header ? nlohmann::json::parse(*header, nullptr, false) : nlohmann::json();
            const auto c = claims ? nlohmann::json::parse(*claims, nullptr, false) : nlohmann::json();
            if (h.is_object() && c.is_object() && signature) {
                taken.keyId = h.value("kid", "");
                taken.teamId = c.value("iss", "");
                taken.providerTokenValid = h.value("alg", "") == "ES256" && c.contains("iat")
                    && (pushKeyId.empty() || taken.keyId == pushKeyId)
                    && platform::crypto::es256Verify(pushPublicKeyPem, jwt.substr(0, second), *signature);
            }
        }
    }
    Reply reply { 200, "" };
    if (!taken.providerTokenValid)
        reply = Reply { 403, reasonBody("InvalidProviderToken") };
    else if (!taken.payload.is_object())
        reply = Reply { 400, reasonBody("PayloadEmpty") };
    else if (const auto it = pushAnswers.find(taken.token); it != pushAnswers.end())
        reply = Reply { it->second.status, it->second.body };
    taken.status = reply.status;
    pushRequests.push_back(std::move(taken));
    while (pushRequests.size() > 200)
        pushRequests.pop_front();
    return reply;
}

} // namespace kovra::cloud
