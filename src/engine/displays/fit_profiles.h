// The sizes a fit screen was built at, per viewer device and per display of that device, in
// "fit-profiles.json" in the app's data folder (owner-only, replaced whole and atomically, dates
// as ISO-8601 UTC whole seconds). A file that cannot be decoded is set aside as
// "fit-profiles.unreadable.json" and memory starts over. Times are wall-clock seconds since 1970.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// A viewer display's ask, as remembered when its screen was built.
struct FitDisplayAsk {
    std::string device;
    std::string display;
    std::optional<std::string> name;
    int pxW = 0;
    int pxH = 0;
    double scale = 2.0;
    std::optional<int> hz;
    bool operator==(const FitDisplayAsk&) const = default;
};

/// One saved size.
struct FitProfile {
    int pxW = 0;
    int pxH = 0;
    double scale = 2.0;
    int uses = 1;
    double lastUsed = 0;
    std::optional<std::string> display;
    std::optional<std::string> displayName;
    std::optional<int> hz;
    bool operator==(const FitProfile&) const = default;
};

/// Device key to its saved sizes, in order.
using FitProfileMap = std::map<std::string, std::vector<FitProfile>>;

struct FitProfiles {
    static constexpr double retireAfter = 30 * 86'400.0;
    static constexpr size_t maxDisplaysPerDevice = 16;
    static constexpr size_t maxDevices = 48;

    /// The verdict on an asked size before it is recorded.
    struct Standing {
        enum class Kind { matched, reshaped, fresh, unnamed };
        Kind kind = Kind::unnamed;
        double secondsAgo = 0; // matched
        int wasW = 0, wasH = 0; // reshaped
        bool operator==(const Standing&) const = default;
    };

    static std::filesystem::path defaultFile();
    /// "device-" and the declared id in lower case when it is 4-40 of [A-Za-z0-9_-], else the
    /// seat identity's device.
    static std::string deviceKey(const std::string& seat, const std::optional<std::string>& declared);
    /// Trimmed; none when empty, over 96 bytes or holding anything but [A-Za-z0-9_:.-].
    static std::optional<std::string> cleanDisplay(const std::optional<std::string>& display);

    static FitProfileMap load(double now, const std::filesystem::path& file);
    /// The current saved entry of that display (the first with its key), or none.
    static std::optional<FitProfile> saved(const FitProfileMap& map, const std::string& device,
        const std::optional<std::string>& display, double now);
    static Standing standing(const FitProfileMap& map, const std::string& device,
        const std::optional<std::string>& display, int pxW, int pxH, double scale, double now);
    static std::optional<FitProfile> mostUsed(const FitProfileMap& map, const std::string& device);
    static FitProfileMap prune(FitProfileMap map, double now);
    static FitProfileMap record(FitProfileMap map, const std::string& device, int pxW, int pxH, double scale,
        double now, const std::optional<std::string>& display, const std::optional<std::string>& displayName,
        std::optional<int> hz);
    /// At most 48 devices: those whose newest entry is oldest go first.
    static FitProfileMap bounded(FitProfileMap map);
    /// Marks a matching entry used now (or records the ask); an unreadable file is left alone.
    /// False when nothing was written.
    static bool seen(const FitDisplayAsk& ask, double now, const std::filesystem::path& file);
    /// Records a build and answers the sentence the build's log line ends with.
    static std::string note(const std::string& device, int pxW, int pxH, double scale, double now,
        const std::filesystem::path& file, const std::optional<std::string>& display,
        const std::optional<std::string>& displayName, std::optional<int> hz);
    /// "just now", "3 min ago", "2 h ago", "4 days ago".
    static std::string ago(double seconds);

    // The file's text.
    static std::optional<FitProfileMap> decode(const std::string& text);
    static std::string encode(const FitProfileMap& map);
    /// "2026-12-19T13:45:07Z"; parse takes an internet date-time with whole seconds only.
    static std::string isoDate(double seconds);
    static std::optional<double> parseIsoDate(const std::string& text);
};

} // namespace kovra
