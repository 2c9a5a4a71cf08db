// The application lists a viewer asks for: the running applications ("listApps", followed by the
// installed ones) and the icons of named catalogue applications ("appIcon"). Each message goes
// straight into the leg's room, awaited before the next; one that would not fit the data
// channel's limit is shrunk (the icon dropped, the name list cut) and the log says what went out.
#pragma once

#include "engine/control/app_catalog.h"
#include "engine/control/responder_link.h"
#include "platform/workspace.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>
#include <vector>

namespace kovra {

class AppListResponder {
public:
    static constexpr double runningIconSize = 40;
    static constexpr double catalogIconSize = 44;
    static constexpr std::size_t iconNamesCap = 32;
    static constexpr std::size_t rankedDetails = 64;

    /// `scale`: pixels per point of the running apps' icons.
    AppListResponder(ResponderLink link, std::shared_ptr<InstalledAppCatalog> catalog,
        std::shared_ptr<platform::Workspace> workspace, double scale = 1.0);

    /// "appsClear", one "app" per running ordinary application by name, then sendInstalled().
    QCoro::Task<void> sendApps();
    /// "installedClear", "installed" with every catalogue name, "installedApp" for the 64 most used.
    QCoro::Task<void> sendInstalled();
    /// One "installedApp" per named catalogue application (first 32 names).
    QCoro::Task<void> sendIcons(std::vector<std::string> names);

    /// The names of `names`, in order, that fit one "installed" message of at most `limit` bytes.
    static std::size_t namesThatFit(const std::vector<std::string>& names, std::size_t limit);

private:
    ResponderLink link_;
    std::shared_ptr<InstalledAppCatalog> catalog_;
    std::shared_ptr<platform::Workspace> workspace_;
    double scale_;
};

} // namespace kovra
