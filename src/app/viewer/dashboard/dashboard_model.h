// What the dashboard reads of the viewer (the roster and what is being opened) and the one road
// by which it opens sessions. The session layer supplies the real opener; tests record the calls.
#pragma once

#include "app/viewer/connect/peer_path_probe.h"
#include "app/viewer/connect/viewer_device.h"
#include "app/viewer/support/published.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QMenu;

namespace kovra {

/// Opens sessions and forgets devices for the dashboard. Every call returns at once; the opener
/// reports its own failures.
class SessionOpener {
public:
    virtual ~SessionOpener() = default;
    /// One session on the device. `useApple`: yes, no, or none for the opener's own choice.
    virtual void connect(const ViewerDevice& device, std::optional<bool> useApple) = 0;
    /// One independent session window per device (a repeated id counts once).
    virtual void connectTogether(const std::vector<ViewerDevice>& devices, bool autoStarted, bool personOpen)
        = 0;
    /// A pasted link or a room name.
    virtual void connectLink(const std::string& text, bool fromScheme) = 0;
    /// Forgets the device: drops its pairing grant and its roster entry.
    virtual void remove(const ViewerDevice& device) = 0;
    /// Lists the devices again without showing a loading state.
    virtual void refreshQuietly() = 0;
    /// A device just paired by code: lists the devices again first, then opens the listed row (it
    /// carries what the pairing service learned of the host, its LAN addresses), else `paired`.
    virtual void connectPaired(const ViewerDevice& paired) = 0;
};

/// The roster and the opening state the dashboard shows. Main thread.
struct DashboardModel {
    /// `connecting` holds this while a typed link or room is being resolved.
    static constexpr const char* kLinkMarker = "__link__";

    viewer::Published<std::vector<ViewerDevice>> devices;
    viewer::Published<bool> rosterIsCached { false };
    /// The device id of the single session being opened, kLinkMarker, or none.
    viewer::Published<std::optional<std::string>> connecting;
    /// Device ids being opened together.
    viewer::Published<std::set<std::string>> multiConnecting;
    SessionOpener* opener = nullptr;
};

/// The neighbours of the dashboard that other parts of the viewer own: keep-connected, full-screen
/// choices, recent sessions, the Mac's own screen-sharing engine and the wired path to a host.
/// Unset entries read as off and do nothing.
struct DashboardNeighbours {
    std::function<bool(const std::string& id)> keepsConnected;
    std::function<void(const std::string& id, const std::string& name)> toggleKeepConnected;
    std::function<bool(const std::string& id)> opensFullScreen;
    std::function<void(const std::string& id)> toggleFullScreen;
    std::function<bool()> fullScreenForAll;
    std::function<void(const std::string& id, const std::string& name)> recordRecent;
    std::function<std::optional<std::string>(const ViewerDevice&)> appleHost;
    std::function<bool()> offerAppleEngine;
    /// The LAN host name of a device (default: the app's Bonjour browser).
    std::function<std::optional<std::string>(const ViewerDevice&)> lanHostname;
    /// Whether a device is on this network (default: the browser has seen its id or name; unset:
    /// it has a LAN host name).
    std::function<bool(const ViewerDevice&)> onLAN;
    /// The best known path to a host name on the gateway port.
    std::function<std::optional<PeerPathChoice>(const std::string& host)> pathTo;
    /// Adds the device's per-host look submenu to its menu (none: no host submenu).
    std::function<void(const ViewerDevice&, QMenu*)> fillHostMenu;
};

} // namespace kovra

namespace kovra {
/// The neighbours the app already has: LAN host names from the Bonjour browser, paths from the
/// path monitor on the gateway port, and the Mac's own engine offered unless
/// "viewer_offer_apple_engine" is off (its host: the LAN host name of a Mac).
DashboardNeighbours appDashboardNeighbours();
} // namespace kovra
