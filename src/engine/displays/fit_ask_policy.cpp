#include "engine/displays/fit_ask_policy.h"

#include "engine/admission/mac_seat_registry.h"
#include "engine/admission/session_admission.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace kovra {
namespace {

std::string wholeSeconds(double s)
{
    return std::to_string(static_cast<int64_t>(std::floor(std::max(s, 0.0))));
}

bool staying(const std::string& id, const FitAskPolicy::Departing& departing, double now)
{
    const auto it = departing.find(id);
    return it == departing.end() || now - it->second >= FitAskPolicy::departingGrace;
}

} // namespace

void EarlyAskMemory::note(const std::string& who, const ViewerDisplay::Plan& asked, double now)
{
    asker = who;
    plan = asked;
    at = now;
}

void EarlyAskMemory::forget(const std::string& who)
{
    if (asker && *asker == who)
        clear();
}

void EarlyAskMemory::clear()
{
    asker.reset();
    plan.reset();
    at = 0;
}

std::optional<EarlyAskMemory::Taken> EarlyAskMemory::take(double now)
{
    std::optional<Taken> taken;
    if (asker && plan)
        taken = Taken { *asker, *plan, now - at };
    clear();
    return taken;
}

bool FitAskPolicy::isMacViewer(const std::string& identity)
{
    for (const char* prefix : { "mac-viewer", "lan-viewer", "cable-viewer", "rail-viewer" })
        if (identity.rfind(prefix, 0) == 0)
            return true;
    return false;
}

bool FitAskPolicy::tooSmallToBuild(int pixelW, int pixelH, const std::string& asker)
{
    return !isMacViewer(asker) && std::max(pixelW, pixelH) < minimumDeviceLongEdge;
}

std::vector<double> FitAskPolicy::prune(const std::vector<double>& builds, double now)
{
    std::vector<double> kept;
    for (double b : builds) {
        if (now - b < 180)
            kept.push_back(b);
    }
    return kept;
}

bool FitAskPolicy::braked(std::vector<double> builds, double now)
{
    if (builds.size() < 6)
        return false;
    std::sort(builds.begin(), builds.end());
    for (std::size_t i = 0; i + 5 < builds.size(); ++i) {
        if (builds[i + 5] - builds[i] < 60 && now - builds[i + 5] < 120)
            return true;
    }
    return false;
}

bool FitAskPolicy::mayClaimHeldFit(const std::string& owner, const std::string& asker,
    const std::vector<std::string>& present, const DeviceKey& deviceKey)
{
    if (!isMacViewer(owner) || !isMacViewer(asker))
        return false;
    const std::string key = deviceKey(asker);
    for (const auto& id : present)
        if (id != asker && id != owner && deviceKey(id) != key)
            return false;
    return true;
}

bool FitAskPolicy::earlyAskTakesOver(const std::string& owner, const std::optional<std::string>& asker,
    std::optional<double> age, const std::vector<std::string>& present, const DeviceKey& deviceKey)
{
    if (!asker || !age || !(*age >= 0 && *age <= earlyAskWindow) || *asker == owner)
        return false;
    if (std::find(present.begin(), present.end(), *asker) == present.end())
        return false;
    return mayClaimHeldFit(owner, *asker, present, deviceKey);
}

std::optional<std::string> FitAskPolicy::sameDeviceSeat(
    const std::optional<std::string>& leaver, std::vector<std::string> others, const DeviceKey& deviceKey)
{
    if (!leaver)
        return std::nullopt;
    const std::string key = deviceKey(*leaver);
    if (key == *leaver)
        return std::nullopt;
    std::sort(others.begin(), others.end());
    for (const auto& id : others)
        if (id != *leaver && deviceKey(id) == key)
            return id;
    return std::nullopt;
}

bool FitAskPolicy::macViewerStaying(
    const std::vector<std::string>& ids, const Departing& departing, double now)
{
    return std::any_of(ids.begin(), ids.end(),
        [&](const std::string& id) { return isMacViewer(id) && staying(id, departing, now); });
}

bool FitAskPolicy::otherMacViewerStaying(const std::vector<std::string>& ids, const std::string& asker,
    const Departing& departing, double now, const DeviceKey& deviceKey)
{
    const std::string key = deviceKey(asker);
    std::vector<std::string> others;
    for (const auto& id : ids)
        if (id != asker && deviceKey(id) != key)
            others.push_back(id);
    return macViewerStaying(others, departing, now);
}

bool FitAskPolicy::otherMacViewerPresent(
    const std::vector<std::string>& ids, const std::string& owner, const DeviceKey& deviceKey)
{
    const std::string key = deviceKey(owner);
    return std::any_of(ids.begin(), ids.end(),
        [&](const std::string& id) { return id != owner && isMacViewer(id) && deviceKey(id) != key; });
}

bool FitAskPolicy::departuresPending(
    const std::vector<std::string>& ids, const Departing& departing, double now)
{
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
        const auto it = departing.find(id);
        return it != departing.end() && now - it->second < departingGrace;
    });
}

