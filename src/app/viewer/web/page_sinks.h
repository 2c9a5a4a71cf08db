// The receiving side of the session page's messages for one web seat: host data and statistics
// for the session record, fresh credentials for the seat's own room, a renewed console session,
// diagnostic lines that score the network leg, and the host's clipboard copies. A message counts
// only when it comes from the seat's own page (main frame, the session URL's origin). Main thread.
#pragma once

#include <QObject>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kovra::viewer::web {

/// One message the page posted: its handler name, the body when it is a text, and where from.
struct PageMessage {
    std::string name;
    std::optional<std::string> text; // none for a body that is not a text
    QUrl frameURL;
    bool mainFrame = true;
};

/// What the sinks call; every port may be empty (that work is then skipped).
struct PageSinkPorts {
    std::function<void(const std::string& json)> hostData;
    std::function<void(const std::string& json)> stats;
    /// Relay credentials (session URL, token) for a room; none when no mint succeeded.
    std::function<QCoro::Task<std::optional<std::pair<std::string, std::string>>>(std::string room)> mint;
    /// Renews the web console session; true when it did.
    std::function<QCoro::Task<bool>()> consoleMint;
    /// Diagnostics ring plus "[host] " engine line.
    std::function<void(const std::string& line)> diagLog;
    /// Scores the leg of the session with one whole diagnostic line.
    std::function<void(const std::string& line, const QUrl& sessionURL)> scoreLeg;
    std::function<void(const std::string& text)> clipText;
    std::function<void(const std::optional<std::string>& base64)> clipImage;
    /// A step of the page's connect ("joined", "first frame shown"), for the connect timeline.
    std::function<void(const std::string& what)> step;
    /// The page saw the host leave the room (the session record forgets what it said of itself).
    std::function<void()> hostLeft;
    /// Runs work after the handler returned (default: the next turn of the main loop).
    std::function<void(std::function<void()>)> post;
};

/// The production ports: the session record, the relay mint, the diagnostics ring, the leg scores.
PageSinkPorts defaultPageSinkPorts();

/// The leg scoring of one diagnostic line: LegScore::feed with the session's leg word (as the
/// session chip names it, SessionTransport) and its room; nothing when either is unknown.
void scoreLegLine(const std::string& line, const QUrl& sessionURL);

/// One object per web seat for every page message: five sinks folded into one on purpose (one
/// origin check, one set of ports): `HostDataSink` ("kovraHostData") and `StatsSink`
/// ("kovraStats") feed the session record, `AuthSink` ("kovraAuth") mints fresh credentials,
/// `ConsoleSink` ("kovraConsole") renews the console session and `ViewerDiagSink` ("kovraDiag")
/// scores the leg.
class PageSinks : public QObject {
    Q_OBJECT
public:
    /// `runScript` evaluates a script in the seat's page; it is dropped with this object.
    PageSinks(QUrl sessionURL, PageSinkPorts ports, std::function<void(const std::string&)> runScript,
        QObject* parent = nullptr);

    /// The seat loaded another session URL: later messages and mints follow it.
    void setSessionURL(QUrl url) { sessionURL_ = std::move(url); }
    const QUrl& sessionURL() const { return sessionURL_; }
    /// Handles one message; false when it was dropped (unknown, foreign or malformed).
    bool receive(const PageMessage& message);
    /// The seat's page saw the host leave its room.
    void hostLeft();

private:
    QCoro::Task<void> renewCreds(std::string room);
    QCoro::Task<void> renewConsole();
    void later(std::function<void()> work);

    QUrl sessionURL_;
    PageSinkPorts ports_;
    std::function<void(const std::string&)> runScript_;
};

} // namespace kovra::viewer::web
