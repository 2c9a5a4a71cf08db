#pragma once
// Watches one folder for device nodes (names with a given prefix) that appear, go or change
// permissions, through inotify on a thread of its own. A burst of events gives one notice.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kovra::platform {

class DeviceNodeWatcher {
public:
    // Starts watching `folder` for entries named `prefix`…; `onChange` runs on the watcher's thread
    // once events stop for `settle`. A folder that cannot be watched gives no notices (isWatching()
    // is false).
    DeviceNodeWatcher(std::string folder, std::string prefix, std::function<void()> onChange,
        std::chrono::milliseconds settle = kDefaultSettle);
    // udev makes a node and then sets its owner and mode: events this close together give one notice.
    static constexpr std::chrono::milliseconds kDefaultSettle { 100 };
    // Stops and joins the thread; no notice runs after it returns.
    ~DeviceNodeWatcher();
    DeviceNodeWatcher(const DeviceNodeWatcher&) = delete;
    DeviceNodeWatcher& operator=(const DeviceNodeWatcher&) = delete;

    bool isWatching() const { return inotifyFd_ >= 0; }

private:
    void run();
    // True when the buffer holds an event about an entry with the prefix.
    bool relevant(const char* buffer, long length) const;

    const std::string prefix_;
    const std::function<void()> onChange_;
    const std::chrono::milliseconds settle_;
    int inotifyFd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
};

} // namespace kovra::platform
