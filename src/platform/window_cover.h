// Whether other windows cover a top-level window completely. X11 tells every client that asks
// (VisibilityNotify, fully obscured or not), so the backend asks on a connection of its own and
// leaves the toolkit's event mask alone. Under a compositing manager windows are drawn off screen
// and are never reported covered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kovra::platform {

class WindowCover {
public:
    using Handler = std::function<void(bool covered)>;
    virtual ~WindowCover() = default;
    /// True while the window is wholly covered (false when unmapped: that is not a cover).
    virtual bool covered() const = 0;
};

/// Watches the native window `windowId` on `displayName` ($DISPLAY when empty); `handler` runs on
/// the main thread at every change. nullptr when the display does not open. Main thread.
std::unique_ptr<WindowCover> watchWindowCover(
    std::uint64_t windowId, WindowCover::Handler handler, const std::string& displayName = {});

} // namespace kovra::platform
