// What the ribbon keeps in the settings: the two saved bar orders, the launcher's favourites and
// usage per device, whether the ribbon is hidden into the corner button and which corner, and the
// once-per-host hint about shortcuts staying on this Mac. Main thread.
#pragma once

#include "app/viewer/ribbon/usage_log.h"
#include "app/viewer/support/published.h"
#include "platform/defaults.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra::viewer {

/// The full bar's and the small bar's saved item orders. An empty or missing list means the
/// recommended layout; ids are neither checked nor deduplicated (the composer skips what it cannot
/// use). Every open bar shares the one store and redraws when either list changes.
class StripOrderStore {
public:
    static constexpr const char* kFull = "viewer.strip.order.full";
    static constexpr const char* kCompact = "viewer.strip.order.compact";
    static StripOrderStore& shared();
    explicit StripOrderStore(platform::Defaults defaults);

    Published<std::vector<std::string>> full;
    Published<std::vector<std::string>> compact;

    const std::vector<std::string>& order(bool compactForm) const { return compactForm ? *compact : *full; }
    void setOrder(const std::vector<std::string>& order, bool compactForm);
    bool hasAny() const { return !full->empty() || !compact->empty(); }
    /// Both forms back to the recommended layout; both keys removed.
    void reset();

private:
    platform::Defaults defaults_;
};

/// Favourite launcher rows per device, stored sorted and without repeats.
class LauncherFavorites {
public:
    static LauncherFavorites& shared();
    explicit LauncherFavorites(platform::Defaults defaults);
    static std::string key(const std::string& device) { return "launcher_favorites_" + device; }
    std::set<std::string> ids(const std::string& device) const;
    /// Adds or removes `id`; true when it is a favourite afterwards. An empty id or device changes
    /// nothing and answers false.
    bool toggle(const std::string& id, const std::string& device) const;

private:
    platform::Defaults defaults_;
};

/// The launcher's usage log per device. A stored log that does not read is kept once, beside the
/// key, for inspection, and the ranking starts again from an empty log.
class LauncherUsage {
public:
    static constexpr std::size_t keepItems = 500;
    static LauncherUsage& shared();
    explicit LauncherUsage(platform::Defaults defaults);
    static std::string key(const std::string& device) { return "launcher_usage_" + device; }
    UsageLog log(const std::string& device) const;
    /// Stores the log as JSON; false when it could not be written.
    bool store(const UsageLog& log, const std::string& device) const;
    /// At most 500 items (the least used go first) and no choice naming a dropped item.
    static void trim(UsageLog& log, double now);

private:
    platform::Defaults defaults_;
};

/// Whether the session windows show the ribbon or hide it into the corner button.
enum class RibbonPresentation { ribbon, dock };

namespace RibbonDockStore {
inline constexpr const char* presentationKey = "kovra.ribbonPresentation";
inline constexpr const char* cornerKey = "kovra.ribbonDock.corner";
enum class Corner { topLeading, topTrailing, bottomLeading, bottomTrailing };
const char* rawValue(RibbonPresentation presentation);
const char* rawValue(Corner corner);
RibbonPresentation presentation(const platform::Defaults& defaults);
void setPresentation(const platform::Defaults& defaults, RibbonPresentation presentation);
Corner corner(const platform::Defaults& defaults);
void setCorner(const platform::Defaults& defaults, Corner corner);
/// The quadrant of `size` that holds the point; the middle lines belong to trailing and bottom.
Corner nearest(double x, double y, double width, double height);
} // namespace RibbonDockStore

/// The hint offered once per host when a session opens with shortcuts kept on this Mac.
class RibbonReco {
public:
    enum class Kind { keysStale };
    struct Hint {
        Kind kind = Kind::keysStale;
        std::string host;
        bool operator==(const Hint&) const = default;
    };
    static constexpr const char* captureLevelKey = "viewer.capture.level";
    static std::string memoryKey(const std::string& host) { return "ribbonhint_keysstale_" + host; }

    /// `trusted` answers whether this app may read and post input (the accessibility grant).
    RibbonReco(platform::Defaults defaults, std::function<bool()> trusted);
    Published<std::optional<Hint>> hint;
    void evaluate(const std::string& host);

private:
    platform::Defaults defaults_;
    std::function<bool()> trusted_;
};

} // namespace kovra::viewer
