// The host's screens shaped for viewers (the More Space fit screen) on the VirtualDisplays
// facility: the one display-operation chain all legs queue on, the leg holding the screen and
// for whom, and building or putting it back. X11 cannot make displays, so the facility is the
// simulated one unless a test or the app installs another; the capture stays on the real display.
#pragma once

#include "engine/control/screen_shape_verbs.h"
#include "platform/virtual_displays.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra {

class MacSeatRegistry;

class LegScreens {
public:
    /// The fit screen (More Space), an extra screen, or a headless machine's own screen.
    using Kind = ScreenShapeVerb::ScreenKind;
    struct Holding {
        const void* leg = nullptr; // the holder leg's identity, never dereferenced
        std::string legName;
        std::string owner; // the viewer it was built for
        ViewerDisplayPlan plan;
        uint32_t displayId = 0;
        Kind kind = Kind::fit;
    };
    using Log = std::function<void(const std::string&)>;

    static LegScreens& shared();
    /// Replaces the display facility (default: a SimVirtualDisplays made on first use).
    void useDisplays(std::shared_ptr<platform::VirtualDisplays> displays);
    std::shared_ptr<platform::VirtualDisplays> displays();

    /// Queues `body` behind every display operation queued before, across all legs.
    void displayOp(std::function<QCoro::Task<void>()> body);
    /// Waits until the chain is empty (bounded).
    QCoro::Task<void> idle();

    std::optional<Holding> holder() const;
    /// The holding, when its owner is a seat of the same viewing device as `identity` (a device
    /// back on another leg or in another seat is recognised as the holder of its own screen).
    std::optional<Holding> holderForDeviceOf(const std::string& identity, MacSeatRegistry& seats) const;
    /// Whether `leg` holds the screen (of that kind).
    bool holds(const void* leg) const;
    bool holds(const void* leg, Kind kind) const;
    /// Builds the screen for `owner` on `leg` (putting back one another leg holds first); false
    /// when the facility could not make it.
    bool adopt(const void* leg, const std::string& legName, const ViewerDisplayPlan& plan,
        const std::string& owner, const Log& log, Kind kind = Kind::fit);
    /// Puts back the screen when `leg` holds it; false when it does not.
    bool release(const void* leg, const std::string& reason, const Log& log);

private:
    QCoro::Task<void> drain();

    mutable std::mutex lock_;
    std::shared_ptr<platform::VirtualDisplays> displays_;
    std::optional<Holding> holder_;
    std::deque<std::function<QCoro::Task<void>()>> ops_;
    bool draining_ = false;
};

} // namespace kovra
