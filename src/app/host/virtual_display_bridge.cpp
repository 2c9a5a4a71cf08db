#include "app/host/virtual_display_bridge.h"

#include "platform/virtual_displays.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace kovra::VirtualDisplayBridge {
namespace {

constexpr std::uint32_t kKovrSerial = 0x4B4F5652; // "KOVR", first letter in the high byte

struct Live {
    std::uint32_t id = 0;
    std::uint32_t pixelW = 0;
    std::uint32_t pixelH = 0;
    bool hiDPI = false;
};

struct BridgeState {
    std::shared_ptr<platform::VirtualDisplays> backend = std::make_shared<platform::SimVirtualDisplays>();
    std::optional<Live> display;
    std::uint32_t cap = 0;
    char note[320] = "no virtual display has been created in this process";
    char destroyNote[320] = "no teardown has run in this process";
    bool destroyOK = false;
    std::uint32_t nextCap = 0;
    bool nextSerial = false;
    std::uint8_t nextProduct = 0;
    std::uint32_t nextSerialUses = 0;
    std::uint32_t sequence = 0;
    Descriptor last;
};

BridgeState& bridge()
{
    static BridgeState state;
    return state;
}

// The notes are cut to their 320 bytes, terminator included.
void writeNote(char (&target)[320], const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(target, sizeof target, format, args);
    va_end(args);
}

Descriptor describe(std::uint32_t width, std::uint32_t height, std::uint32_t ppi, bool hiDPI)
{
    BridgeState& b = bridge();
    Descriptor d;
    const bool permanent = b.nextProduct == 1;
    d.name = permanent ? "Kovra Display" : "Kovra Virtual Display";
    d.maxPixels = std::max({ width, height, b.nextCap });
    const double density = hiDPI ? ppi * 2.0 : ppi;
    d.widthMm = width * 25.4 / density;
    d.heightMm = height * 25.4 / density;
    d.productID = 0x1234u | b.nextProduct;
    d.vendorID = 0xEEEE;
    ++b.sequence;
    if (b.nextSerial && b.nextSerialUses == 0)
        d.serial = kKovrSerial;
    else
        d.serial = (static_cast<std::uint32_t>(::getpid()) << 8) ^ b.sequence;
    if (b.nextSerial)
        ++b.nextSerialUses;
    return d;
}

} // namespace

const Descriptor& lastDescriptor()
{
    return bridge().last;
}

void useBackend(std::shared_ptr<platform::VirtualDisplays> backend)
{
    BridgeState& b = bridge();
    b = BridgeState {};
    if (backend)
        b.backend = std::move(backend);
}

} // namespace kovra::VirtualDisplayBridge

using kovra::VirtualDisplayBridge::bridge;
using kovra::VirtualDisplayBridge::describe;
using kovra::VirtualDisplayBridge::writeNote;

