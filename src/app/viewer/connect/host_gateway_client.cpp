// The cable and LAN legs through the host's own gateway: find an address at which the host
// answers, ask its token endpoint, and hand back the gateway's viewer page for the leg.
#include "app/host/gateway_http.h"
#include "app/shell/diag_log.h"
#include "app/viewer/connect/host_addresses.h"
#include "app/viewer/connect/session_transport.h"
#include "app/viewer/connect/viewer_answers.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_http.h"
#include "app/viewer/connect/viewer_ice.h"
#include "app/viewer/connect/viewer_services.h"
#include "cable/cable_interface.h"

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kovra::ViewerAPI {
namespace {

constexpr int kColdRounds = 8;

std::string gatewayDecimals(const char* format, double value)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void gatewayLine(const std::string& line)
{
    DiagLog::shared().log(line);
}

std::string publishedList(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? ", \"" : "\"") + items[i] + "\"";
    return out + "]";
}

bool viewerRoleIsQa()
{
    const char* role = std::getenv("KOVRA_VIEWER_ROLE");
    return role && std::string(role) == "qa";
}

// The first of the host's published addresses whose gateway answers (each asked twice).
QCoro::Task<std::optional<PeerPathChoice>> firstAnswering(
    std::vector<std::string> addresses, uint16_t port, std::string legWord, std::string display)
{
    ViewerConnectServices& services = viewerConnectServices();
    for (const std::string& address : addresses) {
        const auto first = services.probe(address, port, std::string(), 700);
        platform::ProbeOutcome outcome = co_await first;
        if (!outcome.rttMs) {
            const auto second = services.probe(address, port, std::string(), 1400);
            outcome = co_await second;
        }
        if (outcome.rttMs) {
            gatewayLine("viewer: " + legWord + " leg for " + display + " is using the PUBLISHED address "
                + address + " (answered in " + gatewayDecimals("%.1f", *outcome.rttMs)
                + " ms; mDNS had nothing)");
            co_return PeerPathChoice { address, PathMedium::unknown, "published address", "",
                *outcome.rttMs };
        }
    }
    if (!addresses.empty())
        gatewayLine("viewer: " + legWord + " leg for " + display + ": none of the published addresses "
            + publishedList(addresses) + " answered on " + std::to_string(port));
    co_return std::nullopt;
}

} // namespace

