#include "parlane/support/darwin_notification.h"

#include <vector>

namespace parlane {

std::string_view toString(DarwinNotification notification)
{
    switch (notification) {
    case DarwinNotification::broadcastStarted:
        return "iOS_BroadcastStarted";
    case DarwinNotification::broadcastStopped:
        return "iOS_BroadcastStopped";
    case DarwinNotification::broadcastRequestStop:
        return "iOS_BroadcastRequestStop";
    }
    return {};
}

std::optional<DarwinNotification> darwinNotificationFrom(std::string_view text)
{
    for (auto candidate : { DarwinNotification::broadcastStarted, DarwinNotification::broadcastStopped,
             DarwinNotification::broadcastRequestStop }) {
        if (toString(candidate) == text) {
            return candidate;
        }
    }
    return std::nullopt;
}

DarwinNotificationCenter::Subscription::Subscription(
    std::shared_ptr<DarwinNotificationCenter> center, DarwinNotification name, int id)
    : m_name(name)
    , m_center(center)
    , m_id(id)
{
}

DarwinNotificationCenter::Subscription::~Subscription()
{
    cancel();
}

void DarwinNotificationCenter::Subscription::cancel()
{
    if (m_cancelled) {
        return;
    }
    m_cancelled = true;
    if (auto center = m_center.lock()) {
        center->remove(m_id);
    }
}

std::shared_ptr<DarwinNotificationCenter> DarwinNotificationCenter::create()
{
    std::shared_ptr<DarwinNotificationCenter> center(new DarwinNotificationCenter());
    center->m_self = center;
    return center;
}

std::shared_ptr<DarwinNotificationCenter> DarwinNotificationCenter::shared()
{
    static const std::shared_ptr<DarwinNotificationCenter> instance = create();
    return instance;
}

std::unique_ptr<DarwinNotificationCenter::Subscription> DarwinNotificationCenter::subscribe(
    DarwinNotification name, std::function<void()> subscriber)
{
    std::lock_guard guard(m_mutex);
    const int id = m_nextId++;
    m_subscribers.emplace(
        id, std::make_pair(name, std::make_shared<std::function<void()>>(std::move(subscriber))));
    return std::unique_ptr<Subscription>(new Subscription(m_self.lock(), name, id));
}

void DarwinNotificationCenter::post(DarwinNotification name)
{
    std::vector<std::shared_ptr<std::function<void()>>> targets;
    {
        std::lock_guard guard(m_mutex);
        for (const auto& [id, entry] : m_subscribers) {
            if (entry.first == name) {
                targets.push_back(entry.second);
            }
        }
    }
    // Called outside the lock, so a subscriber may cancel or subscribe from its callback.
    for (const auto& target : targets) {
        if (*target) {
            (*target)();
        }
    }
}

void DarwinNotificationCenter::remove(int id)
{
    std::lock_guard guard(m_mutex);
    m_subscribers.erase(id);
}

} // namespace parlane
