#include "platform/x11/x11_key_grab_rules.h"

#include "platform/x11/x11_input_devices.h"

#include <xcb/xinput.h>

namespace kovra::platform::x11 {

KeyboardsToHold keyboardsToHold(
    const std::vector<GrabDevice>& devices, uint16_t coreKeyboard, const std::set<uint16_t>& held)
{
    KeyboardsToHold out;
    for (const GrabDevice& d : devices) {
        if (inputDeviceKind(d.use, d.name, false) != InputDeviceKind::physical)
            continue;
        if (d.use == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE && held.count(d.id))
            out.stillHeld.insert(d.id);
        else if (d.use == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD && d.attachment == coreKeyboard)
            out.toGrab.push_back(d.id);
    }
    return out;
}

std::vector<bool> handBackFlips(bool press, bool sharedDown, bool typistDown)
{
    const bool before = !press;
    // Where only the shared keyboard holds the key the other way, XTEST's copy goes there (which
    // the shared keyboard drops) and back (which it takes).
    if (typistDown == before && sharedDown != before)
        return { !before, before };
    if (typistDown != before)
        return { before };
    return {};
}

bool droppedWhileGivingUp(const GiveUp& giveUp, const ReadKey& key)
{
    // Sequence numbers wrap: compared by their difference.
    const auto before = [](uint32_t a, uint32_t b) { return int32_t(a - b) < 0; };
    if (!before(key.sequence, giveUp.detached))
        return false;
    const bool underTheHold
        = key.device ? giveUp.devices.count(key.device) > 0 : !before(key.sequence, giveUp.serverGrabbed);
    return underTheHold && (key.press || !key.pressPassedOn);
}

} // namespace kovra::platform::x11
