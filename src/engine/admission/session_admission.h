// Who may stay in a leg's room when a participant joins: identity conventions, session kinds,
// device keys, evictions on the joiner's leg and across legs, and the once-only manual open.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kovra {

class MacSeatRegistry;

/// The kind of a room member: a person's session or a QA/test session.
enum class SessionKind { primary, qa };
/// "primary" / "qa".
std::string_view rawValue(SessionKind kind);
/// The kind of a raw value; none for any other text.
std::optional<SessionKind> sessionKindFrom(std::string_view raw);

using ParticipantAttributes = std::map<std::string, std::string>;

/// The rulebook: pure functions over identities, metadata JSON text and attributes. The newest
/// device wins; automatic joins and QA sessions stand down; host legs and probes are never evicted.
struct SessionAdmission {
    static constexpr std::string_view kindKey = "kovra.kind";
    static constexpr std::string_view qaIdentityPrefix = "qa-";
    static constexpr std::string_view automaticJoinSuffix = ".auto";
    static constexpr std::string_view probePrefix = "kovraprobe-";
    static constexpr std::string_view benchAttribute = "kovra.bench";
    static constexpr std::string_view joinIntentKey = "kovra.join";
    static constexpr std::string_view mintedAtKey = "kovra.mintedAt";
    static constexpr double manualFreshness = 90.0;

    enum class EvictionReason {
        supersededByPrimary,
        yieldedToPrimary,
        supersededByQA,
        yieldedToActiveDevice
    };
    /// The "reason" sent in the "evicted" message.
    static std::string_view rawValue(EvictionReason reason);
    /// The text shown to the evicted viewer.
    static std::string_view message(EvictionReason reason);

    /// Metadata "kovra.kind" (else "kind") wins, then a "qa-" identity, then the attribute.
    static SessionKind kind(std::string_view identity, const std::optional<std::string>& metadata,
        const ParticipantAttributes& attributes);
    static bool isProbe(std::string_view identity, const ParticipantAttributes& attributes);
    static bool isAutomaticJoin(std::string_view identity);
    /// Host legs: identities beginning "mac-host-" or "win-host-".
    static bool isHostLeg(std::string_view identity);
    /// One key per viewing device: ".auto" dropped, a per-join tag after "-viewer-<tag>" folded.
    static std::string deviceKey(std::string_view identity);
    /// As deviceKey, with shared Mac seats resolved by the registry at `nowUnix`.
    static std::string viewingDeviceKey(std::string_view identity, MacSeatRegistry& seats, double nowUnix);
    /// The same at the current time.
    static std::string viewingDeviceKey(std::string_view identity, MacSeatRegistry& seats);

    /// Identities to remove from the joiner's room (`present`: every identity there with its kind);
    /// `joinerIsAutomatic` absent: decided by the ".auto" suffix.
    static std::vector<std::string> evictions(const std::string& joiner, SessionKind joinerKind,
        const std::map<std::string, SessionKind>& present, std::optional<bool> joinerIsAutomatic,
        bool multiViewerAllowed);
    static EvictionReason reason(const std::string& evicted, const std::string& joiner,
        SessionKind joinerKind, std::optional<bool> joinerIsAutomatic);
    /// Identities to remove from the host's other legs: every other viewer there, for a person's
    /// fresh manual open only.
    static std::vector<std::string> crossLegEvictions(const std::string& joiner, SessionKind joinerKind,
        bool joinerIsFreshManual, const std::vector<std::string>& elsewhere, bool multiViewerAllowed);

    /// A token minted for a manual open within the freshness window, or (without such metadata) a
    /// native viewer identity carrying a per-join tag.
    static bool isFreshManualJoin(
        std::string_view identity, const std::optional<std::string>& metadata, double nowUnix);
    /// identity + "@" + whole mint seconds, or the identity alone.
    static std::string manualOpenKey(std::string_view identity, const std::optional<std::string>& metadata);
    /// {"kovra.join":"manual","kovra.mintedAt":<whole seconds>}.
    static std::string manualJoinMetadata(double nowUnix);

    struct MultiViewerPolicy {
        static constexpr std::string_view defaultsKey = "kovra.multiViewer.enabled";
        /// KOVRA_MULTI_VIEWER when set ("1", "true", "yes"; anything else is off), else the setting.
        static bool isEnabled();
    };

    /// Each manual open is consumed once per process, however many legs see it; keys are kept 24 h.
    class ManualOpenLedger {
    public:
        static ManualOpenLedger& shared();
        /// True when `key` was not consumed in the 24 hours before `nowUnix` (and records it).
        bool consume(const std::string& key, double nowUnix);

    private:
        std::mutex lock_;
        std::unordered_map<std::string, double> spent_;
    };
};

/// Seconds since 1970 now, and monotonic uptime seconds now (the two clocks admission keeps apart).
double unixNow();
double uptimeNow();

} // namespace kovra
