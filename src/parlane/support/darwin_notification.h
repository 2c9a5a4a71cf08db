// Names of the screen-broadcast notifications and a small process-local centre that delivers them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace parlane {

enum class DarwinNotification { broadcastStarted, broadcastStopped, broadcastRequestStop };

// "iOS_BroadcastStarted", "iOS_BroadcastStopped", "iOS_BroadcastRequestStop".
std::string_view toString(DarwinNotification notification);
// Only the three exact texts give a notification.
std::optional<DarwinNotification> darwinNotificationFrom(std::string_view text);

// Delivers posted notifications to every live subscription of that name, on the posting thread.
// Linux has no system-wide notify centre; broadcast extensions do not exist here, so one centre
// per process is enough. Thread-safe.
class DarwinNotificationCenter {
public:
    class Subscription {
    public:
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        DarwinNotification name() const { return m_name; }
        // Removes the observer and drops the subscriber; does nothing once cancelled.
        void cancel();

    private:
        friend class DarwinNotificationCenter;
        Subscription(std::shared_ptr<DarwinNotificationCenter> center, DarwinNotification name, int id);
        DarwinNotification m_name;
        std::weak_ptr<DarwinNotificationCenter> m_center;
        int m_id;
        bool m_cancelled = false;
    };

    static std::shared_ptr<DarwinNotificationCenter> create();
    static std::shared_ptr<DarwinNotificationCenter> shared();

    // `subscriber` receives one call with no content per notification of `name` until cancelled.
    std::unique_ptr<Subscription> subscribe(DarwinNotification name, std::function<void()> subscriber);
    void post(DarwinNotification name);

private:
    DarwinNotificationCenter() = default;
    void remove(int id);

    std::weak_ptr<DarwinNotificationCenter> m_self;
    std::mutex m_mutex;
    int m_nextId = 1;
    std::map<int, std::pair<DarwinNotification, std::shared_ptr<std::function<void()>>>> m_subscribers;
};

} // namespace parlane
