#include "app/viewer/connect/viewer_ice.h"

#include "app/shell/diag_log.h"

#include <QByteArray>
#include <QString>
#include <QUuid>
#include <nlohmann/json.hpp>

#include <mutex>

namespace kovra {
namespace {

struct IceKeep {
    std::mutex lock;
    std::optional<std::pair<std::vector<parlane::IceServerRef>, ViewerIce::Clock::time_point>> latest;
};

IceKeep& iceKeep()
{
    static IceKeep keep;
    return keep;
}

std::string uuidHead()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8).toStdString();
}

// The claims object of a three-part token, read without checking the signature.
std::optional<nlohmann::json> unverifiedClaims(const std::string& token)
{
    const QList<QByteArray> pieces = QByteArray::fromStdString(token).split('.');
    if (pieces.size() != 3)
        return std::nullopt;
    QByteArray payload = pieces[1];
    payload.replace('-', '+').replace('_', '/');
    while (payload.size() % 4 != 0)
        payload.append('=');
    auto decoded = QByteArray::fromBase64Encoding(payload, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    auto claims = nlohmann::json::parse(decoded.decoded.toStdString(), nullptr, false);
    if (!claims.is_object())
        return std::nullopt;
    return claims;
}

} // namespace

namespace ViewerIce {

void store(const std::vector<parlane::IceServerRef>& list, Clock::time_point now)
{
    if (list.empty())
        return;
    IceKeep& keep = iceKeep();
    std::lock_guard guard(keep.lock);
    keep.latest.emplace(list, now);
}

std::vector<parlane::IceServerRef> servers(const std::string& url, Clock::time_point now)
{
    if (!QString::fromStdString(url).toLower().startsWith(QLatin1String("wss://")))
        return {};
    IceKeep& keep = iceKeep();
    std::lock_guard guard(keep.lock);
    if (keep.latest && now - keep.latest->second < kFreshFor)
        return keep.latest->first;
    return {};
}

parlane::ConnectOptions connectOptions(const std::string& url)
{
    auto extra = servers(url);
    if (!extra.empty()) {
        size_t n = 0;
        for (const auto& s : extra)
            n += s->urls().size();
        DiagLog::shared().log(
            "viewer: offering " + std::to_string(n) + " Cloudflare TURN url(s) on the relay connect");
    }
    const parlane::ConnectOptions plain;
    return parlane::ConnectOptions(plain.autoSubscribe(), plain.reconnectAttempts(),
        plain.reconnectAttemptDelay(), plain.reconnectMaxDelay(), plain.socketConnectTimeoutInterval(),
        plain.primaryTransportConnectTimeout(), plain.publisherTransportConnectTimeout(), {},
        std::move(extra), plain.kovraGatherOnce(), plain.iceTransportPolicy(), plain.isDscpEnabled(),
        plain.enableMicrophone(), plain.protocolVersion(), plain.clientProtocol());
}

void reset()
{
    IceKeep& keep = iceKeep();
    std::lock_guard guard(keep.lock);
    keep.latest.reset();
}

} // namespace ViewerIce

namespace ViewerJoinIdentity {

bool isValidPart(const std::string& text)
{
    if (text.size() != 8)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

std::string installTag(const platform::Defaults& defaults)
{
    if (auto stored = defaults.string(kInstallTagKey); stored && isValidPart(*stored))
        return *stored;
    const std::string tag = uuidHead();
    defaults.setString(kInstallTagKey, tag);
    return tag;
}

std::string fresh(bool automatic, const platform::Defaults& defaults)
{
    return "mac-viewer-" + installTag(defaults) + "-" + uuidHead() + (automatic ? ".auto" : "");
}

std::optional<std::string> identity(const std::string& token)
{
    const auto claims = unverifiedClaims(token);
    if (!claims)
        return std::nullopt;
    auto it = claims->find("sub");
    if (it == claims->end() || !it->is_string() || it->get<std::string>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace ViewerJoinIdentity

namespace TokenExpiry {

std::optional<double> exp(const std::string& token)
{
    const auto claims = unverifiedClaims(token);
    if (!claims)
        return std::nullopt;
    auto it = claims->find("exp");
    if (it == claims->end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

std::string newest(const std::string& current, const std::optional<std::string>& candidate)
{
    if (!candidate || *candidate == current)
        return current;
    const auto next = exp(*candidate);
    const auto now = exp(current);
    if (!next || !now)
        return current;
    return *next > *now ? *candidate : current;
}

} // namespace TokenExpiry
} // namespace kovra
