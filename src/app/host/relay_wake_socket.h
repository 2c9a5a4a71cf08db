// The wake line: a WebSocket to the pairing service ("/relay/wake?room=…") over which a parked
// host learns that a viewer wants it. Pings every 15 s, healthy while greeted and answered within
// 35 s, reconnects with back-off 5 → 60 s. Main thread.
#pragma once

#include "app/account/cloud_line.h"

#include <QObject>

#include <chrono>
#include <functional>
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
    std::chrono::milliseconds backoff() const { return line_.backoff(); }
    bool connecting() const { return line_.active(); }

private:
    std::optional<QNetworkRequest> request() const;
    void handle(const nlohmann::json& object);
    void setOpen(bool open);

    std::string room_;
    bool wanted_ = false;
    bool open_ = false;
    CloudLine line_;
};

} // namespace kovra
