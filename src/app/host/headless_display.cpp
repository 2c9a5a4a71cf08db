#include "app/host/headless_display.h"

#include "app/host/virtual_display_bridge.h"
#include "app/shell/diag_log.h"
#include "platform/displays.h"
#include "platform/machine_readings.h"
#include "platform/power.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <tuple>

namespace kovra {

namespace {

constexpr std::uint32_t kStandInPpi = 100;
constexpr std::uint32_t kTeleportVendor = 0x1AE5;
constexpr std::uint32_t kOwnVendor = 0xEEEE; // the bridge's and the cable's virtual displays

const char* yesNo(bool value)
{
    return value ? "yes" : "no";
}

std::string size(std::uint32_t w, std::uint32_t h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

} // namespace

bool showableDisplay(const OnlineDisplay& display, bool lidClosed, std::uint32_t substitute)
{
    if (display.id == 0 || display.systemStandIn || (display.builtIn && lidClosed))
        return false;
    return substitute == 0 || display.id != substitute;
}

HeadlessDisplay::Machine HeadlessDisplay::standardMachine(
    std::shared_ptr<platform::Power> power, const std::filesystem::path& sysRoot)
{
    Machine m;
    // The X displays, with the virtual ones this program made (its RandR monitors) read by vendor.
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
        const auto configuration = ViewerDisplay::configuration();
        std::vector<OnlineDisplay> list;
        const std::uint32_t ours = kovra_virtual_display_current();
        for (const std::uint32_t id : (*displays)->activeDisplays()) {
            OnlineDisplay d { id, false, false, ours != 0 && id == ours, false };
            if (configuration) {
                d.builtIn = configuration->builtIn(id);
                const std::uint32_t vendor = configuration->vendor(id);
                d.teleport = vendor == kTeleportVendor;
                d.kovraMade = d.kovraMade || (!d.builtIn && vendor == kOwnVendor);
            }
            d.systemStandIn = ViewerDisplay::isSystemStandIn(id);
            list.push_back(d);
        }
        // A simulated display is not among the X server's.
        if (ours && std::none_of(list.begin(), list.end(), [ours](const OnlineDisplay& d) {
                return d.id == ours;
            }))
            list.push_back({ ours, false, false, true, false });
        return list;
    };
    m.clamshellClosed = [] { return platform::machineReadings().lidClosed; };
    m.readings = [power] {
        const auto r = platform::machineReadings();
        return std::pair<bool, bool> { r.hasLid,
            r.batteryInstalled || (power && power->batteryState().hasBattery) };
    };
    // UPower may not run (a minimal session) or may not know the chassis: the kernel's word too.
    m.isLaptop = [sysRoot] { return platform::kernelSaysLaptop(sysRoot); };
    return m;
}

HeadlessDisplay::HeadlessDisplay(Machine machine, platform::Defaults defaults, Log log)
    : machine_(std::move(machine))
    , defaults_(std::move(defaults))
    , log_(log ? std::move(log) : [](const std::string&) {})
{
}

HeadlessDisplay::LaptopFacts HeadlessDisplay::laptopFacts() const
{
    LaptopFacts facts;
    if (machine_.readings)
        std::tie(facts.lid, facts.battery) = machine_.readings();
    facts.otherwise = machine_.isLaptop && machine_.isLaptop();
    return facts;
}

std::optional<bool> HeadlessDisplay::realScreen(Rule rule) const
{
    const auto displays = onlineDisplays();
    if (!displays)
        return std::nullopt;
    const bool lid = clamshellClosed();
    return std::any_of(displays->begin(), displays->end(), [&](const OnlineDisplay& d) {
        if (!showableDisplay(d, lid, active) || d.teleport)
            return false;
        return rule == Rule::permanentScreen || !d.kovraMade;
    });
}

bool HeadlessDisplay::monitorArrived()
{
    return realScreen(Rule::arrival).value_or(true);
}

bool HeadlessDisplay::hasActivePhysicalDisplay()
{
    const auto displays = onlineDisplays();
    if (!displays)
        return true;
    const bool lid = clamshellClosed();
    // The fit backend's question keeps its own set: any display but the placeholders and ours.
    return std::any_of(displays->begin(), displays->end(),
        [&](const OnlineDisplay& d) { return showableDisplay(d, lid, active); });
}

std::pair<std::uint32_t, std::uint32_t> HeadlessDisplay::ownSizePixels() const
{
    auto [w, h] = machine_.ownPoints ? machine_.ownPoints() : ViewerDisplay::hostOwnPoints(defaults_);
    w = std::max(w, 1280);
    h = std::max(h, 800);
    if (w > 3840 || h > 3840)
        return { 3840, 2160 };
    return { static_cast<std::uint32_t>(w * 2), static_cast<std::uint32_t>(h * 2) };
}

std::uint32_t HeadlessDisplay::ensure(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
    std::uint32_t refreshHz, bool force, bool hiDPI)
{
    if (active != 0)
        return active;
    if (!force && hasActivePhysicalDisplay())
        return 0;
    const auto own = ownSizePixels();
    const std::uint32_t w = width.value_or(own.first), h = height.value_or(own.second);
    isResizing = true;
    active = kovra_virtual_display_create(w, h, refreshHz, kStandInPpi, hiDPI);
    permanent = false;
    isResizing = false;
    if (!width || !height) {
        const auto panel = defaults_.string(ViewerDisplay::builtinPointsKey);
        const auto desktop = defaults_.string(ViewerDisplay::hostPointsKey);
        const std::string line = "hostmode: stand-in screen " + size(own.first, own.second)
            + " px at 2x (this computer's own size; built-in display " + panel.value_or("never recorded")
            + ", last real desktop " + desktop.value_or("never recorded") + ", laptop "
            + yesNo(ViewerDisplay::hostIsLaptop()) + ")";
        DiagLog::shared().ring(line);
        log_(line);
    }
    if (active == 0)
        log_("hostmode: stand-in screen " + size(w, h) + " could not be made — " + note());
    return active;
}

std::uint32_t HeadlessDisplay::ensurePermanent(bool isolated, bool allowed, std::uint32_t refreshHz)
{
    if (active != 0) {
        if (!permanent)
            return 0;
        if (allowed && !isolated)
            return active;
        destroy();
        return 0;
    }
    const auto real = realScreen(Rule::permanentScreen);
    if (!real || !allowed || laptopFacts().any() || isolated || *real)
        return 0;
    const bool wasResizing = isResizing;
    isResizing = true;
    const std::uint32_t id
        = kovra_virtual_display_create_permanent(3840, 2160, refreshHz, kStandInPpi, true, kPermanentCeiling);
    if (id != 0) {
        active = id;
        permanent = true;
        const auto saved = savedPermanentSize();
        if (saved && saved->w <= kPermanentCeiling && saved->h <= kPermanentCeiling
            && !(saved->w == 3840 && saved->h == 2160 && saved->hiDPI)) {
            const std::string created = kovra_virtual_display_last_note();
            if (kovra_virtual_display_resize(saved->w, saved->h, refreshHz, saved->hiDPI) == 0)
                noteOverride = created + " [the saved size " + size(saved->w, saved->h)
                    + " was not applied: " + kovra_virtual_display_last_note() + "]";
        }
    } else {
        kovra_virtual_display_destroy();
        active = 0;
        permanent = false;
    }
    isResizing = wasResizing;
    return id;
}

HeadlessDisplay::Reshape HeadlessDisplay::resizeOrCreate(
    std::uint32_t width, std::uint32_t height, std::uint32_t refreshHz, bool hiDPI)
{
    isResizing = true;
    noteOverride.reset();
    if (active == 0) {
        const auto [isolated, allowed]
            = permanentPolicy ? permanentPolicy() : std::pair<bool, bool> { false, false };
        ensurePermanent(isolated, allowed, refreshHz);
        isResizing = true;
        if (!permanent) {
            lastResizeRefusal.reset();
            active = kovra_virtual_display_create(width, height, refreshHz, kStandInPpi, hiDPI);
            isResizing = false;
            return { active, false };
        }
    } else if (!permanent) {
        if (const std::uint32_t id = kovra_virtual_display_resize(width, height, refreshHz, hiDPI)) {
            active = id;
            lastResizeRefusal.reset();
            isResizing = false;
            return { id, true };
        }
        lastResizeRefusal = note() + " [live display was " + std::to_string(active) + "]";
        active = kovra_virtual_display_create(width, height, refreshHz, kStandInPpi, hiDPI);
        isResizing = false;
        return { active, false };
    }
    // The permanent screen: left as it is, resized in place, or refused past its ceiling.
    const Size live = actualSize();
    const bool liveHiDPI = live.pointW != 0 && live.pointW * 2 == live.pixelW;
    std::uint32_t liveHz = 0;
    if (const auto configuration = ViewerDisplay::configuration())
        if (const auto mode = configuration->currentMode(active))
            liveHz = static_cast<std::uint32_t>(std::lround(mode->refreshRate));
    if (live.pixelW == width && live.pixelH == height && liveHiDPI == hiDPI
        && (liveHz == 0 || refreshHz == 0 || liveHz == refreshHz)) {
        lastResizeRefusal.reset();
        noteOverride = "the permanent screen " + std::to_string(active) + " is already " + size(width, height)
            + " at " + (hiDPI ? "2x" : "1x") + "; nothing was changed";
        isResizing = false;
        return { active, true };
    }
    if (width <= kPermanentCeiling && height <= kPermanentCeiling) {
        if (const std::uint32_t id = kovra_virtual_display_resize(width, height, refreshHz, hiDPI)) {
            active = id;
            lastResizeRefusal.reset();
            isResizing = false;
            return { id, true };
        }
        lastResizeRefusal = note() + " [the permanent screen " + std::to_string(active) + " keeps its size]";
        isResizing = false;
        return { 0, false };
    }
    const std::string refusal = size(width, height) + " is past the permanent screen's "
        + std::to_string(kPermanentCeiling) + "-pixel ceiling; it keeps its size";
    lastResizeRefusal = refusal;
    noteOverride = refusal;
    isResizing = false;
    return { 0, false };
}

ViewerDisplay::HomeRestore HeadlessDisplay::restoreHome(std::uint32_t refreshHz)
{
    if (active == 0 || !permanent)
        return ViewerDisplay::HomeRestore::unchanged;
    const SavedSize home = savedPermanentSize().value_or(SavedSize { 3840, 2160, true });
    const Size live = actualSize();
    const bool liveHiDPI = live.pointW != 0 && live.pointW * 2 == live.pixelW;
    if (live.pixelW == home.w && live.pixelH == home.h && liveHiDPI == home.hiDPI)
        return ViewerDisplay::HomeRestore::unchanged;
    if (home.w > kPermanentCeiling || home.h > kPermanentCeiling)
        return ViewerDisplay::HomeRestore::unchanged;
    const bool was = isResizing;
    isResizing = true;
    noteOverride.reset();
    const std::uint32_t id = kovra_virtual_display_resize(home.w, home.h, refreshHz, home.hiDPI);
    isResizing = was;
    return id != 0 ? ViewerDisplay::HomeRestore::changed : ViewerDisplay::HomeRestore::failed;
}

bool HeadlessDisplay::reconcile(bool isolated)
{
    // A private session keeps its screen whatever else is attached; otherwise a real screen (or
    // a list that cannot be read) replaces it.
    if (active == 0 || isolated)
        return false;
    if (realScreen(Rule::arrival) == std::optional<bool>(false))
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

std::optional<HeadlessDisplay::SavedSize> HeadlessDisplay::parseSavedSize(
    const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    QString value = QString::fromStdString(*text);
    // Sizes written by earlier builds read "<w>x<h>@2x".
    if (value.endsWith(QLatin1String("@2x")) && value.count(QLatin1Char('x')) == 2)
        value = value.left(value.size() - 3) + QStringLiteral("x2");
    const QStringList pieces = value.split(QLatin1Char('x'), Qt::SkipEmptyParts);
    if (pieces.size() != 3)
        return std::nullopt;
    std::uint32_t numbers[3] = {};
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        numbers[i] = pieces[i].toUInt(&ok, 10);
        if (!ok)
            return std::nullopt;
    }
    if (numbers[0] < 640 || numbers[0] > 7680 || numbers[1] < 400 || numbers[1] > 7680)
        return std::nullopt;
    return SavedSize { numbers[0], numbers[1], numbers[2] == 2 };
}

std::optional<HeadlessDisplay::SavedSize> HeadlessDisplay::savedPermanentSize() const
{
    return parseSavedSize(defaults_.string(permanentSizeKey));
}

void HeadlessDisplay::savePermanentSize(std::uint32_t width, std::uint32_t height, bool hiDPI)
{
    defaults_.setString(permanentSizeKey, size(width, height) + (hiDPI ? "x2" : "x1"));
}

ViewerDisplay::Provider HeadlessDisplay::provider()
{
    ViewerDisplay::Provider p;
    p.create = [this](std::uint32_t w, std::uint32_t h, std::uint32_t hz, bool hiDPI, const std::string&) {
        return resizeOrCreate(w, h, hz, hiDPI).id;
    };
    p.destroy = [this] {
        if (!permanent)
            destroy();
    };
    p.current = [this] { return active; };
    p.note = [this] { return note(); };
    p.hasRealScreen = [this] { return hasActivePhysicalDisplay(); };
    p.permanent = [this] { return permanent; };
    p.rememberHome = [this](std::uint32_t w, std::uint32_t h, std::uint32_t, bool hiDPI) {
        if (permanent && w <= kPermanentCeiling && h <= kPermanentCeiling)
            savePermanentSize(w, h, hiDPI);
    };
    p.restoreHome = [this] { return restoreHome(60); };
    return p;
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
    const LaptopFacts laptop = laptopFacts();
    const auto real = realScreen(Rule::permanentScreen);
    const std::string monitor = !real ? "NOT MEASURED (display list unreadable)" : (*real ? "YES" : "no");
    return std::string("setting ") + (allowed ? "on" : "OFF") + ", private session "
        + (isolated ? "ON" : "off") + ", laptop " + (laptop.any() ? "YES" : "no") + " (lid "
        + yesNo(laptop.lid) + ", battery installed " + yesNo(laptop.battery)
        + (laptop.otherwise ? ", laptop battery or chassis" : "") + "), real monitor " + monitor
        + ", a display of ours already up " + yesNo(active != 0);
}

std::string HeadlessDisplay::note() const
{
    return noteOverride ? *noteOverride : std::string(kovra_virtual_display_last_note());
}

} // namespace kovra
