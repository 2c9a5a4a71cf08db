// The host's one substitute screen, behind plain C functions: make it (ordinary or permanent),
// resize it within its pixel ceiling, tear it down, and read what happened in two short notes.
// The displays come from the VirtualDisplays facility (RandR monitors where the X server can widen
// its framebuffer, else SimVirtualDisplays); the notes say what it did.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kovra::platform {
class VirtualDisplays;
}

extern "C" {
/// Destroys any live display and makes one (refresh 0 → 60 Hz, ppi 0 → 100); its id, 0 on failure.
std::uint32_t kovra_virtual_display_create(
    std::uint32_t width, std::uint32_t height, std::uint32_t refreshHz, std::uint32_t ppi, bool hiDPI);
/// The permanent display: fixed serial, product 0x1235, name "Kovra Display", ceiling at least
/// `ceiling`; one retry under a per-process serial.
std::uint32_t kovra_virtual_display_create_permanent(std::uint32_t width, std::uint32_t height,
    std::uint32_t refreshHz, std::uint32_t ppi, bool hiDPI, std::uint32_t ceiling);
/// Resizes the live display in place within its ceiling; 0 tells the caller to create instead.
std::uint32_t kovra_virtual_display_resize(
    std::uint32_t width, std::uint32_t height, std::uint32_t refreshHz, bool hiDPI);
void kovra_virtual_display_destroy();
bool kovra_virtual_display_destroy_succeeded();
const char* kovra_virtual_display_last_destroy_note();
const char* kovra_virtual_display_last_note();
std::uint32_t kovra_virtual_display_current();
std::uint32_t kovra_virtual_display_ceiling();
void kovra_virtual_display_actual_pixels(std::uint32_t* width, std::uint32_t* height);
void kovra_virtual_display_actual_points(std::uint32_t* width, std::uint32_t* height);
}

namespace kovra::VirtualDisplayBridge {

/// What the last display made was described as.
struct Descriptor {
    std::string name;
    std::uint32_t maxPixels = 0;
    double widthMm = 0;
    double heightMm = 0;
    std::uint32_t productID = 0;
    std::uint32_t vendorID = 0;
    std::uint32_t serial = 0;
};
const Descriptor& lastDescriptor();
/// Replaces the display backend (default: a process-wide SimVirtualDisplays) and forgets the
/// bridge's state.
void useBackend(std::shared_ptr<platform::VirtualDisplays> backend);

} // namespace kovra::VirtualDisplayBridge
