#include "app/viewer/bar/session_figures.h"

#include <QLocale>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace kovra {

namespace RebuildCauses {

std::string rawValue(RebuildCause cause)
{
    switch (cause) {
    case RebuildCause::legMove:
        return "moved legs";
    case RebuildCause::newOpen:
        return "a new open";
    case RebuildCause::person:
        return "you asked";
    case RebuildCause::hostStopped:
        return "the host stopped sending";
    case RebuildCause::link:
        break;
    }
    return "link trouble";
}

RebuildCause of(const std::string& reason)
{
    const QString low = QString::fromStdString(reason).toLower();
    const auto has = [&](const char* text) { return low.contains(QLatin1String(text)); };
    if (has("moved to the") || has("leg switch"))
        return RebuildCause::legMove;
    if (has("fresh credentials") || has("new open"))
        return RebuildCause::newOpen;
    if (has("requested by the person"))
        return RebuildCause::person;
    if (has("no new publisher") || has("track loss") || has("no publisher"))
        return RebuildCause::hostStopped;
    return RebuildCause::link;
}

std::string inWords(const std::string& reason)
{
    const QString low = QString::fromStdString(reason).toLower();
    const auto has = [&](const char* text) { return low.contains(QLatin1String(text)); };
    const char* retrying = " This session tries again by itself.";
    if (has("connection refused"))
        return std::string(
                   "the host did not answer: nothing takes connections at its address. Check that Kovra "
                   "Desktop runs there and shares its screen.")
            + retrying;
    if (has("host not found") || has("could not resolve") || has("name or service not known"))
        return std::string("this computer could not find the host's address. Check that both are on the same "
                           "network.")
            + retrying;
    if (has("network is unreachable") || has("no route"))
        return std::string("this computer has no way to the host's network. Check that it is connected.")
            + retrying;
    if (has("timed out") || has("timeout"))
        return std::string("the host took too long to answer. Check that it is awake and on the network.")
            + retrying;
    if (has("network changed"))
        return "this computer's network changed; the session joined again on the new one.";
    if (has("frozen picture"))
        return "the picture stopped moving; the session joined again.";
    if (has("input deaf"))
        return "the host stopped taking this session's keys and clicks; the session joined again.";
    switch (of(reason)) {
    case RebuildCause::legMove:
        return "the session moved to another way of reaching the host.";
    case RebuildCause::newOpen:
        return "the host was opened again here; the session took its new sign-in.";
    case RebuildCause::person:
        return "you asked to reconnect.";
    case RebuildCause::hostStopped:
        return "the host stopped sending its screen; the session asked for it again.";
    case RebuildCause::link:
        break;
    }
    return std::string("the link to the host dropped.") + retrying;
}

} // namespace RebuildCauses

int RebuildLedger::Tally::total() const
{
    int sum = 0;
    for (const auto& [cause, n] : counts)
        sum += n;
    return sum;
}

std::string RebuildLedger::Tally::summary() const
{
    const int n = total();
    if (n < 1)
        return "No rebuilds this session.";
    std::string parts;
    for (const RebuildCause c : { RebuildCause::legMove, RebuildCause::newOpen, RebuildCause::person,
             RebuildCause::hostStopped, RebuildCause::link }) {
        const auto it = counts.find(c);
        if (it == counts.end() || it->second <= 0)
            continue;
        parts += (parts.empty() ? "" : ", ") + std::to_string(it->second) + " " + RebuildCauses::rawValue(c);
    }
    return "Rebuilt " + std::to_string(n) + " time" + (n == 1 ? "" : "s") + ": " + parts;
}

std::string RebuildLedger::Tally::help() const
{
    return lastReason.empty() ? summary() : summary() + "\nLast: " + RebuildCauses::inWords(lastReason);
}

RebuildLedger& RebuildLedger::shared()
{
    static RebuildLedger ledger;
    return ledger;
}

std::string RebuildLedger::note(const std::string& device, const std::string& reason, double at)
{
    auto all = byDevice.get();
    Tally& tally = all[device];
    tally.counts[RebuildCauses::of(reason)] += 1;
    tally.lastReason = reason;
    tally.lastAt = at;
    const std::string summary = tally.summary();
    byDevice.set(std::move(all));
    return summary;
}

