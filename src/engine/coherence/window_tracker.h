// The host's list of windows a viewer may pull out, as window records, and what changed between
// two looks. A serial queue of its own ("coherence.tracker") polls every 0.5 s, every 1/60 s
// while the window server reports motion; the snapshot rules (a 16-point size floor, layers of
// regular applications, transparency) are pure functions apart from the tracker.
#pragma once

#include "engine/coherence/coherence_protocol.h"
#include "platform/window_server.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {
class SerialTimerQueue;
}

namespace kovra::coherence {

/// What the host knows of an application by process id.
struct AppFacts {
    std::string bundleID; // desktop id, else the executable's file name
    std::string appName;
};
/// nullopt: no running application has this process id.
using AppLookup = std::function<std::optional<AppFacts>(int32_t pid)>;

struct WindowChange {
    std::vector<RemoteWindow> appeared;
    std::vector<uint32_t> vanished;
    std::vector<RemoteWindow> changed;
    std::vector<uint32_t> zOrder;
    bool isEmpty() const { return appeared.empty() && vanished.empty() && changed.empty(); }
};

/// The bundle id of a window whose process is not known: "class." + its WM_CLASS, lower case,
/// with anything but letters, digits, '.', '-' and '_' as '-'.
std::string ownerlessBundleID(const std::string& className);

/// The window records of one window-server list (front first). A window with no known process is
/// kept with pid 0 when it has a WM_CLASS and is an ordinary window or a listed one's dialog. `composited`
/// gains every window seen on screen and loses ids the list no longer holds (X window ids are reused).
std::vector<RemoteWindow> buildSnapshot(const std::vector<platform::ServerWindow>& list,
    const AppLookup& apps, const std::optional<std::set<std::string>>& bundleFilter,
    std::set<uint32_t>& composited);

/// The change from `known` to `snapshot`; vanished ids in ascending order.
WindowChange diffWindows(
    const std::map<uint32_t, RemoteWindow>& known, const std::vector<RemoteWindow>& snapshot);

class WindowTracker : public std::enable_shared_from_this<WindowTracker> {
public:
    using ChangeHandler = std::function<void(const WindowChange&)>;

    static std::shared_ptr<WindowTracker> create(std::shared_ptr<platform::WindowServer> server,
        AppLookup apps, std::optional<std::set<std::string>> bundleFilter = std::nullopt);
    ~WindowTracker();

    void setOnChange(ChangeHandler handler);
    /// Poll periods in seconds (defaults 0.5 and 1/60).
    void setIntervals(double idle, double active);
    void start();
    /// Stops polling; the memory of windows stays.
    void stop();
    /// The current list, read afresh (any thread).
    std::vector<RemoteWindow> snapshot();
    /// The same, or none when the window server did not answer (not the same as no windows).
    std::optional<std::vector<RemoteWindow>> trySnapshot();
    std::map<uint32_t, RemoteWindow> known() const;
    std::optional<RemoteWindow> knownWindow(uint32_t windowID) const;
    /// Something moved: poll at the fast period until 0.5 s of quiet.
    void noteMotion();
    bool isFast() const;
    /// One poll now, on the tracker's queue, waited for (tests and the first roster).
    void pollNow();

private:
    WindowTracker(std::shared_ptr<platform::WindowServer> server, AppLookup apps,
        std::optional<std::set<std::string>> bundleFilter);
    void poll();
    void schedule(double interval);

    std::shared_ptr<platform::WindowServer> server_;
    AppLookup apps_;
    std::optional<std::set<std::string>> bundleFilter_;
    mutable std::mutex lock_;
    std::map<uint32_t, RemoteWindow> known_;
    std::set<uint32_t> composited_;
    std::chrono::steady_clock::time_point lastMotion_ {};
    ChangeHandler onChange_;
    double idleInterval_ = 0.5;
    double activeInterval_ = 1.0 / 60.0;
    // Timer state: changed on the queue only.
    bool running_ = false;
    bool fast_ = false;
    uint64_t generation_ = 0;
    std::unique_ptr<SerialTimerQueue> queue_;
};

} // namespace kovra::coherence
