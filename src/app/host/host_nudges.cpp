// LAN join nudges: a viewer the server admitted without the LAN leg hearing of it is announced
// again by setting an attribute through the server's room service. Two signals start one: the
// server's own "participant active" log line, and a packet from a sender the LAN room does not list.
#include "app/account/cloud_endpoints.h"
#include "app/account/lan_auth.h"
#include "app/host/dev_token.h"
#include "app/host/host_controller.h"
#include "app/host/lan_join_watch.h"

#include <QNetworkRequest>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotimer.h>

namespace kovra {

namespace {

double nudgeUptime()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool hostLegIdentity(const std::string& identity)
{
    return identity.rfind("mac-host-", 0) == 0 || identity.rfind("win-host-", 0) == 0;
}

const char* outcomeWord(int status)
{
    return status == 200 ? "accepted" : status == 0 ? "outcome unknown" : "refused";
}

std::string sinceMs(double t0)
{
    return std::to_string(static_cast<long long>((nudgeUptime() - t0) * 1000));
}

} // namespace

std::string HostController::lanServerBase() const
{
    return "http://127.0.0.1:" + std::to_string(services_.serverPort);
}

bool HostController::joinNudgeOn() const
{
    return !services_.defaults.contains("kovra.joinNudge") || services_.defaults.boolValue("kovra.joinNudge");
}

QCoro::Task<std::pair<QByteArray, int>> HostController::lanAdminCall(std::string room, std::string base,
    std::string method, std::string body, std::chrono::milliseconds timeout)
{
    QNetworkRequest request(QUrl(QString::fromStdString(base + "/twirp/zadivur.RoomService/" + method)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const std::string secret = LanAuth::secret(services_.defaults, LanAuth::mirrorFile(), services_.log);
    request.setRawHeader("Authorization",
        QByteArray::fromStdString("Bearer " + DevToken::mintAdmin(room, LanAuth::kApiKey, secret, 5)));
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    auto sending = sendCloudRequest(request, QByteArray::fromStdString(body));
    const CloudReply reply = co_await sending;
    co_return std::pair<QByteArray, int> { reply.body, reply.status < 0 ? 0 : reply.status };
}

void HostController::publishLanHint()
{
    if (!lanEnabled_)
        return;
    lastLanHintAt_ = std::chrono::steady_clock::now();
    if (services_.hooks.publishLanHint)
        services_.hooks.publishLanHint(localLANIPs_, services_.serverPort);
}

void HostController::installJoinNudge(const std::string& room)
{
    if (joinWatch_ && joinWatch_->room() == room)
        return;
    if (joinWatch_)
        joinWatch_->stop();
    QPointer<HostController> self(this);
    joinWatch_ = std::make_unique<LanServerJoinWatch>(
        services_.serverLog.empty() ? lanServerLogPath() : services_.serverLog, room,
        [self, room](const LanServerJoinWatch::Join& join) {
            if (self)
                self->nudgeFromServerLog(join, room, true);
        });
    joinWatch_->start();
}

void HostController::nudgeFromServerLog(
    const LanServerJoinWatch::Join& join, const std::string& room, bool retry)
{
    if (!joinNudgeOn() || !joinWatch_ || joinWatch_->room() != room || !publisher_
        || hostLegIdentity(join.identity))
        return;
    const double t0 = nudgeUptime();
    std::erase_if(logNudged_, [&](const auto& entry) { return t0 - entry.second >= 10; });
    logNudged_[join.identity] = t0;
    const bool cable
        = join.identity == "cable-viewer" && cableServer_ && cableServer_->running() && cableNodeIP_;
    const std::string base
        = cable ? "http://" + *cableNodeIP_ + ":" + std::to_string(services_.cablePort) : lanServerBase();
    const std::string body = nlohmann::json {
        { "room", room }, { "identity", join.identity },
        { "attributes",
            { { "kovra.announce",
                std::to_string(static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                                                          .count())) } } }
    }.dump();
    auto task = [](QPointer<HostController> self, LanServerJoinWatch::Join join, std::string room,
                    std::string base, std::string body, bool cable, bool retry, double t0) -> QCoro::Task<> {
        auto calling = self->lanAdminCall(room, base, "UpdateParticipant", body, std::chrono::seconds(2));
        const auto [answer, status] = co_await calling;
        if (!self)
            co_return;
        self->log("join nudge: asked "
            + (cable ? "the cable server at " + base : std::string("the LAN server")) + " to announce "
            + join.identity + " on its own join line (HTTP " + std::to_string(status) + " "
            + outcomeWord(status) + ", " + sinceMs(t0) + " ms)");
        if (status == 200)
            co_return;
        if (const auto it = self->logNudged_.find(join.identity);
            it != self->logNudged_.end() && it->second == t0)
            self->logNudged_.erase(it);
        if (retry) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(200));
            if (self)
                self->nudgeFromServerLog(join, room, false);
        }
    }(QPointer<HostController>(this), join, room, base, body, cable, retry, t0);
    (void)task;
}

