#include "app/shell/link_router.h"

#include <algorithm>
#include <stdexcept>

namespace kovra {

LinkRouter::LinkRouter(LogSink log, QObject* parent)
    : QObject(parent)
    , log_(std::move(log))
{
}

const QStringList& LinkRouter::anchors()
{
    // Focus and plug-in-screen links both ask to be offered first; they claim different hosts,
    // so their order between themselves does not matter.
    static const QStringList list {
        QString::fromLatin1(LinkAnchor::accountCallback),
        QString::fromLatin1(LinkAnchor::tarnwellTearoff),
        QString::fromLatin1(LinkAnchor::sessionFocus),
        QString::fromLatin1(LinkAnchor::plugInScreen),
    };
    return list;
}

void LinkRouter::add(const QString& anchor, LinkHandler handler)
{
    const qsizetype rank = anchors().indexOf(anchor);
    if (rank < 0)
        throw std::invalid_argument("no link anchor named " + anchor.toStdString());
    auto it = std::find_if(
        handlers_.begin(), handlers_.end(), [&](const auto& h) { return anchors().indexOf(h.first) > rank; });
    handlers_.insert(it, { anchor, std::move(handler) });
}

QString LinkRouter::loggable(const QUrl& link)
{
    return link.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

bool LinkRouter::route(const QString& text)
{
    if (text.size() > maxLinkLength) {
        if (log_)
            log_(QStringLiteral("url: refused a link of %1 characters").arg(text.size()));
        return false;
    }
    return route(QUrl(text, QUrl::StrictMode));
}

bool LinkRouter::route(const QUrl& link)
{
    const QString scheme = link.scheme().toLower();
    if (!link.isValid()
        || (scheme != QLatin1String("kovradesktop") && scheme != QLatin1String("kovramymac"))) {
        if (log_)
            log_(QStringLiteral("url: ignored a link that is not ours (%1)")
                     .arg(scheme.isEmpty() ? QStringLiteral("no scheme") : scheme));
        return false;
    }
    if (link.toString().size() > maxLinkLength) {
        if (log_)
            log_(QStringLiteral("url: refused a link of %1 characters").arg(link.toString().size()));
        return false;
    }
    if (log_)
        log_(QStringLiteral("url: ") + loggable(link));
    for (const auto& [anchor, handler] : handlers_) {
        // Sign-in callbacks are the account handler's alone; every other handler sees only
        // "kovradesktop" links.
        const bool accountLink = scheme == QLatin1String("kovramymac");
        if (accountLink != (anchor == QLatin1String(LinkAnchor::accountCallback)))
            continue;
        try {
            if (handler(link))
                return true;
        } catch (const std::exception& e) {
            if (log_)
                log_(QStringLiteral("url: the %1 handler failed: %2")
                         .arg(anchor, QString::fromUtf8(e.what())));
            return false;
        }
    }
    if (scheme == QLatin1String("kovramymac"))
        return false;
    return routeOwnHosts(link);
}

bool LinkRouter::routeOwnHosts(const QUrl& link)
{
    const QString host = link.host().toLower();
    if (host == QLatin1String("connect") || host == QLatin1String("room")) {
        emit openLinkRequested(link.toString());
        return true;
    }
    if (host == QLatin1String("lock")) {
        emit lockRequested(QStringLiteral("a kovradesktop://lock link"));
        return true;
    }
    if (host == QLatin1String("permissions")) {
        emit permissionsRequested();
        return true;
    }
    if (host == QLatin1String("connections")) {
        emit connectionsRequested();
        return true;
    }
    if (host == QLatin1String("sign-in")) {
        emit signInRequested();
        return true;
    }
    if (log_)
        log_(QStringLiteral("url: nothing handles %1").arg(loggable(link)));
    return false;
}

} // namespace kovra
