// The key decision speaks macOS key codes and flag bits; an X11 key event becomes one here. The
// key position goes through the one key table (platform/mac_key_codes.h); modifiers map Shift →
// Shift, Control → Control, Mod1 (Alt) → Option, Mod4 (Super) → Command. Caps Lock and the other
// X modifier bits take no part in a decision, so they are not carried over.
#pragma once

#include <cstdint>
#include <optional>

namespace kovra::viewer {

/// macOS flag bits of an X11 modifier state (the `state` field of a key event).
std::uint64_t macFlagsFromX11State(std::uint16_t state);

struct MacKeyEvent {
    std::int64_t code;
    std::uint64_t flags;
};
/// The macOS code and flags of an X11 key event; none for a key the table lacks.
std::optional<MacKeyEvent> macKeyEventFromX11(std::uint8_t xKeycode, std::uint16_t state);

} // namespace kovra::viewer
