// Watches the USB cable through usbmuxd: one long-lived "Listen" subscription on a thread of its
// own, turned into arrival, departure and pairing reports. Devices already on the cable when a
// subscription begins stay silent; a daemon that is away or restarts is retried with a doubling
// wait (1, 2, 4 … 30 s). start() and stop() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::platform {

class UsbmuxWatcher {
public:
    struct Callbacks {
        std::function<void(const std::string& udid, std::chrono::system_clock::time_point at)> onAttach;
        std::function<void(const std::string& udid)> onDetach;
        std::function<void(const std::string& udid)> onPaired;
        std::function<void(const std::string& line)> log;
        /// Waits a back-off; default: a real wait that stop() cuts short. Tests pass a manual clock.
        std::function<void(unsigned seconds)> sleep;
    };
    explicit UsbmuxWatcher(Callbacks callbacks);
    /// Stops and waits for the loop threads to end.
    ~UsbmuxWatcher();
    UsbmuxWatcher(const UsbmuxWatcher&) = delete;
    UsbmuxWatcher& operator=(const UsbmuxWatcher&) = delete;

    void start();
    void stop();
    bool running() const;

    /// The next back-off after a wait of `seconds`.
    static unsigned nextBackoff(unsigned seconds) { return seconds * 2 > 30 ? 30 : seconds * 2; }

private:
    struct Shared;
    static void loop(std::shared_ptr<Shared> shared, std::int64_t generation);
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
    std::mutex threadsLock_;
};

} // namespace kovra::platform
