// The wake line: a WebSocket to the pairing service ("/relay/wake?room=…") over which a parked
// host learns that a viewer wants it. Pings every 15 s, healthy while greeted and answered within
// 35 s, reconnects with back-off 5 → 60 s. Main thread.
#pragma once

#include <QObject>
#include <QTimer>
#include <QWebSocket>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra {

class RelayWakeSocket : public QObject {
    Q_OBJECT
public:
    struct Timings {
        std::chrono::milliseconds ping { 15000 };
        std::chrono::milliseconds stale { 35000 };
        std::chrono::milliseconds firstBackoff { 5000 };
        std::chrono::milliseconds maxBackoff { 60000 };
        std::chrono::milliseconds openTimeout { 10000 };
    };

    explicit RelayWakeSocket(std::string room);
    RelayWakeSocket(std::string room, Timings timings);
    ~RelayWakeSocket() override;

    void start();
    /// Closes the line for good; a later start() opens it again.
    void stop();

    /// Called for each wake with its replay flag, and with the line's health.
    std::function<void(bool replay)> onWake;
    std::function<void(bool healthy)> onHealthChanged;

    bool healthy() const;
    /// The wait before the next reconnect.
    std::chrono::milliseconds backoff() const { return backoff_; }
    bool connecting() const { return socket_ != nullptr; }

private:
    void connectLine();
    void handle(const QString& text);
    void setOpen(bool open);
    void lost(const std::string& why);
    void tick();

    using Clock = std::chrono::steady_clock;
    std::string room_;
    Timings timings_;
    std::unique_ptr<QWebSocket> socket_;
    QTimer pingTimer_;
    QTimer retry_;
    std::chrono::milliseconds backoff_;
    bool wanted_ = false;
    bool open_ = false;
    std::optional<Clock::time_point> lastPongAt_;
};

} // namespace kovra
