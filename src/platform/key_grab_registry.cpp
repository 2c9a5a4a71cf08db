#include "platform/key_grab_registry.h"

namespace kovra::platform {

void KeyGrabRegistry::set(const void* grab, KeyGrabRow row)
{
    std::lock_guard lock(mutex_);
    rows_[grab] = row;
}

void KeyGrabRegistry::remove(const void* grab)
{
    std::lock_guard lock(mutex_);
    rows_.erase(grab);
}

std::vector<KeyGrabRow> KeyGrabRegistry::rows() const
{
    std::lock_guard lock(mutex_);
    std::vector<KeyGrabRow> out;
    for (const auto& [grab, row] : rows_)
        out.push_back(row);
    return out;
}

void KeyGrabRegistry::setHeldDevices(const void* grab, std::map<int, int> deviceMasters)
{
    {
        std::lock_guard lock(mutex_);
        if (deviceMasters.empty())
            devices_.erase(grab);
        else
            devices_[grab] = std::move(deviceMasters);
    }
    devicesChanged_.notify_all();
}

bool KeyGrabRegistry::waitUntilLetGo(int device, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    return devicesChanged_.wait_for(lock, limit, [&] {
        for (const auto& [grab, devices] : devices_)
            if (devices.count(device))
                return false;
        return true;
    });
}

std::map<int, int> KeyGrabRegistry::heldDevices() const
{
    std::lock_guard lock(mutex_);
    std::map<int, int> out;
    for (const auto& [grab, devices] : devices_)
        out.insert(devices.begin(), devices.end());
    return out;
}

KeyGrabRegistry& keyGrabRegistry()
{
    // Never destroyed: a grab's watch thread may still let go of its row while the process exits.
    static auto* registry = new KeyGrabRegistry;
    return *registry;
}

std::vector<KeyGrabRow> liveKeyGrabs()
{
    return keyGrabRegistry().rows();
}

} // namespace kovra::platform