void HostController::nudgeUnannouncedSender(std::set<std::string> known, const std::string& room)
{
    const double now = nudgeUptime();
    if (!joinNudgeOn() || !publisher_ || joinNudgeInFlight_ || now - joinNudgeAt_ <= 1)
        return;
    joinNudgeInFlight_ = true;
    auto task = nudgeLanJoins(std::move(known), room, true, publisher_);
    (void)task;
}

QCoro::Task<> HostController::nudgeLanJoins(
    std::set<std::string> known, std::string room, bool retry, std::shared_ptr<HostLeg> leg)
{
    QPointer<HostController> self(this);
    const std::weak_ptr<HostLeg> weakLeg = leg;
    leg.reset();
    const auto current = [&] { return self && self->publisher_ && self->publisher_ == weakLeg.lock(); };
    for (bool again = retry;; again = false) {
        const double t = nudgeUptime();
        auto listing = lanAdminCall(room, lanServerBase(), "ListParticipants",
            nlohmann::json { { "room", room } }.dump(), std::chrono::seconds(2));
        const auto [answer, status] = co_await listing;
        if (!self)
            co_return;
        const auto roster = nlohmann::json::parse(answer.toStdString(), nullptr, false);
        const auto participants = roster.is_object() ? roster.find("participants") : roster.end();
        if (status != 200 || !roster.is_object() || participants == roster.end()
            || !participants->is_array()) {
            joinNudgeInFlight_ = false;
            log("join nudge: NOT MEASURED, the server's roster did not answer (HTTP " + std::to_string(status)
                + "); the viewer joins on the tick");
            co_return;
        }
        std::vector<std::string> unlisted;
        for (const auto& p : *participants) {
            const auto identity = p.is_object() ? p.find("identity") : p.end();
            if (!p.is_object() || identity == p.end() || !identity->is_string())
                continue;
            const std::string id = identity->get<std::string>();
            if (!hostLegIdentity(id) && !known.count(id))
                unlisted.push_back(id);
        }
        std::vector<std::string> due;
        for (const auto& id : unlisted) {
            const auto nudged = logNudged_.find(id);
            if (nudged == logNudged_.end() || nudgeUptime() - nudged->second >= 1.5)
                due.push_back(id);
        }
        if (current() && !due.empty()) {
            joinNudgeAt_ = nudgeUptime();
            for (const auto& identity : due) {
                const std::string body = nlohmann::json {
                    { "room", room }, { "identity", identity },
                    { "attributes",
                        { { "kovra.announce",
                            std::to_string(
                                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                                           .count())) } } }
                }.dump();
                auto updating
                    = lanAdminCall(room, lanServerBase(), "UpdateParticipant", body, std::chrono::seconds(2));
                const auto [ignored, updated] = co_await updating;
                if (!self)
                    co_return;
                log("join nudge: asked the server to announce " + identity + " (HTTP "
                    + std::to_string(updated) + " " + outcomeWord(updated) + ", " + sinceMs(t)
                    + " ms after the packet)");
            }
            joinNudgeInFlight_ = false;
            co_return;
        }
        if (!(unlisted.empty() && again && current())) {
            joinNudgeInFlight_ = false;
            co_return;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(300));
        if (!current()) {
            if (self)
                joinNudgeInFlight_ = false;
            co_return;
        }
    }
}

} // namespace kovra
