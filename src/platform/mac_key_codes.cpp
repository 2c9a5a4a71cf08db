#include "platform/mac_key_codes.h"

#include <algorithm>
#include <array>

namespace kovra::platform {

namespace {

constexpr std::array<MacKeyRow, 113> kTable { {
    { 0, 38, 0x61 }, // a
    { 1, 39, 0x73 }, // s
    { 2, 40, 0x64 }, // d
    { 3, 41, 0x66 }, // f
    { 4, 43, 0x68 }, // h
    { 5, 42, 0x67 }, // g
    { 6, 52, 0x7a }, // z
    { 7, 53, 0x78 }, // x
    { 8, 54, 0x63 }, // c
    { 9, 55, 0x76 }, // v
    { 10, 94, 0xa7 }, // section (ISO key left of Z)
    { 11, 56, 0x62 }, // b
    { 12, 24, 0x71 }, // q
    { 13, 25, 0x77 }, // w
    { 14, 26, 0x65 }, // e
    { 15, 27, 0x72 }, // r
    { 16, 29, 0x79 }, // y
    { 17, 28, 0x74 }, // t
    { 18, 10, 0x31 }, // 1
    { 19, 11, 0x32 }, // 2
    { 20, 12, 0x33 }, // 3
    { 21, 13, 0x34 }, // 4
    { 22, 15, 0x36 }, // 6
    { 23, 14, 0x35 }, // 5
    { 24, 21, 0x3d }, // =
    { 25, 18, 0x39 }, // 9
    { 26, 16, 0x37 }, // 7
    { 27, 20, 0x2d }, // -
    { 28, 17, 0x38 }, // 8
    { 29, 19, 0x30 }, // 0
    { 30, 35, 0x5d }, // ]
    { 31, 32, 0x6f }, // o
    { 32, 30, 0x75 }, // u
    { 33, 34, 0x5b }, // [
    { 34, 31, 0x69 }, // i
    { 35, 33, 0x70 }, // p
    { 36, 36, 0xff0d }, // Return
    { 37, 46, 0x6c }, // l
    { 38, 44, 0x6a }, // j
    { 39, 48, 0x27 }, // '
    { 40, 45, 0x6b }, // k
    { 41, 47, 0x3b }, // ;
    { 42, 51, 0x5c }, // backslash
    { 43, 59, 0x2c }, // ,
    { 44, 61, 0x2f }, // /
    { 45, 57, 0x6e }, // n
    { 46, 58, 0x6d }, // m
    { 47, 60, 0x2e }, // .
    { 48, 23, 0xff09 }, // Tab
    { 49, 65, 0x20 }, // space
    { 50, 49, 0x60 }, // `
    { 51, 22, 0xff08 }, // Delete (BackSpace)
    { 53, 9, 0xff1b }, // Escape
    { 54, 134, 0xffec }, // right Command: Super_R
    { 55, 133, 0xffeb }, // Command: Super_L
    { 56, 50, 0xffe1 }, // Shift_L
    { 57, 66, 0xffe5 }, // Caps_Lock
    { 58, 64, 0xffe9 }, // Option: Alt_L
    { 59, 37, 0xffe3 }, // Control_L
    { 60, 62, 0xffe2 }, // Shift_R
    { 61, 108, 0xffea }, // right Option: Alt_R
    { 62, 105, 0xffe4 }, // Control_R
    { 64, 195, 0xffce }, // F17
    { 65, 91, 0xffae }, // keypad .
    { 67, 63, 0xffaa }, // keypad *
    { 69, 86, 0xffab }, // keypad +
    { 71, 77, 0xff7f }, // keypad clear: Num_Lock
    { 72, 123, 0x1008ff13 }, // volume up
    { 73, 122, 0x1008ff11 }, // volume down
    { 74, 121, 0x1008ff12 }, // mute
    { 75, 106, 0xffaf }, // keypad /
    { 76, 104, 0xff8d }, // keypad Enter
    { 78, 82, 0xffad }, // keypad -
    { 79, 196, 0xffcf }, // F18
    { 80, 197, 0xffd0 }, // F19
    { 81, 125, 0xffbd }, // keypad =
    { 82, 90, 0xffb0 }, // keypad 0
    { 83, 87, 0xffb1 }, // keypad 1
    { 84, 88, 0xffb2 }, // keypad 2
    { 85, 89, 0xffb3 }, // keypad 3
    { 86, 83, 0xffb4 }, // keypad 4
    { 87, 84, 0xffb5 }, // keypad 5
    { 88, 85, 0xffb6 }, // keypad 6
    { 89, 79, 0xffb7 }, // keypad 7
    { 90, 198, 0xffd1 }, // F20
    { 91, 80, 0xffb8 }, // keypad 8
    { 92, 81, 0xffb9 }, // keypad 9
    { 96, 71, 0xffc2 }, // F5
    { 97, 72, 0xffc3 }, // F6
    { 98, 73, 0xffc4 }, // F7
    { 99, 69, 0xffc0 }, // F3
    { 100, 74, 0xffc5 }, // F8
    { 101, 75, 0xffc6 }, // F9
    { 103, 95, 0xffc8 }, // F11
    { 105, 191, 0xffca }, // F13
    { 106, 194, 0xffcd }, // F16
    { 107, 192, 0xffcb }, // F14
    { 109, 76, 0xffc7 }, // F10
    { 111, 96, 0xffc9 }, // F12
    { 113, 193, 0xffcc }, // F15
    { 114, 118, 0xff63 }, // Help: Insert
    { 115, 110, 0xff50 }, // Home
    { 116, 112, 0xff55 }, // Page Up
    { 117, 119, 0xffff }, // forward Delete
    { 118, 70, 0xffc1 }, // F4
    { 119, 115, 0xff57 }, // End
    { 120, 68, 0xffbf }, // F2
    { 121, 117, 0xff56 }, // Page Down
    { 122, 67, 0xffbe }, // F1
    { 123, 113, 0xff51 }, // Left
    { 124, 114, 0xff53 }, // Right
    { 125, 116, 0xff54 }, // Down
    { 126, 111, 0xff52 }, // Up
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

std::optional<uint16_t> macCodeForXKeycode(uint8_t xKeycode)
{
    for (const MacKeyRow& row : kTable) {
        if (row.xKeycode == xKeycode) {
            return row.macCode;
        }
    }
    return std::nullopt;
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