std::optional<std::string> RebuildLedger::summaryFor(const std::string& room) const
{
    const auto it = byDevice->find(room);
    if (it == byDevice->end() || it->second.total() < 1)
        return std::nullopt;
    return it->second.summary();
}

namespace HealthStrip {

std::optional<double> healthNumber(const std::map<std::string, QVariant>& health, const std::string& key)
{
    const auto it = health.find(key);
    if (it == health.end())
        return std::nullopt;
    const QVariant& v = it->second;
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return v.toDouble();
    case QMetaType::QString: {
        bool ok = false;
        const double d = v.toString().toDouble(&ok);
        return ok ? std::optional<double>(d) : std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<std::string> healthString(const std::map<std::string, QVariant>& health, const std::string& key)
{
    const auto it = health.find(key);
    if (it == health.end() || it->second.typeId() != QMetaType::QString || it->second.toString().isEmpty())
        return std::nullopt;
    return it->second.toString().toStdString();
}

namespace {

std::string format(const char* pattern, double value)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, pattern, value);
    return buf;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

std::vector<std::string> fields(const HealthFigures& f, const std::string& localeName)
{
    const std::string unknown = "–";
    const std::string decode = f.decodeMs == unknown ? unknown : f.decodeMs + " ms";
    const auto enc = healthNumber(f.health, "encMs");
    const std::string encode = enc ? format("%.1f ms", *enc) : unknown;

    std::string rtt;
    if (const auto n = healthNumber(f.health, "rtt"))
        rtt = format("%.0f ms", *n);
    else if (f.rtt == unknown || endsWith(f.rtt, "ms"))
        rtt = f.rtt;
    else
        rtt = f.rtt + " ms";
    const std::string loss = f.lossPct == unknown ? unknown : f.lossPct + "% loss";

    std::string kbps = unknown;
    if (f.kbps != unknown) {
        bool ok = false;
        const qlonglong n = QString::fromStdString(f.kbps).toLongLong(&ok);
        const QLocale locale
            = localeName.empty() ? QLocale::system() : QLocale(QString::fromStdString(localeName));
        kbps = (ok && n >= 0 ? locale.toString(n).toStdString() : f.kbps) + " kbps";
    }

    std::string codec = unknown;
    if (const auto name = healthString(f.health, "codec")) {
        codec = *name;
        if (auto chroma = healthString(f.health, "chroma")) {
            if (chroma->size() == 3)
                chroma = std::string { (*chroma)[0], ':', (*chroma)[1], ':', (*chroma)[2] };
            codec += " " + *chroma;
        }
        if (const auto depth = healthNumber(f.health, "depth");
            depth && std::isfinite(*depth) && *depth > -9.2e18 && *depth < 9.2e18)
            codec += " " + std::to_string(static_cast<long long>(*depth)) + "-bit";
    }
    return { "Decode " + decode, "Encode " + encode, "Network " + rtt + " " + loss, "Bitrate " + kbps,
        "Codec " + codec, "Resolution " + f.res };
}

} // namespace HealthStrip

HealthFigures HealthStrip::figures(const viewer::SessionStats::Figures& stats, const nlohmann::json& health)
{
    HealthFigures out;
    out.decodeMs = stats.decodeMs;
    out.rtt = stats.rtt;
    out.lossPct = stats.lossPct;
    out.kbps = stats.kbps;
    out.res = stats.res;
    if (!health.is_object())
        return out;
    for (const auto& [key, value] : health.items()) {
        if (value.is_number_unsigned())
            out.health[key] = QVariant(value.get<unsigned long long>());
        else if (value.is_number_integer())
            out.health[key] = QVariant(value.get<long long>());
        else if (value.is_number())
            out.health[key] = QVariant(value.get<double>());
        else if (value.is_string())
            out.health[key] = QVariant(QString::fromStdString(value.get<std::string>()));
    }
    return out;
}

} // namespace kovra
