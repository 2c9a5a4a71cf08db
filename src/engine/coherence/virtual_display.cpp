#include "engine/coherence/virtual_display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace kovra::coherence {

namespace {

struct Lease {
    uint32_t displayID = 0;
    std::chrono::steady_clock::time_point takenAt;
};

std::mutex& poolLock()
{
    static std::mutex lock;
    return lock;
}

std::map<uint32_t, Lease>& taken()
{
    static std::map<uint32_t, Lease> leases;
    return leases;
}

// Displays made here and not ended yet: what counts as active when orphans are reclaimed.
std::mutex liveLock;
std::set<uint32_t> liveDisplays;

std::mutex noteLock;
std::string lastNote = "no teleport display has been created in this process";
std::string reapNote;

std::string hex(uint32_t serial)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", serial);
    return text;
}

void setLastNote(const std::string& note)
{
    std::lock_guard guard(noteLock);
    lastNote = note;
}

} // namespace

const std::vector<uint32_t>& KovraDisplayIdentity::serials()
{
    static const std::vector<uint32_t> all { 0x51AE0001, 0x51AE0002, 0x51AE0003, 0x51AE0004, 0x51AE0005,
        0x51AE0006 };
    return all;
}

std::filesystem::path KovraDisplayIdentity::profilesDirectory()
{
    return "/usr/share/color/icc/displays";
}

bool KovraDisplayIdentity::unstableIdentity()
{
    static const bool on = [] {
        const char* v = std::getenv("KOVRA_VD_UNSTABLE_IDENTITY");
        return v && std::string(v) == "1";
    }();
    return on;
}

std::optional<uint32_t> KovraDisplayIdentity::acquire()
{
    if (unstableIdentity()) {
        static std::mt19937 random(std::random_device {}());
        return std::uniform_int_distribution<uint32_t>(1, 0x7FFFFFFF)(random);
    }
    std::lock_guard guard(poolLock());
    for (uint32_t serial : serials()) {
        if (!taken().contains(serial)) {
            taken()[serial] = { 0, std::chrono::steady_clock::now() };
            return serial;
        }
    }
    return std::nullopt;
}

void KovraDisplayIdentity::release(uint32_t serial)
{
    if (unstableIdentity())
        return;
    std::lock_guard guard(poolLock());
    taken().erase(serial);
}

void KovraDisplayIdentity::note(uint32_t serial, uint32_t displayID)
{
    if (unstableIdentity())
        return;
    std::lock_guard guard(poolLock());
    if (auto it = taken().find(serial); it != taken().end())
        it->second.displayID = displayID;
}

int KovraDisplayIdentity::inUseCount()
{
    std::lock_guard guard(poolLock());
    return int(taken().size());
}

std::vector<uint32_t> KovraDisplayIdentity::reapOrphans(
    std::chrono::duration<double> grace, const std::function<std::vector<uint32_t>()>& activeDisplays)
{
    if (unstableIdentity() || !activeDisplays)
        return {};
    const auto active = activeDisplays();
    std::vector<uint32_t> reclaimed;
    std::lock_guard guard(poolLock());
    const auto now = std::chrono::steady_clock::now();
    for (auto it = taken().begin(); it != taken().end();) {
        const bool gone = it->second.displayID != 0
            ? std::find(active.begin(), active.end(), it->second.displayID) == active.end()
            : now - it->second.takenAt > grace;
        if (gone) {
            reclaimed.push_back(it->first);
            it = taken().erase(it);
        } else {
            ++it;
        }
    }
    std::sort(reclaimed.begin(), reclaimed.end());
    return reclaimed;
}

std::optional<int> KovraDisplayIdentity::kovraProfileCount(const std::filesystem::path& directory)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (ec)
        return std::nullopt;
    int count = 0;
    for (const auto& entry : it) {
        if (entry.path().filename().string().rfind("Kovra ", 0) == 0)
            ++count;
    }
    return count;
}

KovraDisplayIdentity::Verdict KovraDisplayIdentity::admissionVerdict(const std::filesystem::path& directory)
{
    const auto count = kovraProfileCount(directory);
    const std::string path = directory.string();
    if (!count)
        return Proceed { "ColorSync profile directory unreadable at " + path + "; "
            + "the profile ceiling is NOT MEASURED for this attach" };
    if (*count <= profileCeiling)
        return Proceed { std::to_string(*count) + " 'Kovra' ColorSync profile(s) present, ceiling "
            + std::to_string(profileCeiling) };
    return Refuse { "REFUSING to create a teleport display: " + std::to_string(*count)
        + " 'Kovra' ColorSync profiles already exist in " + path + " and the ceiling is "
        + std::to_string(profileCeiling)
        + ". This system cannot unregister these; each one slows every display "
        + "event on this machine. Teleport will reshape on the real display instead. The stale profiles need "
          "a "
          "purge you authorise." };
}

void KovraDisplayIdentity::resetForTest()
{
    std::lock_guard guard(poolLock());
    taken().clear();
    std::lock_guard notes(noteLock);
    reapNote.clear();
    lastNote = "no teleport display has been created in this process";
}

std::pair<uint32_t, uint32_t> VirtualDisplay::modeSize(const DeviceProfile& device)
{
    auto side = [](double v) { return uint32_t(std::clamp(std::trunc(v), 0.0, 16384.0)); };
    return { side(device.logical.w), side(device.logical.h + 80) };
}

std::pair<uint32_t, uint32_t> VirtualDisplay::maxPixels(const DeviceProfile& device)
{
    auto side = [](double v) { return uint32_t(std::clamp(double(roundAway(v)), 0.0, 65536.0)); };
    return { side(device.logical.w * device.scale), side((device.logical.h + 80) * device.scale) };
}

