// The production ports of the page sinks: the session record, the relay mint, the diagnostics
// ring and the leg scores (apart from the sinks, which take any ports).
#include "app/account/console_session.h"
#include "app/shell/diag_log.h"
#include "app/viewer/connect/leg_score.h"
#include "app/viewer/connect/session_transport.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/web/page_gate.h"
#include "app/viewer/web/page_sinks.h"

#include <chrono>

namespace kovra::viewer::web {

void scoreLegLine(const std::string& line, const QUrl& sessionURL)
{
    // The leg the session chip names, from what is known of the host: no lookup per line.
    const auto leg = SessionTransport::shared().knownLeg(sessionURL);
    const auto room = roomOfSessionURL(sessionURL);
    if (!leg || !room)
        return;
    const double now
        = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    LegScore::feed(line, SessionTransport::scoreKey(leg->word), *room, now);
}

PageSinkPorts defaultPageSinkPorts()
{
    PageSinkPorts ports;
    // The session record reads (and checks) the texts itself.
    ports.hostData = [](const std::string& json) { SessionTelemetry::shared().hostData(json); };
    ports.stats = [](const std::string& json) { SessionTelemetry::shared().update(json); };
    ports.hostLeft = [] { SessionTelemetry::shared().hostLeft(); };
    ports.mint = [](std::string room) -> QCoro::Task<std::optional<std::pair<std::string, std::string>>> {
        auto minting = ViewerAPI::mintViewerTokenWithShape(std::move(room), false);
        auto result = co_await minting;
        co_return result.creds;
    };
    ports.diagLog = [](const std::string& line) { DiagLog::shared().log(line); };
    ports.scoreLeg = scoreLegLine;
    ports.consoleMint = [] { return account::ConsoleSession::shared().mint(); };
    return ports;
}

} // namespace kovra::viewer::web
