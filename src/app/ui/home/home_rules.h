// The home window's decisions, apart from its widgets: the sections and the sidebar's badges,
// the search (which devices match, the order of recent use, the pair to combine, what the devices
// pane shows), the nearby and recents lists, a device card's words, the This Mac band, header and
// pill, the identity card's connect rules and the account chip's look. Pure functions.
#pragma once

#include "app/host/host_controller.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/connect/viewer_device.h"

#include <QSize>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra::ui::home {

// ---- sections and sidebar ---------------------------------------------------------------------

enum class RuvozozudSection { devices, thisMac, nearby, recents, help, settings };

struct SectionInfo {
    RuvozozudSection section;
    const char* raw; ///< the value `KOVRA_OPEN_SECTION` names it by
    const char* label;
};
/// All sections in their order.
const std::vector<SectionInfo>& homeSections();
const SectionInfo& sectionInfo(RuvozozudSection section);
/// The first section: the variable's value when it equals a raw value exactly, else devices.
RuvozozudSection startingSection(const std::optional<std::string>& variable);
/// Devices, Nearby and Recents list devices; the others do not.
bool isDeviceListSection(RuvozozudSection section);
/// The sidebar row shown selected: the section itself for a device list, else "Your Devices".
RuvozozudSection highlightedRow(RuvozozudSection section);
/// The section after the search text changed to `text`: devices when the text is not empty and
/// the section lists no devices, else unchanged.
RuvozozudSection sectionAfterSearch(RuvozozudSection section, const std::string& text);

/// A roster device counts as a PC only when its platform, lower-cased, is "windows".
bool isPC(const ViewerDevice& device);
struct PlatformCounts {
    int macs = 0;
    int pcs = 0;
};
PlatformCounts countPlatforms(const std::vector<ViewerDevice>& devices);

enum class BadgeTint { accent, ok, ink3 };
struct SidebarBadge {
    std::string text;
    BadgeTint tint = BadgeTint::ink3;
    bool operator==(const SidebarBadge&) const = default;
};
/// A row's badge: devices always (Macs + PCs + this computer), nearby and recents above 0 only.
std::optional<SidebarBadge> sidebarBadge(
    RuvozozudSection section, PlatformCounts counts, int unmatchedNearby, int recentCount);

// ---- search -----------------------------------------------------------------------------------

/// Spaces and tabs trimmed from both ends (line breaks stay).
std::string trimSpacesAndTabs(const std::string& text);
/// Lower-cased (Unicode).
std::string lowered(const std::string& text);
/// The search field's text trimmed of spaces and tabs, lower-cased.
std::string searchQuery(const std::string& typed);
/// Alias of a device id (none when it has none).
using AliasOf = std::function<std::optional<std::string>(const std::string& deviceId)>;
/// Empty query: all; else the shown name, then the local alias, then the id contains the query.
bool deviceMatches(const ViewerDevice& device, const std::string& query, const AliasOf& alias);
/// Position of the device's first entry in the recent sessions (newest first); INT_MAX when absent.
int recencyRank(const std::string& deviceId, const std::vector<RecentSession>& recents);
/// Stable sort by recency: recently used first, the rest in roster order.
std::vector<ViewerDevice> byRecency(
    std::vector<ViewerDevice> devices, const std::vector<RecentSession>& recents);
/// "this mac", or this computer's name, contains the query (an empty query always matches).
bool thisMacMatches(const std::string& query, const std::string& computerName);
/// The install guide replaces the grid: no devices, no fetch running, a blank search.
bool installGuideShows(int deviceCount, const std::string& search, bool loading);

struct AllDevicesInputs {
    std::vector<ViewerDevice> roster;
    std::string search; ///< as typed
    bool loading = false;
    std::vector<RecentSession> recents;
    AliasOf alias;
    std::string computerName;
};
struct AllDevicesPlan {
    enum class Main { nothingMatches, installGuide, grid };
    std::vector<ViewerDevice> macs;
    std::vector<ViewerDevice> pcs;
    bool thisMac = false; ///< the This Mac band shows
    std::optional<std::pair<ViewerDevice, ViewerDevice>> together;
    Main main = Main::grid;
    bool combineRow = false;
};
AllDevicesPlan planAllDevices(const AllDevicesInputs& in);

