// The "captureTarget" notice: what the picture shows now (one application's windows or the whole
// display), with the region as fractions of the captured display when one is known. And the
// single-application capture behind "captureApp" / "captureDisplay" that sends it.
#pragma once

#include "engine/control/responder_link.h"
#include "platform/screen_capture.h"
#include "platform/window_system.h"
#include "platform/workspace.h"

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

class FocusFollow;

struct CaptureTargetNotice {
    /// {"t":"captureTarget","mode","bundle","ok"[,"shape"][,"x","y","w","h"]}.
    static nlohmann::json message(const std::string& mode, const std::string& bundle,
        const std::optional<platform::CaptureRect>& rect, const std::optional<std::string>& shape);
    /// Sends it to every participant of the leg's room; a failed send is ignored.
    static QCoro::Task<void> send(ResponderLink link, std::string mode, std::string bundle,
        std::optional<platform::CaptureRect> rect, std::optional<std::string> shape);
};

struct CaptureAppRegion {
    /// The part of `rect` (desktop points) on the display of frame `displayFrame`, as fractions of
    /// it; nullopt for a display without size or when that part is 4 points or less either way.
    static std::optional<platform::CaptureRect> onDisplay(
        const platform::CaptureRect& rect, const platform::CaptureRect& displayFrame);
    /// The union of the ordinary on-screen windows over 40 points each way the processes own,
    /// clipped to the display's frame, as fractions of it; nullopt when none shows on that display
    /// or the clipped union is 4 points or less either way.
    static std::optional<platform::CaptureRect> windowUnion(const std::vector<platform::WindowInfo>& windows,
        const std::set<int32_t>& processIds, const platform::CaptureRect& displayFrame);
    /// The display holding the centre of the processes' front-most such window; nullopt when they
    /// show none or it is on no display.
    static std::optional<uint32_t> displayOf(const std::vector<platform::WindowInfo>& windows,
        const std::set<int32_t>& processIds, const std::vector<platform::DisplayInfo>& displays);
    /// The capture's name of the application those processes run (what its content filter matches),
    /// from their front-most window; nullopt when they show none.
    static std::optional<std::string> captureName(
        const std::vector<platform::WindowInfo>& windows, const std::set<int32_t>& processIds);
};

/// The shared capture on one application's windows or back on the whole display. Requests run one
/// at a time on the target's own chain; a request waiting behind a running one is replaced by a
/// newer one. While an application is captured its windows are followed. Main thread.
class CaptureAppTarget : public std::enable_shared_from_this<CaptureAppTarget> {
public:
    struct Hooks {
        ResponderLink link;
        std::shared_ptr<platform::Workspace> workspace;
        /// The installed applications a viewer may have launched (desktop id, name, .desktop file).
        std::function<std::vector<platform::DesktopEntry>()> catalogue;
        std::function<uint32_t()> capturedDisplayID;
        /// Points the shared capture at the application the capture knows by that name (none: the
        /// whole display) and restarts it when that changes.
        std::function<QCoro::Task<void>(std::optional<std::string> captureName)> setCaptureFilter;
        /// Moves the shared capture to another display (the application shows only there).
        std::function<QCoro::Task<void>(uint32_t display)> switchDisplay;
        std::function<void()> clearFocusOverride;
        std::function<QCoro::Task<void>(std::string reason)> sendDisplays;
        /// The desktop's window manager, through which a takeover activates its application
        /// (none: not activated).
        std::function<platform::WindowSystem*()> windowSystem;
        /// Waits (tests shorten it); default: a timer.
        std::function<QCoro::Task<void>(double seconds)> sleep;
        int followIntervalMs = 2000;
    };
    struct Request {
        std::optional<std::string> bundle; // none or empty: the whole display
        bool takeover = false;
        std::optional<double> phoneAspect;
    };

    static std::shared_ptr<CaptureAppTarget> create(Hooks hooks);
    ~CaptureAppTarget();
    /// Queues the request.
    void request(Request request);
    /// Waits until every queued request has run.
    QCoro::Task<void> settled();
    std::optional<std::string> focusedBundle() const;
    bool following() const;
    /// The leg is going away: the follow stops and queued requests are dropped.
    void retire();

private:
    explicit CaptureAppTarget(Hooks hooks);
    QCoro::Task<void> drain();
    QCoro::Task<void> apply(Request request);
    QCoro::Task<void> wholeDisplay();
    QCoro::Task<void> oneApp(std::string bundle, bool takeover, std::optional<double> phoneAspect);
    std::set<int32_t> processesOf(const std::string& bundle) const;
    std::optional<platform::CaptureRect> displayFrame() const;
    QCoro::Task<void> pause(double seconds) const;
    /// Follows the application's windows from `announced`, the region the viewers were just told.
    void startFollow(const platform::CaptureRect& announced);
    void stopFollow();

    Hooks hooks_;
    mutable std::mutex lock_;
    std::optional<Request> pending_;
    bool draining_ = false;
    bool retired_ = false;
    std::optional<std::string> focusedBundle_;
    std::shared_ptr<FocusFollow> follow_;
};

} // namespace kovra
