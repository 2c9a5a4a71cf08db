#include "app/host/lan_grant.h"

#include "app/account/cloud_endpoints.h"
#include "app/shell/diag_log.h"

#include <QHostAddress>
#include <QString>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace kovra {

GrantCheckLimit::GrantCheckLimit(GrantCheckLimits limits)
    : limits_(limits)
{
}

void GrantCheckLimit::reset(GrantCheckLimits limits)
{
    std::lock_guard lock(mutex_);
    limits_ = limits;
    hits_.clear();
    overallStarted_ = false;
}

std::size_t GrantCheckLimit::sources() const
{
    std::lock_guard lock(mutex_);
    return hits_.size();
}

std::string GrantCheckLimit::normalisedSource(const std::string& source)
{
    QHostAddress address;
    if (!address.setAddress(QString::fromStdString(source)))
        return source;
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        return QHostAddress(v4).toString().toStdString();
    return address.toString().toStdString();
}

GrantCheckLimit::Verdict GrantCheckLimit::check(const std::string& source, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    const std::string key = normalisedSource(source);
    auto it = hits_.find(key);
    Window entry = it == hits_.end() ? Window { 0, now } : it->second;
    if (now - entry.since > limits_.window)
        entry = Window { 0, now };
    ++entry.count;
    hits_[key] = entry;
    if (hits_.size() > limits_.prunePast)
        std::erase_if(hits_, [&](const auto& e) { return now - e.second.since > limits_.window; });
    if (hits_.size() > limits_.sources) {
        // Still full of live windows (many sources at once): the oldest windows go first.
        std::vector<std::pair<Clock::time_point, std::string>> byAge;
        byAge.reserve(hits_.size());
        for (const auto& [k, w] : hits_)
            if (k != key)
                byAge.emplace_back(w.since, k);
        const std::size_t surplus = hits_.size() - limits_.sources;
        std::partial_sort(byAge.begin(), byAge.begin() + std::ptrdiff_t(surplus), byAge.end());
        for (std::size_t i = 0; i < surplus; ++i)
            hits_.erase(byAge[i].second);
    }
    if (entry.count > limits_.perSource)
        return Verdict::sourceLimited;
    if (!overallStarted_ || now - overall_.since > limits_.window) {
        overall_ = Window { 0, now };
        overallStarted_ = true;
    }
    if (overall_.count >= limits_.overall)
        return Verdict::overallLimited;
    ++overall_.count;
    return Verdict::allowed;
}

namespace LanGrant {

GrantCheckLimit& checkLimit()
{
    static GrantCheckLimit limit;
    return limit;
}

QCoro::Task<GrantCheck> verify(std::string hash, std::string room, std::string from)
{
    const std::string gh = QString::fromStdString(hash).trimmed().toLower().toStdString();
    const bool wellFormed = gh.size() == 64 && gh.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!wellFormed)
        co_return GrantCheck {};
    GrantCheckLimit& limit = checkLimit();
    const auto verdict = limit.check(from);
    if (verdict == GrantCheckLimit::Verdict::sourceLimited) {
        DiagLog::shared().log("webviewer: /lan-token rate-limited " + GrantCheckLimit::normalisedSource(from)
            + " (>" + std::to_string(limit.limits().perSource) + " verifies in "
            + std::to_string(limit.limits().window.count()) + "s)");
        co_return GrantCheck {};
    }
    if (verdict == GrantCheckLimit::Verdict::overallLimited) {
        DiagLog::shared().log("webviewer: /lan-token rate-limited for every source (>"
            + std::to_string(limit.limits().overall) + " verifies in "
            + std::to_string(limit.limits().window.count()) + "s from all sources)");
        co_return GrantCheck {};
    }
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/grant/check");
    if (!url)
        co_return GrantCheck {};
    const QByteArray body
        = QByteArray::fromStdString(nlohmann::json { { "gh", gh }, { "room", room } }.dump());
    const CloudReply reply
        = co_await sendCloudRequest(endpoints.jsonRequest(*url, std::chrono::milliseconds(2500)), body);
    if (reply.status != 200)
        co_return GrantCheck {};
    const auto answer = nlohmann::json::parse(reply.body.toStdString(), nullptr, false);
    if (!answer.is_object())
        co_return GrantCheck {};
    const auto ok = answer.find("ok");
    if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>())
        co_return GrantCheck {};
    GrantCheck check { true, {} };
    if (const auto name = answer.find("name"); name != answer.end() && name->is_string())
        check.name = name->get<std::string>();
    co_return check;
}

} // namespace LanGrant
} // namespace kovra
