#include "app/viewer/session/tarnwell_seat.h"

#include <QUrl>

#include <algorithm>
#include <cctype>
#include <vector>

namespace kovra {

namespace TarnwellReresolve {

bool homeLANAddress(const std::string& host)
{
    std::vector<int> parts;
    for (const auto& piece : QString::fromStdString(host).split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int value = piece.toInt(&ok, 10);
        if (ok)
            parts.push_back(value);
    }
    if (parts.size() != 4 || std::any_of(parts.begin(), parts.end(), [](int v) { return v < 0 || v > 255; }))
        return false;
    if (parts[0] == 10)
        return !(parts[1] == 77 && parts[2] == 0); // the private tunnel is not the home LAN
    if (parts[0] == 172)
        return parts[1] >= 16 && parts[1] <= 31;
    return parts[0] == 192 && parts[1] == 168;
}

std::optional<Endpoint> homeLANEndpoint(const std::string& ws)
{
    const QUrl url(QString::fromStdString(ws));
    if (!url.isValid() || url.scheme() != QLatin1String("ws") || url.host().isEmpty()
        || !homeLANAddress(url.host().toStdString()))
        return std::nullopt;
    // QUrl already refuses a port above 65535 (the URL does not parse), so the port always fits.
    const int port = url.port(7880);
    if (port < 0 || port > 65535)
        return std::nullopt;
    return Endpoint { url.host().toStdString(), static_cast<std::uint16_t>(port) };
}

FailureShape classify(const std::string& errorText)
{
    std::string text = errorText;
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto has = [&text](std::initializer_list<const char*> needles) {
        return std::any_of(needles.begin(), needles.end(),
            [&text](const char* n) { return text.find(n) != std::string::npos; });
    };
    if (has({ "http 401", "http 403", "invalid token", "token expired", "permission denied" }))
        return FailureShape::credential;
    if (has({ "could not connect", "validation request failed", "network error", "timed out",
            "validation error" }))
        return FailureShape::network;
    return FailureShape::other;
}

} // namespace TarnwellReresolve

namespace TarnwellPointerWire {

std::set<std::string> caps(const nlohmann::json& displaysMessage)
{
    std::set<std::string> out;
    if (!displaysMessage.is_object())
        return out;
    const auto it = displaysMessage.find("caps");
    if (it == displaysMessage.end() || !it->is_array())
        return out;
    for (const auto& element : *it)
        if (element.is_string())
            out.insert(element.get<std::string>());
    return out;
}

} // namespace TarnwellPointerWire

} // namespace kovra
