// Which application is in front, and a notice to listeners each time another one comes forward.
// The desktop has no "application activated" notice of its own here, so the watch reads the owner
// of the front-most ordinary on-screen window every half second on the main thread and posts a
// change. Listeners are called on the main thread, in the order they were added.
#pragma once

#include "platform/workspace.h"

#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra {

class FrontAppWatch : public std::enable_shared_from_this<FrontAppWatch> {
public:
    struct Activation {
        int32_t processId = 0;
        std::optional<std::string> bundleID; // the desktop id, else the executable's name
        std::optional<std::string> name;
        bool operator==(const Activation&) const = default;
    };
    using Reader = std::function<std::optional<Activation>()>;
    using Listener = std::function<void(const Activation&)>;

    static std::shared_ptr<FrontAppWatch> create(Reader readFront, int intervalMs = 500);
    /// The owner of the workspace's front-most ordinary on-screen window, with its running
    /// application's facts; none when no such window has an owner.
    static Reader fromWorkspace(std::weak_ptr<platform::Workspace> workspace);
    /// The desktop's watch, over the workspace given the first time, polling from then on.
    static std::shared_ptr<FrontAppWatch> shared(std::shared_ptr<platform::Workspace> workspace);
    ~FrontAppWatch();

    int addListener(Listener listener);
    void removeListener(int id);
    std::optional<Activation> front() const;

    /// Polls on the calling thread's event loop (the main thread) for the watch's life.
    void start();
    /// One read: listeners hear of a process other than the one in front before.
    void poll();
    /// Tells the listeners at once (what a poll does when the front changed).
    void post(const Activation& activation);

private:
    FrontAppWatch(Reader readFront, int intervalMs);

    const Reader read_;
    const int intervalMs_;
    std::unique_ptr<QTimer> timer_;
    mutable std::mutex lock_;
    std::optional<Activation> front_;
    std::map<int, Listener> listeners_;
    int nextListener_ = 1;
};

} // namespace kovra
