// Runs the automatic quality policy once per quality tick of a native session: builds the tick's
// sample from the session's diagnostics and the host's link statistics, keeps a short history,
// notices a new session after a telemetry gap, and hands back only decisions that change the rung.
#pragma once

#include "app/viewer/picture/auto_quality_policy.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra::viewer {

struct DiagSample;
struct LinkStat;

class AutoSharpDriver {
public:
    /// The remembered outcome of failed freeze experiments on one link (JSON {"at", "rounds"}).
    struct Finding {
        double at = 0;
        int rounds = 0;
        bool operator==(const Finding&) const = default;
        std::string toJson() const;
        static std::optional<Finding> fromJson(const std::string& text);
    };

    /// An empty ladder means `AutoQualityPolicy::fpsFirst()`.
    explicit AutoSharpDriver(std::vector<AutoQualityPolicy::Rung> ladder = {});

    /// One tick at `now` (seconds since 1970). A returned decision is already applied. Step-downs
    /// are applied only when the host said nobody else watches (`otherViewers` 0).
    std::optional<AutoQualityPolicy::Decision> tick(const DiagSample& diag,
        const std::optional<LinkStat>& link, double now, std::optional<int> otherViewers);
    /// A new session: the top rung, empty history; ineffective rounds carry over.
    void resetToTop(std::optional<double> now);
    /// Takes a stored finding back unless out of range, from the future or expired.
    bool restore(const Finding& finding, std::optional<double> now);

    AutoQualityPolicy::State state;
    std::vector<AutoQualityPolicy::Sample> samples;
    std::optional<double> lastFedAt;
    int sessionResets = 0;
    std::optional<double> countedLinkStatAt;
    std::vector<AutoQualityPolicy::Rung> ladder;
};

namespace AutoSharp {
/// The host's limit word as the policy reads it: "bw", "cpu", "none", or none.
std::optional<std::string> limitedClass(const std::optional<std::string>& limited);
std::string sharedHostNote(std::optional<int> otherViewers);
std::string logLine(const AutoQualityPolicy::Decision& decision);
} // namespace AutoSharp

namespace QualityMigration {
/// The quality id a device opens with once manual choices move to automatic quality.
std::string openingPick(const std::optional<std::string>& stored,
    const std::optional<std::string>& storedStart, const std::optional<std::string>& parked,
    bool chosenByHand);
} // namespace QualityMigration

} // namespace kovra::viewer
