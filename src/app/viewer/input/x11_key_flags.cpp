#include "app/viewer/input/x11_key_flags.h"

#include "app/viewer/input/capture_decision.h"
#include "platform/mac_key_codes.h"

namespace kovra::viewer {

namespace {
// X11 core modifier masks (X.h values, written out so no X header reaches this file).
constexpr std::uint16_t kXShiftMask = 1 << 0;
constexpr std::uint16_t kXControlMask = 1 << 2;
constexpr std::uint16_t kXMod1Mask = 1 << 3;
constexpr std::uint16_t kXMod4Mask = 1 << 6;
} // namespace

std::uint64_t macFlagsFromX11State(std::uint16_t state)
{
    std::uint64_t flags = 0;
    if (state & kXShiftMask)
        flags |= keyflags::shift;
    if (state & kXControlMask)
        flags |= keyflags::control;
    if (state & kXMod1Mask)
        flags |= keyflags::option;
    if (state & kXMod4Mask)
        flags |= keyflags::command;
    return flags;
}

std::optional<MacKeyEvent> macKeyEventFromX11(std::uint8_t xKeycode, std::uint16_t state)
{
    auto code = platform::macCodeForXKeycode(xKeycode);
    if (!code)
        return std::nullopt;
    return MacKeyEvent { *code, macFlagsFromX11State(state) };
}

} // namespace kovra::viewer
