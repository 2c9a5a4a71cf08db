#pragma once
// Private to the X11 key grab: its pure decisions. Which of the person's keyboards it takes itself,
// which keys XTEST types first so that a key handed back reaches the focused window, and which keys
// it drops while it gives up a keyboard another client floated.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kovra::platform::x11 {

/// One XInput 2 device as the key grab sees it.
struct GrabDevice {
    uint16_t id = 0;
    int use = 0; ///< XCB_INPUT_DEVICE_TYPE_*
    uint16_t attachment = 0; ///< a slave's master
    std::string name;
};

/// The person's keyboards the keyboard grab holds itself.
struct KeyboardsToHold {
    std::set<uint16_t> stillHeld; ///< held before and still floating under the grab
    std::vector<uint16_t> toGrab; ///< physical slave keyboards attached to the core keyboard
};

/// Pure: from the devices now, the core keyboard's id and the slaves held so far. A slave the grab
/// holds shows as floating; one that shows attached again, or is gone, is no longer held. A
/// floating keyboard the grab does not hold is left alone: another program (the input gate) floated
/// it and reads it. XTEST slaves are never taken: they type the keys handed back.
KeyboardsToHold keyboardsToHold(
    const std::vector<GrabDevice>& devices, uint16_t coreKeyboard, const std::set<uint16_t>& held);

/// Pure: the keys XTEST types, in order, before the key handed back (`press`), so that both the
/// shared keyboard (down: `sharedDown`) and XTEST's own (down: `typistDown`) take it. The server
/// drops a press of a key a device has down and a release of one it has up.
std::vector<bool> handBackFlips(bool press, bool sharedDown, bool typistDown);

/// Held keyboards another client floated (the input gate), which the grab gives up: let go, each is
/// attached to the core keyboard again until the grab's detach after it, all inside a server grab.
struct GiveUp {
    std::set<uint16_t> devices; ///< the keyboards given up
    uint32_t serverGrabbed = 0; ///< the server grab's request
    uint32_t detached = 0; ///< the last detach: from it on they float and nothing holds them
};

/// A key event the grab read: `device` the held keyboard of a device event, 0 for the core
/// keyboard's; `sequence` the grab's last request the server had handled when it sent the event.
struct ReadKey {
    uint16_t device = 0;
    uint32_t sequence = 0;
    bool press = false;
    bool pressPassedOn = false; ///< this key's last press was handled, and its release is still to come
};

/// Pure: whether `key`, read after the other client's float, is dropped. A given-up keyboard's own
/// events came after the float; the core keyboard's inside the server grab, before the detach, can
/// only be a person's keyboard (other clients' fake keys wait for the grab's end): each is the
/// person's key under that client's hold. A release whose press was handled still goes, so nothing
/// stays down where the press went.
bool droppedWhileGivingUp(const GiveUp& giveUp, const ReadKey& key);

} // namespace kovra::platform::x11
