#include "cable/cable_virtual_display.h"

#include "platform/atomic_file.h"
#include "platform/display_configuration.h"
#include "platform/paths.h"
#include "platform/x11/x11_virtual_displays.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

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

// The X display a name stands for: empty means $DISPLAY, written down as it was then.
std::string resolvedDisplay(const std::string& displayName)
{
    if (!displayName.empty())
        return displayName;
    const char* env = std::getenv("DISPLAY");
    return env ? env : "";
}

// Whether the run `pid` is gone (a pid that cannot be signalled for lack of rights is alive).
bool runGone(long pid)
{
    return pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH);
}

// One set of monitors per X display for every cable display of this process, so that one taken
// down while another comes up narrows the screen only as far as the other's room.
std::shared_ptr<platform::X11VirtualDisplays> sharedScreens(const std::string& displayName)
{
    static std::mutex lock;
    static std::map<std::string, std::weak_ptr<platform::X11VirtualDisplays>> open;
    std::lock_guard guard(lock);
    auto& slot = open[resolvedDisplay(displayName)];
    auto screens = slot.lock();
    if (!screens) {
        screens = platform::X11VirtualDisplays::open(displayName);
        slot = screens;
    }
    return screens;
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
        screens_ = sharedScreens(displayName_);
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
        lastRefusal_ = "no virtual screen was made (cap " + std::to_string(descriptor.cap)
            + ", main display " + std::to_string(desktop_->mainDisplayId()) + ", session "
            + (session && *session ? "present" : "none") + ")";
        return std::nullopt;
    }
    destroy(); // the earlier display goes once the new one is up
    displayID_ = *made;
    askedHz_ = refreshHz;
    note();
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
    dropNote();
    {
        std::lock_guard guard(madeLock);
        madeHere.erase(displayID_);
    }
    displayID_ = 0;
}

std::filesystem::path CableVirtualDisplay::defaultRecordsFolder()
{
    return platform::Paths::sharedConfig() / "cable-screens";
}

void CableVirtualDisplay::note()
{
    dropNote();
    const auto base = screens_ ? screens_->baseFramebuffer() : std::nullopt;
    const std::string monitor = screens_ ? screens_->nameOf(displayID_) : std::string();
    if (records_.empty() || !base || monitor.empty())
        return;
    const nlohmann::json doc { { "display", resolvedDisplay(displayName_) }, { "monitor", monitor },
        { "baseWidth", base->width }, { "baseHeight", base->height }, { "pid", long(::getpid()) } };
    const auto file = records_ / (std::to_string(::getpid()) + "-" + std::to_string(displayID_) + ".json");
    if (platform::writeFileAtomically(file, doc.dump()))
        noted_ = file;
}

void CableVirtualDisplay::dropNote()
{
    if (noted_.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove(noted_, ignored);
    noted_.clear();
}

std::vector<std::string> CableVirtualDisplay::healLeftovers(const std::filesystem::path& folder)
{
    std::vector<std::string> lines;
    std::error_code error;
    std::vector<std::filesystem::path> notes;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == ".json" && entry.is_regular_file(error))
            notes.push_back(entry.path());
    std::sort(notes.begin(), notes.end());
    for (const auto& file : notes) {
        std::ifstream in(file);
        const auto doc = nlohmann::json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
        const bool readable = doc.is_object() && doc.value("display", nlohmann::json()).is_string()
            && doc.value("monitor", nlohmann::json()).is_string()
            && doc.value("baseWidth", nlohmann::json()).is_number_integer()
            && doc.value("baseHeight", nlohmann::json()).is_number_integer()
            && doc.value("pid", nlohmann::json()).is_number_integer();
        if (!readable) {
            lines.push_back("cable: dropped an unreadable screen note " + file.filename().string());
            std::filesystem::remove(file, error);
            continue;
        }
        const long pid = doc["pid"].get<long>();
        if (pid == long(::getpid()) || !runGone(pid))
            continue; // a display of a run still up
        const std::string display = doc["display"], monitor = doc["monitor"];
        const platform::RandrScreenPlan::Size base { doc["baseWidth"].get<int>(),
            doc["baseHeight"].get<int>() };
        const auto removed = platform::X11VirtualDisplays::removeLeftover(display, monitor, base);
        const std::string which
            = "the screen \"" + monitor + "\" a run that ended (pid " + std::to_string(pid) + ")";
        if (!removed) {
            // The server may come back (another session's display): the note waits for it.
            lines.push_back("cable: cannot reach " + display + " to take off " + which
                + " left; trying again at the next launch");
            continue;
        }
        lines.push_back(*removed
                ? "cable: removed " + which + " left on " + display
                : "cable: " + which + " left is no longer on " + display + "; its note is dropped");
        std::filesystem::remove(file, error);
    }
    return lines;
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
