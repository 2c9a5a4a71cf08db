// The key grab's pure decisions: which keyboards it holds itself, what XTEST types first so a key
// handed back reaches the focused window, and which keys it drops while giving up a keyboard.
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

// Keyboards 7 and 9 given up inside a server grab (request 100) whose last detach is request 104.
TEST(KeyGrabRules, WhileGivingUpAFloatedKeyboardItsKeysAndTheCoreKeyboardsInTheServerGrabAreDropped)
{
    const GiveUp giveUp { { 7, 9 }, 100, 104 };
    struct Row {
        const char* what;
        ReadKey key;
        bool dropped;
    };
    const Row rows[] = {
        { "a given-up keyboard's press", { 7, 90, true, false }, true },
        { "its release of a press never handled", { 9, 103, false, false }, true },
        { "its release of a press handled before the float", { 7, 95, false, true }, false },
        { "another held keyboard's press", { 8, 102, true, false }, false },
        { "the core keyboard's press before the server grab", { 0, 99, true, false }, false },
        { "the core keyboard's press inside the server grab", { 0, 100, true, false }, true },
        { "the core keyboard's press between let-go and detach", { 0, 103, true, false }, true },
        { "the core keyboard's release there of a press handled", { 0, 103, false, true }, false },
        { "the core keyboard's press after the detach", { 0, 104, true, false }, false },
        { "a given-up keyboard held again after the detach", { 7, 110, true, false }, false },
    };
    for (const Row& r : rows)
        EXPECT_EQ(droppedWhileGivingUp(giveUp, r.key), r.dropped) << r.what;
    // Sequence numbers wrap past 2^32.
    const GiveUp wrapped { { 7 }, 0xFFFFFFFE, 2 };
    EXPECT_TRUE(droppedWhileGivingUp(wrapped, { 0, 1, true, false }));
    EXPECT_TRUE(droppedWhileGivingUp(wrapped, { 7, 0xFFFFFFF0, true, false }));
    EXPECT_FALSE(droppedWhileGivingUp(wrapped, { 0, 0xFFFFFFFD, true, false }));
    EXPECT_FALSE(droppedWhileGivingUp(wrapped, { 7, 3, true, false }));
}

} // namespace
} // namespace kovra::platform::x11
