#include "app/host/relay_token.h"

#include "app/account/cloud_endpoints.h"
#include "app/shell/diag_log.h"
#include "platform/defaults.h"

#include <QString>

#include <cstdlib>
#include <mutex>

namespace kovra {

std::optional<RelayIceSpec> RelayIceSpec::parse(const nlohmann::json* value)
{
    if (!value || !value->is_object())
        return std::nullopt;
    auto text = [&](const char* key) -> std::string {
        auto it = value->find(key);
        return it != value->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    RelayIceSpec iceServer;
    iceServer.username = text("username");
    iceServer.credential = text("credential");
    if (iceServer.username.empty() || iceServer.credential.empty())
        return std::nullopt;
    std::vector<std::string> urls;
    auto it = value->find("urls");
    if (it == value->end())
        return std::nullopt;
    if (it->is_array()) {
        for (const auto& u : *it) {
            if (!u.is_string())
                return std::nullopt; // not an array of strings
            urls.push_back(u.get<std::string>());
        }
    } else if (it->is_string()) {
        urls.push_back(it->get<std::string>());
    } else {
        return std::nullopt;
    }
    for (const auto& u : urls)
        if (u.rfind("stun:", 0) == 0 || u.rfind("turn:", 0) == 0 || u.rfind("turns:", 0) == 0)
            iceServer.urls.push_back(u);
    if (iceServer.urls.empty())
        return std::nullopt;
    return iceServer;
}

namespace RelayToken {
namespace {

struct FailureLog {
    std::mutex lock;
    std::optional<std::string> lastFailure;
    int64_t repeats = 0;
    std::optional<std::chrono::steady_clock::time_point> lastLoggedAt; // none: the distant past
};

FailureLog& failureLog()
{
    static FailureLog log;
    return log;
}

} // namespace

std::optional<bool> interpretIceWish(const std::optional<std::string>& value)
{
    if (!value)
        return std::nullopt;
    const std::string v = QString::fromStdString(*value).toLower().toStdString();
    if (v == "off" || v == "0" || v == "false" || v == "no")
        return false;
    if (v == "on" || v == "1" || v == "true" || v == "yes")
        return true;
    return std::nullopt;
}

bool wantsIce()
{
    const char* env = std::getenv("KOVRA_RELAY_ICE");
    if (auto wish = interpretIceWish(env ? std::optional<std::string>(env) : std::nullopt))
        return *wish;
    if (auto wish = interpretIceWish(platform::Defaults::standard().string("KOVRA_RELAY_ICE")))
        return *wish;
    return true;
}

void noteFailure(const std::optional<std::string>& failure, std::chrono::steady_clock::time_point now)
{
    FailureLog& s = failureLog();
    std::lock_guard guard(s.lock);
    auto since
        = [&] { return s.lastLoggedAt ? now - *s.lastLoggedAt : std::chrono::steady_clock::duration::max(); };
    if (failure && failure != s.lastFailure) {
        const auto elapsed = since();
        s.lastFailure = failure;
        s.repeats = 0;
        if (elapsed >= std::chrono::seconds(30)) {
            s.lastLoggedAt = now;
            DiagLog::shared().log("relaytoken: mint FAILED: " + *failure);
        }
    } else if (failure) {
        s.repeats += 1;
        if (since() >= std::chrono::seconds(600)) {
            s.lastLoggedAt = now;
            DiagLog::shared().log("relaytoken: mint still failing, " + std::to_string(s.repeats + 1)
                + " in a row: " + *failure);
        }
    } else {
        if (s.lastFailure)
            DiagLog::shared().log("relaytoken: mint answered again after " + std::to_string(s.repeats + 1)
                + " failure(s) (last: " + *s.lastFailure + ")");
        s.lastFailure.reset();
        s.repeats = 0;
    }
}

void resetFailureLog()
{
    FailureLog& s = failureLog();
    std::lock_guard guard(s.lock);
    s.lastFailure.reset();
    s.repeats = 0;
    s.lastLoggedAt.reset();
}

std::string describe(
    QNetworkReply::NetworkError error, const QString& description, const std::string& pairingHost)
{
    // Qt folds the certificate refusals into one code: something answered in the service's place.
    if (error == QNetworkReply::SslHandshakeFailedError)
        return "the token service's certificate was refused (" + std::to_string(int(error))
            + "): something on this network is answering for " + pairingHost
            + " in its place, usually a router's own page cached by DNS during an internet blip";
    return "QNetworkReply " + std::to_string(int(error)) + ": " + description.toStdString();
}

QCoro::Task<std::optional<Minted>> fetch(std::string role, std::string room, std::string identity)
{
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/token");
    if (!url) {
        noteFailure("the pairing service address is not an https URL");
        co_return std::nullopt;
    }
    nlohmann::json body { { "room", room }, { "role", role }, { "identity", identity },
        { "installKey", deviceCredentialsSource()().installKey } };
    if (wantsIce())
        body["ice"] = true;
    const CloudReply reply = co_await sendCloudRequest(
        endpoints.jsonRequest(*url, std::chrono::seconds(3)), QByteArray::fromStdString(body.dump()));
    if (reply.status < 0) {
        noteFailure(describe(reply.error, reply.errorText, endpoints.pairingHost()));
        co_return std::nullopt;
    }
    const auto answer = nlohmann::json::parse(reply.body.toStdString(), nullptr, false);
    const auto token = answer.is_object() ? answer.find("token") : answer.end();
    if (reply.status != 200 || !answer.is_object() || token == answer.end() || !token->is_string()
        || token->get<std::string>().empty()) {
        noteFailure("HTTP " + std::to_string(reply.status) + " from the token service");
        co_return std::nullopt;
    }
    noteFailure(std::nullopt);
    Minted minted;
    minted.token = token->get<std::string>();
    if (auto u = answer.find("url"); u != answer.end() && u->is_string())
        minted.url = u->get<std::string>();
    const auto ice = answer.find("iceServers");
    if (auto iceServer = RelayIceSpec::parse(ice == answer.end() ? nullptr : &*ice))
        minted.iceServers.push_back(std::make_shared<const parlane::IceServer>(
            iceServer->urls, iceServer->username, iceServer->credential));
    co_return minted;
}

} // namespace RelayToken
} // namespace kovra
