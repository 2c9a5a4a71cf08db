#pragma once
// Windows no picture of this process may show (the screen-control consent panel and bar), and no
// answer to an agent names: one process-wide list that every capture stream reads as it makes each
// picture, so a window listed
// before it is mapped never reaches a picture, whatever the stream's content filter says and
// however late the filter follows. A display capture fills where such a window lies (its window
// manager's frame included) with a flat colour, reading nothing under it, where it lies at the
// instant the picture is read (the X server is held from the one to the other), and keeps what it
// uncovered filled until the window beneath draws again; a window capture blanks it where it lies
// over the captured window, and where the window's own picture copied it in (made while it lay
// over the window) until the window draws there again. Safe from any thread.

#include <cstdint>
#include <vector>

namespace kovra::platform::HiddenWindows {

/// Replaces the list.
void set(std::vector<uint32_t> ids);
/// The list now.
std::vector<uint32_t> ids();
/// Whether `id` is on the list now.
bool contains(uint32_t id);
/// `windows` without those on the list (anything with a `windowId`).
template <typename Windows> Windows without(Windows windows)
{
    std::erase_if(windows, [](const auto& w) { return contains(uint32_t(w.windowId)); });
    return windows;
}
/// Counts the changes of the list: a stream compares it once a picture (one atomic read).
uint64_t generation();
/// The colour hidden areas are filled with (opaque BGRA as one little-endian word).
constexpr uint32_t fill = 0xff404040u;

} // namespace kovra::platform::HiddenWindows
