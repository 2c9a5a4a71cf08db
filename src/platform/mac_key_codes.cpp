#include "platform/mac_key_codes.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>

namespace kovra::platform {

namespace {

constexpr std::array<MacKeyRow, 113> kTable { {
    { 0, 38, 0x61, "KeyA" }, // a
    { 1, 39, 0x73, "KeyS" }, // s
    { 2, 40, 0x64, "KeyD" }, // d
    { 3, 41, 0x66, "KeyF" }, // f
    { 4, 43, 0x68, "KeyH" }, // h
    { 5, 42, 0x67, "KeyG" }, // g
    { 6, 52, 0x7a, "KeyZ" }, // z
    { 7, 53, 0x78, "KeyX" }, // x
    { 8, 54, 0x63, "KeyC" }, // c
    { 9, 55, 0x76, "KeyV" }, // v
    { 10, 94, 0xa7, "IntlBackslash" }, // section (ISO key left of Z)
    { 11, 56, 0x62, "KeyB" }, // b
    { 12, 24, 0x71, "KeyQ" }, // q
    { 13, 25, 0x77, "KeyW" }, // w
    { 14, 26, 0x65, "KeyE" }, // e
    { 15, 27, 0x72, "KeyR" }, // r
    { 16, 29, 0x79, "KeyY" }, // y
    { 17, 28, 0x74, "KeyT" }, // t
    { 18, 10, 0x31, "Digit1" }, // 1
    { 19, 11, 0x32, "Digit2" }, // 2
    { 20, 12, 0x33, "Digit3" }, // 3
    { 21, 13, 0x34, "Digit4" }, // 4
    { 22, 15, 0x36, "Digit6" }, // 6
    { 23, 14, 0x35, "Digit5" }, // 5
    { 24, 21, 0x3d, "Equal" }, // =
    { 25, 18, 0x39, "Digit9" }, // 9
    { 26, 16, 0x37, "Digit7" }, // 7
    { 27, 20, 0x2d, "Minus" }, // -
    { 28, 17, 0x38, "Digit8" }, // 8
    { 29, 19, 0x30, "Digit0" }, // 0
    { 30, 35, 0x5d, "BracketRight" }, // ]
    { 31, 32, 0x6f, "KeyO" }, // o
    { 32, 30, 0x75, "KeyU" }, // u
    { 33, 34, 0x5b, "BracketLeft" }, // [
    { 34, 31, 0x69, "KeyI" }, // i
    { 35, 33, 0x70, "KeyP" }, // p
    { 36, 36, 0xff0d, "Enter" }, // Return
    { 37, 46, 0x6c, "KeyL" }, // l
    { 38, 44, 0x6a, "KeyJ" }, // j
    { 39, 48, 0x27, "Quote" }, // '
    { 40, 45, 0x6b, "KeyK" }, // k
    { 41, 47, 0x3b, "Semicolon" }, // ;
    { 42, 51, 0x5c, "Backslash" }, // backslash
    { 43, 59, 0x2c, "Comma" }, // ,
    { 44, 61, 0x2f, "Slash" }, // /
    { 45, 57, 0x6e, "KeyN" }, // n
    { 46, 58, 0x6d, "KeyM" }, // m
    { 47, 60, 0x2e, "Period" }, // .
    { 48, 23, 0xff09, "Tab" }, // Tab
    { 49, 65, 0x20, "Space" }, // space
    { 50, 49, 0x60, "Backquote" }, // `
    { 51, 22, 0xff08, "Backspace" }, // Delete (BackSpace)
    { 53, 9, 0xff1b, "Escape" }, // Escape
    { 54, 134, 0xffec, "MetaRight" }, // right Command: Super_R
    { 55, 133, 0xffeb, "MetaLeft" }, // Command: Super_L
    { 56, 50, 0xffe1, "ShiftLeft" }, // Shift_L
    { 57, 66, 0xffe5, "CapsLock" }, // Caps_Lock
    { 58, 64, 0xffe9, "AltLeft" }, // Option: Alt_L
    { 59, 37, 0xffe3, "ControlLeft" }, // Control_L
    { 60, 62, 0xffe2, "ShiftRight" }, // Shift_R
    { 61, 108, 0xffea, "AltRight" }, // right Option: Alt_R
    { 62, 105, 0xffe4, "ControlRight" }, // Control_R
    { 64, 195, 0xffce, "F17" }, // F17
    { 65, 91, 0xffae, "NumpadDecimal" }, // keypad .
    { 67, 63, 0xffaa, "NumpadMultiply" }, // keypad *
    { 69, 86, 0xffab, "NumpadAdd" }, // keypad +
    { 71, 77, 0xff7f, "NumLock" }, // keypad clear: Num_Lock
    { 72, 123, 0x1008ff13, "AudioVolumeUp" }, // volume up
    { 73, 122, 0x1008ff11, "AudioVolumeDown" }, // volume down
    { 74, 121, 0x1008ff12, "AudioVolumeMute" }, // mute
    { 75, 106, 0xffaf, "NumpadDivide" }, // keypad /
    { 76, 104, 0xff8d, "NumpadEnter" }, // keypad Enter
    { 78, 82, 0xffad, "NumpadSubtract" }, // keypad -
    { 79, 196, 0xffcf, "F18" }, // F18
    { 80, 197, 0xffd0, "F19" }, // F19
    { 81, 125, 0xffbd, "NumpadEqual" }, // keypad =
    { 82, 90, 0xffb0, "Numpad0" }, // keypad 0
    { 83, 87, 0xffb1, "Numpad1" }, // keypad 1
    { 84, 88, 0xffb2, "Numpad2" }, // keypad 2
    { 85, 89, 0xffb3, "Numpad3" }, // keypad 3
    { 86, 83, 0xffb4, "Numpad4" }, // keypad 4
    { 87, 84, 0xffb5, "Numpad5" }, // keypad 5
    { 88, 85, 0xffb6, "Numpad6" }, // keypad 6
    { 89, 79, 0xffb7, "Numpad7" }, // keypad 7
    { 90, 198, 0xffd1, "F20" }, // F20
    { 91, 80, 0xffb8, "Numpad8" }, // keypad 8
    { 92, 81, 0xffb9, "Numpad9" }, // keypad 9
    { 96, 71, 0xffc2, "F5" }, // F5
    { 97, 72, 0xffc3, "F6" }, // F6
    { 98, 73, 0xffc4, "F7" }, // F7
    { 99, 69, 0xffc0, "F3" }, // F3
    { 100, 74, 0xffc5, "F8" }, // F8
    { 101, 75, 0xffc6, "F9" }, // F9
    { 103, 95, 0xffc8, "F11" }, // F11
    { 105, 191, 0xffca, "F13" }, // F13
    { 106, 194, 0xffcd, "F16" }, // F16
    { 107, 192, 0xffcb, "F14" }, // F14
    { 109, 76, 0xffc7, "F10" }, // F10
    { 111, 96, 0xffc9, "F12" }, // F12
    { 113, 193, 0xffcc, "F15" }, // F15
    { 114, 118, 0xff63, "Insert" }, // Help: Insert
    { 115, 110, 0xff50, "Home" }, // Home
    { 116, 112, 0xff55, "PageUp" }, // Page Up
    { 117, 119, 0xffff, "Delete" }, // forward Delete
    { 118, 70, 0xffc1, "F4" }, // F4
    { 119, 115, 0xff57, "End" }, // End
    { 120, 68, 0xffbf, "F2" }, // F2
    { 121, 117, 0xff56, "PageDown" }, // Page Down
    { 122, 67, 0xffbe, "F1" }, // F1
    { 123, 113, 0xff51, "ArrowLeft" }, // Left
    { 124, 114, 0xff53, "ArrowRight" }, // Right
    { 125, 116, 0xff54, "ArrowDown" }, // Down
    { 126, 111, 0xff52, "ArrowUp" }, // Up
} };

} // namespace

std::span<const MacKeyRow> macKeyTable()
{
    return kTable;
}

std::optional<MacKeyRow> macKeyRow(int macCode)
{
    const auto it = std::lower_bound(kTable.begin(), kTable.end(), macCode,
        [](const MacKeyRow& row, int code) { return int(row.macCode) < code; });
    if (it == kTable.end() || int(it->macCode) != macCode) {
        return std::nullopt;
    }
    return *it;
}

bool isModifierCode(int macCode)
{
    return macCode >= 54 && macCode <= 62;
}

std::optional<uint16_t> macCodeForXKeycode(uint8_t xKeycode)
{
    for (const MacKeyRow& row : kTable) {
        if (row.xKeycode == xKeycode) {
            return row.macCode;
        }
    }
    return std::nullopt;
}

std::optional<uint16_t> macCodeForKeysym(uint32_t keysym)
{
    for (const MacKeyRow& row : kTable) {
        if (row.keysym == keysym) {
            return row.macCode;
        }
    }
    return std::nullopt;
}

std::string keysymName(uint32_t keysym)
{
    char name[64] = {};
    const int length = xkb_keysym_get_name(keysym, name, sizeof name);
    if (length <= 0 || size_t(length) >= sizeof name) {
        return {};
    }
    return std::string(name, size_t(length));
}

std::optional<uint32_t> keysymFromName(const std::string& name)
{
    if (name.empty()) {
        return std::nullopt;
    }
    xkb_keysym_t keysym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (keysym == XKB_KEY_NoSymbol) {
        keysym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    }
    if (keysym == XKB_KEY_NoSymbol) {
        return std::nullopt;
    }
    return uint32_t(keysym);
}

std::optional<uint32_t> keysymForScalar(char32_t c)
{
    switch (c) {
    case U'\t':
        return 0xff09;
    case U'\n':
    case U'\r':
        return 0xff0d;
    default:
        break;
    }
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
        return std::nullopt;
    }
    if (c < 0x100) {
        return uint32_t(c);
    }
    return 0x01000000u | uint32_t(c);
}

std::optional<char32_t> scalarForKeysym(uint32_t keysym)
{
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) {
        return char32_t(keysym);
    }
    if (keysym >= 0x01000100 && keysym <= 0x0110ffff) {
        return char32_t(keysym - 0x01000000);
    }
    return std::nullopt;
}

} // namespace kovra::platform
