#include "parlane/participant/object_will_change.h"

#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <vector>

namespace parlane {

ObjectWillChange::ObjectWillChange()
    : m_core(std::make_shared<Core>())
{
}

std::uint64_t ObjectWillChange::connect(Observer observer)
{
    std::lock_guard lock(m_core->mutex);
    const auto id = m_core->nextId++;
    m_core->observers.emplace(id, std::move(observer));
    return id;
}

void ObjectWillChange::disconnect(std::uint64_t id)
{
    std::lock_guard lock(m_core->mutex);
    m_core->observers.erase(id);
}

void ObjectWillChange::send()
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    std::weak_ptr<Core> weak = m_core;
    QMetaObject::invokeMethod(app, kovra::platform::handedOver([weak] {
        auto core = weak.lock();
        if (!core)
            return;
        std::vector<Observer> observers;
        {
            std::lock_guard lock(core->mutex);
            for (const auto& [id, observer] : core->observers)
                observers.push_back(observer);
        }
        for (const auto& observer : observers)
            observer();
    }),
        Qt::QueuedConnection);
}

void ObjectWillChange::sendNow()
{
    std::vector<Observer> observers;
    {
        std::lock_guard lock(m_core->mutex);
        for (const auto& [id, observer] : m_core->observers)
            observers.push_back(observer);
    }
    for (const auto& observer : observers)
        observer();
}

} // namespace parlane
