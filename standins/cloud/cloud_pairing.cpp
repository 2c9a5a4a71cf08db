#include "cloud_pairing.h"

#include "platform/utf8_cut.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <algorithm>

namespace kovra::cloud {

std::string callerKey(const QHostAddress& peer)
{
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString().toStdString();
    Q_IPV6ADDR v6 = peer.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        v6[i] = 0;
    return QHostAddress(v6).toString().toStdString() + "/64";
}

CallerLimit::CallerLimit(int perCaller, int overall, std::chrono::seconds window)
    : window_(window)
    , perCaller_(perCaller, window)
    , overall_(overall, window)
{
}

bool CallerLimit::allow(const QHostAddress& peer)
{
    return perCaller_.allow(callerKey(peer)) && overall_.allow({});
}

PairingBook::PairingBook(PairingLimits limits)
    : limits_(limits)
    , tries_(limits.triesPerCaller, limits.triesOverall, limits.tryWindow)
{
}

void PairingBook::offerCode(const std::string& code, const std::string& deviceId)
{
    for (auto it = codes_.begin(); it != codes_.end();)
        it = it->second == deviceId ? codes_.erase(it) : std::next(it);
    codes_[code] = deviceId;
}

std::optional<std::string> PairingBook::deviceForCode(const std::string& code) const
{
    auto it = codes_.find(code);
    if (it == codes_.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> PairingBook::addRequest(
    const std::string& deviceId, const std::string& viewerName, int64_t now)
{
    expire();
    if (size_t(std::ranges::count_if(requests_,
            [&](const auto& entry) {
                return entry.second.deviceId == deviceId && entry.second.status == "waiting";
            }))
        >= limits_.waitingPerHost)
        return std::nullopt;
    // Full: answered and expired requests give way, oldest first; waiting ones never do.
    for (auto it = order_.begin(); requests_.size() >= limits_.requestsHeld && it != order_.end();) {
        if (requests_.at(*it).status != "waiting") {
            requests_.erase(*it);
            it = order_.erase(it);
        } else {
            ++it;
        }
    }
    if (requests_.size() >= limits_.requestsHeld)
        return std::nullopt;
    quint32 bytes[4];
    QRandomGenerator::system()->fillRange(bytes);
    const std::string rid
        = QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex().left(16).toStdString();
    PairRequestRecord record;
    record.rid = rid;
    record.deviceId = deviceId;
    record.viewerName = platform::cutUtf8(viewerName, limits_.nameBytes);
    record.ts = now;
    record.made = limits_.clock();
    requests_[rid] = record;
    order_.push_back(rid);
    return rid;
}

PairRequestRecord* PairingBook::request(const std::string& rid)
{
    auto it = requests_.find(rid);
    return it == requests_.end() ? nullptr : &it->second;
}

std::vector<PairRequestRecord> PairingBook::waiting(const std::string& deviceId) const
{
    std::vector<PairRequestRecord> out;
    for (const std::string& rid : order_) {
        const auto& r = requests_.at(rid);
        if (r.deviceId == deviceId && r.status == "waiting")
            out.push_back(r);
    }
    return out;
}

void PairingBook::expire()
{
    const auto now = limits_.clock();
    const auto life = limits_.requestLife;
    std::erase_if(order_, [&](const std::string& rid) {
        auto it = requests_.find(rid);
        if (now - it->second.made >= 2 * life) {
            requests_.erase(it);
            return true;
        }
        if (it->second.status == "waiting" && now - it->second.made >= life)
            it->second.status = "expired";
        return false;
    });
}

} // namespace kovra::cloud
