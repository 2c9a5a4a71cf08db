// Keeping the displays awake while a viewer is connected: user activity declared every 20 s,
// one assertion renewed each time, released when the last viewer leaves. Main thread.
#pragma once

#include "platform/power.h"

#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kovra {

namespace UserActivityAssertion {
/// Declares user activity (display on, kept awake) renewing `reusing`; when that fails with an
/// id held, releases it and tries once afresh. The id now held (0: none); a replaced old id is
/// released. The caller releases the answer itself.
platform::PowerAssertionId declare(
    platform::Power& power, const std::string& reason, platform::PowerAssertionId reusing);
} // namespace UserActivityAssertion

class DisplayKeepalive {
public:
    DisplayKeepalive(std::shared_ptr<platform::Power> power, std::function<void(const std::string&)> log,
        std::chrono::milliseconds tick = std::chrono::seconds(20));
    ~DisplayKeepalive();
    DisplayKeepalive(const DisplayKeepalive&) = delete;
    DisplayKeepalive& operator=(const DisplayKeepalive&) = delete;

    /// Declares activity now and on every tick; nothing when already running.
    void start();
    /// Stops the ticks and releases the assertion; nothing when not running.
    void stop();
    bool running() const { return timer_ != nullptr; }
    platform::PowerAssertionId assertionID() const { return assertionID_; }

private:
    void declare();

    std::shared_ptr<platform::Power> power_;
    std::function<void(const std::string&)> log_;
    std::chrono::milliseconds tick_;
    std::unique_ptr<QTimer> timer_;
    platform::PowerAssertionId assertionID_ = 0;
};

} // namespace kovra
