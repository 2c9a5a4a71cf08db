#include "app/account/roster_watch.h"

#include "app/account/cloud_endpoints.h"
#include "app/shell/diag_log.h"
#include "platform/thread_handover.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QNetworkRequest>
#include <QPointer>
#include <nlohmann/json.hpp>

namespace kovra {
namespace {

void log(const std::string& text)
{
    DiagLog::shared().log(text);
}

} // namespace

RosterWatch::RosterWatch(TokenReader storedToken)
    : RosterWatch(std::move(storedToken), Timings {})
{
}

RosterWatch::RosterWatch(TokenReader storedToken, Timings timings)
    : storedToken_(std::move(storedToken))
    , timings_(timings)
    , line_("roster-push: line ",
          { timings.ping, timings.stale, timings.firstBackoff, timings.maxBackoff, timings.openTimeout })
{
    line_.wanted = [this] { return tokenInUse_.has_value(); };
    line_.request = [this] { return request(); };
    line_.onMessage = [this](const nlohmann::json& object) { handle(object); };
    line_.onRefused = [this](int status) {
        if (status != 401 && status != 403)
            return false;
        refusedToken_ = tokenInUse_;
        log("roster-push: the relay refused this account (HTTP " + std::to_string(status)
            + "); waiting for a new sign-in. Focus and the 5-minute floor still re-list.");
        return true;
    };
    tokenThread_.setObjectName(QStringLiteral("kovra.roster.token"));
    tokenWorker_ = new QObject;
    tokenWorker_->moveToThread(&tokenThread_);
    connect(&tokenThread_, &QThread::finished, tokenWorker_, &QObject::deleteLater);
    tokenThread_.start();
}

RosterWatch::~RosterWatch()
{
    line_.close();
    tokenThread_.quit();
    tokenThread_.wait();
}

void RosterWatch::start()
{
    if (started_)
        return;
    started_ = true;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                appBecameActive();
        });
    floorTimer_.setInterval(timings_.floor);
    connect(&floorTimer_, &QTimer::timeout, this, [this] {
        if (tokenInUse_)
            announce("5-minute floor", std::chrono::seconds(150));
    });
    floorTimer_.start();
    accountTimer_.setInterval(timings_.accountCheck);
    connect(&accountTimer_, &QTimer::timeout, this, &RosterWatch::reconcileAccount);
    accountTimer_.start();
    reconcileAccount();
}

void RosterWatch::reconcileAccount()
{
    ++tokenGeneration_;
    if (tokenReadInFlight_) {
        if (tokenReadStartedAt_ && Clock::now() - *tokenReadStartedAt_ > timings_.readOverdue) {
            log("roster: the account token read has not returned for "
                + std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *tokenReadStartedAt_)
                        .count())
                + "s (keychain not answering); not stacking another");
            tokenReadStartedAt_ = Clock::now();
        }
        return;
    }
    tokenReadInFlight_ = true;
    tokenReadStartedAt_ = Clock::now();
    const int generation = tokenGeneration_;
    QPointer<RosterWatch> self(this);
    TokenReader reader = storedToken_;
    QMetaObject::invokeMethod(
        tokenWorker_, platform::handedOver([self, reader, generation, worker = tokenWorker_] {
            std::optional<std::string> token = reader ? reader() : std::nullopt;
            // Back on the main thread; `self` is only read there.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), platform::handedOver([self, token, generation] {
                    if (!self)
                        return;
                    self->tokenReadInFlight_ = false;
                    self->tokenReadStartedAt_.reset();
                    if (generation == self->tokenGeneration_)
                        self->applyAccount(token);
                    else
                        self->reconcileAccount();
                }));
            (void)worker;
        }));
}

void RosterWatch::applyAccount(const std::optional<std::string>& token)
{
    if (token) {
        if (refusedToken_ == token)
            return;
        if (tokenInUse_ == token && (line_.active() || line_.retryPending()))
            return;
        line_.close();
        tokenInUse_ = token;
        line_.resetBackoff();
        line_.connectLine();
        return;
    }
    if (!tokenInUse_)
        return;
    line_.close();
    tokenInUse_.reset();
}

std::optional<QNetworkRequest> RosterWatch::request() const
{
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.socketUrl("/roster/watch");
    if (!url)
        return std::nullopt;
    QNetworkRequest request(*url);
    request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + endpoints.bearer));
    request.setRawHeader("X-Kovra-Account", QByteArray::fromStdString(*tokenInUse_));
    return request;
}

void RosterWatch::handle(const nlohmann::json& object)
{
    auto text_ = [&](const char* key, const char* fallback) {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
    };
    if (CloudLine::isTrue(object, "hello")) {
        line_.resetBackoff();
        auto rev = object.find("rev");
        const std::string revText = rev == object.end() ? "0"
            : rev->is_string()                          ? rev->get<std::string>()
                                                        : rev->dump();
        log("roster-push: line open (rev " + revText + ")");
        announce("roster line (re)opened", std::chrono::seconds(10));
    }
    if (CloudLine::isTrue(object, "roster")) {
        const std::string deviceId = text_("deviceId", "?");
        const std::string kind = text_("kind", "change");
        std::string line = "roster-push: " + kind + " " + deviceId + " announced";
        if (auto at = object.find("at"); at != object.end() && at->is_number())
            line += ", " + std::to_string(QDateTime::currentMSecsSinceEpoch() - at->get<int64_t>())
                + " ms after the relay recorded it";
        log(line + "; re-listing");
        announce("push: " + kind + " " + deviceId, std::chrono::milliseconds(0));
    }
}

void RosterWatch::announce(const std::string& reason, std::chrono::milliseconds minGap)
{
    const auto now = Clock::now();
    if (lastAnnounce_ && now - *lastAnnounce_ < minGap)
        return;
    lastAnnounce_ = now;
    emit rosterChanged(QString::fromStdString(reason));
}

} // namespace kovra
