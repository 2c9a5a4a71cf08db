// The small decisions of the deferred verb work: which names an icon request asks for, the
// arguments of a single-application capture, which input packets refresh the caret, and the
// bandwidth seed of a budget change.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct VerbTasks {
    /// `names` when present, else a one-element list of `app`, else nothing.
    static std::vector<std::string> iconNames(
        const std::optional<std::vector<std::string>>& names, const std::optional<std::string>& app);

    struct CaptureAppArgs {
        std::optional<std::string> bundle;
        bool takeover = false;
        std::optional<double> phoneAspect;
        bool operator==(const CaptureAppArgs&) const = default;
    };
    /// takeover only when exactly 1; the aspect only when the shape is exactly "phone".
    static CaptureAppArgs captureAppArgs(const std::optional<std::string>& bundle,
        std::optional<int64_t> takeover, const std::optional<std::string>& shape,
        std::optional<double> aspect);

    /// An input packet of at most 255 bytes holding `"click"` asks for a caret refresh 0.12 s later.
    static bool wantsCaretRefresh(const QByteArray& packet);

    struct BandwidthSeed {
        std::optional<int64_t> minBps;
        int64_t currentBps = 0;
        int64_t maxBps = 0;
        bool operator==(const BandwidthSeed&) const = default;
    };
    /// The floor (at most the rate), the opening rate capped at the ceiling, and the ceiling.
    static BandwidthSeed budgetSeed(
        int64_t openingBps, std::optional<int64_t> hardMinBps, int64_t ceilingBps);
};

} // namespace kovra
