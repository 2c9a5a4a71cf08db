// Host-wide facts the More Space decisions share across legs (one Mac has one screen, whichever
// leg a viewer comes through): the plan of a fit screen for an asker, which viewers' windows are
// hidden and since when, and whether Screen Sharing is in front on such a viewer. Every operation
// takes the lock for its whole read or update. Times are uptime seconds.
#pragma once

#include "engine/control/fit_screen_verb.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kovra {

class FitNotes {
public:
    /// The asked shape at this host's own desktop size (a viewer on another Mac keeps the host's
    /// size and scales the picture to its window).
    using HostSized = std::function<ViewerDisplay::Plan(const ViewerDisplay::Plan&)>;

    static FitNotes& shared();

    /// The fit screen for a viewer's window: a missing scale counts as 2; a Mac viewer's plan goes
    /// through `hostSized` when one is given. None when the size cannot be a screen.
    static std::optional<ViewerDisplay::Plan> fitPlan(int pixelW, int pixelH, std::optional<double> scale,
        std::optional<int> hz, const std::string& asker, const HostSized& hostSized = {});

    /// A leg's set of hidden viewers changed: shown ones are forgotten (with their Screen Sharing
    /// note), newly hidden ones get `now`, those hidden before keep their first time.
    void noteHiddenChange(
        const std::set<std::string>& before, const std::set<std::string>& after, double now);
    /// How long the viewer's window has been hidden; none while it shows.
    std::optional<double> hiddenFor(const std::string& identity, double now) const;
    /// Every viewer whose window is hidden now, on any leg.
    std::set<std::string> hiddenIdentities() const;
    std::optional<bool> screenSharingInFront(const std::string& identity) const;
    /// Stores the note (none removes it); true when that changed what was stored.
    bool setScreenSharingInFront(const std::string& identity, std::optional<bool> value);

private:
    mutable std::mutex hiddenLock_;
    std::map<std::string, double> hiddenSince_;
    std::map<std::string, bool> screenSharingFront_;
};

} // namespace kovra
