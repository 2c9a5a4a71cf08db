// A listen-only tap on every pointer, button, key and wheel event of the desktop, on a thread of
// its own (the hardware-input clock), and the key grab that takes keys away from the desktop for
// a session (below). Events this process posted (found in the posted-event ledger) come with our process
// id and their marker; everything else comes as the person's (process id 0, no marker).
#pragma once

#include "platform/event_poster.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

struct ObservedEvent {
    InputEventType type = InputEventType::mouseMoved;
    int64_t sourcePid = 0;
    int64_t userData = 0;
    /// The X server time of the event (milliseconds, wrapping at 32 bits): the same time the
    /// windows it reaches are given.
    uint32_t xTime = 0;
    /// A slave device's own copy of a press of a non-modifier key (attached or floated, posted or
    /// physical): only the desktop's key counter takes it; the master's copy comes as well when
    /// the device is attached.
    bool deviceKeyPress = false;
    /// Sent by an XTest device (a program's fake input, ours or another's), not by hardware.
    bool xtest = false;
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

namespace kovra::platform {

/// How much of the keyboard a key grab takes: nothing, a set of chords (passive grabs, the
/// person's other keys act as usual), or every key (an active keyboard grab).
enum class KeyGrabMode { none, chords, keyboard };

/// One chord to take at KeyGrabMode::chords: a macOS key code and its modifier flags (shift,
/// control, option, command), matched whatever the lock and num-lock states are.
struct GrabChord {
    uint16_t macCode = 0;
    uint64_t flags = 0;
    bool operator==(const GrabChord&) const = default;
};

/// A key event that reached the grab: keyDown, keyUp, or flagsChanged for a modifier key;
/// `flags` are the modifier flags after the event (0x1E0000 bits and caps lock 0x10000).
struct GrabbedKey {
    InputEventType type = InputEventType::keyDown;
    uint16_t macCode = 0;
    uint64_t flags = 0;
    bool operator==(const GrabbedKey&) const = default;
};

/// The grabbed key an X11 key press or release becomes (`state`: the event's core modifier bits
/// before it); none for a key the key table lacks. A modifier key gives flagsChanged with its bit
/// already set (press) or cleared (release).
std::optional<GrabbedKey> grabbedKeyOfX11(uint8_t xKeycode, uint16_t state, bool press);

/// What the grab does with one event: give it to nobody (the session takes it), hand it back to
/// this desktop, or let the keyboard go at once and then drop the event. `passLocally` hands it
/// to the focused window as if no grab ran; `keepHere` hands it back as a key the decision keeps
/// on this computer, marked kKeptHereMarker in the posted-event ledger, so that this desktop's
/// bindings take it and this program's session windows, which may have the focus, leave it alone.
enum class GrabVerdict { swallow, passLocally, keepHere, releaseKeyboard };

/// Why a grab is not held. `conflict`: another client holds the keyboard or the chord (a screen
/// locker, an open menu, a game); `unusable`: the display or a needed extension cannot be used.
enum class GrabRefusal { conflict, unusable };

/// What the grab's thread reports.
struct KeyGrabNotice {
    enum class Kind {
        held, ///< the requested mode is in force
        refused, ///< the requested mode could not be taken (`refusal` says why)
        stalled, ///< no heartbeat within the stall limit: the keyboard was let go
        resumed, ///< heartbeats came back after a stall: the mode is taken again
        released, ///< a releaseKeyboard verdict let the keyboard go
    };
    Kind kind = Kind::held;
    KeyGrabMode mode = KeyGrabMode::none;
    GrabRefusal refusal = GrabRefusal::conflict;
    std::string detail;
};

/// A keyboard grab on a thread and display connection of its own. The decision runs on that
/// thread for every grabbed event. When the heartbeat (from the main loop) stops for longer than
/// the stall limit the thread lets the keyboard go by itself, so a stuck main thread cannot lock
/// the desktop's keyboard; it takes the mode again once heartbeats return. Destroying the object
/// lets the keyboard go.
class KeyGrab {
public:
    using Decide = std::function<GrabVerdict(const GrabbedKey&)>;
    using Notify = std::function<void(const KeyGrabNotice&)>;

    struct Options {
        std::chrono::milliseconds stallLimit { 3000 };
        /// Names the thread (at most 15 characters show).
        std::string threadName = "kovra.keytap";
    };

    /// The X11 grab on `display` ($DISPLAY when empty); nullptr when the display or the XKB and
    /// XTEST extensions cannot be used. `decide` and `notify` run on the grab's thread.
    static std::unique_ptr<KeyGrab> startX11(
        const std::string& display, Decide decide, Notify notify, Options options);

    virtual ~KeyGrab() = default;
    /// Asks for a mode (and the chords of KeyGrabMode::chords); the outcome comes as a notice.
    /// Any thread.
    virtual void request(KeyGrabMode mode, std::vector<GrabChord> chords) = 0;
    /// The main loop is alive. Any thread.
    virtual void heartbeat() = 0;
    /// Lets the keyboard go now and waits until the display has been told (at most one second);
    /// the requested mode becomes none. Any thread; for quit paths.
    virtual void releaseNow() = 0;
    /// The mode in force now (none while stalled or refused).
    virtual KeyGrabMode heldMode() const = 0;
};

/// Key grabs alive in this process, for health readings: one row per grab holding a mode.
struct KeyGrabRow {
    int64_t pid = 0;
    KeyGrabMode mode = KeyGrabMode::none;
    bool watchesKeys = false; ///< key presses of ordinary keys reach it
    bool watchesFlags = false; ///< modifier keys reach it
};
std::vector<KeyGrabRow> liveKeyGrabs();

} // namespace kovra::platform
