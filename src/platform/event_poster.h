// Posting synthetic input on this desktop (pointer, buttons, wheel, keys, typed characters),
// with the desktop facts the injector needs around it. Backends: X11 over XTest, and a sim that
// records what it was given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra::platform {

/// Event kinds, numbered as macOS numbers them (the input clocks and logs use those numbers).
enum class InputEventType : uint32_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    scrollWheel = 22,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
};

/// Modifier bits of a flags word (macOS event flags, as the wire carries them).
namespace EventFlags {
constexpr uint64_t shift = 0x20000;
constexpr uint64_t control = 0x40000;
constexpr uint64_t option = 0x80000;
constexpr uint64_t command = 0x100000;
constexpr uint64_t numericPad = 0x200000;
constexpr uint64_t function = 0x800000;
} // namespace EventFlags

struct DesktopPoint {
    double x = 0;
    double y = 0;
    bool operator==(const DesktopPoint&) const = default;
};

struct DesktopRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const DesktopRect&) const = default;
};

/// One event to post. Pointer events use `location` (desktop coordinates, y down) and
/// `clickState`; key events `keyCode` (macOS code) or, when `characters` is set, type those
/// characters whatever `keyCode` says; scroll events the wheel fields.
struct InputEvent {
    InputEventType type = InputEventType::mouseMoved;
    DesktopPoint location {};
    int clickState = 0;
    uint64_t flags = 0;
    int keyCode = -1;
    std::u32string characters {};
    int32_t wheelY = 0; // positive: up
    int32_t wheelX = 0; // positive: left
    bool pixelUnits = false;
    bool continuous = false;
    int scrollPhase = 0; // 1 began, 2 changed, 4 ended
    int momentumPhase = 0; // 1 begin, 2 continue, 3 end
    bool operator==(const InputEvent&) const = default;
};

/// The key and flags that type a character on the current layout.
struct Keystroke {
    uint16_t code = 0; // macOS code
    uint64_t flags = 0;
    bool operator==(const Keystroke&) const = default;
};

/// The application in front.
struct FrontApplication {
    int64_t processId = -1; // -1 when none
    std::string bundleIdentifier; // empty when unknown
    std::string name;
};

/// The window manager's workspaces: the one shown (from 0) and how many there are.
struct Workspaces {
    int current = 0;
    int count = 0;
    bool operator==(const Workspaces&) const = default;
};

/// A window with the facts the consent-prompt check reads; front to back in lists.
struct DesktopWindow {
    std::string owner; // owning process name, "" when unknown
    std::optional<std::string> bundle;
    int layer = 0;
    DesktopRect bounds {};
    int number = 0;
    bool operator==(const DesktopWindow&) const = default;
};

class EventPoster {
public:
    /// The X11 poster on `display` ($DISPLAY when empty); nullptr without a display or XTest.
    static std::shared_ptr<EventPoster> openX11(const std::string& display = {});
    virtual ~EventPoster() = default;

    /// Posts one event marked with `marker` (kept in the posted-event ledger so the input clock
    /// knows it for ours). False when it could not be posted (no such key, connection lost).
    virtual bool post(const InputEvent& event, int64_t marker) = 0;
    /// Whether posted events reach the desktop.
    virtual bool trusted() = 0;
    virtual std::optional<DesktopPoint> pointerLocation() = 0;
    virtual uint32_t mainDisplay() = 0;
    virtual std::optional<DesktopRect> displayBounds(uint32_t display) = 0;
    /// Modifier bits the desktop as a whole holds now (any client, any keyboard).
    virtual uint64_t heldFlags() = 0;
    /// The keystroke typing `c` on the current layout (levels without and with Shift).
    virtual std::optional<Keystroke> keystrokeFor(char32_t c) = 0;
    /// Starts afresh with a new connection for key events.
    virtual void renewKeySource() = 0;
    /// For key events sent to one window: the X keycode typing `c` and whether it needs Shift. A
    /// character the layout lacks gets a spare keycode remapped to it, kept until
    /// restoreSpareKeys(). None without a key for it.
    virtual std::optional<std::pair<uint8_t, bool>> xKeyForCharacter(char32_t c)
    {
        (void)c;
        return std::nullopt;
    }
    /// The X keycode of a macOS key code on the current layout.
    virtual std::optional<uint8_t> xKeyForMacCode(int macCode)
    {
        (void)macCode;
        return std::nullopt;
    }
    /// Gives every spare keycode this poster remapped its empty mapping back; how many.
    virtual int restoreSpareKeys() { return 0; }
    virtual FrontApplication frontmostApplication() = 0;
    /// Windows containing the point, front to back.
    virtual std::vector<DesktopWindow> windowsAt(DesktopPoint point) = 0;
    /// The workspaces, when the window manager offers switching between them; nullopt otherwise.
    virtual std::optional<Workspaces> workspaces() { return std::nullopt; }
    /// Asks the window manager to show workspace `index`; false when it offers no such switch.
    virtual bool showWorkspace(int index)
    {
        (void)index;
        return false;
    }
};

} // namespace kovra::platform
