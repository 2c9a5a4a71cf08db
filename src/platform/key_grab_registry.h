// Private to the platform backends: the rows liveKeyGrabs() reports, keyed by grab, and the input
// devices the key grabs hold themselves (the input gate floats those too).
#pragma once

#include "platform/event_tap.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace kovra::platform {

class KeyGrabRegistry {
public:
    void set(const void* grab, KeyGrabRow row);
    void remove(const void* grab);
    std::vector<KeyGrabRow> rows() const;
    /// The devices `grab` holds now, each with the master it was attached to.
    void setHeldDevices(const void* grab, std::map<int, int> deviceMasters);
    /// Every grab's held devices and their masters: they show as floating while held.
    std::map<int, int> heldDevices() const;
    /// Waits until no grab holds `device` (at most `limit`); whether none does.
    bool waitUntilLetGo(int device, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable devicesChanged_;
    std::map<const void*, KeyGrabRow> rows_;
    std::map<const void*, std::map<int, int>> devices_;
};

KeyGrabRegistry& keyGrabRegistry();

} // namespace kovra::platform
