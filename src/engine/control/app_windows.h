// The captured application's windows arranged for a viewer: its front window shaped to a phone's
// aspect (PhoneShape) and every other application's windows hidden so it is alone on the screen
// (MacTakeover); each remembers what it changed and puts it back. Both act through the
// Workspace's window arrangement and guard their own state.
#pragma once

#include "platform/screen_capture.h"
#include "platform/workspace.h"

#include <cstdint>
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

class MacTakeover {
public:
    static MacTakeover& shared();
    /// Hides every ordinary window not owned by `processIds` (the application kept alone) nor by
    /// this program, remembering them; a takeover running before is undone first. The number hidden.
    int engage(std::shared_ptr<platform::Workspace> workspace, const std::set<int32_t>& processIds);
    /// Shows again the windows the takeover hid; nothing when there is none.
    void restore();
    bool engaged() const;

private:
    mutable std::mutex lock_;
    std::shared_ptr<platform::Workspace> workspace_;
    std::vector<uint32_t> hidden_;
    bool engaged_ = false;
};

} // namespace kovra
