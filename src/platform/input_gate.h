// Holds this desktop's own keyboards and pointers while input posted for a remote party still
// passes. On X11 the physical slave devices are floated off their masters (XInput 2 hierarchy
// change), so their events reach no application, and read on the gate's own connection and
// thread; XTEST devices stay attached, so posted input passes. A float record (owner-only JSON of
// the process and the floated devices) is written before floating and removed after reattaching,
// so the devices can be given back even when this process dies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

/// One input device in the XInput 2 hierarchy.
struct InputDevice {
    enum class Use { masterPointer, masterKeyboard, slavePointer, slaveKeyboard, floating };
    int id = 0;
    std::string name;
    Use use = Use::floating;
    int attachment = 0; ///< a slave's master (a master's paired master)
    bool operator==(const InputDevice&) const = default;
};

/// The hierarchy calls the gate makes; the X11 backend and a recording fake implement them.
class DeviceHierarchy {
public:
    virtual ~DeviceHierarchy() = default;
    virtual std::vector<InputDevice> devices() = 0;
    /// Floats a slave; true when the server took it.
    virtual bool floatDevice(int id) = 0;
    /// Attaches a slave to a master; true when the server took it.
    virtual bool attach(int id, int master) = 0;
};

/// The slaves to float: attached, non-XTEST keyboards and pointers.
std::vector<InputDevice> devicesToFloat(const std::vector<InputDevice>& devices);

/// The float record: which process floated which device off which master.
struct FloatRecord {
    int64_t pid = 0;
    std::vector<int> devices;
    std::vector<int> masters; ///< parallel to `devices`
    std::string display; ///< the X display they belong to
    bool operator==(const FloatRecord&) const = default;
};
std::string encodeFloatRecord(const FloatRecord& record);
std::optional<FloatRecord> decodeFloatRecord(const std::string& text);
std::optional<FloatRecord> readFloatRecord(const std::filesystem::path& file);

/// Gives the devices back: those named in `record` to their masters, or (no record) every
/// floating non-XTEST slave to the first master of its kind. Returns the ids reattached.
std::vector<int> reattachDevices(DeviceHierarchy& hierarchy, const std::optional<FloatRecord>& record);

/// One event of a held device, as the gate thread read it.
struct HeldInput {
    enum class Kind { keyDown, keyUp, buttonDown, buttonUp, motion, other };
    Kind kind = Kind::other;
    uint32_t detail = 0; ///< X keycode or button number
    double x = 0, y = 0; ///< root position for pointer events
    std::string text; ///< what a key-down types (UTF-8), from the keyboard's own modifier state
    bool control = false, command = false, shift = false, option = false; ///< modifiers held on these devices
    bool capsLock = false;
    int device = 0;
};

class InputGate {
public:
    using Sink = std::function<void(const HeldInput&)>;
    /// Floats the devices (record first) and reads them on a thread of its own; `sink` runs there.
    /// nullptr (with `failure` set) when the display, XInput 2 or the record cannot be had; a gate
    /// that floated nothing (a server with XTEST devices only) still runs.
    static std::unique_ptr<InputGate> startX11(const std::string& display,
        const std::filesystem::path& recordFile, Sink sink, std::string* failure = nullptr);
    /// Reattaches every device it floated, then removes the record; the thread ends.
    virtual ~InputGate() = default;
    /// The devices floated now.
    virtual std::vector<int> floated() const = 0;
    /// The thread runs and its connection is healthy.
    virtual bool live() const = 0;
    /// Reattaches now (any thread; signal-free paths such as quit). Later calls do nothing.
    virtual void release() = 0;
};

/// Modifier flags as the lock reads them: Caps Lock 0x10000, Shift 0x20000, Control 0x40000,
/// Alt 0x80000, Super 0x100000.
struct ModifierResync {
    uint64_t before = 0; ///< the session's modifiers before
    uint64_t after = 0; ///< and after the releases
};
/// Releases (through XTest) the modifier keys the session's core keyboard still holds though the
/// gate never saw them held at this desk (`seenHeld`), such as a viewer's Shift whose release never
/// came. Caps Lock is never touched. None when nothing was stale or the display cannot be had.
std::optional<ModifierResync> resyncSessionModifiers(uint64_t seenHeld, const std::string& display = {});
/// Whether Caps Lock is on in the session (its core keyboard) now; none when the display cannot be had.
std::optional<bool> sessionCapsLock(const std::string& display = {});

/// What a press of `xKeycode` types on a keyboard with the xkb layout `layout`, read as the gate
/// reads held keys (any thread); none when the layout does not compile.
std::optional<std::string> typedTextOnLayout(const std::string& layout, uint32_t xKeycode);

/// The X server's hierarchy on `display` ($DISPLAY when empty); nullptr without XInput 2.
std::unique_ptr<DeviceHierarchy> openX11Hierarchy(const std::string& display = {});

} // namespace kovra::platform
