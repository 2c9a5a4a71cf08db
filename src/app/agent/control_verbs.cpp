#include "app/agent/control_verbs.h"

#include "app/agent/agent_listener.h"
#include "app/agent/screen_control.h"
#include "engine/agent/screen_control_policy.h"
#include "platform/main_hop.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QString>

#include <cmath>

namespace kovra::ControlVerbs {

namespace {

// The agent's text for `key`, cut to `cut` characters, or `otherwise`.
std::string argument(const nlohmann::json& args, const char* key, const char* otherwise, qsizetype cut)
{
    const auto it = args.find(key);
    const QString text = it != args.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                             : QString::fromLatin1(otherwise);
    return text.left(cut).toStdString();
}

// The answer of ScreenControl as the agent reads it. Whether the reply with a lease this request
// brought about reached the agent goes back to ScreenControl, which withdraws the lease when no
// answer it went out in reached its agent: nobody would know they hold control.
AgentResponse answerOf(const ScreenControl::Result& result, const std::optional<std::string>& heldBefore)
{
    if (const auto* lease = std::get_if<ControlLease>(&result)) {
        auto reply = AgentResponse::ok({ { "control", lease->json(ControlLease::Clock::now()) } });
        if (lease->id != heldBefore)
            reply.delivered = [id = lease->id](bool written) {
                if (auto* app = QCoreApplication::instance())
                    QMetaObject::invokeMethod(app,
                        platform::handedOver([id, written] { ScreenControl::shared().heard(id, written); }),
                        Qt::QueuedConnection);
            };
        return reply;
    }
    const auto& refusal = std::get<ScreenControl::ControlRefusal>(result);
    return AgentResponse::fail(refusal.status, refusal.reason);
}

} // namespace

std::chrono::milliseconds replyLimit(double consentSeconds)
{
    const auto panel = std::chrono::milliseconds(std::llround(std::max(consentSeconds, 0.0) * 1000));
    return startWithin + panel + std::chrono::seconds(10);
}

std::optional<std::chrono::milliseconds> replyLimitFor(const std::string& request, double consentSeconds)
{
    const auto parsed = AgentHttp::parse(request);
    if (parsed && parsed->method == "POST" && parsed->path == "/agent/v1/control/request")
        return replyLimit(consentSeconds);
    return std::nullopt;
}

std::string requesterOf(const nlohmann::json& args)
{
    return argument(args, "requester", "An agent", 60);
}

void plug(AgentVerbs& verbs)
{
    verbs.setAsyncVerb("control/request", [](const nlohmann::json& a, AgentVerbs::Done done) {
        const std::string requester = requesterOf(a);
        const std::string reason = argument(a, "reason", "needs to click on this computer", 140);
        std::optional<double> minutes;
        if (const auto it = a.find("minutes"); it != a.end() && it->is_number())
            minutes = it->get<double>();
        const int clamped = ScreenControlPolicy::clampMinutes(minutes);
        auto* app = QCoreApplication::instance();
        if (!app)
            return done(
                AgentResponse::fail(503, "screen control needs the running app, so nothing was done"));
        const auto asked = std::chrono::steady_clock::now();
        // The agent's connection: once it has gone, its ask is taken back.
        const auto peer = AgentListener::servingPeer();
        QMetaObject::invokeMethod(app, platform::handedOver([requester, reason, clamped, done, asked, peer] {
            // Asking later than this could outlast the agent's connection.
            const auto waited = std::chrono::steady_clock::now() - asked;
            if (waited > startWithin)
                return done(AgentResponse::fail(503,
                    "Kovra's main thread was busy for "
                        + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count())
                        + " s, so the person was not asked and nothing was done; ask again"));
            auto& control = ScreenControl::shared();
            const auto live = control.leases().active(ControlLease::Clock::now());
            const std::optional<std::string> heldBefore = live ? std::optional(live->id) : std::nullopt;
            const auto ticket = control.request(requester, reason, clamped,
                [done, heldBefore](const ScreenControl::Result& r) { done(answerOf(r, heldBefore)); });
            if (ticket && peer)
                peer->whenGone([ticket] {
                    if (auto* app = QCoreApplication::instance())
                        QMetaObject::invokeMethod(app,
                            platform::handedOver([ticket] { ScreenControl::shared().gaveUp(ticket); }),
                            Qt::QueuedConnection);
                });
        }),
            Qt::QueuedConnection);
    });
    verbs.setVerb("control/end", [](const nlohmann::json& a) {
        std::optional<std::string> id;
        if (const auto it = a.find("controlId"); it != a.end() && it->is_string())
            id = it->get<std::string>();
        const auto ended = platform::MainHop::run(
            std::chrono::seconds(5), [id] { return ScreenControl::shared().endByAgent(id); });
        return AgentResponse::ok({ { "ended", ended.ran() && *ended.value } });
    });
}

} // namespace kovra::ControlVerbs
