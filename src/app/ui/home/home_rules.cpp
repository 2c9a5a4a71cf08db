#include "app/ui/home/home_rules.h"

#include "app/ui/grant_words.h"
#include "app/viewer/connect/viewer_api.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <cmath>

namespace kovra::ui::home {

const std::vector<SectionInfo>& homeSections()
{
    static const std::vector<SectionInfo> all {
        { RuvozozudSection::devices, "devices", "Your Devices" },
        { RuvozozudSection::thisMac, "thisMac", "This computer" },
        { RuvozozudSection::nearby, "nearby", "Nearby" },
        { RuvozozudSection::recents, "recents", "Recents" },
        { RuvozozudSection::help, "help", "Help someone" },
        { RuvozozudSection::settings, "settings", "Settings" },
    };
    return all;
}

const SectionInfo& sectionInfo(RuvozozudSection section)
{
    for (const auto& info : homeSections())
        if (info.section == section)
            return info;
    return homeSections().front();
}

RuvozozudSection startingSection(const std::optional<std::string>& variable)
{
    if (variable)
        for (const auto& info : homeSections())
            if (*variable == info.raw)
                return info.section;
    return RuvozozudSection::devices;
}

bool isDeviceListSection(RuvozozudSection section)
{
    return section == RuvozozudSection::devices || section == RuvozozudSection::nearby
        || section == RuvozozudSection::recents;
}

RuvozozudSection highlightedRow(RuvozozudSection section)
{
    return isDeviceListSection(section) ? section : RuvozozudSection::devices;
}

RuvozozudSection sectionAfterSearch(RuvozozudSection section, const std::string& text)
{
    if (!text.empty() && !isDeviceListSection(section))
        return RuvozozudSection::devices;
    return section;
}

bool isPC(const ViewerDevice& device)
{
    return lowered(device.platform) == "windows";
}

PlatformCounts countPlatforms(const std::vector<ViewerDevice>& devices)
{
    PlatformCounts counts;
    for (const auto& device : devices)
        ++(isPC(device) ? counts.pcs : counts.macs);
    return counts;
}

std::optional<SidebarBadge> sidebarBadge(
    RuvozozudSection section, PlatformCounts counts, int unmatchedNearby, int recentCount)
{
    switch (section) {
    case RuvozozudSection::devices:
        return SidebarBadge { std::to_string(counts.macs + counts.pcs + 1), BadgeTint::accent };
    case RuvozozudSection::nearby:
        if (unmatchedNearby > 0)
            return SidebarBadge { std::to_string(unmatchedNearby), BadgeTint::ok };
        return std::nullopt;
    case RuvozozudSection::recents:
        if (recentCount > 0)
            return SidebarBadge { std::to_string(recentCount), BadgeTint::ink3 };
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::string trimSpacesAndTabs(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string lowered(const std::string& text)
{
    return QString::fromStdString(text).toLower().toStdString();
}

std::string searchQuery(const std::string& typed)
{
    return lowered(trimSpacesAndTabs(typed));
}

namespace {

bool contains(const std::string& text, const std::string& query)
{
    return lowered(text).find(query) != std::string::npos;
}

} // namespace

bool deviceMatches(const ViewerDevice& device, const std::string& query, const AliasOf& alias)
{
    if (query.empty())
        return true;
    if (contains(DeviceNaming::display(device), query))
        return true;
    if (alias)
        if (const auto nick = alias(device.deviceId); nick && !nick->empty() && contains(*nick, query))
            return true;
    return contains(device.deviceId, query);
}

int recencyRank(const std::string& deviceId, const std::vector<RecentSession>& recents)
{
    for (std::size_t k = 0; k < recents.size(); ++k)
        if (recents[k].deviceId == deviceId)
            return static_cast<int>(k);
    return INT_MAX;
}

std::vector<ViewerDevice> byRecency(
    std::vector<ViewerDevice> devices, const std::vector<RecentSession>& recents)
{
    std::stable_sort(devices.begin(), devices.end(), [&](const ViewerDevice& a, const ViewerDevice& b) {
        return recencyRank(a.deviceId, recents) < recencyRank(b.deviceId, recents);
    });
    return devices;
}

bool thisMacMatches(const std::string& query, const std::string& computerName)
{
    if (query.empty())
        return true;
    if (std::string("this mac").find(query) != std::string::npos)
        return true;
    return contains(computerName, query);
}

bool installGuideShows(int deviceCount, const std::string& search, bool loading)
{
    return deviceCount == 0 && !loading && trimSpacesAndTabs(search).empty();
}

AllDevicesPlan planAllDevices(const AllDevicesInputs& in)
{
    AllDevicesPlan plan;
    const std::string query = searchQuery(in.search);
    for (const auto& device : in.roster) {
        if (!deviceMatches(device, query, in.alias))
            continue;
        (isPC(device) ? plan.pcs : plan.macs).push_back(device);
    }
    plan.macs = byRecency(std::move(plan.macs), in.recents);
    plan.pcs = byRecency(std::move(plan.pcs), in.recents);
    plan.thisMac = thisMacMatches(query, in.computerName);
    if (!plan.macs.empty() && !plan.pcs.empty()) {
        plan.together = std::make_pair(plan.macs.front(), plan.pcs.front());
    } else {
        std::vector<ViewerDevice> all = plan.macs;
        all.insert(all.end(), plan.pcs.begin(), plan.pcs.end());
        all = byRecency(std::move(all), in.recents);
        if (all.size() >= 2)
            plan.together = std::make_pair(all[0], all[1]);
    }
    const bool results = !plan.macs.empty() || !plan.pcs.empty() || plan.thisMac;
    if (!results)
        plan.main = AllDevicesPlan::Main::nothingMatches;
    else if (installGuideShows(static_cast<int>(in.roster.size()), in.search, in.loading))
        plan.main = AllDevicesPlan::Main::installGuide;
    else
        plan.main = AllDevicesPlan::Main::grid;
    plan.combineRow = plan.main == AllDevicesPlan::Main::grid && query.empty() && plan.together.has_value();
    return plan;
}

DeviceListWords deviceListWords(RuvozozudDeviceKind kind, bool lanSearch)
{
    if (kind == RuvozozudDeviceKind::nearby && !lanSearch)
        return { "Nearby", "Nothing nearby",
            "This computer cannot look for others on this network: no mDNS daemon (avahi-daemon) runs here. "
            "Start it to see them here, or connect by a code or a pair link." };
    if (kind == RuvozozudDeviceKind::nearby)
        return { "Nearby", "Nothing nearby",
            "Computers running Kovra on this network show up here automatically." };
    return { "Recents", "No recent sessions", "Devices you control appear here for one-click re-entry." };
}

std::vector<ViewerDevice> recentDevices(const std::vector<RecentSession>& recents,
    const std::vector<ViewerDevice>& roster, const std::string& search, const AliasOf& alias)
{
    const std::string query = searchQuery(search);
    std::vector<ViewerDevice> out;
    for (const auto& entry : recents) {
        const auto found = std::find_if(roster.begin(), roster.end(),
            [&](const ViewerDevice& device) { return device.deviceId == entry.deviceId; });
        if (found == roster.end())
            continue;
        if (deviceMatches(*found, query, alias))
            out.push_back(*found);
    }
    return out;
}

std::vector<std::string> nearbyNames(const std::vector<std::string>& names, const std::string& search)
{
    const std::string query = lowered(search);
    std::vector<std::string> out;
    for (const auto& name : names)
        if (search.empty() || contains(name, query))
            out.push_back(name);
    return out;
}

LinkBadge linkBadge(bool onLAN, double lastSeen, double now)
{
    if (onLAN)
        return LinkBadge::nearby;
    if (lastSeen > 0 && now - lastSeen > 604800)
        return LinkBadge::offline;
    return LinkBadge::relay;
}

const char* linkBadgeText(LinkBadge badge)
{
    switch (badge) {
    case LinkBadge::nearby:
        return "NEARBY";
    case LinkBadge::offline:
        return "OFFLINE";
    case LinkBadge::relay:
        break;
    }
    return "RELAY";
}

DeviceCardWords deviceCardWords(
    const ViewerDevice& device, const std::optional<std::string>& alias, bool onLAN, double now)
{
    DeviceCardWords words;
    words.pc = isPC(device);
    words.title = alias ? *alias : DeviceNaming::display(device);
    const std::string ownName = device.name.empty() ? device.deviceId : device.name;
    words.subtitle = words.pc ? "Windows" : "Mac";
    if (words.title != ownName)
        words.subtitle += " \u00b7 " + ownName;
    words.subtitle += " \u00b7 " + (onLAN ? std::string("on this network") : device.lastSeenLabel(now));
    words.badge = linkBadge(onLAN, device.lastSeen, now);
    return words;
}

QSize fitWithin(QSize wanted, QSize least, QSize area)
{
    constexpr int kTitleBar = 40;
    const QSize room(area.width(), std::max(0, area.height() - kTitleBar));
    (void)least; // the minimum follows the fitted size (the caller bounds it by this)
    return wanted.boundedTo(room);
}

BandWords thisMacBand(HostController::Phase phase, int viewers, const std::string& missing,
    const std::string& offReason, const std::string& advice, bool screenGranted)
{
    if (phase == HostController::Phase::viewed && viewers > 0)
        return { true,
            viewers == 1 ? std::string("1 device is viewing this computer right now")
                         : std::to_string(viewers) + " devices are viewing this computer right now",
            "Who can reach it" };
    if (phase == HostController::Phase::ready || phase == HostController::Phase::viewed)
        return { false, "This computer is sharing. Nobody is watching right now.", "Manage \u203a" };
    if (!missing.empty())
        return { false, "This computer is not sharing: " + missing + ".", "Let others reach it \u203a" };
    if (!offReason.empty())
        return { false, "This computer is not sharing: " + offReason + "." + (advice.empty() ? "" : " " + advice),
            "Let others reach it \u203a" };
    // Off for want of the screen grant: a start would not share either, so that is what to mend.
    if (!screenGranted)
        return { false,
            std::string("This computer is not sharing: it cannot read its screen from the X server (")
                + ui::kScreenGrantTitle + "). Select Let others reach it to see why.",
            "Let others reach it \u203a" };
    // Off with no fault: nobody has started it (or it was stopped). Say so, and how to start.
    return { false, "This computer is not sharing: sharing is off until you start it. Select Let others reach it to start.",
        "Let others reach it \u203a" };
}

std::string thisMacSubtitle(
    HostController::Phase phase, int viewers, const std::string& offReason, bool loopbackOnly)
{
    switch (phase) {
    case HostController::Phase::off:
        return offReason.empty() ? std::string("Not publishing") : "Not publishing · " + offReason;
    case HostController::Phase::ready:
        return loopbackOnly ? "Reachable only from this computer" : "Reachable from your devices";
    case HostController::Phase::viewed:
        break;
    }
    return viewers == 1 ? std::string("1 device connected") : std::to_string(viewers) + " devices connected";
}

PillWords thisMacPill(HostController::Phase phase, int viewers)
{
    switch (phase) {
    case HostController::Phase::off:
        return { "OFF", PillWords::Tint::ink3, false };
    case HostController::Phase::ready:
        return { "READY", PillWords::Tint::ok, false };
    case HostController::Phase::viewed:
        break;
    }
    if (viewers < 2)
        return { "LIVE", PillWords::Tint::accent, true };
    return { "LIVE \u00b7 " + std::to_string(viewers), PillWords::Tint::accent, true };
}

std::string lanValue(bool lanEnabled, const std::string& phoneURL)
{
    return lanEnabled ? phoneURL : std::string("relay only");
}

bool connectEnabled(const std::string& text, const std::optional<std::string>& connecting)
{
    return !trimSpacesAndTabs(text).empty() && !connecting;
}

std::string recentNameOfTyped(const std::string& trimmed)
{
    if (const auto link = ViewerLink::parse(trimmed))
        return link->room;
    return QUrl(QString::fromStdString(trimmed))
        .adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString()
        .toStdString();
}

ChipLook accountChipLook(
    bool signedIn, const std::optional<std::string>& email, bool waitingForBrowser, bool busy)
{
    if (signedIn)
        return { true, email && !email->empty() ? "Signed in with " + *email : std::string("Signed in"),
            ChipLook::Button::signOut };
    const std::string text = "Sign in for all your devices";
    if (waitingForBrowser)
        return { false, text, ChipLook::Button::cancel };
    return { false, text, busy ? ChipLook::Button::busy : ChipLook::Button::signIn };
}

std::string askedWhen(double ts, double now)
{
    if (!(ts > 0) || !std::isfinite(ts))
        return {};
    const double ago = now - ts;
    if (ago < 60)
        return "asked just now";
    if (ago < 3600)
        return "asked " + std::to_string(static_cast<int>(ago / 60)) + " min ago";
    if (ago < 86400)
        return "asked " + std::to_string(static_cast<int>(ago / 3600)) + " h ago";
    return "asked on "
        + QDateTime::fromSecsSinceEpoch(static_cast<qint64>(ts))
              .toString(QStringLiteral("d MMM yyyy, HH:mm"))
              .toStdString();
}

} // namespace kovra::ui::home
