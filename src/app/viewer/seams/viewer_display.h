// Whether a session window sits on the display this computer made for another device's fit (the
// program hosts too): such a window asks no fit of its own and follows no screen change.
#pragma once

#include <cstdint>

namespace kovra::viewer {

/// `screenNumber` as the picture numbers screens (1 for the application's first, 0 for none).
bool screenMadeForAnotherFit(std::uint32_t screenNumber);

} // namespace kovra::viewer
