#include "app/host/roster_watch.h"

#include "app/host/cloud_endpoints.h"
#include "app/shell/diag_log.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

namespace kovra {
namespace {

void log(const std::string& text)
{
    DiagLog::shared().log(text);
}

std::optional<int> handshakeStatus(const QString& error)
{
    static const QRegularExpression status(QStringLiteral("status code: (\\d+)"));
    const auto m = status.match(error);
    return m.hasMatch() ? std::optional<int>(m.captured(1).toInt()) : std::nullopt;
}

} // namespace

RosterWatch::RosterWatch(TokenReader storedToken)
    : RosterWatch(std::move(storedToken), Timings {})
{
}

RosterWatch::RosterWatch(TokenReader storedToken, Timings timings)
    : storedToken_(std::move(storedToken))
    , timings_(timings)
    , backoff_(timings.firstBackoff)
{
    pingTimer_.setInterval(timings_.ping);
    connect(&pingTimer_, &QTimer::timeout, this, [this] {
        if (!socket_)
            return;
        if (lastPongAt_ && Clock::now() - *lastPongAt_ >= timings_.stale) {
            lost("no pong for "
                + std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *lastPongAt_).count())
                + "s");
            return;
        }
        socket_->sendTextMessage(QStringLiteral("ping"));
    });
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &RosterWatch::connectLine);
    tokenThread_.setObjectName(QStringLiteral("kovra.roster.token"));
    tokenWorker_ = new QObject;
    tokenWorker_->moveToThread(&tokenThread_);
    connect(&tokenThread_, &QThread::finished, tokenWorker_, &QObject::deleteLater);
    tokenThread_.start();
}

RosterWatch::~RosterWatch()
{
    close();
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
    QMetaObject::invokeMethod(tokenWorker_, [self, reader, generation, worker = tokenWorker_] {
        std::optional<std::string> token = reader ? reader() : std::nullopt;
        // Back on the main thread; `self` is only read there.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, token, generation] {
            if (!self)
                return;
            self->tokenReadInFlight_ = false;
            self->tokenReadStartedAt_.reset();
            if (generation == self->tokenGeneration_)
                self->applyAccount(token);
            else
                self->reconcileAccount();
        });
        (void)worker;
    });
}

void RosterWatch::applyAccount(const std::optional<std::string>& token)
{
    if (token) {
        if (refusedToken_ == token)
            return;
        if (tokenInUse_ == token && (socket_ || retry_.isActive()))
            return;
        close();
        tokenInUse_ = token;
        backoff_ = timings_.firstBackoff;
        connectLine();
        return;
    }
    if (!tokenInUse_)
        return;
    close();
    tokenInUse_.reset();
}

void RosterWatch::close()
{
    retry_.stop();
    pingTimer_.stop();
    if (socket_) {
        QWebSocket* old = socket_.release();
        old->disconnect(this);
        old->close(QWebSocketProtocol::CloseCodeGoingAway);
        old->deleteLater();
    }
    lastPongAt_.reset();
}

void RosterWatch::connectLine()
{
    if (socket_ || !tokenInUse_)
        return;
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.socketUrl("/roster/watch");
    if (!url) {
        lost("failed: the pairing service's socket origin is not a wss URL");
        return;
    }
    QNetworkRequest request(*url);
    request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + endpoints.bearer));
    request.setRawHeader("X-Kovra-Account", QByteArray::fromStdString(*tokenInUse_));
    request.setTransferTimeout(int(timings_.openTimeout.count()));
    socket_ = std::make_unique<QWebSocket>();
    QWebSocket* socket = socket_.get();
    socket->setMaxAllowedIncomingMessageSize(64 * 1024);
    connect(socket, &QWebSocket::connected, this, [this, socket] {
        if (socket == socket_.get())
            pingTimer_.start();
    });
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
        if (socket == socket_.get())
            handle(text);
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray& data) {
        if (socket == socket_.get())
            handle(QString::fromUtf8(data));
    });
    connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
        [this, socket](QAbstractSocket::SocketError) {
            if (socket != socket_.get())
                return;
            const auto status = handshakeStatus(socket->errorString());
            if (status == 401 || status == 403) {
                pingTimer_.stop();
                QWebSocket* old = socket_.release();
                old->disconnect(this);
                old->abort();
                old->deleteLater();
                refusedToken_ = tokenInUse_;
                log("roster-push: the relay refused this account (HTTP " + std::to_string(*status)
                    + "); waiting for a new sign-in. Focus and the 5-minute floor still re-list.");
                return;
            }
            lost("failed: " + socket->errorString().toStdString()
                + (status ? " (HTTP " + std::to_string(*status) + ")" : std::string()));
        });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        if (socket == socket_.get())
            lost("closed (" + std::to_string(int(socket->closeCode())) + ")");
    });
    socket->open(request);
}

void RosterWatch::handle(const QString& text)
{
    if (text == QLatin1String("pong")) {
        lastPongAt_ = Clock::now();
        return;
    }
    const auto object = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (!object.is_object())
        return;
    auto isTrue = [&](const char* key) {
        auto it = object.find(key);
        return it != object.end() && it->is_boolean() && it->get<bool>();
    };
    auto text_ = [&](const char* key, const char* fallback) {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
    };
    if (isTrue("hello")) {
        lastPongAt_ = Clock::now();
        backoff_ = timings_.firstBackoff;
        auto rev = object.find("rev");
        const std::string revText = rev == object.end() ? "0"
            : rev->is_string()                          ? rev->get<std::string>()
                                                        : rev->dump();
        log("roster-push: line open (rev " + revText + ")");
        announce("roster line (re)opened", std::chrono::seconds(10));
    }
    if (isTrue("roster")) {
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

void RosterWatch::lost(const std::string& why)
{
    pingTimer_.stop();
    if (socket_) {
        QWebSocket* old = socket_.release();
        old->disconnect(this);
        old->abort();
        old->deleteLater();
    }
    lastPongAt_.reset();
    if (!tokenInUse_)
        return;
    const auto delay = backoff_;
    backoff_ = std::min(backoff_ * 2, timings_.maxBackoff);
    log("roster-push: line " + why + "; retrying in "
        + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + "s");
    retry_.start(delay);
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
