// The status lines the device picker shows under devices it asked to restart, by device id, and
// their expiry: each line goes 10 s after its attempt ended, however it ended. Main thread.
#pragma once

#include "app/viewer/support/published.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kovra::viewer {

class ReviveStatus {
public:
    static constexpr std::chrono::seconds kExpiry { 10 };
    using Sleep = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

    /// `sleep` waits on the main loop (default: a timer); tests pass their own.
    explicit ReviveStatus(Sleep sleep = {});
    ~ReviveStatus();

    void set(const std::string& deviceId, const std::string& text);
    /// The device's attempt is over: its line (whatever it says then) goes after the expiry.
    void attemptEnded(const std::string& deviceId);

    Published<std::map<std::string, std::string>> lines;

private:
    Sleep sleep_;
    std::shared_ptr<bool> alive_;
};

} // namespace kovra::viewer
