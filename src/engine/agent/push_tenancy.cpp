#include "engine/agent/push_tenancy.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

#include <cmath>

namespace kovra {

std::string PushTenancy::reason(Verdict verdict)
{
    switch (verdict) {
    case Verdict::allow:
        return "ok";
    case Verdict::refuseUnbound:
        return "no room binding (pre-tenancy token; re-register to restore)";
    case Verdict::refuseForeignRoom:
        return "bound to another computer's room";
    case Verdict::refuseStale:
        return "not seen in " + std::to_string(static_cast<long long>(staleLimitSeconds / 86'400)) + " days";
    }
    return "ok";
}

PushTenancy::Verdict PushTenancy::check(const PushRecord& info, const std::string& hostRoom, double now)
{
    const auto room = info.find("room");
    if (hostRoom.empty() || info.empty() || room == info.end() || room->second.empty())
        return Verdict::refuseUnbound;
    if (room->second != hostRoom)
        return Verdict::refuseForeignRoom;
    if (const auto seen = info.find("seen"); seen != info.end())
        if (const auto at = parseIsoTime(seen->second); at && now - *at > staleLimitSeconds)
            return Verdict::refuseStale;
    return Verdict::allow;
}

PushTokens PushTenancy::eligible(const PushTokens& tokens, const std::string& hostRoom, double now)
{
    PushTokens out;
    for (const auto& [token, info] : tokens)
        if (isAllowed(check(info, hostRoom, now)))
            out.emplace(token, info);
    return out;
}

std::string PushTenancy::isoTime(double unixSeconds)
{
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(unixSeconds)), QTimeZone::utc())
        .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))
        .toStdString();
}

std::optional<double> PushTenancy::parseIsoTime(const std::string& text)
{
    static const QRegularExpression form(
        QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$)"));
    const QString value = QString::fromStdString(text);
    if (!form.match(value).hasMatch())
        return std::nullopt;
    const QDateTime at = QDateTime::fromString(value, Qt::ISODate);
    if (!at.isValid())
        return std::nullopt;
    return static_cast<double>(at.toSecsSinceEpoch());
}

} // namespace kovra
