#pragma once
// Private to the X11 key grab: its pure decisions. Which of the person's keyboards it takes itself,
// and which keys XTEST types first so that a key handed back reaches the focused window.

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

} // namespace kovra::platform::x11