extern "C" {

std::uint32_t kovra_virtual_display_create(
    std::uint32_t width, std::uint32_t height, std::uint32_t refreshHz, std::uint32_t ppi, bool hiDPI)
{
    auto& b = bridge();
    if (!b.backend || width == 0 || height == 0)
        return 0;
    if (refreshHz == 0)
        refreshHz = 60;
    if (ppi == 0)
        ppi = 100;
    kovra_virtual_display_destroy();
    b.last = describe(width, height, ppi, hiDPI);
    kovra::platform::VirtualDisplayShape shape;
    // The backend is told the pixel size; with HiDPI the stated mode is half of it.
    shape.pixelW = static_cast<int>(width);
    shape.pixelH = static_cast<int>(height);
    shape.hiDPI = hiDPI;
    shape.hz = static_cast<int>(refreshHz);
    shape.name = b.last.name;
    const auto id = b.backend->create(shape);
    if (!id)
        return 0;
    b.display = { *id, width, height, hiDPI };
    b.cap = std::max({ width, height, b.nextCap });
    if (!hiDPI)
        writeNote(b.note,
            "1x %ux%u: points and pixels are the same number, so the mode reading cannot be ambiguous", width,
            height);
    else
        writeNote(b.note,
            "hiDPI %ux%u: mode stated as %ux%u, display reports %ux%u pixels over %ux%u points (%.1fx) — the "
            "mode "
            "is read as POINTS and HiDPI took",
            width, height, width / 2, height / 2, width, height, width / 2, height / 2,
            width < 2 ? 0.0 : double(width) / double(width / 2));
    return *id;
}

std::uint32_t kovra_virtual_display_create_permanent(std::uint32_t width, std::uint32_t height,
    std::uint32_t refreshHz, std::uint32_t ppi, bool hiDPI, std::uint32_t ceiling)
{
    auto& b = bridge();
    b.nextCap = ceiling;
    b.nextSerial = true;
    b.nextProduct = 1;
    b.nextSerialUses = 0;
    std::uint32_t id = kovra_virtual_display_create(width, height, refreshHz, ppi, hiDPI);
    if (id == 0 && !b.display) {
        b.nextSerialUses = 1;
        id = kovra_virtual_display_create(width, height, refreshHz, ppi, hiDPI);
        if (id != 0) {
            const std::string note
                = std::string(b.note) + " [made under a new serial: the fixed one was refused]";
            writeNote(b.note, "%s", note.c_str());
        }
    }
    b.nextCap = 0;
    b.nextSerial = false;
    b.nextProduct = 0;
    b.nextSerialUses = 0;
    return id;
}

std::uint32_t kovra_virtual_display_resize(
    std::uint32_t width, std::uint32_t height, std::uint32_t refreshHz, bool hiDPI)
{
    (void)refreshHz;
    auto& b = bridge();
    if (!b.display) {
        writeNote(b.note, "resize asked for %ux%u but no display exists in this process", width, height);
        return 0;
    }
    if (!b.backend->resizesInPlace()) {
        writeNote(b.note, "resize to %ux%u: this display server makes displays at one size; caller must create", width,
            height);
        return 0;
    }
    if (width > b.cap || height > b.cap) {
        writeNote(b.note,
            "resize to %ux%u REFUSED: past the live display's %u-pixel ceiling (set when it was made); "
            "caller must "
            "create one that can hold it",
            width, height, b.cap);
        return 0;
    }
    // The mode is the size shifted down by one with HiDPI and back up: an odd side loses a pixel.
    const std::uint32_t shift = hiDPI ? 1 : 0;
    const std::uint32_t pixelW = (width >> shift) << shift;
    const std::uint32_t pixelH = (height >> shift) << shift;
    b.display->pixelW = pixelW;
    b.display->pixelH = pixelH;
    b.display->hiDPI = hiDPI;
    writeNote(b.note,
        "resized live display %u to %ux%u px / %ux%u pt (asked %ux%u, hiDPI=%u) — no new display created",
        b.display->id, pixelW, pixelH, pixelW >> shift, pixelH >> shift, width, height, hiDPI ? 1u : 0u);
    return b.display->id;
}

void kovra_virtual_display_destroy()
{
    auto& b = bridge();
    b.destroyOK = false;
    if (!b.display) {
        writeNote(b.destroyNote, "nothing to tear down: no virtual display in this process");
        b.destroyOK = true;
        return;
    }
    const std::uint32_t id = b.display->id;
    b.display.reset();
    b.cap = 0;
    b.backend->destroy(id);
    if (b.backend->current() == std::optional<std::uint32_t>(id)) {
        writeNote(b.destroyNote, "display %u SURVIVED the release: the display server still lists it", id);
        return;
    }
    writeNote(b.destroyNote, "display %u REMOVED by release", id);
    b.destroyOK = true;
}

bool kovra_virtual_display_destroy_succeeded()
{
    return bridge().destroyOK;
}

const char* kovra_virtual_display_last_destroy_note()
{
    return bridge().destroyNote;
}

const char* kovra_virtual_display_last_note()
{
    return bridge().note;
}

std::uint32_t kovra_virtual_display_current()
{
    const auto& display = bridge().display;
    return display ? display->id : 0;
}

std::uint32_t kovra_virtual_display_ceiling()
{
    return bridge().display ? bridge().cap : 0;
}

void kovra_virtual_display_actual_pixels(std::uint32_t* width, std::uint32_t* height)
{
    const auto& display = bridge().display;
    if (width)
        *width = display ? display->pixelW : 0;
    if (height)
        *height = display ? display->pixelH : 0;
}

void kovra_virtual_display_actual_points(std::uint32_t* width, std::uint32_t* height)
{
    const auto& display = bridge().display;
    const std::uint32_t shift = display && display->hiDPI ? 1 : 0;
    if (width)
        *width = display ? display->pixelW >> shift : 0;
    if (height)
        *height = display ? display->pixelH >> shift : 0;
}

} // extern "C"