std::shared_ptr<VirtualDisplay> VirtualDisplay::make(const DeviceProfile& device, const std::string& name,
    std::shared_ptr<platform::VirtualDisplays> displays, std::string& note,
    std::shared_ptr<platform::Displays> desktop)
{
    const auto verdict = KovraDisplayIdentity::admissionVerdict(KovraDisplayIdentity::profilesDirectory());
    if (auto* refuse = std::get_if<KovraDisplayIdentity::Refuse>(&verdict)) {
        note = refuse->reason;
        setLastNote(note);
        return nullptr;
    }
    note = std::get<KovraDisplayIdentity::Proceed>(verdict).note;
    setLastNote(note);
    if (!displays) {
        note = "virtual displays are not available on this system; teleport will reshape on the real display";
        setLastNote(note);
        return nullptr;
    }
    if (!std::isfinite(device.logical.w) || !std::isfinite(device.logical.h) || !std::isfinite(device.scale)
        || !(device.logical.w >= 1) || !(device.logical.h >= 1) || device.logical.w > 16384
        || device.logical.h > 16384 || !(device.scale >= 1) || device.scale > 4) {
        note = "the device cannot be described to the display system (size or scale out of range)";
        setLastNote(note);
        return nullptr;
    }
    auto serial = KovraDisplayIdentity::acquire();
    if (!serial) {
        const auto reclaimed = KovraDisplayIdentity::reapOrphans(std::chrono::seconds(30), [] {
            std::lock_guard guard(liveLock);
            return std::vector<uint32_t>(liveDisplays.begin(), liveDisplays.end());
        });
        std::string reap;
        if (!reclaimed.empty()) {
            reap = "reclaimed " + std::to_string(reclaimed.size()) + " orphaned display identit"
                + (reclaimed.size() == 1 ? "y" : "ies");
            for (uint32_t s : reclaimed)
                reap += " " + hex(s);
            reap += " whose displays no longer exist; ";
            std::lock_guard guard(noteLock);
            reapNote = reap;
            serial = KovraDisplayIdentity::acquire();
        }
        if (!serial) {
            std::string latest;
            {
                std::lock_guard guard(noteLock);
                latest = reapNote;
            }
            note = latest + "REFUSING to create a teleport display: all "
                + std::to_string(KovraDisplayIdentity::serials().size())
                + " pooled display identities are in use. Minting another would register a permanent display "
                  "profile, which is the defect this pool exists to prevent.";
            setLastNote(note);
            return nullptr;
        }
    }
    const auto [pw, ph] = maxPixels(device);
    platform::VirtualDisplayShape shape { int(pw), int(ph), true, 60, name, KovraDisplayIdentity::vendorID };
    const auto id = displays->create(shape);
    if (!id || *id == 0) {
        KovraDisplayIdentity::release(*serial);
        note = id ? "the display reported no displayID for identity " + hex(*serial)
                  : "the virtual display could not be made for identity " + hex(*serial);
        setLastNote(note);
        return nullptr;
    }
    KovraDisplayIdentity::note(*serial, *id);
    {
        std::lock_guard guard(liveLock);
        liveDisplays.insert(*id);
    }
    auto display = std::shared_ptr<VirtualDisplay>(new VirtualDisplay());
    display->displayID_ = *id;
    display->profile_ = device;
    display->serial_ = *serial;
    display->displays_ = std::move(displays);
    display->desktop_ = std::move(desktop);
    note = "teleport display " + std::to_string(*id) + " created wearing pooled identity " + hex(*serial)
        + " (" + std::to_string(KovraDisplayIdentity::inUseCount()) + " of "
        + std::to_string(KovraDisplayIdentity::serials().size()) + " identities in use)";
    setLastNote(note);
    return display;
}

std::string VirtualDisplay::lastMakeNote()
{
    std::lock_guard guard(noteLock);
    return lastNote;
}

bool VirtualDisplay::reconfigure(const DeviceProfile& device)
{
    if (!displays_)
        return false;
    // A display that cannot change its mode in place serves another device only at its own size.
    if (!displays_->resizesInPlace() && maxPixels(device) != maxPixels(profile_))
        return false;
    profile_ = device;
    return true;
}

std::optional<platform::CaptureRect> VirtualDisplay::bounds() const
{
    return desktop_ ? desktop_->bounds(displayID_) : std::nullopt;
}

ReshapeResult VirtualDisplay::adopt(
    platform::WindowServer& server, uint32_t windowID, FitPolicy fit, const WindowReshaper::Settle& sleep)
{
    const auto window = server.window(windowID);
    if (!window)
        return ReshapeResult::make(windowID, profile_.logical, { 0, 0 },
            "no window the window manager manages; cannot move this window", fit, profile_.logical, 1.0);
    if (const auto where = bounds()) {
        const auto& f = window->frame;
        server.moveResize(windowID, { where->x, where->y + 40, f.width, f.height });
        if (sleep)
            sleep(std::chrono::milliseconds(150));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // The height the window may take: the display's in points (one point a pixel here) less 40.
    const double limit = double(modeSize(profile_).second) - 40;
    return WindowReshaper::reshape(
        server, windowID, profile_, true, fit, limit, std::chrono::milliseconds(220), sleep);
}

VirtualDisplay::~VirtualDisplay()
{
    KovraDisplayIdentity::release(serial_);
    {
        std::lock_guard guard(liveLock);
        liveDisplays.erase(displayID_);
    }
    if (displays_ && displayID_)
        displays_->destroy(displayID_);
}

} // namespace kovra::coherence
