// The per-host menu: lock the keyboard while the host is viewed full screen, hold this computer's
// banners during that lock, the host's colour and the coloured window edge. Built as plain rows
// from the settings each time it opens (the bar's menu and the device tiles turn them into menus).
#pragma once

#include "app/viewer/ribbon/ribbon_menus.h"
#include "platform/defaults.h"

#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace kovra::ui {

/// The submenu "<short host name> on This Mac"; `localName` is this computer's own name (for the
/// short host name). Every choice bumps "kovra.host.color.repaint", then runs `changed` (views drawn
/// from these settings read them again). `noBannerHold`: why this desktop cannot hold its banners;
/// the banner row then says so, greyed, instead of offering the hold.
viewer::RibbonMenuRow hostProfileMenu(const std::string& deviceId, const std::string& hostName,
    const std::optional<std::string>& localName, const platform::Defaults& defaults,
    const std::function<void(const std::string&)>& log, const std::function<void()>& changed = {},
    const std::optional<std::string>& noBannerHold = std::nullopt);

/// A text for a menu or action title: "&" doubled so it shows as itself.
QString menuText(const std::string& text);

} // namespace kovra::ui
