#include "app/account/device_registry.h"

#include "app/account/account_session.h"
#include "app/account/cloud_endpoints.h"
#include "app/account/device_identity.h"
#include "app/account/lan_auth.h"
#include "app/account/remote_nudge.h"
#include "app/shell/diag_log.h"
#include "platform/crypto.h"
#include "platform/defaults.h"

#include <QSysInfo>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace kovra {

namespace {

std::atomic<std::int64_t> lastRegisterTicks { 0 }; // steady-clock ticks; 0: never

// The service files a LAN hint under the pairing id a registration told it: a hint sent before
// that is dropped. The last hint is kept, so the registration that names its pairing id sends it
// again (a host that hints while starting would stay unfound on the LAN until its next hint).
struct KeptHint {
    std::vector<std::string> ips;
    int port = 0;
    std::string pairing;
    bool beforeItsRegistration = false;
};
std::mutex hintLock;
std::optional<KeptHint> keptHint;
std::string registeredPairing; // the pairing id of the last registration the service took

} // namespace

namespace DeviceRegistry {

std::optional<nlohmann::json> lanOffer(bool accountPairing, bool signedIn, const std::string& secret)
{
    if (!accountPairing || !signedIn || secret.empty())
        return std::nullopt;
    return nlohmann::json { { "key", LanAuth::kApiKey }, { "secret", secret } };
}

nlohmann::json registerBody(const Facts& facts)
{
    nlohmann::json body {
        { "user", "velko" },
        { "deviceId", facts.deviceId },
        { "name", facts.name.empty() ? std::string("Mac") : facts.name },
        { "platform", "mac" },
        { "installKey", facts.installKey },
        { "pairing", facts.pairing },
    };
    if (facts.accountToken)
        body["account"] = *facts.accountToken;
    if (facts.model)
        body["model"] = *facts.model;
    body["accountPairing"] = facts.accountPairing;
    if (auto offer = lanOffer(facts.accountPairing, facts.accountToken.has_value(), facts.lanSecret))
        body["lan"] = std::move(*offer);
    return body;
}

std::string loggableShare(std::string share, const Facts& facts)
{
    static const std::string withheld = "[withheld]";
    std::vector<std::string> secrets { facts.lanSecret, facts.installKey };
    if (facts.accountToken)
        secrets.push_back(*facts.accountToken);
    for (const auto& secret : secrets) {
        if (secret.empty())
            continue;
        // Searching on after each replacement: a secret found inside "[withheld]" is not looped on.
        for (auto at = share.find(secret); at != std::string::npos;
             at = share.find(secret, at + withheld.size()))
            share.replace(at, secret.size(), withheld);
    }
    return share;
}

Facts currentFacts()
{
    const auto credentials = deviceCredentialsSource()();
    const auto defaults = platform::Defaults::standard();
    Facts facts;
    facts.deviceId = credentials.deviceId;
    facts.installKey = credentials.installKey;
    facts.name = QSysInfo::machineHostName().toStdString();
    facts.lanSecret = LanAuth::secret();
    facts.pairing = LanHint::pairingID(facts.lanSecret);
    facts.model = account::DeviceIdentity::cachedModel();
    facts.accountToken = account::accountTokenNow();
    facts.accountPairing
        = !defaults.contains("hostmode.accountPairing") || defaults.boolValue("hostmode.accountPairing");
    return facts;
}

QCoro::Task<int> registerAwaiting()
{
    const auto endpoints = CloudEndpoints::current();
    const Facts facts = currentFacts();
    const auto url = endpoints.pairingUrl("/register");
    CloudReply reply;
    if (url) {
        auto sending = sendCloudRequest(endpoints.jsonRequest(*url, std::chrono::seconds(8)),
            QByteArray::fromStdString(registerBody(facts).dump()));
        reply = co_await sending;
    }
    std::string line = "registerDevice: POST /register " + facts.deviceId + " -> "
        + std::to_string(reply.status) + " (pairing code "
        + account::DeviceIdentity::pairingCode(facts.deviceId) + ")";
    const auto answer = nlohmann::json::parse(reply.body.toStdString(), nullptr, false);
    if (answer.is_object())
        if (const auto lan = answer.find("lan"); lan != answer.end() && lan->is_string())
            line += " wifi-share=" + loggableShare(lan->get<std::string>(), facts);
    DiagLog::shared().log(line);
    lastRegisterTicks = std::chrono::steady_clock::now().time_since_epoch().count();
    if (reply.status == 200) {
        RemoteNudge::handle(reply.body);
        std::optional<KeptHint> again;
        {
            std::lock_guard guard(hintLock);
            registeredPairing = facts.pairing;
            if (keptHint && keptHint->beforeItsRegistration && keptHint->pairing == facts.pairing)
                again = keptHint;
        }
        if (again) {
            DiagLog::shared().log("lanhint: sent again now that the service knows this pairing id");
            LanHint::publish(again->ips, again->port);
        }
    }
    co_return reply.status;
}

void registerDevice()
{
    auto task = registerAwaiting();
    (void)task;
}

std::optional<std::chrono::steady_clock::time_point> lastRegisterAt()
{
    const auto ticks = lastRegisterTicks.load();
    if (ticks == 0)
        return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

} // namespace DeviceRegistry

namespace LanHint {

std::string pairingID(const std::string& secret)
{
    static constexpr char digits[] = "0123456789abcdef";
    const std::string digest = platform::crypto::sha256(secret);
    std::string hex;
    for (unsigned char byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex.substr(0, 16);
}

std::string summary(std::vector<std::string> ips, int port, const std::string& pairing, bool ok)
{
    std::sort(ips.begin(), ips.end());
    std::string joined;
    for (const auto& ip : ips)
        joined += (joined.empty() ? "" : ",") + ip;
    return joined + "|" + std::to_string(port) + "|" + pairing + "|" + (ok ? "true" : "false");
}

bool shouldLog(const std::string& summary, std::chrono::steady_clock::time_point now)
{
    // The last summary logged and when: a change logs at once, the same one every 30 minutes.
    static std::mutex lock;
    static std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> last;
    std::lock_guard guard(lock);
    if (last && last->first == summary && now - last->second < std::chrono::minutes(30))
        return false;
    last.emplace(summary, now);
    return true;
}

void publish(std::vector<std::string> ips, int port)
{
    if (ips.empty())
        return;
    const auto endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/lanhint");
    if (!url)
        return;
    const std::string pairing = pairingID(LanAuth::secret());
    {
        std::lock_guard guard(hintLock);
        keptHint = KeptHint { ips, port, pairing, registeredPairing != pairing };
    }
    const nlohmann::json body { { "pairing", pairing }, { "ips", ips }, { "port", port } };
    auto task = [](QNetworkRequest request, QByteArray body, std::vector<std::string> ips, int port,
                    std::string pairing) -> QCoro::Task<> {
        auto sending = sendCloudRequest(request, body);
        const CloudReply reply = co_await sending;
        const bool ok = reply.status == 200;
        if (shouldLog(summary(ips, port, pairing, ok)))
            DiagLog::shared().log("lanhint: published " + std::to_string(ips.size()) + " IP(s) pairing="
                + pairing + " \u2192 " + (ok ? "ok" : "fail") + " (logged on change and every 30 min)");
        if (ok)
            RemoteNudge::handle(reply.body);
    }(endpoints.jsonRequest(*url, std::chrono::seconds(4)), QByteArray::fromStdString(body.dump()), ips, port,
                                             pairing);
    (void)task;
}

} // namespace LanHint

} // namespace kovra
