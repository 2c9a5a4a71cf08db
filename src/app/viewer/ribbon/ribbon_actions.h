// What the ribbon, its tray, the hidden-ribbon menu and the launcher may ask of the session (the
// session screen implements the closures), the front session's facts they read, and the few
// services of neighbouring parts they use (usage journal, keyboard capture level, picture fit).
#pragma once

#include "app/viewer/ribbon/ribbon_items.h"
#include "app/viewer/ribbon/ribbon_stores.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra::viewer {

struct HostDisplay {
    int id = 0;
    int w = 0, h = 0;
    bool main = false;
    bool operator==(const HostDisplay&) const = default;
};

struct HostApp {
    std::string name, bundle;
    bool operator==(const HostApp&) const = default;
};

/// Every member may be left empty; an empty closure does nothing.
struct RibbonActions {
    std::function<void()> keepOnlyThis;
    std::function<void()> toggleControl;
    std::function<void()> sendClipboard;
    std::function<void()> toggleFullscreen;
    std::function<void(bool)> setCompact;
    std::function<void()> cycleForm;
    std::function<void(int)> selectDisplay;
    std::function<void(const HostApp&)> focusApp;
    std::function<void()> wholeScreen;
    std::function<void(const std::string&)> launchApp;
    std::function<void()> appSwitcher;
    std::function<void(const std::vector<std::string>&)> requestIcons;
    std::function<void(bool)> setCurtain;
    std::function<void(const std::string&)> setQuality;
    std::function<void()> openTarnwell;
    std::function<void(RibbonPresentation)> setPresentation;
    /// Ends the session (its window closes); the keyboard menu's "Disconnect".
    std::function<void()> disconnect;
};

/// The front session as the ribbon and launcher read it.
struct RibbonFacts {
    std::string quality; ///< tier id: "full", "balanced", "fast" …
    std::vector<HostDisplay> displays;
    std::optional<int> currentDisplay;
    bool holdsFloor = false;
    bool floorHeldBySomeone = false;
    std::string floorHolderLabel = "Someone else";
    std::vector<HostInstalledApp> launcherApps;
    std::optional<std::string> focusedAppBundle;
    std::optional<std::string> activeDeviceId;
    std::set<std::string> appsWithIcons; ///< lower-cased names whose icon has arrived
    /// The host's own word on its curtain (none: it has not said).
    std::optional<bool> hostCurtain;
    /// Whether the host is under Kovra Lock, as its last state said (none: it has not said).
    std::optional<bool> hostKovraLocked;
};

/// The keyboard capture levels, in menu order.
enum class RibbonCaptureLevel { off, shortcut, immersive, locked };

/// Neighbouring services the ribbon calls; the session screen connects them.
struct RibbonServices {
    /// One usage event ("ribbon." + item id or edit kind).
    std::function<void(const std::string&)> recordUsage;
    std::function<RibbonCaptureLevel()> captureLevel;
    std::function<void(RibbonCaptureLevel)> setCaptureLevel;
    /// The tier to switch to from `current` for the faster toggle.
    std::function<std::string(const std::string&)> toggleFaster;
    /// Hands one control message (compact JSON) to the front session.
    std::function<void(const std::string&)> menuInject;
    /// Gives up this viewer's control of the host.
    std::function<void()> releaseFloor;
    /// Why this Mac's microphone cannot go to the host now (none when it can).
    std::function<std::optional<std::string>()> micRefusal;
    /// Whether the host's apps hear this Mac's microphone, and switching that.
    std::function<bool()> micIsThisMac;
    std::function<void(bool)> setMicIsThisMac;
    /// Calls `changed` (main thread) whenever the microphone's refusal or setting may have changed;
    /// the watch lasts as long as the handle.
    std::function<std::shared_ptr<void>(std::function<void()> changed)> watchMic;
};

} // namespace kovra::viewer
