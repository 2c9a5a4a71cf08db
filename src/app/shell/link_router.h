// Routes "kovradesktop://" and "kovramymac://" links: a chain of handlers in a fixed anchor
// order; the first that claims a link ends its handling.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <vector>

namespace kovra {

/// Returns true when the handler took the link.
using LinkHandler = std::function<bool(const QUrl& link)>;

namespace LinkAnchor {
/// "kovramymac" sign-in callbacks.
inline constexpr const char* accountCallback = "account-callback";
/// "kovradesktop://tarnwell…" tear-off windows.
inline constexpr const char* tarnwellTearoff = "tarnwell-tearoff";
/// "kovradesktop://focus?host=<id>".
inline constexpr const char* sessionFocus = "session-focus";
/// "kovradesktop://plug-in-screen?on=1|0".
inline constexpr const char* plugInScreen = "plug-in-screen";
} // namespace LinkAnchor

/// Main thread only.
class LinkRouter : public QObject {
    Q_OBJECT
public:
    using LogSink = std::function<void(const QString& line)>;

    explicit LinkRouter(LogSink log, QObject* parent = nullptr);

    static const QStringList& anchors();
    /// Throws std::invalid_argument for an unknown anchor.
    void add(const QString& anchor, LinkHandler handler);

    /// Hands the link to the chain once; the shell's own hosts come last. Returns whether
    /// anything took it. Links longer than `maxLinkLength` are refused.
    bool route(const QUrl& link);
    /// The same for a link given as text (a command-line argument or a forwarded link).
    bool route(const QString& text);

    static constexpr qsizetype maxLinkLength = 8192;

    /// The link as it may be logged: scheme, host and path; a query or fragment (which can
    /// carry sign-in codes or pairing secrets) is left out.
    static QString loggable(const QUrl& link);

signals:
    /// "connect" and "room" links, for the viewer to open (link text as given).
    void openLinkRequested(const QString& link);
    /// "lock": engage the host lock.
    void lockRequested(const QString& by);
    /// "permissions": open the permission wizard.
    void permissionsRequested();
    /// "connections": open the reconnect checklist.
    void connectionsRequested();
    /// "sign-in": start a browser sign-in to the account.
    void signInRequested();

private:
    bool routeOwnHosts(const QUrl& link);

    LogSink log_;
    std::vector<std::pair<QString, LinkHandler>> handlers_;
};

} // namespace kovra
