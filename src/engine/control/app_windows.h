// The captured application's windows arranged for a viewer: its front window shaped to a phone's
// aspect (PhoneShape) and every other application's windows hidden so it is alone on the screen
// (MacTakeover); each remembers what it changed and puts it back. Both act through the
// Workspace's window arrangement and guard their own state.
#pragma once

#include "platform/screen_capture.h"
#include "platform/window_system.h"
#include "platform/workspace.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

class PhoneShape {
public:
    struct Outcome {
        enum class Kind { shaped, failed, skippedFullscreen, noWindow, noAccessibility };
        Kind kind = Kind::noWindow;
        platform::CaptureRect frame; // shaped: the window's new frame (desktop coordinates)
        std::string reason; // failed
        /// "phone", "failed", "skipped-fullscreen", "no-window", "no-accessibility".
        std::string name() const;
    };
    struct Shaped {
        std::string bundle;
        uint32_t window = 0;
        platform::CaptureRect originalFrame;
        platform::CaptureRect appliedFrame;
    };

    static PhoneShape& shared();
    /// The frame of `aspect` (width over height) for `window`: as tall as the visible area (or as
    /// wide, when that is too wide), about the window's centre, kept inside it, at its top;
    /// nullopt for an aspect outside 0.3..2.5 or an empty area.
    static std::optional<platform::CaptureRect> shapedFrame(
        const platform::CaptureRect& window, double aspect, const platform::CaptureRect& visible);
    static bool inBand(double aspect);
    /// The shortest decimal form, with ".0" for a whole number ("3.0", "0.5").
    static std::string aspectText(double aspect);

    /// Shapes the front window of the processes `processIds` (the application `bundle`) on the
    /// visible part of `display`; another application's shaped window goes back first, the same
    /// application's keeps the frame it had before its first shaping.
    Outcome engage(std::shared_ptr<platform::Workspace> workspace, const std::string& bundle,
        const std::set<int32_t>& processIds, double aspect, const platform::CaptureRect& display);
    /// Puts the shaped window back where it was; nothing when none is shaped.
    void restore();
    std::optional<Shaped> current() const;

private:
    mutable std::mutex lock_;
    std::optional<Shaped> current_;
    std::shared_ptr<platform::Workspace> workspace_; // the one `current_` was shaped through
};

/// Takes the desktop over for one application: every ordinary window of every other
/// application is minimised (this program's own windows, its curtain and covers never), windows
/// that come back are hidden again, and at the end exactly the windows it hid are shown again.
/// Without a window manager it hides nothing (minimising would unmap them for good). Any thread.
class MacTakeover {
public:
    static MacTakeover& shared();
    /// Where its lines go ("takeover: …"); default: the engine log.
    void setLog(std::function<void(const std::string&)> log);
    /// Makes `target` (its processes `processIds`) the only application with visible windows and
    /// activates its front window through `windows` when given. Another target engaged before is
    /// restored first; the same target hides what came back. The number of applications hidden.
    int engage(std::shared_ptr<platform::Workspace> workspace, const std::string& target,
        const std::set<int32_t>& processIds, platform::WindowSystem* windows = nullptr);
    /// While engaged for `target`: hides again the other applications' windows that came back
    /// (`processIds`: the target's processes now). The number of applications hidden again.
    int reassert(const std::string& target, const std::set<int32_t>& processIds);
    /// Shows again the windows the takeover hid; nothing when none is engaged.
    void restore();
    bool engaged() const;
    std::optional<std::string> target() const;

private:
    struct Hidden {
        uint32_t window = 0;
        int32_t owner = 0;
    };
    /// Hides the other applications' ordinary windows; the ones it hid.
    static std::vector<Hidden> hideOthers(platform::Workspace& workspace, const std::set<int32_t>& keep);
    static size_t applications(const std::vector<Hidden>& windows);
    void log(const std::string& line) const;

    mutable std::mutex lock_;
    std::function<void(const std::string&)> log_;
    std::shared_ptr<platform::Workspace> workspace_;
    std::vector<Hidden> hidden_;
    std::optional<std::string> target_;
};

} // namespace kovra
