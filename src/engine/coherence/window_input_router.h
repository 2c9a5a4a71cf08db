// Delivers a viewer's per-window input to one host window: positions are fractions of the
// window's video picture, mapped onto the window's frame (or onto the on-screen rectangle the
// picture shows); pointer events go out through XTest marked "COHE" (a covered window is raised
// first), keys and text only while the window's process holds the keyboard focus. Also the
// window commands and geometry changes. Input runs on the host's input worker; releaseHeld may
// come from any thread.
#pragma once

#include "engine/coherence/coherence_protocol.h"
#include "platform/event_poster.h"
#include "platform/window_elements.h"
#include "platform/window_server.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kovra::coherence {

struct PointD {
    double x = 0;
    double y = 0;
    bool operator==(const PointD&) const = default;
};

/// Where a window's content lies in its latest video frame.
struct WindowPicture {
    WireSize buffer; // frame size in capture points
    WireRect content; // the captured window inside it
    double scale = 1; // frame units per screen point
    bool operator==(const WindowPicture&) const = default;
};

/// The outcome of one input: delivered (where, to which process, how) or dropped (why).
struct Delivery {
    bool delivered = false;
    PointD at;
    int32_t pid = 0;
    std::string via; // or the reason when dropped
    static Delivery ok(PointD at, int32_t pid, std::string via) { return { true, at, pid, std::move(via) }; }
    static Delivery dropped(std::string reason) { return { false, {}, 0, std::move(reason) }; }
    /// "delivered → (x,y) pid N via V" or "DROPPED: reason".
    std::string summary() const;
    bool operator==(const Delivery&) const = default;
};

/// What to tell the viewer when a drop means its input cannot reach the window at all (another
/// window keeps the focus, or covers it after raising); nullopt for the other drops.
std::optional<std::string> undeliverableText(const Delivery& delivery);

class WindowInputRouter {
public:
    enum class FocusPolicy { whateverWorks, considerate };
    /// hid: XTest on the real pointer; pid and pidWindowTagged: synthetic events sent to the window.
    enum class MouseDelivery { pid, pidWindowTagged, hid };
    /// "COHE", the marker of every event this router posts.
    static constexpr int64_t marker = 0x434F4845;
    /// Texts longer than this many characters are cut before typing.
    static constexpr size_t maxTextGraphemes = 4096;

    struct Providers {
        std::function<std::optional<WireRect>(uint32_t)> frame;
        std::function<std::optional<int32_t>(uint32_t)> pid;
        std::function<std::optional<WindowPicture>(uint32_t)> picture;
        std::function<std::vector<WireRect>(uint32_t)> childFrames;
    };

    WindowInputRouter(
        std::shared_ptr<platform::EventPoster> poster, std::shared_ptr<platform::WindowServer> server);

    void setProviders(Providers providers) { providers_ = std::move(providers); }
    void setOnAudit(std::function<void(const std::string&)> audit) { onAudit_ = std::move(audit); }
    FocusPolicy policy = FocusPolicy::whateverWorks;
    MouseDelivery mouseDelivery = MouseDelivery::hid;
    /// How long one double-click may take (Qt's style hint in the app).
    std::chrono::milliseconds doubleClickInterval { 400 };

    /// The entry for "coh.input".
    Delivery handleReporting(const WindowInput& input);
    bool isPermitted() const;
    /// The press tier: a plain left click on a simple control is pressed through the element tree
    /// when the button comes up, instead of posted. Without an element source (X11 has none) every
    /// click goes out as pointer events.
    void setElements(std::shared_ptr<platform::WindowElements> elements) { elements_ = std::move(elements); }
    /// KovraWindowAXTier (on unless set false).
    bool axTier = true;
    bool hasPending(uint32_t windowID);
    /// Lets go of the window's held button; the line to log, or none.
    std::optional<std::string> releaseHeld(uint32_t windowID);
    /// "coh.geom" and "coh.cmd": false, and nothing done, for a window the tracker does not offer
    /// (a viewer names windows by number; only the listed ones are theirs to move or close).
    bool setGeometry(uint32_t windowID, const WireRect& frame);
    bool perform(WindowCommand command, uint32_t windowID);
    bool isMinimized(uint32_t windowID);