std::optional<std::string> FitAskPolicy::skipQueuedBuild(
    int64_t askSeq, int64_t latestSeq, bool askerPresent, int devices, bool otherMacViewerPresent)
{
    if (askSeq != latestSeq)
        return std::string("a newer More Space ask replaced it");
    if (!askerPresent)
        return std::string("the device that asked has left");
    if (otherMacViewerPresent)
        return std::string("another computer is viewing this one, which keeps its own screen");
    if (devices <= 0)
        return std::string("nobody is watching");
    if (devices == 1)
        return std::nullopt;
    return std::to_string(devices) + " devices are watching and one display has one size";
}

bool FitAskPolicy::releaseForScreenSharing(double hiddenFor, std::optional<bool> inFront, bool permanent)
{
    if (permanent)
        return false;
    if (inFront)
        return *inFront;
    return hiddenFor >= hiddenOwnerRelease;
}

std::string FitAskPolicy::viewingDevice(const std::string& identity)
{
    return SessionAdmission::viewingDeviceKey(identity, MacSeatRegistry::shared());
}

std::string FitAdmission::message(const std::string& reason)
{
    static const std::map<std::string, std::string> texts {
        { "unknownDisplay", "This display is new here. The window's own size is used." },
        { "hidden", "This window is hidden, and the computer is in use through a VNC session." },
        { "extendScreen", "This device is being used as an extra screen. Turn that off first." },
        { "personReturned",
            "Somebody is at that computer, so it kept its own screen. It fits this window again once that computer has "
            "been "
            "idle five minutes." },
        { "macViewer", "Another computer is viewing this one, so it kept its own screen." },
        { "tooManyChanges", "More Space is paused for a few minutes because the screen size kept changing." },
        { "multipleViewers", "Another device is watching this computer, so it kept its own screen." },
    };
    auto it = texts.find(reason);
    return it == texts.end() ? std::string() : it->second;
}

FitVerdict FitAdmission::decide(const FitAskFacts& f)
{
    FitVerdict v;
    auto refuse = [&](std::string reason, std::optional<std::string> line) {
        v.kind = FitVerdict::Kind::refuse;
        v.reason = std::move(reason);
        if (line)
            v.lines.push_back(std::move(*line));
        return v;
    };
    auto ignore = [&](std::string line) {
        v.kind = FitVerdict::Kind::ignore;
        v.lines.push_back(std::move(line));
        return v;
    };
    // Hidden window while the Mac is used through Screen Sharing.
    if (f.askerHidden && !f.providerPermanent && f.screenSharingInFront != false && f.screenSharingLive)
        return refuse("hidden",
            "fitScreen: DECLINED for " + f.asker
                + ": its window is hidden and a VNC session of this computer is live");
    if (f.extendActive)
        return refuse("extendScreen", std::nullopt);
    if (!f.pxW || !f.pxH)
        return ignore("fitScreen: ignored — no pxW/pxH in the message");
    if (f.returnHoldSince) {
        const bool measured = f.hardwareIdles && !f.hardwareIdles->empty();
        const double idle
            = measured ? *std::min_element(f.hardwareIdles->begin(), f.hardwareIdles->end()) : 0;
        const bool present = measured ? idle < comeBackHold : f.physicallyActiveWithin300;
        if (present)
            return refuse("personReturned",
                "fitScreen: DECLINED for " + f.asker + ": he came back to this computer "
                    + wholeSeconds(f.now - *f.returnHoldSince) + "s ago and is at it (hardware idle "
                    + wholeSeconds(idle) + "s); viewers reshape it again after " + wholeSeconds(comeBackHold)
                    + "s idle");
        v.clearReturnHold = true;
        v.lines.push_back("fitScreen: the come-back hold cleared (hardware idle "
            + wholeSeconds(measured ? idle : 300) + "s); " + f.asker + " may reshape this computer again");
    }
    if (f.physicallyActiveWithin120)
        v.lines.push_back("fitScreen: applying with someone at this computer (" + f.presenceDetail
            + "); the welcome-back offer is their way back");
    if (f.otherMacViewerHere) {
        if (f.macViewerClaimHandled) {
            v.kind = FitVerdict::Kind::handled;
            return v;
        }
        return refuse(
            "macViewer", "fitScreen: DECLINED — another computer is viewing this one, which keeps its own screen");
    }
    if (FitAskPolicy::braked(f.builds, f.now)) {
        v.recordBuild = true;
        return refuse("tooManyChanges",
            "fitScreen: DECLINED — " + std::to_string(f.builds.size())
                + " fit screens in the last few minutes; More Space is paused so the size stops changing");
    }
    if (f.devices >= 2)
        return refuse("multipleViewers",
            "fitScreen: DECLINED — " + std::to_string(f.devices)
                + " devices connected and one display has one size");
    const std::string size = std::to_string(*f.pxW) + "x" + std::to_string(*f.pxH);
    if (!f.plan)
        return ignore("fitScreen: ignored — " + size + " is not a usable screen size");
    if (FitAskPolicy::tooSmallToBuild(*f.pxW, *f.pxH, f.asker))
        return ignore("fitScreen: ignored — " + size
            + " is smaller than any desktop this device can use; it asks again once it has this computer's sizes");
    if (f.alreadyShowing) {
        v.kind = FitVerdict::Kind::handled;
        v.lines.push_back("fitScreen: already showing " + f.plan->sizeText() + " — nothing to rebuild");
        return v;
    }
    v.kind = FitVerdict::Kind::queue;
    return v;
}

} // namespace kovra
