// Private to the key grab backends: the rows liveKeyGrabs() reports, keyed by grab.
#pragma once

#include "platform/event_tap.h"

#include <map>
#include <mutex>

namespace kovra::platform {

class KeyGrabRegistry {
public:
    void set(const void* grab, KeyGrabRow row);
    void remove(const void* grab);
    std::vector<KeyGrabRow> rows() const;

private:
    mutable std::mutex mutex_;
    std::map<const void*, KeyGrabRow> rows_;
};

KeyGrabRegistry& keyGrabRegistry();

} // namespace kovra::platform
