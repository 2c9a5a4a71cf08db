#pragma once
// A one-second repeater: after restart(), calls its action once a second on its own thread until
// the next restart() moves the deadline on, cancel() stops it, or it is destroyed.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace parlane {

class FrameResender {
public:
    // `action` returns false to end the repeating (until the next restart()).
    explicit FrameResender(
        std::function<bool()> action, std::chrono::milliseconds interval = std::chrono::seconds(1));
    ~FrameResender();
    FrameResender(const FrameResender&) = delete;
    FrameResender& operator=(const FrameResender&) = delete;

    // The next call comes one interval from now.
    void restart();
    // No call follows until restart(); a running call finishes first.
    void cancel();

private:
    void loop();

    std::function<bool()> action_;
    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool armed_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::thread thread_;
};

} // namespace parlane
