// A listen-only tap on every pointer, button, key and wheel event of the desktop, on a thread of
// its own. Events this process posted (found in the posted-event ledger) come with our process
// id and their marker; everything else comes as the person's (process id 0, no marker).
#pragma once

#include "platform/event_poster.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kovra::platform {

struct ObservedEvent {
    InputEventType type = InputEventType::mouseMoved;
    int64_t sourcePid = 0;
    int64_t userData = 0;
};

class EventTap {
public:
    using Callback = std::function<void(const ObservedEvent&)>;
    /// Starts the X11 tap on `display` ($DISPLAY when empty); nullptr when it cannot be made (no
    /// display or no XInput 2). The callback runs on the tap's thread.
    static std::unique_ptr<EventTap> startX11(const std::string& display, Callback callback);
    /// Stops the thread.
    virtual ~EventTap() = default;
};

} // namespace kovra::platform
