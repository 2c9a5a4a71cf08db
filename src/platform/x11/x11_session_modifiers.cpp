// Modifiers the session still holds after the lock: released through XTest, which is the only
// device that can hold a key the gate never saw (a floated keyboard's presses never reach the
// session, and its keys are let go when it floats).
#include "platform/input_gate.h"
#include "platform/x11/xcb_connection.h"

#include <xcb/xtest.h>

namespace kovra::platform {

namespace {

constexpr uint64_t capsLockFlag = 0x10000;

uint64_t flagsOfCoreMask(uint16_t mask)
{
    uint64_t f = 0;
    if (mask & XCB_MOD_MASK_LOCK)
        f |= capsLockFlag;
    if (mask & XCB_MOD_MASK_SHIFT)
        f |= 0x20000;
    if (mask & XCB_MOD_MASK_CONTROL)
        f |= 0x40000;
    if (mask & XCB_MOD_MASK_1)
        f |= 0x80000;
    if (mask & XCB_MOD_MASK_4)
        f |= 0x100000;
    return f;
}

std::optional<uint64_t> sessionFlags(x11::XcbConnection& conn)
{
    xcb_connection_t* c = conn.get();
    auto reply = x11::takeReply(xcb_query_pointer_reply(c, xcb_query_pointer(c, conn.root()), nullptr));
    if (!reply)
        return std::nullopt;
    return flagsOfCoreMask(reply->mask);
}

} // namespace

std::optional<bool> sessionCapsLock(const std::string& display)
{
    auto conn = x11::XcbConnection::open(display);
    if (!conn)
        return std::nullopt;
    const auto flags = sessionFlags(*conn);
    if (!flags)
        return std::nullopt;
    return (*flags & capsLockFlag) != 0;
}

std::optional<ModifierResync> resyncSessionModifiers(uint64_t seenHeld, const std::string& display)
{
    auto conn = x11::XcbConnection::open(display);
    if (!conn)
        return std::nullopt;
    const auto before = sessionFlags(*conn);
    if (!before)
        return std::nullopt;
    const uint64_t stale = *before & ~seenHeld & ~capsLockFlag;
    if (!stale)
        return std::nullopt;
    xcb_connection_t* c = conn->get();
    auto map = x11::takeReply(xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    auto down = x11::takeReply(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
    if (!map || !down)
        return std::nullopt;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
    const int perModifier = map->keycodes_per_modifier;
    // In this order: Command (Super, Mod4), Option (Alt, Mod1), Control, Shift.
    const struct {
        uint64_t flag;
        int row;
    } order[] = { { 0x100000, 6 }, { 0x80000, 3 }, { 0x40000, 2 }, { 0x20000, 0 } };
    for (const auto& m : order) {
        if (!(stale & m.flag))
            continue;
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t code = codes[m.row * perModifier + i];
            if (code && (down->keys[code / 8] & (1 << (code % 8))))
                xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, conn->root(), 0, 0, 0);
        }
    }
    // A round trip: the releases have been processed before the state is read again.
    xcb_flush(c);
    ModifierResync result;
    result.before = *before;
    result.after = sessionFlags(*conn).value_or(*before);
    return result;
}

} // namespace kovra::platform
