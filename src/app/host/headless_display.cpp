#include "app/host/headless_display.h"

#include "app/host/virtual_display_bridge.h"
#include "platform/displays.h"
#include "platform/power.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace kovra {

namespace {

constexpr std::uint32_t kSubstitutePpi = 100;

// "<w>x<h>" with an optional "@2x"; none when malformed or past the ceiling.
struct SavedSize {
    std::uint32_t width = 0, height = 0;
    bool hiDPI = false;
};
std::optional<SavedSize> parseSavedSize(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    unsigned width = 0, height = 0;
    char tail[8] = {};
    const int read = std::sscanf(text->c_str(), "%ux%u%7s", &width, &height, tail);
    if (read < 2 || (read == 3 && std::string(tail) != "@2x"))
        return std::nullopt;
    if (width == 0 || height == 0 || width > HeadlessDisplay::kPermanentCeiling
        || height > HeadlessDisplay::kPermanentCeiling)
        return std::nullopt;
    return SavedSize { width, height, read == 3 };
}

const char* yesNo(bool value)
{
    return value ? "yes" : "no";
}

} // namespace

bool showableDisplay(const OnlineDisplay& display, bool lidClosed, std::uint32_t substitute)
{
    if (display.id == 0 || display.systemStandIn || (display.builtIn && lidClosed))
        return false;
    return substitute == 0 || display.id != substitute;
}

HeadlessDisplay::Machine HeadlessDisplay::standardMachine(std::shared_ptr<platform::Power> power)
{
    Machine m;
    // The X displays are the real ones, but for the bridge's display (a RandR monitor or simulated).
    auto displays = std::make_shared<std::shared_ptr<platform::Displays>>();
    auto lock = std::make_shared<std::mutex>();
    m.onlineDisplays = [displays, lock]() -> std::optional<std::vector<OnlineDisplay>> {
        std::lock_guard guard(*lock);
        if (!*displays) {
            try {
                *displays = platform::makeDisplays(platform::DisplaysBackend::x11);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        std::vector<OnlineDisplay> list;
        const std::uint32_t ours = kovra_virtual_display_current();
        for (const std::uint32_t id : (*displays)->activeDisplays())
            list.push_back({ id, false, false, ours != 0 && id == ours });
        // A simulated display is not among the X server's.
        if (ours && std::none_of(list.begin(), list.end(), [ours](const OnlineDisplay& d) { return d.id == ours; }))
            list.push_back({ ours, false, false, true });
        return list;
    };
    m.clamshellClosed = [] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/acpi/button/lid", error)) {
            std::ifstream state(entry.path() / "state");
            std::string line;
            if (std::getline(state, line) && line.find("closed") != std::string::npos)
                return true;
        }
        return false;
    };
    m.isLaptop = [power] {
        std::error_code error;
        if (std::filesystem::exists("/proc/acpi/button/lid", error))
            return true;
        return power && power->batteryState().hasBattery;
    };
    m.ownPixelSize = [displays, lock]() -> std::pair<std::uint32_t, std::uint32_t> {
        std::lock_guard guard(*lock);
        if (!*displays)
            return { 0, 0 };
        const auto mode = (*displays)->currentMode((*displays)->mainDisplayId());
        if (!mode)
            return { 0, 0 };
        return { static_cast<std::uint32_t>(mode->pixelWidth),
            static_cast<std::uint32_t>(mode->pixelHeight) };
    };
    return m;
}

HeadlessDisplay::HeadlessDisplay(Machine machine, platform::Defaults defaults, Log log)
    : machine_(std::move(machine))
    , defaults_(std::move(defaults))
    , log_(log ? std::move(log) : [](const std::string&) {})
{
}

bool HeadlessDisplay::anyShowable(const std::vector<OnlineDisplay>& displays, bool real) const
{
    const bool lid = clamshellClosed();
    return std::any_of(displays.begin(), displays.end(),
        [&](const OnlineDisplay& d) { return (!real || !d.kovraMade) && showableDisplay(d, lid, active); });
}

bool HeadlessDisplay::monitorArrived()
{
    const auto displays = onlineDisplays();
    return displays && anyShowable(*displays, true);
}

