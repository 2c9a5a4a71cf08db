#include "cable/cable_virtual_display.h"

#include "platform/display_configuration.h"
#include "platform/x11/x11_virtual_displays.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

extern "C" int kovra_cable_vd_available()
{
    return kovra::cable::CableVirtualDisplay::available({}) ? 1 : 0;
}

namespace kovra::cable {

namespace {

// Displays made by this process's cable virtual displays: they carry the cable's vendor and
// product numbers in the listing (a RandR monitor has no identity of its own).
std::mutex madeLock;
std::set<uint32_t> madeHere;

std::string hexText(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

std::shared_ptr<platform::Displays> openDesktop(const std::string& displayName)
{
    try {
        return platform::makeDisplays(platform::DisplaysBackend::x11, displayName);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::vector<uint32_t> firstSixteen(std::vector<uint32_t> ids)
{
    if (ids.size() > 16)
        ids.resize(16);
    return ids;
}

} // namespace

std::string CableVirtualDisplay::Report::text() const
{
    char hz[32];
    std::snprintf(hz, sizeof hz, "%.2f", refreshHz);
    return "display " + std::to_string(displayID) + ": " + std::to_string(pixelsWide) + "x"
        + std::to_string(pixelsHigh) + " px, " + std::to_string(pointsWide) + "x" + std::to_string(pointsHigh)
        + " pt, " + hz + " Hz";
}

CableVirtualDisplay::Descriptor CableVirtualDisplay::Descriptor::of(
    int pixelsWide, int pixelsHigh, bool hiDPI)
{
    Descriptor d;
    d.modeWide = hiDPI ? pixelsWide / 2 : pixelsWide;
    d.modeHigh = hiDPI ? pixelsHigh / 2 : pixelsHigh;
    d.cap = uint32_t(std::max(pixelsWide, pixelsHigh));
    const double ppi = hiDPI ? 254 : 110;
    d.widthMm = pixelsWide * 25.4 / ppi;
    d.heightMm = pixelsHigh * 25.4 / ppi;
    return d;
}

CableVirtualDisplay::CableVirtualDisplay(std::string displayName)
    : displayName_(std::move(displayName))
{
}

CableVirtualDisplay::~CableVirtualDisplay()
{
    destroy();
}

bool CableVirtualDisplay::available(const std::string& displayName)
{
    return platform::X11VirtualDisplays::open(displayName) != nullptr;
}

std::optional<CableVirtualDisplay::Report> CableVirtualDisplay::create(
    int pixelsWide, int pixelsHigh, double refreshHz, bool hiDPI, const std::string& name)
{
    if (!screens_) {
        screens_ = platform::X11VirtualDisplays::open(displayName_);
        desktop_ = screens_ ? openDesktop(displayName_) : nullptr;
    }
    if (!screens_ || !desktop_) {
        screens_.reset();
        lastRefusal_ = "the private virtual display classes are not in this OS";
        return std::nullopt;
    }
    const Descriptor descriptor = Descriptor::of(pixelsWide, pixelsHigh, hiDPI);
    const platform::VirtualDisplayShape shape { pixelsWide, pixelsHigh, hiDPI,
        int(std::lround(refreshHz > 0 ? refreshHz : 60)), name };
    const auto made = pixelsWide > 0 && pixelsHigh > 0 ? screens_->create(shape) : std::nullopt;
    if (!made || *made == 0) {
        const char* session = std::getenv("XDG_SESSION_ID");
        lastRefusal_ = "CGVirtualDisplay(descriptor:) returned nil (cap " + std::to_string(descriptor.cap)
            + ", main display " + std::to_string(desktop_->mainDisplayId()) + ", session "
            + (session && *session ? "present" : "none") + ")";
        return std::nullopt;
    }
    destroy(); // the earlier display goes once the new one is up
    displayID_ = *made;
    askedHz_ = refreshHz;
    {
        std::lock_guard guard(madeLock);
        madeHere.insert(displayID_);
    }
    if (auto report = settle(12))
        return report;
    std::string list;
    for (uint32_t id : firstSixteen(desktop_->activeDisplays()))
        list += (list.empty() ? "" : ", ") + std::to_string(id);
    lastRefusal_ = "created (id " + std::to_string(displayID_)
        + ") but it reported no mode within 12 s; online displays [" + list + "], main "
        + std::to_string(desktop_->mainDisplayId());
    return std::nullopt;
}

std::optional<CableVirtualDisplay::Report> CableVirtualDisplay::settle(double timeout)
{
    if (displayID_ == 0 || !desktop_)
        return std::nullopt;
    std::optional<Report> latest;
    const auto deadline
        = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, timeout));
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto mode = desktop_->currentMode(displayID_)) {
            // A monitor with no output of its own has no timing: it runs at the rate it was made for.
            latest
                = Report { displayID_, int(mode->pixelWidth), int(mode->pixelHeight), int(mode->pointWidth),
                      int(mode->pointHeight), mode->refreshRate > 0 ? mode->refreshRate : askedHz_ };
            const auto active = desktop_->activeDisplays();
            if (latest->pixelsWide >= 1
                && std::find(active.begin(), active.end(), displayID_) != active.end())
                return latest;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return latest;
}

void CableVirtualDisplay::destroy()
{
    if (displayID_ && screens_)
        screens_->destroy(displayID_);
    {
        std::lock_guard guard(madeLock);
        madeHere.erase(displayID_);
    }
    displayID_ = 0;
}

std::string CableVirtualDisplay::rateText(double hz)
{
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, hz);
    std::string out = error == std::errc() ? std::string(text, end) : std::to_string(hz);
    if (out.find_first_of(".eEn") == std::string::npos)
        out += ".0";
    return out;
}

std::string CableVirtualDisplay::onlineDisplays(const std::string& displayName)
{
    const auto desktop = openDesktop(displayName);
    if (!desktop)
        return {};
    std::shared_ptr<platform::DisplayConfiguration> configuration;
    try {
        configuration
            = platform::makeDisplayConfiguration(platform::DisplayConfigurationBackend::x11, displayName);
    } catch (const std::exception&) {
    }
    const uint32_t main = desktop->mainDisplayId();
    std::string out;
    for (uint32_t id : firstSixteen(desktop->activeDisplays())) {
        const auto mode = desktop->currentMode(id);
        bool ours = false;
        {
            std::lock_guard guard(madeLock);
            ours = madeHere.contains(id);
        }
        const uint32_t vendor = ours ? vendorID : configuration ? configuration->vendor(id) : 0;
        const uint32_t model = ours ? productID : 0;
        auto side = [&](auto value) { return mode ? std::to_string(int64_t(value)) : std::string("-1"); };
        out += std::string(out.empty() ? "" : " ") + "[" + std::to_string(id) + ": "
            + side(mode ? mode->pixelWidth : 0) + "x" + side(mode ? mode->pixelHeight : 0) + " px "
            + side(mode ? mode->pointWidth : 0) + "x" + side(mode ? mode->pointHeight : 0) + " pt "
            + rateText(mode ? mode->refreshRate : -1.0) + " Hz vendor " + hexText(vendor) + " model "
            + hexText(model) + " active 1 main " + (id == main ? "1" : "0") + "]";
    }
    return out;
}

} // namespace kovra::cable
