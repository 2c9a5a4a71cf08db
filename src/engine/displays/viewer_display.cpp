#include "engine/displays/viewer_display.h"

#include "engine/streamer/screen_streamer.h"
#include "platform/defaults.h"
#include "platform/power.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace kovra {

namespace {

constexpr int pointCap = 3840;

int64_t rounded(double x)
{
    return static_cast<int64_t>(std::llround(x));
}

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string pair(int64_t w, int64_t h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

std::string zoomNote(int64_t pixelW, int64_t pixelH, int64_t planW, int64_t planH, double z)
{
    if (z <= 1)
        return {};
    const int64_t e = rounded(double(pixelW) * z);
    const int64_t f = rounded(double(pixelH) * z);
    if (e > ViewerDisplay::maxPixel || f > ViewerDisplay::maxPixel)
        return "; zoom " + fixed(z, 1) + "x headroom asked for " + pair(e, f) + " but the "
            + std::to_string(ViewerDisplay::maxPixel) + "px ceiling capped it at " + pair(planW, planH)
            + ", so a pinch past here still upscales";
    return "; sized for zoom " + fixed(z, 1) + "x rather than the " + pair(pixelW, pixelH)
        + " panel, so a pinch has real pixels behind it";
}

// The adopted display: one process-wide record. Its users are the display chain's operations,
// which run one at a time; the lock only keeps readers on other threads (diagnostics, the
// coherence side) from seeing half an update. Provider closures are called outside it.
struct Adopted {
    std::mutex lock;
    std::optional<ViewerDisplay::Provider> provider;
    uint32_t activeID = 0;
    std::optional<ViewerDisplay::Plan> activePlan;
    std::string lastNote;
    std::shared_ptr<platform::DisplayConfiguration> configuration;
};

Adopted& adopted()
{
    static Adopted state;
    return state;
}

} // namespace

// ---- planning ----

double ViewerDisplay::zoomStep(std::optional<double> zoom)
{
    if (!zoom || !std::isfinite(*zoom) || *zoom <= 1)
        return 1.0;
    const double a = std::min(*zoom, maxZoom) - 0.0001;
    for (double step : zoomSteps) {
        if (step >= a)
            return step;
    }
    return maxZoom;
}

std::optional<ViewerDisplay::Points> ViewerDisplay::hiDPIRaise(int pointW, int pointH)
{
    if (pointW <= 0 || pointH <= 0)
        return std::nullopt;
    if (pointW >= hiDPIMinPointW && pointH >= hiDPIMinPointH)
        return std::nullopt;
    const double f = std::max(double(hiDPIMinPointW) / pointW, double(hiDPIMinPointH) / pointH);
    const double w = std::ceil(f * pointW);
    const double h = std::ceil(f * pointH);
    if (w > pointCap || h > pointCap)
        return std::nullopt;
    return Points { std::max(int(w), hiDPIMinPointW), std::max(int(h), hiDPIMinPointH) };
}

std::optional<ViewerDisplay::Plan> ViewerDisplay::plan(int64_t pixelW, int64_t pixelH, double scale,
    std::optional<int64_t> hz, std::optional<double> zoom, std::optional<Points> pointFloor)
{
    const Points floor = pointFloor.value_or(Points { 640, 400 });
    if (pixelW < 320 || pixelW > 15360 || pixelH < 320 || pixelH > 15360 || !std::isfinite(scale))
        return std::nullopt;
    const double z = zoomStep(zoom);
    const int64_t W = std::min<int64_t>(rounded(double(pixelW) * z), maxPixel);
    const int64_t H = std::min<int64_t>(rounded(double(pixelH) * z), maxPixel);
    const int rate = hz ? int(std::clamp<int64_t>(*hz, 24, 120)) : 60;
    const std::string scaleText = fixed(scale, 1) + "x";
    if (scale < 2.0) {
        return Plan { int(W), int(H), false, rate, z,
            "client scale " + scaleText
                + " is below 2x, so a point grid equal to the pixel grid is what it can actually show"
                + zoomNote(pixelW, pixelH, W, H, z) };
    }
    const int64_t W2 = W - (W % 2);
    const int64_t H2 = H - (H % 2);
    const int pw = int(W2 / 2);
    const int ph = int(H2 / 2);
    if (pw < floor.first || ph < floor.second) {
        return Plan { int(W2), int(H2), false, rate, z,
            "2x would leave a " + pair(pw, ph) + "-point desktop, under the "
                + pair(floor.first, floor.second) + " floor this display needs, so 1x instead"
                + zoomNote(pixelW, pixelH, W2, H2, z) };
    }
    const auto raise = hiDPIRaise(pw, ph);
    if (!raise) {
        return Plan { int(W2), int(H2), true, rate, z,
            "client scale " + scaleText + " is HiDPI, so " + pair(W2, H2) + " pixels backed as "
                + pair(pw, ph) + " points at 2x" + zoomNote(pixelW, pixelH, W2, H2, z) };
    }
    const auto [rw, rh] = *raise;
    return Plan { 2 * rw, 2 * rh, true, rate, z,
        "client scale " + scaleText + " is HiDPI, but " + pair(pw, ph) + " points is under the "
            + pair(hiDPIMinPointW, hiDPIMinPointH)
            + " a virtual display needs before it is backed at 2x (a smaller one comes back at 1x, half the pixels), "
              "so raised to "
            + pair(2 * rw, 2 * rh) + " pixels as " + pair(rw, rh)
            + " points at 2x, same shape; the viewer shrinks it " + fixed(double(2 * rw) / double(W2), 2)
            + "x instead of blowing up a 1x picture" + zoomNote(pixelW, pixelH, W2, H2, z) };
}

std::optional<ViewerDisplay::Plan> ViewerDisplay::extendPlan(
    int64_t pixelW, int64_t pixelH, double scale, std::optional<int64_t> hz)
{
    return plan(pixelW, pixelH, scale, hz, std::nullopt, extendPointFloor);
}

ViewerDisplay::Plan ViewerDisplay::hostSized(const Plan& plan, Points hostPoints, bool floorAtHost)
{
    const auto [hw, hh] = hostPoints;
    if (plan.pixelW < 1 || plan.pixelH < 1 || hw < 640 || hh < 400)
        return plan;
    const double area = double(hw) * hh;
    const double pointArea = double(plan.pixelW) * plan.pixelH * 0.25;
    const bool nearHost = pointArea >= area * nearHostShare && pointArea <= area / nearHostShare;
    const bool coversHost = plan.pixelW * 0.5 >= hw && plan.pixelH * 0.5 >= hh;
    if (plan.hiDPI && nearHost && (!floorAtHost || coversHost))
        return plan;
    const double aspect = double(plan.pixelW) / plan.pixelH;
    double h = std::sqrt(area / aspect);
    double w = aspect * h;
    const double share = macWindowShare * 0.5;
    if (h < plan.pixelH * share || w < plan.pixelW * share) {
        const double f = std::max(plan.pixelW * share / w, plan.pixelH * share / h);
        w *= f;
        h *= f;
    }
    if (floorAtHost) {
        const double f = std::max({ 1.0, hw * laptopFloorSlack / w, hh * laptopFloorSlack / h });
        w *= f;
        h *= f;
    }
    if (w > pointCap || h > pointCap) {
        const double f = std::min(pointCap / w, pointCap / h);
        w *= f;
        h *= f;
    }
    int W = int(rounded(w));
    int H = int(rounded(h));
    if (const auto raise = hiDPIRaise(W, H)) {
        W = raise->first;
        H = raise->second;
    }
    Plan sized = plan;
    sized.pixelW = 2 * W;
    sized.pixelH = 2 * H;
    sized.hiDPI = true;
    sized.reason = "a computer viewer: the window asked for " + pair(plan.pixelW, plan.pixelH)
        + " pixels, so its shape is kept, but this computer keeps its own desktop size (" + pair(hw, hh)
        + " points), so " + pair(2 * W, 2 * H) + " pixels as " + pair(W, H)
        + " points at 2x; the viewer scales the picture to its window";
    return sized;
}

// ---- the adopted display ----

ViewerDisplay::Provider ViewerDisplay::providerOver(std::shared_ptr<platform::VirtualDisplays> facility)
{
    struct Live {
        std::mutex lock;
        uint32_t id = 0;
        std::string note;
    };
    auto live = std::make_shared<Live>();
    Provider p;
    p.create = [facility, live](
                   uint32_t w, uint32_t h, uint32_t hz, bool hiDPI, const std::string& name) -> uint32_t {
        std::lock_guard guard(live->lock);
        if (live->id != 0) {
            facility->destroy(live->id);
            live->id = 0;
        }
        const auto id = facility->create(platform::VirtualDisplayShape {
            int(w), int(h), hiDPI, int(hz), name.empty() ? "Kovra Screen" : name });
        if (!id) {
            live->note = "could not make a " + pair(w, h) + " display";
            return 0;
        }
        live->id = *id;
        live->note = "made " + pair(w, h) + (hiDPI ? " at 2x" : "") + " as display " + std::to_string(*id);
        return *id;
    };
    p.destroy = [facility, live] {
        std::lock_guard guard(live->lock);
        if (live->id != 0)
            facility->destroy(live->id);
        live->id = 0;
    };
    p.current = [facility, live]() -> uint32_t {
        std::lock_guard guard(live->lock);
        return live->id != 0 && facility->current() == live->id ? live->id : 0;
    };
    p.note = [live] {
        std::lock_guard guard(live->lock);
        return live->note;
    };
    p.hasRealScreen = [facility] { return facility->hasRealScreen(); };
    p.permanent = [facility] { return facility->permanent(); };
    return p;
}

void ViewerDisplay::setProvider(std::optional<Provider> provider)
{
    auto& a = adopted();
    std::lock_guard guard(a.lock);
    a.provider = std::move(provider);
}

std::optional<ViewerDisplay::Provider> ViewerDisplay::provider()
{
    auto& a = adopted();
    std::lock_guard guard(a.lock);
    return a.provider;
}

uint32_t ViewerDisplay::activeID()
{
    auto& a = adopted();
    std::lock_guard guard(a.lock);
    return a.activeID;
}

std::optional<ViewerDisplay::Plan> ViewerDisplay::activePlan()
{
    auto& a = adopted();
    std::lock_guard guard(a.lock);
    return a.activePlan;
}

std::string ViewerDisplay::lastNote()
{
    auto& a = adopted();
    std::lock_guard guard(a.lock);
    return a.lastNote;
}

bool ViewerDisplay::isPermanent()
{
    const auto p = provider();
    return p && p->permanent && p->permanent();
}

uint32_t ViewerDisplay::adopt(const Plan& plan, const std::string& name)
{
    const auto p = provider();
    if (!p || !p->create || plan.pixelW < 0 || plan.pixelH < 0 || plan.hz < 0)
        return 0;
    const uint32_t id
        = p->create(uint32_t(plan.pixelW), uint32_t(plan.pixelH), uint32_t(plan.hz), plan.hiDPI, name);
    if (id == 0)
        return 0;
    const std::string note = p->note ? p->note() : std::string();
    auto& a = adopted();
    std::lock_guard guard(a.lock);
    a.activePlan = plan;
    a.activeID = id;
    a.lastNote = note;
    return id;
}

bool ViewerDisplay::alreadySatisfies(const Plan& plan)
{
    uint32_t id = 0;
    std::optional<Plan> held;
    std::optional<Provider> p;
    {
        auto& a = adopted();
        std::lock_guard guard(a.lock);
        id = a.activeID;
        held = a.activePlan;
        p = a.provider;
    }
    return id != 0 && held && *held == plan && p && p->current && p->current() == id;
}

void ViewerDisplay::captureHooks(ScreenStreamerHooks& hooks)
{
    if (!hooks.viewerDisplayActiveId)
        hooks.viewerDisplayActiveId = ViewerDisplay::activeID;
    if (!hooks.viewerDisplayCurrent)
        hooks.viewerDisplayCurrent = []() -> std::optional<uint32_t> {
            const auto live = ViewerDisplay::provider();
            if (!live || !live->current)
                return std::nullopt;
            return live->current();
        };
    if (!hooks.rebuildIfGone)
        hooks.rebuildIfGone = ViewerDisplay::rebuildIfGone;
}

uint32_t ViewerDisplay::rebuildIfGone(uint32_t id)
{
    const auto held = activePlan();
    if (id == 0 || id != activeID() || !held)
        return 0;
    const auto online = configuration()->onlineDisplays();
    if (online && std::find(online->begin(), online->end(), id) != online->end())
        return 0;
    return adopt(*held);
}

ViewerDisplay::ReleaseAction ViewerDisplay::releaseAction(uint32_t activeID, bool permanent)
{
    if (activeID == 0)
        return ReleaseAction::nothing;
    return permanent ? ReleaseAction::keep : ReleaseAction::destroy;
}

void ViewerDisplay::release()
{
    const uint32_t id = activeID();
    const auto p = provider();
    const bool permanent = p && p->permanent && p->permanent();
    const auto action = releaseAction(id, permanent);
    if (action == ReleaseAction::nothing)
        return;
    if (action == ReleaseAction::destroy && p && p->destroy)
        p->destroy();
    auto& a = adopted();
    std::lock_guard guard(a.lock);
    a.activeID = 0;
    a.activePlan.reset();
}

const std::set<uint32_t>& ViewerDisplay::kovraVendorIDs()
{
    static const std::set<uint32_t> ids { 0xEEEE, 0x1AE5 };
    return ids;
}

bool ViewerDisplay::isKovraDisplay(uint32_t id)
{
    if (id != 0 && id == activeID())
        return true;
    auto config = configuration();
    if (config->builtIn(id))
        return false;
    return kovraVendorIDs().count(config->vendor(id)) > 0;
}

void ViewerDisplay::useConfiguration(std::shared_ptr<platform::DisplayConfiguration> configuration)
{
    auto& a = adopted();
    std::lock_guard guard(a.lock);
    a.configuration = std::move(configuration);
}

std::shared_ptr<platform::DisplayConfiguration> ViewerDisplay::configuration()
{
    auto& a = adopted();
    std::lock_guard guard(a.lock);
    if (!a.configuration)
        a.configuration = platform::makeDisplayConfiguration();
    return a.configuration;
}

// ---- own desktop size ----

std::optional<ViewerDisplay::Points> ViewerDisplay::parsePoints(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    std::vector<long long> numbers;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t cut = std::min(rest.find('x'), rest.size());
        std::string_view piece = rest.substr(0, cut);
        rest.remove_prefix(std::min(cut + 1, rest.size()));
        if (piece.empty())
            continue;
        // An optional sign and digits, nothing else; other pieces are dropped.
        const bool negative = piece.front() == '-';
        if (piece.front() == '-' || piece.front() == '+')
            piece.remove_prefix(1);
        long long value = 0;
        if (piece.empty() || piece.front() < '0' || piece.front() > '9')
            continue;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (error != std::errc() || end != piece.data() + piece.size())
            continue;
        numbers.push_back(negative ? -value : value);
    }
    if (numbers.size() != 2 || numbers[0] < 640 || numbers[1] < 400 || numbers[0] > 100'000
        || numbers[1] > 100'000)
        return std::nullopt;
    return Points { int(numbers[0]), int(numbers[1]) };
}

ViewerDisplay::Own ViewerDisplay::ownPoints(std::optional<Points> live, bool liveIsKovra, bool liveIsStandIn,
    bool laptop, const std::optional<std::string>& builtin, const std::optional<std::string>& remembered)
{
    if (live && live->first >= 640 && live->second >= 400 && !liveIsKovra && !liveIsStandIn)
        return { *live, true };
    if (laptop) {
        if (const auto panel = parsePoints(builtin))
            return { *panel, false };
    }
    if (const auto own = parsePoints(remembered))
        return { *own, false };
    return { fallbackHostPoints, false };
}

bool ViewerDisplay::isSystemStandIn(uint32_t id)
{
    // The four-character code "unkn": no EDID on Linux carries it, so only a sim reports one.
    return id != 0 && configuration()->vendor(id) == 0x756E6B6Eu;
}

ViewerDisplay::Points ViewerDisplay::hostOwnPoints(const platform::Defaults& defaults)
{
    auto config = configuration();
    const bool adoptedNone = activeID() == 0;
    const auto text = [](const platform::ScreenMode& m) { return pair(m.width, m.height); };
    const auto online = adoptedNone ? config->onlineDisplays() : std::nullopt;
    if (online) {
        for (uint32_t d : *online) {
            if (!config->builtIn(d))
                continue;
            const auto mode = config->currentMode(d);
            if (config->mirrorOf(d) == 0 && mode && mode->width >= 640 && mode->height >= 400)
                defaults.setString(builtinPointsKey, text(*mode));
            break;
        }
    }
    const uint32_t main = config->mainDisplay();
    std::optional<Points> live;
    if (adoptedNone && main != 0 && config->mirrorOf(main) == 0) {
        if (const auto mode = config->currentMode(main))
            live = Points { mode->width, mode->height };
    }
    bool liveIsKovra = false;
    bool liveIsStandIn = false;
    if (main != 0) {
        liveIsKovra
            = main == activeID() || (!config->builtIn(main) && kovraVendorIDs().count(config->vendor(main)));
        liveIsStandIn = isSystemStandIn(main);
    }
    const auto own = ownPoints(live, liveIsKovra, liveIsStandIn, hostIsLaptop(),
        defaults.string(builtinPointsKey), defaults.string(hostPointsKey));
    if (own.remember) {
        const std::string value = pair(own.points.first, own.points.second);
        if (defaults.string(hostPointsKey) != value)
            defaults.setString(hostPointsKey, value);
    }
    return own.points;
}

bool ViewerDisplay::hostIsLaptop()
{
    static const bool laptop = [] {
        if (platform::readBatteryState("/sys/class/power_supply").hasBattery)
            return true;
        auto config = configuration();
        const auto online = config->onlineDisplays();
        if (!online)
            return false;
        return std::any_of(online->begin(), online->end(), [&](uint32_t d) { return config->builtIn(d); });
    }();
    return laptop;
}

} // namespace kovra
