#include "app/services/prefs_sync.h"

#include <mutex>

namespace kovra {

namespace {

std::mutex senderMutex;
std::function<void()>& sender()
{
    static std::function<void()> s;
    return s;
}

PrefsSync::LockPolicySender& policySender()
{
    static PrefsSync::LockPolicySender s;
    return s;
}

} // namespace

void PrefsSync::pushLockPolicy(const std::string& json, std::int64_t updatedAt)
{
    LockPolicySender send;
    {
        std::lock_guard lock(senderMutex);
        send = policySender();
    }
    if (send)
        send(json, updatedAt);
}

void PrefsSync::setLockPolicySender(LockPolicySender s)
{
    std::lock_guard lock(senderMutex);
    policySender() = std::move(s);
}

void PrefsSync::pushDeviceState()
{
    std::function<void()> send;
    {
        std::lock_guard lock(senderMutex);
        send = sender();
    }
    if (send)
        send();
}

void PrefsSync::setDeviceStateSender(std::function<void()> s)
{
    std::lock_guard lock(senderMutex);
    sender() = std::move(s);
}

} // namespace kovra