std::uint32_t HeadlessDisplay::ensure(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
    std::uint32_t refreshHz, bool force, bool hiDPI)
{
    if (active != 0)
        return active;
    if (!force) {
        // An unreadable list is no proof that nothing is attached: nothing is made then.
        const auto displays = onlineDisplays();
        if (!displays || anyShowable(*displays, true))
            return 0;
    }
    std::uint32_t w = width.value_or(0), h = height.value_or(0);
    if (!width || !height) {
        const auto own
            = machine_.ownPixelSize ? machine_.ownPixelSize() : std::pair<std::uint32_t, std::uint32_t> {};
        w = own.first ? own.first : 1920;
        h = own.second ? own.second : 1080;
    }
    isResizing = true;
    const std::uint32_t id = kovra_virtual_display_create(w, h, refreshHz, kSubstitutePpi, hiDPI);
    isResizing = false;
    if (id == 0) {
        log_("hostmode: substitute screen " + std::to_string(w) + "x" + std::to_string(h)
            + " could not be made — " + note());
        return 0;
    }
    active = id;
    permanent = false;
    log_("hostmode: substitute screen " + std::to_string(id) + " made at " + std::to_string(w) + "x"
        + std::to_string(h) + (hiDPI ? " (HiDPI)" : ""));
    return id;
}

std::uint32_t HeadlessDisplay::ensurePermanent(bool isolated, bool allowed, std::uint32_t refreshHz)
{
    const bool laptop = machine_.isLaptop && machine_.isLaptop();
    if (active != 0) {
        if (!permanent)
            return 0;
        if (allowed && !isolated)
            return active;
        destroy();
        return 0;
    }
    if (!allowed || laptop || isolated)
        return 0;
    const auto displays = onlineDisplays();
    if (!displays || anyShowable(*displays, false))
        return 0;
    isResizing = true;
    noteOverride.reset();
    const std::uint32_t id = kovra_virtual_display_create_permanent(
        3840, 2160, refreshHz, kSubstitutePpi, true, kPermanentCeiling);
    if (id == 0) {
        kovra_virtual_display_destroy();
        isResizing = false;
        return 0;
    }
    active = id;
    permanent = true;
    if (const auto saved = parseSavedSize(defaults_.string("hostmode.permanentScreen.size"))) {
        if (kovra_virtual_display_resize(saved->width, saved->height, refreshHz, saved->hiDPI) == 0)
            noteOverride = std::string("saved size ") + std::to_string(saved->width) + "x"
                + std::to_string(saved->height) + " not applied: " + kovra_virtual_display_last_note();
    }
    isResizing = false;
    return id;
}

bool HeadlessDisplay::reconcile(bool isolated)
{
    // An isolated screen stays whatever else is attached; otherwise a real screen replaces it.
    if (active == 0 || isolated || !monitorArrived())
        return false;
    return destroy();
}

bool HeadlessDisplay::destroy()
{
    if (active == 0)
        return true;
    kovra_virtual_display_destroy();
    if (!kovra_virtual_display_destroy_succeeded())
        return false;
    active = 0;
    permanent = false;
    return true;
}

void HeadlessDisplay::savePermanentSize(std::uint32_t width, std::uint32_t height, bool hiDPI)
{
    defaults_.setString("hostmode.permanentScreen.size",
        std::to_string(width) + "x" + std::to_string(height) + (hiDPI ? "@2x" : ""));
}

HeadlessDisplay::Size HeadlessDisplay::actualSize() const
{
    Size s;
    kovra_virtual_display_actual_pixels(&s.pixelW, &s.pixelH);
    kovra_virtual_display_actual_points(&s.pointW, &s.pointH);
    return s;
}

std::string HeadlessDisplay::permanentWhyNot(bool isolated, bool allowed)
{
    const auto displays = onlineDisplays();
    const bool battery = machine_.isLaptop && machine_.isLaptop();
    std::string monitor = "unreadable";
    if (displays)
        monitor = yesNo(anyShowable(*displays, true));
    return std::string("setting ") + (allowed ? "on" : "off") + ", isolated " + yesNo(isolated)
        + ", laptop (lid or battery) " + yesNo(battery) + ", lid " + (clamshellClosed() ? "closed" : "open")
        + ", real monitor " + monitor + ", own display "
        + (active != 0 ? std::to_string(active) + (permanent ? " (permanent)" : "") : std::string("none"));
}

std::string HeadlessDisplay::note() const
{
    return noteOverride ? *noteOverride : std::string(kovra_virtual_display_last_note());
}

} // namespace kovra
