#include "app/ui/input/host_profile_menu.h"

#include "app/viewer/input/device_display_name.h"
#include "app/viewer/input/host_look.h"

namespace kovra::ui {

namespace {

using Row = viewer::RibbonMenuRow;

Row button(std::string title, std::string symbol, std::function<void()> run)
{
    Row row;
    row.title = std::move(title);
    row.symbol = std::move(symbol);
    row.run = std::move(run);
    return row;
}

} // namespace

QString menuText(const std::string& text)
{
    return QString::fromStdString(text).replace(u'&', QStringLiteral("&&"));
}

Row hostProfileMenu(const std::string& deviceId, const std::string& hostName,
    const std::optional<std::string>& localName, const platform::Defaults& defaults,
    const std::function<void(const std::string&)>& log, const std::function<void()>& changed,
    const std::optional<std::string>& noBannerHold)
{
    const auto done = [defaults, changed] {
        viewer::HostProfile::bumpRepaint(defaults);
        if (changed)
            changed();
    };
    const std::string shortName = viewer::DeviceDisplayName::shortName(hostName, localName);
    const std::optional<std::string> id
        = deviceId.empty() ? std::nullopt : std::optional<std::string>(deviceId);
    const bool lockOn = viewer::HostProfile::lockOnFullScreen(id, defaults);
    const bool bannersOn = viewer::HostProfile::quietBanners(id, defaults);

    Row menu;
    menu.kind = Row::Kind::submenu;
    menu.title = shortName + " on This Computer";
    menu.symbol = "rectangle.dashed";
    menu.children.push_back(
        button("Lock Keyboard When I View " + shortName + " Full Screen", lockOn ? "checkmark" : "", [=] {
            viewer::HostProfile::setLockOnFullScreen(deviceId, !lockOn, defaults);
            if (log)
                log("hostlock: " + hostName + " full-screen lock set " + (!lockOn ? "on" : "off"));
            done();
        }));
    if (noBannerHold) {
        Row none = button("This Computer's Notifications Can't Be Held: " + *noBannerHold, "", {});
        none.help = "Notifications show as usual while the keyboard is locked.";
        none.enabled = false;
        menu.children.push_back(std::move(none));
    } else {
        Row banners
            = button("Hold This Computer's Notifications While Locked", bannersOn ? "checkmark" : "", [=] {
                  viewer::HostProfile::setQuietBanners(deviceId, !bannersOn, defaults);
                  done();
              });
        banners.enabled = lockOn && !deviceId.empty();
        menu.children.push_back(std::move(banners));
    }
    Row divider;
    divider.kind = Row::Kind::divider;
    menu.children.push_back(divider);

    Row colours;
    colours.kind = Row::Kind::submenu;
    colours.title = "Color for " + shortName;
    const std::optional<int> own = viewer::isPlainDeviceId(deviceId)
        ? std::optional<int>(viewer::HostPalette::ownIndex(deviceId))
        : std::nullopt;
    const auto current = viewer::HostPalette::index(id, defaults);
    for (int i = 0; i < static_cast<int>(viewer::HostPalette::swatches.size()); ++i) {
        const auto& swatch = viewer::HostPalette::swatches[static_cast<std::size_t>(i)];
        std::string title(swatch.name);
        if (own == i)
            title += " (its own)";
        colours.children.push_back(
            button(std::move(title), current == i ? "checkmark.circle.fill" : "circle.fill", [=] {
                // The host's own colour is never stored: without a pick it keeps following the id.
                viewer::HostPalette::setPick(
                    own == i ? std::nullopt : std::optional<int>(i), deviceId, defaults);
                done();
            }));
    }
    menu.children.push_back(std::move(colours));
    const bool edgeOn = viewer::HostProfile::edgeOn(defaults);
    menu.children.push_back(button("Show the Host Color Edge", edgeOn ? "checkmark" : "", [=] {
        defaults.setBool("kovra.host.edge.on", !edgeOn);
        done();
    }));
    return menu;
}

} // namespace kovra::ui
