// The key grab's pure decisions: which keyboards it holds itself, and what XTEST types first so a
// key handed back reaches the focused window.
#include "platform/x11/x11_key_grab_rules.h"

#include <gtest/gtest.h>

#include <xcb/xinput.h>

namespace kovra::platform::x11 {
namespace {

constexpr uint16_t kCore = 3;

TEST(KeyGrabRules, HoldsThePersonsAttachedKeyboardsOnlyAndKeepsThoseItsGrabFloated)
{
    const std::vector<GrabDevice> devices = {
        { 2, XCB_INPUT_DEVICE_TYPE_MASTER_POINTER, 3, "Virtual core pointer" },
        { kCore, XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD, 2, "Virtual core keyboard" },
        { 5, XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD, kCore, "Virtual core XTEST keyboard" },
        { 6, XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD, kCore, "Power Button" },
        { 7, XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD, kCore, "keyboard" },
        { 8, XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER, 2, "mouse" },
        { 9, XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE, 0, "held keyboard" },
        { 10, XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE, 0, "the input gate's keyboard" },
        { 11, XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD, 20, "a second seat's keyboard" },
    };
    // 12 was held and is gone; 7 is held and shows attached again (taken anew).
    const auto plan = keyboardsToHold(devices, kCore, { 7, 9, 12 });
    EXPECT_EQ(plan.stillHeld, (std::set<uint16_t> { 9 }));
    EXPECT_EQ(plan.toGrab, (std::vector<uint16_t> { 6, 7 }));
}

TEST(KeyGrabRules, TheKeysTypedBeforeAKeyHandedBack)
{
    struct Row {
        bool press, sharedDown, typistDown;
        std::vector<bool> flips;
    };
    const Row rows[] = {
        { true, false, false, {} }, // both up: the press goes straight
        { false, true, true, {} }, // both down: the release goes straight
        { true, false, true, { false } }, // XTEST holds it: let up first
        { false, true, false, { true } }, // the person's press is down on the core keyboard only
        { true, true, false, { true, false } }, // the core keyboard holds it, XTEST not
        { false, false, true, { false, true } }, // XTEST holds it, the core keyboard not
    };
    for (const Row& r : rows)
        EXPECT_EQ(handBackFlips(r.press, r.sharedDown, r.typistDown), r.flips)
            << "press " << r.press << " shared " << r.sharedDown << " xtest " << r.typistDown;
}

} // namespace
} // namespace kovra::platform::x11
