// Key codes on the wire are macOS virtual key codes. This is the one table that ties them to X
// keycodes (evdev positions + 8) and keysyms, shared by the host's injector and the viewer's
// input view. Command is Super, Option is Alt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kovra::platform {

struct MacKeyRow {
    uint16_t macCode; // macOS virtual key code
    uint8_t xKeycode; // X keycode of the same key position on an evdev keyboard
    uint32_t keysym; // the key's unshifted keysym on a US layout
    const char* domCode; // the key position's name in a browser's key events (KeyboardEvent.code)
};

/// Every mapped key, ordered by macOS code.
std::span<const MacKeyRow> macKeyTable();
std::optional<MacKeyRow> macKeyRow(int macCode);
/// True for the modifier keys (Command, Shift, Caps Lock, Option, Control): they travel as flags.
bool isModifierCode(int macCode);
/// The macOS code of an X keycode position; nullopt for a key the table lacks.
std::optional<uint16_t> macCodeForXKeycode(uint8_t xKeycode);
/// The macOS code of the key whose unshifted keysym is `keysym`; nullopt for a key the table lacks.
std::optional<uint16_t> macCodeForKeysym(uint32_t keysym);

/// A keysym's X11 name ("space", "Escape", "F5", "a"); empty for one without a name.
std::string keysymName(uint32_t keysym);
/// The keysym an X11 name stands for, matched exactly first and then without regard to case;
/// nullopt for no keysym.
std::optional<uint32_t> keysymFromName(const std::string& name);

/// The keysym that types one Unicode scalar (Latin-1 directly, the rest in the Unicode keysym
/// plane); nullopt for control characters other than tab, line feed and carriage return.
std::optional<uint32_t> keysymForScalar(char32_t scalar);
/// The Unicode scalar a keysym types; nullopt for keysyms that type no character.
std::optional<char32_t> scalarForKeysym(uint32_t keysym);

} // namespace kovra::platform
