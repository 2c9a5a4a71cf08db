// The connect ladder: cable, LAN, rail and relay in that order, each rung skipped when a memory or
// a verdict says it is not worth trying now; the first rung that yields a session URL ends it.
#include "app/host/gateway_http.h"
#include "app/shell/diag_log.h"
#include "app/viewer/connect/leg_score.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_http.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/support/json_fields.h"

#include <QDateTime>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace kovra::ViewerAPI {
namespace {

using Steady = std::chrono::steady_clock;

struct LadderResult {
    std::optional<QUrl> url;
    std::optional<FailureShape> mintShape;
    bool mintAttempted = false;
};

void ladderLine(const std::string& line)
{
    DiagLog::shared().log(line);
}

int64_t wholeMs(Steady::time_point from)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - from).count();
}

void rung(
    const std::string& word, Steady::time_point rungStart, Steady::time_point ladderStart, bool answered)
{
    ladderLine("viewer: ladder " + word + (answered ? " ANSWERED in " : " passed in ")
        + std::to_string(wholeMs(rungStart)) + "ms (t+" + std::to_string(wholeMs(ladderStart)) + "ms)");
}

std::string macName()
{
    const std::string name = viewerConnectServices().thisMacName();
    return name.empty() ? "Another computer" : name;
}

QCoro::Task<std::optional<QUrl>> lanConnectURL(ViewerDevice device, bool personOpen)
{
    const auto grant = GrantStore::shared().grant(device.deviceId);
    if (!grant) {
        ladderLine("viewer: LAN leg skipped for " + DeviceNaming::display(device)
            + " — this install holds no grant for it (pair it, or the relay stays the only path)");
        co_return std::nullopt;
    }
    const auto asking = hostServedConnectURL(device, false, LanGrantHash::of(*grant), personOpen);
    co_return co_await asking;
}

QCoro::Task<std::optional<QUrl>> railConnectURL(ViewerDevice device)
{
    if (!currentRailAddress())
        co_return std::nullopt;
    ViewerConnectServices& services = viewerConnectServices();
    const std::string base = "http://" + services.railHost + ":" + std::to_string(services.gatewayPort);
    const std::string name = macName();
    const auto url
        = viewer_http::withQuery(base + "/rail-token", { { "room", device.room }, { "name", name } });
    if (!url)
        co_return std::nullopt;
    const auto sending
        = viewer_http::send(viewer_http::request(*url, std::chrono::milliseconds(2500)), std::nullopt);
    const viewer_http::Reply reply = co_await sending;
    const auto answer = reply.status == 200 ? reply.object() : std::nullopt;
    const auto ws = answer ? json_fields::stringField(*answer, "url") : std::nullopt;
    const auto token = answer ? json_fields::stringField(*answer, "token") : std::nullopt;
    if (!ws || !token || ws->empty() || token->empty())
        co_return std::nullopt;
    const auto page = viewer_http::withQuery(base + "/viewer.html",
        { { "rail", device.room }, { "name", name }, { "control", "1" },
            { "pointer", pointerAfterimageShows() ? "host" : "local" }, { "fit", pictureFitWord() } });
    if (!page)
        co_return std::nullopt;
    const std::string pageKey = viewer_http::absolute(*page);
    NativeSeat::registerCreds(pageKey, NativeSeatCreds { *ws, *token, "rail" });
    services.noteSession(device, LegHome::anywhere, std::nullopt, "", pageKey);
    ladderLine("viewer: RAIL leg for " + DeviceNaming::display(device) + " → " + pageKey
        + " (host-served http page; media " + *ws + "; no SFU hop, no mixed-content block)");
    services.legChosen(device.room, "Rozeruva");
    services.recordTransport(device.room, "Rozeruva",
        "Through your Kovra Rozeruva tunnel (" + services.railHost
            + ") straight to the host's own server, at full home-network quality with no relay in the media "
              "path.",
        TransportTone::good);
    co_return page;
}