    /// Which on-screen rectangle the picture shows, and the point in it; none when nothing fits.
    static std::optional<PointD> pictureMap(double x, double y, const WindowPicture& picture,
        const WireRect& window, const std::vector<WireRect>& children);
    /// The next click count of a press at `at` (same window and button, < 4 points, in time).
    int nextClickState(uint32_t windowID, int button, PointD at, std::chrono::steady_clock::time_point now);

private:
    /// The tracker offers the window (its frame provider knows it).
    bool tracked(uint32_t windowID) const;
    Delivery mouse(const WindowInput& input);
    Delivery scroll(const WindowInput& input);
    Delivery key(const WindowInput& input);
    Delivery typeText(const WindowInput& input);
    std::optional<PointD> globalPoint(uint32_t windowID, double x, double y);
    Delivery postButton(
        InputKind kind, uint32_t windowID, PointD at, int button, std::optional<uint64_t> modifiers);
    Delivery postPointer(const platform::InputEvent& event, uint32_t windowID, bool raiseFirst);
    std::string raiseFirst(uint32_t windowID, int32_t pid, PointD at);
    std::optional<int32_t> ownerAt(PointD at);
    // Activates the window for keys; why they cannot go to it now, else none (with its process).
    std::optional<Delivery> keyboardFor(uint32_t windowID, std::optional<int32_t>& pid);
    void activateForKeys(uint32_t windowID, int32_t pid);
    /// The focus is in the process `pid`; with pid 0 (none known), in the window or its dialog.
    bool focusBelongsTo(uint32_t windowID, int32_t pid);
    void restoreCursor(PointD saved, PointD upAt);

    // The press tier (window_press_tier.cpp).
    struct AXPending {
        platform::UIElement element;
        std::string role;
        PointD point;
        int button = 0;
        int state = 1;
        uint64_t generation = 0;
    };
    std::optional<AXPending> takePending(uint32_t windowID);
    uint64_t currentGeneration(uint32_t windowID);
    bool setPending(uint32_t windowID, const AXPending& press);
    /// The pressable control at a point, or why there is none.
    std::variant<platform::UIElement, std::string> axResolve(
        uint32_t windowID, int32_t pid, PointD at, int button);
    std::optional<Delivery> claimDown(
        const WindowInput& input, PointD at, int button, int state, uint64_t generation);
    Delivery finishAX(const AXPending& press, uint32_t windowID, PointD upAt);
    void audit(const std::string& line);

    std::shared_ptr<platform::EventPoster> poster_;
    std::shared_ptr<platform::WindowServer> server_;
    std::shared_ptr<platform::WindowElements> elements_;
    std::mutex pendingLock_; // guards attachGeneration_, axPending_ and the final press
    std::map<uint32_t, uint64_t> attachGeneration_;
    std::map<uint32_t, AXPending> axPending_;
    Providers providers_;
    std::function<void(const std::string&)> onAudit_;
    struct Down {
        std::chrono::steady_clock::time_point at;
        PointD point;
        int state = 1;
    };
    std::mutex stateLock_; // guards lastDown_, held_ and cursorBeforePress_
    std::map<std::string, Down> lastDown_;
    struct Held {
        int button = 0;
        PointD point;
    };
    std::map<uint32_t, Held> held_;
    // Under the considerate policy the host's cursor goes back after a click: where it stood at
    // each window's press, and a count every press bumps (a restore runs only if it is unchanged).
    std::map<uint32_t, PointD> cursorBeforePress_;
    std::shared_ptr<std::atomic<uint64_t>> restoreGeneration_ = std::make_shared<std::atomic<uint64_t>>(0);
    std::optional<int32_t> lastActivatedPID_;
    uint32_t lastActivatedWindow_ = 0;
    std::chrono::steady_clock::time_point lastActivateAt_ {};
};

std::string_view wireName(WindowInputRouter::MouseDelivery delivery);
/// The mouse delivery a setting names ("pid", "pidWindowTagged", "hid"); anything else is hid.
WindowInputRouter::MouseDelivery mouseDeliveryFrom(std::string_view text);
/// The focus policy the setting "KovraWindowFocusPolicy" names: "considerate" or its alias
/// "shared" (someone works at the host: never raise, no hovers, the cursor put back after a
/// click); anything else, or nothing, is whateverWorks.
WindowInputRouter::FocusPolicy focusPolicyFrom(std::string_view text);

} // namespace kovra::coherence