QCoro::Task<std::optional<QUrl>> hostServedConnectURL(
    ViewerDevice device, bool requireWired, std::optional<std::string> grantHash, bool personOpen)
{
    ViewerConnectServices& services = viewerConnectServices();
    const std::string legWord = requireWired ? "cable" : "LAN";
    const std::string display = DeviceNaming::display(device);
    const uint16_t port = services.gatewayPort;
    const std::string portText = std::to_string(port);

    // Stage 1: the host's Bonjour name, waiting a few rounds while the browser has resolved nothing
    // (not when it cannot: without a service-discovery daemon nothing arrives however long it waits).
    LANBrowser& browser = LANBrowser::shared();
    browser.pinForSessions();
    std::optional<std::string> host = browser.lanHostname(device);
    int rounds = 0;
    while (!host && rounds < kColdRounds && browser.canWarm()) {
        if (!browser.hostByName().empty())
            break; // warm, and it does not know this host
        co_await QCoro::sleepFor(services.coldRoundWait);
        host = browser.lanHostname(device);
        if (host)
            break;
        ++rounds;
    }

    // The grant hash is this viewer's LAN credential: it goes only to an address the host itself
    // published for its LAN leg. A local-network advert is unauthenticated (any device can name a
    // paired host's id), so it only says where to ask first.
    const std::vector<std::string> published
        = requireWired ? std::vector<std::string> {} : HostAddresses::of(device);
    std::optional<PeerPathChoice> path;
    if (!host) {
        // Stage 2: the LAN addresses the host published, then those an --open reached it at (LAN leg
        // only), one after another.
        const auto probing = firstAnswering(published, port, legWord, display);
        path = co_await probing;
        if (!path) {
            gatewayLine("viewer: " + legWord + " leg skipped for " + display
                + " — no LAN hostname (browser holds " + std::to_string(browser.hostByID().size()) + " ids / "
                + std::to_string(browser.hostByName().size()) + " names; waited " + std::to_string(rounds)
                + " cold rounds) and no published address answered");
            co_return std::nullopt;
        }
    } else {
        // Stage 3: the path to the named host must suit the leg.
        const auto measuring = services.bestNow(*host, port, 3.5);
        const PathVerdict verdict = co_await measuring;
        bool taken = false;
        if (requireWired) {
            taken = verdict.fresh && verdict.choice && verdict.choice->medium == PathMedium::wired
                && cable::isCableInterface(verdict.choice->viaInterface);
        } else if (verdict.choice) {
            taken = true;
            if (!verdict.fresh)
                gatewayLine("viewer: LAN leg for " + display + " is using a CACHED path (" + verdict.note
                    + "); candidates last seen: " + PeerPath::describe(verdict.table));
        }
        if (!taken) {
            gatewayLine("viewer: " + legWord + " leg skipped for " + display + " — no "
                + (requireWired ? "WIRED " : "") + "path to " + *host + ":" + portText + " (" + verdict.note
                + "; best answering: "
                + (verdict.choice ? describeChoice(*verdict.choice) : std::string("none"))
                + "; candidates: " + PeerPath::describe(verdict.table) + ")");
            co_return std::nullopt;
        }
        path = verdict.choice;
        // On the cable the path itself passed the cable rule (a direct link), so the grant goes
        // to the host at its other end.
        if (!requireWired && grantHash
            && std::find(published.begin(), published.end(), path->address) == published.end()) {
            gatewayLine("viewer: LAN leg for " + display + ": the local-network advert points at "
                + path->address
                + ", which the host never published for its LAN leg — the grant hash is not sent there; "
                  "asking "
                  "the published addresses "
                + publishedList(published));
            host.reset();
            const auto probing = firstAnswering(published, port, legWord, display);
            path = co_await probing;
            if (!path) {
                gatewayLine("viewer: LAN leg skipped for " + display
                    + " — no address the host published answered, and an advert alone is not trusted "
                      "with the grant");
                co_return std::nullopt;
            }
        }
    }

    // Stage 4: the token request, asked again while a cable host is still starting.
    const std::string endpoint = requireWired ? "cable-token" : "lan-token";
    std::vector<std::pair<std::string, std::string>> items { { "room", device.room } };
    if (grantHash)
        items.emplace_back("gh", *grantHash);
    // The host lists this seat by this computer's name.
    if (const std::string name = services.thisMacName ? services.thisMacName() : std::string(); !name.empty())
        items.emplace_back("name", name);
    if (viewerRoleIsQa())
        items.emplace_back("qa", ViewerJoinIdentity::installTag(platform::Defaults::standard()));
    if (personOpen)
        items.emplace_back("intent", "manual");
    const auto url = viewer_http::withQuery(
        "http://" + viewer_http::urlHost(path->address) + ":" + portText + "/" + endpoint, items);
    if (!url)
        co_return std::nullopt;
    int ask = 1;
    viewer_http::Reply reply;
    for (;;) {
        const auto sending
            = viewer_http::send(viewer_http::request(*url, std::chrono::milliseconds(2500)), std::nullopt);
        reply = co_await sending;
        const std::optional<int> status = reply.http() ? std::optional<int>(reply.status) : std::nullopt;
        const auto wait = CableMintRetry::waitBeforeNextAsk(requireWired, status, ask);
        if (!wait)
            break;
        gatewayLine("viewer: cable leg for " + display + " is still starting on " + path->address + " (ask "
            + std::to_string(ask) + " answered 503); asking again in " + gatewayDecimals("%.1f", *wait)
            + " s");
        co_await QCoro::sleepFor(std::chrono::milliseconds(int64_t(*wait * 1000)));
        ++ask;
    }
    const std::optional<GatewayMint> mint = readGatewayMint(reply.status, reply.body);
    if (!mint) {
        gatewayLine("viewer: " + legWord + " leg skipped for " + display + " — /" + endpoint + " on "
            + path->address + " did not mint (unreachable, non-200, or bad shape"
            + (requireWired ? std::string()
                            : std::string(
                                "; on the LAN leg a REVOKED or missing grant lands here, which is the decoy "
                                "this leg is judged by — it must NOT quietly succeed"))
            + ")");
        co_return std::nullopt;
    }

    // Stage 5: the page, its credentials and the leg's records.
    std::vector<std::pair<std::string, std::string>> pageItems {
        { requireWired ? "cable" : "lan", device.room }, { "control", "1" },
        { "pointer", pointerAfterimageShows() ? "host" : "local" }, { "fit", pictureFitWord() }
    };
    if (grantHash)
        pageItems.emplace_back("gh", *grantHash);
    const auto page = viewer_http::withQuery(
        "http://" + viewer_http::urlHost(path->address) + ":" + portText + "/viewer.html", pageItems);
    if (!page)
        co_return std::nullopt;
    const std::string pageKey = viewer_http::absolute(*page);
    NativeSeat::registerCreds(
        pageKey, NativeSeatCreds { mint->url, mint->token, requireWired ? "cable" : "LAN" });
    // The grant hash is this viewer's LAN credential: the logged page URL carries it blanked.
    gatewayLine("viewer: " + std::string(requireWired ? "CABLE" : "LAN") + " leg for " + display + " -> "
        + redactedUrl(pageKey) + " (host-served http page; media " + mint->url + "; " + describeChoice(*path)
        + "; no SFU hop and no relay)");
    services.noteSession(
        device, requireWired ? LegHome::cable : LegHome::lan, host, path->viaInterface, pageKey);
    // The journal counts legs ("Cable", "Wi-Fi" for the LAN leg); the chip names the link the
    // session's route to the host takes, by the same rule as every other direct session.
    services.legChosen(device.room, requireWired ? "Cable" : "Wi-Fi");
    const std::string hostAddress = viewer_http::urlHost(path->address);
    auto link = routedLinkTo(hostAddress);
    if (!link && path->medium != PathMedium::unknown)
        link = DirectLink { path->viaInterface, path->medium, path->pathName };
    const std::string word = requireWired ? "Cable" : directLinkWord(link);
    const std::string part = describeChoice(*path);
    // A host reached on this computer's own loopback is neither cable nor radio.
    if (isLoopbackHost(hostAddress))
        services.recordTransport(device.room, "Local",
            "Directly to this computer itself (" + part + "), with no network in the path.",
            TransportTone::best);
    else
        services.recordTransport(device.room, word,
            requireWired ? "Direct over the Thunderbolt cable (" + part
                    + ") to the host's own server, with no Wi-Fi and no relay in the path. The fastest way "
                      "two "
                      "Macs can talk."
                         : "Straight across this network (" + part
                    + ") to the host's own server. The traffic never leaves the building and there is no "
                      "relay "
                      "in the path.",
            TransportTone::best);
    co_return page;
}

} // namespace kovra::ViewerAPI
