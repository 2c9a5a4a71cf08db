// The session's figures in words: the rebuild ledger (rebuilds per session by cause, with their
// summary) and the one-line health strip. Main thread only.
#pragma once

#include "app/viewer/connect/session_stats.h"
#include "app/viewer/support/published.h"

#include <QVariant>
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

enum class RebuildCause { legMove, newOpen, person, hostStopped, link };

namespace RebuildCauses {
/// "moved legs", "a new open", "you asked", "the host stopped sending", "link trouble".
std::string rawValue(RebuildCause cause);
/// The cause of a rebuild's reason text, by what it contains (case ignored).
RebuildCause of(const std::string& reason);
/// A rebuild's reason as a person reads it: what went wrong and what to do, never the network
/// library's error text (that stays in the log).
std::string inWords(const std::string& reason);
} // namespace RebuildCauses

class RebuildLedger {
public:
    struct Tally {
        std::map<RebuildCause, int> counts;
        std::string lastReason;
        std::optional<double> lastAt;
        bool operator==(const Tally&) const = default;
        int total() const;
        /// "No rebuilds this session." or "Rebuilt 3 times: 2 moved legs, 1 a new open".
        std::string summary() const;
        /// The summary, then "\nLast: " + the last reason in words (inWords) when there is one.
        std::string help() const;
    };

    static RebuildLedger& shared();
    /// Counts one rebuild of a session key and returns its new summary.
    std::string note(const std::string& device, const std::string& reason, double at);
    /// The tally's summary when it counts at least one rebuild.
    std::optional<std::string> summaryFor(const std::string& room) const;

    viewer::Published<std::map<std::string, Tally>> byDevice;
};

/// The figures the health strip reads: the session's texts ("–" unknown) and the host's sample.
struct HealthFigures {
    std::string decodeMs = "–";
    std::string rtt = "–";
    std::string lossPct = "–";
    std::string kbps = "–";
    std::string res = "–";
    std::map<std::string, QVariant> health;
};

namespace HealthStrip {
/// A number, or a text that reads as a decimal number.
std::optional<double> healthNumber(const std::map<std::string, QVariant>& health, const std::string& key);
/// A non-empty text.
std::optional<std::string> healthString(
    const std::map<std::string, QVariant>& health, const std::string& key);
/// The six fields: "Decode …", "Encode …", "Network …", "Bitrate …", "Codec …", "Resolution …".
/// `locale` groups the bitrate's thousands ("" : the system's).
std::vector<std::string> fields(const HealthFigures& figures, const std::string& locale = {});
/// The strip's figures of a live session: its stats texts and the host's latest health sample
/// (numbers and texts taken over, anything else left out).
HealthFigures figures(const viewer::SessionStats::Figures& stats, const nlohmann::json& health);
} // namespace HealthStrip

} // namespace kovra
