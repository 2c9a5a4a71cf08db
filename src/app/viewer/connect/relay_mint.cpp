// The viewer's relay token from the pairing service's "/token": at most three attempts within an
// 18-second budget, retrying only failures shaped "network".
#include "app/account/cloud_endpoints.h"
#include "app/host/relay_token.h"
#include "app/shell/diag_log.h"
#include "app/viewer/connect/grant_store.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_http.h"
#include "app/viewer/connect/viewer_ice.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/support/json_fields.h"

#include <QCoreApplication>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include <chrono>

namespace kovra::ViewerAPI {

namespace {

// Waits `seconds`; false when `cancel` ended the wait first.
QCoro::Task<bool> waitUnlessCancelled(double seconds, parlane::CancelToken cancel)
{
    if (cancel.isCancelled())
        co_return false;
    QTimer timer;
    timer.setSingleShot(true);
    // A cancel from any thread fires the timer at once, on its own thread; a gone timer drops it.
    const parlane::CancelRegistration cut = cancel.onCancel([target = QPointer<QTimer>(&timer)] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target] {
                if (target)
                    target->start(0);
            },
            Qt::QueuedConnection);
    });
    timer.start(std::chrono::milliseconds(int64_t(seconds * 1000)));
    co_await timer;
    co_return !cancel.isCancelled();
}

} // namespace

QCoro::Task<MintResult> mintViewerTokenWithShape(
    std::string room, bool automatic, std::optional<std::string> grantHash, parlane::CancelToken cancel)
{
    using Clock = std::chrono::steady_clock;
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/token");
    if (!url || endpoints.bearer.empty()) {
        DiagLog::shared().log("viewer: ladder relay mint not attempted — no relay request key on this computer");
        co_return MintResult {};
    }
    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    std::optional<FailureShape> lastShape;
    for (int attempt = 1;; ++attempt) {
        const auto limit = MintRetry::timeout(attempt, elapsed());
        if (!limit || cancel.isCancelled())
            co_return MintResult { std::nullopt, lastShape, true };
        nlohmann::json body { { "room", room }, { "role", "viewer" },
            { "identity", ViewerJoinIdentity::fresh(automatic, platform::Defaults::standard()) } };
        if (RelayToken::wantsIce())
            body["ice"] = true;
        // The pairing service already holds the grant: shown, it lets this viewer lend its microphone.
        if (grantHash)
            body["gh"] = *grantHash;
        const auto sending = viewer_http::send(
            endpoints.jsonRequest(*url, std::chrono::milliseconds(int64_t(*limit * 1000))),
            QByteArray::fromStdString(body.dump()), cancel);
        const viewer_http::Reply reply = co_await sending;
        // A cancelled mint stops here, whatever the exchange ended with.
        if (cancel.isCancelled())
            co_return MintResult { std::nullopt, lastShape, true };

        FailureShape shape = FailureShape::other;
        std::string detail;
        std::optional<double> retryAfter;
        if (!reply.http()) {
            const UrlErrorKind kind = urlErrorKind(reply.error);
            shape = MintRetry::shape(kind);
            detail = MintRetry::reason(kind);
        } else if (reply.status == 200) {
            const auto answer = reply.object();
            const auto ws = answer ? json_fields::stringField(*answer, "url") : std::nullopt;
            const auto token = answer ? json_fields::stringField(*answer, "token") : std::nullopt;
            if (ws && token && !ws->empty() && !token->empty()
                && !MintRetry::relayAddressUsable(*ws, endpoints.pairingBase)) {
                // Joining it would reach whatever listens on this computer's own loopback, not
                // the relay: the mint carries no session, and no retry changes what it names.
                DiagLog::shared().log("viewer: ladder relay mint named " + *ws
                    + ", which is this computer's own loopback, from a service on another computer ("
                    + endpoints.pairingBase + "); not a relay this computer can join");
                co_return MintResult { std::nullopt, FailureShape::other, true };
            }
            if (ws && token && !ws->empty() && !token->empty()) {
                if (attempt > 1)
                    DiagLog::shared().log("viewer: ladder relay mint answered on attempt "
                        + std::to_string(attempt) + " of " + std::to_string(MintRetry::kAttempts));
                std::vector<parlane::IceServerRef> ice;
                const auto entry = answer->find("iceServers");
                if (auto relayIce = RelayIceSpec::parse(entry == answer->end() ? nullptr : &*entry))
                    ice.push_back(std::make_shared<const parlane::IceServer>(
                        relayIce->urls, relayIce->username, relayIce->credential));
                ViewerIce::store(ice);
                co_return MintResult { std::make_pair(*ws, *token), std::nullopt, true };
            }
            shape = FailureShape::other;
            detail = "an answer with no token in it";
        } else {
            shape = MintRetry::shape(reply.status);
            detail = "HTTP " + std::to_string(reply.status);
            retryAfter = reply.retryAfter;
        }
        if (shape != FailureShape::network || attempt == MintRetry::kAttempts)
            co_return MintResult { std::nullopt, shape, true };
        const double wait
            = MintRetry::backoff(attempt, retryAfter, QRandomGenerator::global()->generateDouble());
        if (wait > 0) {
            if (!MintRetry::timeout(attempt + 1, elapsed() + wait)) {
                DiagLog::shared().log(
                    "viewer: ladder relay mint stopping — the wait it asked for does not fit the "
                    + std::to_string(int(MintRetry::kBudgetSeconds)) + "s budget");
                co_return MintResult { std::nullopt, FailureShape::network, true };
            }
            auto waiting = waitUnlessCancelled(wait, cancel);
            const bool waited = co_await waiting;
            if (!waited)
                co_return MintResult { std::nullopt, FailureShape::network, true };
        }
        DiagLog::shared().log(MintRetry::attemptLog(attempt + 1, detail));
        lastShape = FailureShape::network;
    }
}

std::string relayRoomOf(const ViewerDevice& device)
{
    if (!device.room.empty())
        return device.room;
    return device.deviceId.rfind("kovra-", 0) == 0 ? device.deviceId : "kovra-" + device.deviceId;
}

QCoro::Task<std::optional<NativeSeatCreds>> remintRelay(
    ViewerDevice device, bool automatic, parlane::CancelToken cancel)
{
    const std::string room = relayRoomOf(device);
    // The grant goes along as at the open, so the marked token keeps what the seat may publish.
    const auto minting
        = mintViewerTokenWithShape(room, automatic, LanGrantHash::forDevice(device.deviceId), cancel);
    const MintResult mint = co_await minting;
    if (!mint.creds)
        co_return std::nullopt;
    co_return NativeSeatCreds { mint.creds->first, mint.creds->second, "relay" };
}

std::optional<QUrl> relayPageUrl(const std::string& wss, const std::string& room, const std::string& token,
    const std::string& name, const std::string& platform)
{
    const CloudEndpoints endpoints = CloudEndpoints::current();
    std::string origin = endpoints.webViewerOrigin;
    while (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    const QUrl check(QString::fromStdString(origin));
    if (check.scheme() != "https" && !(endpoints.allowPlain && check.scheme() == "http"))
        return std::nullopt;
    std::vector<std::pair<std::string, std::string>> items { { "url", wss }, { "room", room },
        { "token", token }, { "embed", "1" }, { "self", "kovra-" + deviceCredentialsSource()().deviceId },
        { "fit", pictureFitWord() } };
    if (!name.empty())
        items.emplace_back("name", name);
    if (!platform.empty())
        items.emplace_back("platform", platform);
    return viewer_http::withQuery(origin + "/connect", items);
}

} // namespace kovra::ViewerAPI
