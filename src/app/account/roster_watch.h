// The roster line: a WebSocket to the pairing service ("/roster/watch") for the signed-in account.
// Each device change it pushes, the app coming to the front and a 5-minute floor become one
// rosterChanged(reason) ("kovra.rosterChanged"), on which the viewer lists the devices again.
// Main thread; the account token is read on its own thread ("kovra.roster.token").
#pragma once

#include "app/account/cloud_line.h"

#include <QObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kovra {

class RosterWatch : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kNotificationName = "kovra.rosterChanged";
    using TokenReader = std::function<std::optional<std::string>()>;

    struct Timings {
        std::chrono::milliseconds ping { 25000 };
        std::chrono::milliseconds stale { 60000 };
        std::chrono::milliseconds floor { 300000 };
        std::chrono::milliseconds accountCheck { 60000 };
        std::chrono::milliseconds firstBackoff { 2000 };
        std::chrono::milliseconds maxBackoff { 60000 };
        std::chrono::milliseconds openTimeout { 15000 };
        std::chrono::milliseconds readOverdue { 120000 };
    };

    /// `storedToken` reads the account token (it may block: it runs on the token thread).
    explicit RosterWatch(TokenReader storedToken);
    RosterWatch(TokenReader storedToken, Timings timings);
    ~RosterWatch() override;

    /// Once: the focus observer, the floor and account timers, and a first reconcileAccount().
    void start();
    /// Reads the account token again and opens, keeps or closes the line to match. Never blocks.
    void reconcileAccount();
    /// The app came to the front.
    void appBecameActive() { announce("app became active", std::chrono::seconds(20)); }

    bool lineOpen() const { return line_.active(); }
    bool retryPending() const { return line_.retryPending(); }
    std::optional<std::string> refusedToken() const { return refusedToken_; }
    std::chrono::milliseconds backoff() const { return line_.backoff(); }

signals:
    void rosterChanged(const QString& reason);

private:
    using Clock = std::chrono::steady_clock;
    void applyAccount(const std::optional<std::string>& token);
    std::optional<QNetworkRequest> request() const;
    void handle(const nlohmann::json& object);
    void announce(const std::string& reason, std::chrono::milliseconds minGap);

    TokenReader storedToken_;
    Timings timings_;
    QTimer floorTimer_, accountTimer_;
    std::optional<Clock::time_point> lastAnnounce_;
    std::optional<std::string> tokenInUse_;
    std::optional<std::string> refusedToken_;
    bool started_ = false;
    bool tokenReadInFlight_ = false;
    std::optional<Clock::time_point> tokenReadStartedAt_;
    int tokenGeneration_ = 0;
    QThread tokenThread_;
    QObject* tokenWorker_ = nullptr; // lives on tokenThread_
    CloudLine line_;
};

} // namespace kovra
