#include "app/shell/notification_center.h"

#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <mutex>
#include <vector>

namespace kovra::viewer {

struct ObserverEntry {
    std::string name;
    std::optional<std::string> object;
    NotificationCenter::Handler handler;
    std::weak_ptr<NotificationCenter::State> center;
    bool live = true; // read and written under the centre's lock
};

struct NotificationCenter::State {
    std::mutex lock;
    std::vector<std::shared_ptr<ObserverEntry>> observers;
};

void NotificationCenter::Observation::reset()
{
    if (!entry_)
        return;
    if (auto state = entry_->center.lock()) {
        std::lock_guard guard(state->lock);
        entry_->live = false;
        std::erase(state->observers, entry_);
    }
    entry_.reset();
}

NotificationCenter::NotificationCenter()
    : state_(std::make_shared<State>())
{
}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::shared()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Observation NotificationCenter::observe(
    std::string name, std::optional<std::string> object, Handler handler)
{
    auto entry = std::make_shared<ObserverEntry>();
    entry->name = std::move(name);
    entry->object = std::move(object);
    entry->handler = std::move(handler);
    entry->center = state_;
    {
        std::lock_guard guard(state_->lock);
        state_->observers.push_back(entry);
    }
    Observation observation;
    observation.entry_ = std::move(entry);
    return observation;
}

void NotificationCenter::post(std::string name, std::optional<std::string> object, nlohmann::json userInfo)
{
    post(Notification { std::move(name), std::move(object), std::move(userInfo) });
}

void NotificationCenter::post(Notification notification)
{
    auto* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        deliver(*state_, notification);
        return;
    }
    std::weak_ptr<State> weak = state_;
    QMetaObject::invokeMethod(app, platform::handedOver([weak, n = std::move(notification)] {
        if (auto state = weak.lock())
            deliver(*state, n);
    }),
        Qt::QueuedConnection);
}

void NotificationCenter::deliver(State& state, const Notification& notification)
{
    // A snapshot: handlers may observe, end observations or post while it runs.
    std::vector<std::shared_ptr<ObserverEntry>> targets;
    {
        std::lock_guard guard(state.lock);
        for (const auto& e : state.observers)
            if (e->name == notification.name && (!e->object || e->object == notification.object))
                targets.push_back(e);
    }
    for (const auto& e : targets) {
        {
            std::lock_guard guard(state.lock);
            if (!e->live)
                continue;
        }
        e->handler(notification);
    }
}

} // namespace kovra::viewer
