// A reconnecting WebSocket line to the pairing service: opens with the caller's request, pings on
// an interval and drops the line when no "pong" (or hello) came within the stale time, reconnects
// with doubling back-off, and hands each JSON object it receives to the caller. Main thread.
#pragma once

#include <QNetworkRequest>
#include <QObject>
#include <QTimer>
#include <QWebSocket>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra {

class CloudLine : public QObject {
    Q_OBJECT
public:
    struct Timings {
        std::chrono::milliseconds ping;
        std::chrono::milliseconds stale;
        std::chrono::milliseconds firstBackoff;
        std::chrono::milliseconds maxBackoff;
        std::chrono::milliseconds openTimeout;
    };

    /// `logPrefix` starts each drop's log line, e.g. "roster-push: line ".
    CloudLine(std::string logPrefix, Timings timings);
    ~CloudLine() override;

    /// Whether the line should be (re)opened now; without it, it never is.
    std::function<bool()> wanted;
    /// The opening request, or nullopt when the service's socket origin is not usable.
    std::function<std::optional<QNetworkRequest>()> request;
    /// The socket connected.
    std::function<void()> onConnected;
    /// Each JSON object received (a hello already counts as a pong).
    std::function<void(const nlohmann::json& object)> onMessage;
    /// The handshake failed with an HTTP status; returning true drops the line without a retry.
    std::function<bool(int status)> onRefused;
    /// A ping went out.
    std::function<void()> onPinged;
    /// The line went down (dropped or closed), before its last pong is forgotten.
    std::function<void()> onDown;

    /// Opens the line if it is wanted and not open yet.
    void connectLine();
    /// Drops the line and, when still wanted, schedules a reconnect after the back-off.
    void lost(const std::string& why);
    /// Closes the line and cancels any pending reconnect.
    void close();

    void resetBackoff() { backoff_ = timings_.firstBackoff; }
    std::chrono::milliseconds backoff() const { return backoff_; }
    bool active() const { return socket_ != nullptr; }
    bool retryPending() const { return retry_.isActive(); }
    /// A pong (or hello) came within the stale time.
    bool answered() const;

    /// Whether `object` holds `key` as the boolean true.
    static bool isTrue(const nlohmann::json& object, const char* key);

private:
    using Clock = std::chrono::steady_clock;
    void handle(const QString& text);
    void tick();
    QWebSocket* releaseSocket();

    std::string logPrefix_;
    Timings timings_;
    std::unique_ptr<QWebSocket> socket_;
    QTimer pingTimer_;
    QTimer retry_;
    std::chrono::milliseconds backoff_;
    std::optional<Clock::time_point> lastPongAt_;
};

} // namespace kovra