// ---- nearby and recents -----------------------------------------------------------------------

enum class RuvozozudDeviceKind { nearby, recents };
struct DeviceListWords {
    const char* header;
    const char* emptyTitle;
    const char* emptySubtitle;
};
/// `lanSearch`: this computer can look for others on its network (an mDNS daemon runs,
/// LANBrowser::canWarm); without it Nearby says why nothing shows.
DeviceListWords deviceListWords(RuvozozudDeviceKind kind, bool lanSearch = true);
/// The recents list: each entry's roster device (entries without one skipped), then the search.
std::vector<ViewerDevice> recentDevices(const std::vector<RecentSession>& recents,
    const std::vector<ViewerDevice>& roster, const std::string& search, const AliasOf& alias);
/// Nearby names kept by the search as typed (not trimmed), compared lower-cased.
std::vector<std::string> nearbyNames(const std::vector<std::string>& names, const std::string& search);

// ---- device card ------------------------------------------------------------------------------

enum class LinkBadge { nearby, offline, relay };
/// NEARBY on this network, OFFLINE when last seen more than 7 days ago, else RELAY.
LinkBadge linkBadge(bool onLAN, double lastSeen, double now);
const char* linkBadgeText(LinkBadge badge);
struct DeviceCardWords {
    bool pc = false;
    std::string title;
    std::string subtitle;
    LinkBadge badge = LinkBadge::relay;
};
DeviceCardWords deviceCardWords(
    const ViewerDevice& device, const std::optional<std::string>& alias, bool onLAN, double now);

// ---- this Mac ---------------------------------------------------------------------------------

struct BandWords {
    bool fullCard = false;
    std::string text;
    std::string link;
};
/// The devices pane's band about this computer as a host.
/// The home window's size on a screen whose free area is `area`: `wanted`, cut to the area less
/// room for the window manager's title bar (the window's minimum, `least`, is bounded by it too).
QSize fitWithin(QSize wanted, QSize least, QSize area);

/// `missing`: what keeps the host from sharing (HostController::missingPart), said when it is off.
/// Off, it says why (a missing part first, else the start's reason, else a screen grant not given)
/// and what to do about it.
BandWords thisMacBand(HostController::Phase phase, int viewers, const std::string& missing = {},
    const std::string& offReason = {}, const std::string& advice = {}, bool screenGranted = true);
/// `offReason`: why the last start left the host with no leg (HostController::notPublishingReason);
/// `loopbackOnly`: sharing listens on this computer alone (HostController::loopbackOnly).
std::string thisMacSubtitle(
    HostController::Phase phase, int viewers, const std::string& offReason = {}, bool loopbackOnly = false);
struct PillWords {
    std::string label;
    enum class Tint { ink3, ok, accent } tint = Tint::ink3;
    bool filled = false;
    bool operator==(const PillWords&) const = default;
};
PillWords thisMacPill(HostController::Phase phase, int viewers);

/// The identity card's "LAN" value.
std::string lanValue(bool lanEnabled, const std::string& phoneURL);
/// "Connect" is enabled when the text trimmed of spaces and tabs is not empty and nothing opens.
bool connectEnabled(const std::string& text, const std::optional<std::string>& connecting);
/// The name a typed connect text is listed under among the recents, which the settings file keeps:
/// the room of a room name or link, never the link itself, whose relay token or pairing secret
/// would otherwise stay in the file; a link without a room keeps only its scheme, host and path.
std::string recentNameOfTyped(const std::string& trimmed);
/// While a link opens, the model's `connecting` holds this mark.
inline constexpr const char* kLinkConnecting = "__link__";

// ---- account chip -----------------------------------------------------------------------------

struct ChipLook {
    enum class Button { signOut, cancel, busy, signIn };
    bool signedIn = false;
    std::string text;
    Button button = Button::signIn;
    bool operator==(const ChipLook&) const = default;
};
ChipLook accountChipLook(
    bool signedIn, const std::optional<std::string>& email, bool waitingForBrowser, bool busy);

/// "asked just now", "asked 3 min ago", "asked 2 h ago" or "asked on <date>" for a request time
/// in Unix seconds; "" for none.
std::string askedWhen(double ts, double now);

} // namespace kovra::ui::home
