#include "parlane/support/value_helpers.h"

#include <QStringList>

#include <cmath>

namespace parlane {

bool isValidForConnect(const QUrl& url)
{
    const QString scheme = url.scheme();
    return !url.host().isEmpty()
        && (scheme == QLatin1String("ws") || scheme == QLatin1String("wss")
            || scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}

bool isSecure(const QUrl& url)
{
    const QString scheme = url.scheme();
    return scheme == QLatin1String("https") || scheme == QLatin1String("wss");
}

QUrl regionManagerKey(const QUrl& url)
{
    if (!url.isValid()) {
        return url;
    }
    QUrl key = url;
    key.setUserInfo(QString());
    key.setQuery(QString());
    key.setFragment(QString());
    QStringList pieces = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!pieces.isEmpty()
        && (pieces.last() == QLatin1String("rtc") || pieces.last() == QLatin1String("validate"))) {
        pieces.removeLast();
    }
    key.setPath(pieces.isEmpty() ? QStringLiteral("/")
                                 : QLatin1Char('/') + pieces.join(QLatin1Char('/')) + QLatin1Char('/'),
        QUrl::DecodedMode);
    return key.isValid() ? key : url;
}

std::optional<std::string> pathExtension(std::string_view path)
{
    // Last path piece, ignoring trailing slashes, as a file name.
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (const auto slash = path.find_last_of('/'); slash != std::string_view::npos) {
        path.remove_prefix(slash + 1);
    }
    const auto dot = path.find_last_of('.');
    // No dot, a leading dot only (".profile") or a trailing dot give no extension.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == path.size()) {
        return std::nullopt;
    }
    return std::string(path.substr(dot + 1));
}

double rounded(double value, int places)
{
    const double factor = std::pow(10.0, places);
    return std::round(value * factor) / factor;
}

} // namespace parlane