QCoro::Task<LadderResult> runLadder(ViewerDevice device, bool personOpen, parlane::CancelToken cancel)
{
    ViewerConnectServices& services = viewerConnectServices();
    const auto ladderStart = Steady::now();
    const std::string name = DeviceNaming::display(device);
    const char* forced = std::getenv("KOVRA_FORCE_LEG");
    const bool forcedRelay = forced && std::string(forced) == "relay";
    if (forcedRelay) {
        ladderLine("viewer: ladder FORCED to relay for " + name
            + " (KOVRA_FORCE_LEG=relay, bench); cable, LAN and rail rungs declined on purpose");
    } else {
        // A cancelled walk (its session ended, the person gave up) stops before its next rung with
        // what a mint cancelled before its call answers.
        const LadderResult cancelled { std::nullopt, std::nullopt, true };
        if (cancel.isCancelled())
            co_return cancelled;
        // Cable.
        auto rungStart = Steady::now();
        if (auto age = CableMemory::recentNeverConnected(device.room)) {
            ladderLine("viewer: ladder cable skipped for " + name
                + " — the last cable session never connected, " + std::to_string(*age) + "s ago");
            rung("cable(skipped)", rungStart, ladderStart, false);
        } else if (auto quiet = CableMemory::quietRemaining(device.room)) {
            ladderLine("viewer: ladder cable skipped for " + name
                + " — its room had nobody publishing; offered again in " + std::to_string(*quiet) + "s");
            rung("cable(skipped)", rungStart, ladderStart, false);
        } else {
            // The cable asks for the same proof as the LAN: this install's grant for the host.
            const auto asking
                = hostServedConnectURL(device, true, LanGrantHash::forDevice(device.deviceId), personOpen);
            if (auto url = co_await asking) {
                rung("cable", rungStart, ladderStart, true);
                co_return LadderResult { url, std::nullopt, false };
            }
            rung("cable", rungStart, ladderStart, false);
        }

        // LAN, unless this network's verdict declines it.
        if (cancel.isCancelled())
            co_return cancelled;
        rungStart = Steady::now();
        const std::string alternative = currentRailAddress() ? "Rozeruva" : "Relay";
        const double wallNow = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        const LegDecision decision
            = services.decideLeg(NetworkSignature::current(wallNow), device.room, alternative, wallNow);
        if (decision.declineLan) {
            ladderLine("viewer: LAN leg declined for " + name + ": " + decision.reason);
            rung("lan(declined)", rungStart, ladderStart, false);
        } else {
            const auto asking = lanConnectURL(device, personOpen);
            if (auto url = co_await asking) {
                rung("lan", rungStart, ladderStart, true);
                co_return LadderResult { url, std::nullopt, false };
            }
            ladderLine("viewer: LAN leg was preferred for " + name + " (" + decision.reason
                + ") but did not connect; falling through");
            rung("lan", rungStart, ladderStart, false);
        }

        // Rail.
        if (cancel.isCancelled())
            co_return cancelled;
        rungStart = Steady::now();
        if (auto age = RailNeverConnected::recentNeverConnected(device.room)) {
            ladderLine(LegDecline::skipLog(LegDecline::Leg::rail, name, double(*age)));
            rung("rail(never connected)", rungStart, ladderStart, false);
        } else if (auto failed = RailMemory::recentFailure(device.room)) {
            ladderLine("viewer: ladder rail skipped for " + name + " — the rail probe failed "
                + std::to_string(*failed)
                + "s ago and nothing has answered since; re-probing in the background, the relay carries "
                  "this connect");
            rung("rail(skipped)", rungStart, ladderStart, false);
            // Not awaited: the relay carries this connect while the probe runs on.
            auto probing = RailMemory::reprobe(device.room);
            (void)probing; // a detached task: it keeps itself alive until the probe ends
        } else {
            const auto asking = railConnectURL(device);
            if (auto url = co_await asking) {
                RailMemory::clear(device.room);
                rung("rail", rungStart, ladderStart, true);
                co_return LadderResult { url, std::nullopt, false };
            }
            if (currentRailAddress())
                RailMemory::noteFailure(device.room);
            rung("rail", rungStart, ladderStart, false);
        }
    }

    // Relay.
    const auto rungStart = Steady::now();
    const auto minting
        = mintViewerTokenWithShape(device.room, false, LanGrantHash::forDevice(device.deviceId), cancel);
    const MintResult mint = co_await minting;
    if (!mint.creds) {
        rung("relay(mint failed)", rungStart, ladderStart, false);
        co_return LadderResult { std::nullopt, mint.lastShape, mint.attempted };
    }
    const auto& [ws, token] = *mint.creds;
    const QString relayHost = QUrl(QString::fromStdString(ws)).host();
    const std::string hostWord = relayHost.isEmpty() ? "the relay" : relayHost.toStdString();
    services.legChosen(device.room, "Relay");
    services.recordTransport(device.room, "Relay",
        "Through " + hostWord
            + " in the cloud. It works from anywhere and it is the longest path. Being on the same network "
              "as this "
              "device, or plugging in a Thunderbolt cable, moves the next connect onto a shorter one.",
        TransportTone::far);
    std::string platform = device.platform;
    const auto page = relayPageUrl(ws, device.room, token, name, platform);
    if (!page) {
        ladderLine("viewer: ladder relay could not build a connect URL from a good mint");
        co_return LadderResult { std::nullopt, FailureShape::other, true };
    }
    // The relay page carries the room token: it is never logged, and its entry goes with its seat.
    const std::string pageKey = viewer_http::absolute(*page);
    NativeSeat::registerCreds(pageKey, NativeSeatCreds { ws, token, "relay" });
    services.noteSession(device, LegHome::relay, std::nullopt, "", pageKey);
    rung("relay", rungStart, ladderStart, true);
    co_return LadderResult { page, std::nullopt, true };
}

} // namespace

QCoro::Task<ConnectResult> connectURLWithVerdict(ViewerDevice device, bool personOpen, parlane::CancelToken cancel)
{
    const auto running = runLadder(std::move(device), personOpen, std::move(cancel));
    const LadderResult result = co_await running;
    if (result.url)
        co_return ConnectResult { result.url, std::nullopt };
    co_return ConnectResult { std::nullopt, MintRetry::verdict(result.mintAttempted, result.mintShape) };
}

QCoro::Task<std::optional<NativeSeatCreds>> remintLAN(ViewerDevice device)
{
    const auto asking = lanConnectURL(std::move(device), false);
    const auto url = co_await asking;
    if (!url)
        co_return std::nullopt;
    co_return NativeSeat::lookup(viewer_http::absolute(*url));
}

QCoro::Task<std::optional<NativeSeatCreds>> reresolveAnyLeg(ViewerDevice device, parlane::CancelToken cancel)
{
    const auto asking = connectURLWithVerdict(std::move(device), false, std::move(cancel));
    const ConnectResult result = co_await asking;
    if (!result.url)
        co_return std::nullopt;
    co_return NativeSeat::lookup(viewer_http::absolute(*result.url));
}

} // namespace kovra::ViewerAPI
